#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/Clock.h"
#include "model/IdentifierSequence.h"
#include "model/ResponseReplay.h"
#include "model/SessionRules.h"
#include "model/TimedResponse.h"
#include "model/TransportProfile.h"
#include "model/kwp/TP20EndpointConfig.h"

namespace karv {

// One configured identifier value (ECU identification option, local or common identifier).
struct KWPIdentifier {
    uint32_t id = 0;
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t delayMs = 0;          // answer delay of the single-identifier reads
    IdentifierSequence sequence;   // values returned in turn instead of `bytes`
    bool written = false;          // replaced by a write: `bytes` from then on

    bool operator==(KWPIdentifier const&) const = default;
};

// Extra answer data of startDiagnosticSession for one session.
struct KWPSessionProfile {
    uint8_t session = 0;
    std::vector<uint8_t> responseData;
    uint32_t delayMs = 0;

    bool operator==(KWPSessionProfile const&) const = default;
};

// A side effect that custom services and security levels carry.
struct KWPAction {
    static constexpr uint32_t setArbitration = 0;
    static constexpr uint32_t selectMemoryBlock = 1;
    static constexpr uint32_t eraseSelectedMemoryBlock = 2;
    static constexpr uint32_t eraseMemoryBlock = 3;

    uint32_t kind = setArbitration;
    std::optional<uint32_t> requestId;
    std::optional<uint32_t> replyId;
    std::optional<std::vector<uint32_t>> auxiliaryIds;
    std::optional<uint32_t> memoryBlockId;

    bool operator==(KWPAction const&) const = default;
};

struct KWPSecuritySeedKeyPair {
    std::vector<uint8_t> seed;
    std::vector<uint8_t> key;          // must be sent back exactly
    std::vector<uint8_t> keyResponse;  // appended to the positive key answer

    bool operator==(KWPSecuritySeedKeyPair const&) const = default;
};

struct KWPSecurityLevel {
    uint8_t level = 0;  // seed sub-function; the key sub-function is level + 1
    std::vector<KWPSecuritySeedKeyPair> seedKeyPairs;
    uint32_t delay = 0;  // milliseconds before the positive key answer
    std::vector<KWPAction> actions;
    uint64_t nextSeedIndex = 0;     // live: seed requests served so far
    std::vector<uint8_t> sessions;  // sessions in which the level may be used; empty = any
    int32_t keyTimeoutMs = 0;       // below 1: no limit

    bool operator==(KWPSecurityLevel const&) const = default;
};

struct KWPRoutineResponse {
    std::vector<uint8_t> optionRecord;
    uint32_t delay = 0;
    std::vector<uint8_t> startResponse;
    std::optional<std::vector<uint8_t>> stopResponse;     // absent: stop not supported
    std::optional<std::vector<uint8_t>> resultsResponse;  // absent: results not supported

    bool operator==(KWPRoutineResponse const&) const = default;
};

struct KWPRoutine {
    uint32_t id = 0;
    std::string name;
    bool ignoreOptionRecord = false;
    std::vector<uint8_t> securityLevels;  // unlocked levels allowed; empty = anyone
    std::vector<KWPRoutineResponse> responses;

    bool operator==(KWPRoutine const&) const = default;
};

// One memory block: configuration, then the live transfer state.
struct KWPMemoryBlock {
    uint32_t id = 0;
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    uint16_t mtu = 0;
    bool skipEraseCheck = false;
    bool skipSizeCheck = false;
    uint32_t transferDataDelayMs = 0;

    bool erased = false;
    std::vector<uint8_t> contents;  // empty: every byte reads 0xFF
    std::optional<std::vector<uint8_t>> download;
    std::optional<std::vector<uint8_t>> upload;
    std::optional<uint64_t> uploadRemaining;
    uint16_t nextBlockCounter = 0;
    uint8_t lastCounter = 0;
    bool hasLast = false;
    std::vector<uint8_t> lastData;
    std::vector<uint8_t> lastResponse;

    bool operator==(KWPMemoryBlock const&) const = default;
};

// A configured custom answer, consulted before the built-in services.
struct KWPCustomService {
    static constexpr uint32_t strict = 0;
    static constexpr uint32_t prefix = 1;
    static constexpr uint32_t suffix = 2;

    struct ReplayStep {
        uint64_t count = 0;  // consecutive matching requests answered; 0 counts as 1
        std::vector<uint8_t> response;

        bool operator==(ReplayStep const&) const = default;
    };

    std::string name;
    uint32_t matchType = strict;
    std::vector<uint8_t> request;  // empty: never matches
    std::vector<uint8_t> response;
    std::vector<std::vector<uint8_t>> responses;
    std::vector<ReplayStep> replayQueue;  // live: steps still to replay
    std::vector<ReplayStep> replay;
    ResponseReplay responseReplay;
    std::vector<uint32_t> responseDelays;  // by position in `responses`; missing = 0
    uint32_t delay = 0;
    bool replayLoop = false;
    double debugSwallowResponseLikeliness = 0.0;
    std::vector<KWPAction> actions;

    bool operator==(KWPCustomService const&) const = default;
};

struct KWPDTC {
    std::vector<uint8_t> bytes;
    uint8_t status = 0;

    bool operator==(KWPDTC const&) const = default;
};

// One data field described by a scaling table.
struct KwpScalingSlice {
    uint64_t type = 0;  // high nibble of the scaling byte
    uint64_t size = 0;  // low nibble: number of data bytes

    bool operator==(KwpScalingSlice const&) const = default;
};

// Splits the scaling bytes of one identification record into the fields they describe.
std::vector<KwpScalingSlice> kwpScalingSlices(std::vector<uint8_t> const& scaling);

// The KWP2000 service engine of one emulated ECU: its configuration and the
// state that testers change. A plain value; the owner serialises all calls.
class KWPSession {
public:
    struct DynamicIdentifierSlice {
        static constexpr uint32_t fromIdentifier = 0;
        static constexpr uint32_t fromMemory = 1;

        uint32_t sourceKind = fromIdentifier;
        uint16_t sourceId = 0;   // common identifier; 0 for memory
        uint64_t offset = 0;     // first byte within the source
        uint64_t size = 0;
        uint64_t blockIndex = 0; // position in memoryLayout; 0 for identifiers

        bool operator==(DynamicIdentifierSlice const&) const = default;
    };

    static constexpr uint8_t defaultSession = 0x81;

    // Configuration.
    uint32_t requestId = 0x200;
    uint32_t replyId = 0x208;
    std::vector<uint32_t> auxiliaryIds;
    std::optional<uint8_t> extendedRequest;
    std::optional<uint8_t> extendedReply;
    std::vector<uint8_t> auxiliaryRequestExtensions;
    TransportProfile transportProfile = TransportProfile::isotp;
    std::map<uint8_t, KWPIdentifier> ecuIdentifiers;
    std::map<uint8_t, KWPIdentifier> localIdentifiers;
    std::map<uint16_t, KWPIdentifier> commonIdentifiers;
    std::map<uint8_t, KWPSessionProfile> sessionProfiles;
    std::vector<uint8_t> timingParameters{0x00, 0x00, 0x00};
    double p2extServerMax = 2.0;
    SessionRules sessionRules;
    bool stopDiagnosticSession = true;
    double p2ServerMax = 0.05;
    uint32_t pendingIntervalMs = 0;
    Clock const* clock = nullptr;  // not owned; read for seed time-outs only
    std::vector<KWPCustomService> customServices;
    std::vector<KWPSecurityLevel> securityLevels;
    std::map<uint32_t, KWPRoutine> routines;
    std::vector<KWPDTC> dtcs;
    std::vector<KWPMemoryBlock> memoryLayout;
    std::optional<TP20EndpointConfig> tp20;

    // Live state.
    uint8_t activeSession = defaultSession;
    uint8_t unlockedLevel = 0;
    double seedIssuedAt = 0.0;
    uint32_t pendingSecurityDelayMs = 0;
    uint32_t pendingRoutineDelayMs = 0;
    std::optional<std::vector<uint8_t>> defaultTimingParameters;
    std::optional<uint8_t> pendingSeedLevel;
    // Position in memoryLayout of the block being transferred. An index keeps a
    // copied session pointing at its own block.
    std::optional<size_t> activeTransfer;
    bool transferUsesBlockCounter = true;
    uint8_t transferCounterWidth = 1;
    std::optional<uint32_t> selectedMemoryBlock;
    bool identifierTablesReady = false;
    std::map<uint16_t, std::vector<DynamicIdentifierSlice>> dynamicIdentifiers;

    // Request entry used by every transport: the answers with their delays; an
    // empty list leaves the request unanswered.
    std::vector<TimedResponse> handleTimedResponses(std::vector<uint8_t> const& request);
    // The single answer of the built-in service table.
    std::optional<std::vector<uint8_t>> handleSingle(std::vector<uint8_t> const& request);
    // One answer after `delayMs`, preceded by response-pending answers as the
    // session's p2 timing requires.
    std::vector<TimedResponse> delayedResponses(uint8_t serviceId, std::vector<uint8_t> response,
                                                int32_t delayMs) const;

    // Identifiers and identification tables.
    void ensureIdentifierTablesInitialized();
    std::vector<uint8_t> readDataByIdentifier(std::vector<uint8_t> const& request, bool scaling);
    std::vector<uint8_t> registerDynamicIdentifier(uint8_t mode, uint16_t identifier,
                                                   std::vector<DynamicIdentifierSlice> slices);

    // Sessions, security access, routines and trouble codes.
    std::optional<std::vector<uint8_t>> enterSession(uint8_t session);
    void returnToDefaultSession();
    std::vector<uint8_t> securityAccess(std::vector<uint8_t> const& request);
    std::vector<uint8_t> routineControl(uint8_t serviceId, uint8_t kind, uint8_t routine,
                                        std::vector<uint8_t> const& optionRecord);
    std::vector<uint8_t> readDiagnosticTroubleCodes() const;
    std::vector<uint8_t> readDiagnosticTroubleCodesByStatus() const;
    std::vector<uint8_t> readDtcByStatusMask(uint8_t mask) const;

    // Memory, transfers and actions.
    std::vector<TimedResponse> transferDataResponses(std::vector<uint8_t> const& request);
    void applyCustomServiceActions(std::vector<KWPAction> const& actions);

private:
    void prepare();
    std::optional<std::vector<TimedResponse>> customServiceResponses(std::vector<uint8_t> const& request);
    std::optional<std::vector<TimedResponse>> timedBuiltInResponses(std::vector<uint8_t> const& request);
    PendingTiming pendingTiming() const;

    std::vector<uint8_t> readEcuIdentification(std::vector<uint8_t> const& request);
    std::vector<uint8_t> readDataByLocalIdentifier(std::vector<uint8_t> const& request);
    std::vector<uint8_t> writeDataByCommonIdentifier(std::vector<uint8_t> const& request);
    std::vector<uint8_t> dynamicallyDefineLocalIdentifier(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> composeDynamicIdentifier(uint16_t identifier);
    void deriveSingleIdentificationOptions();
    void buildIdentificationTables();

    std::vector<uint8_t> readMemoryByAddress(std::vector<uint8_t> const& request);
    std::vector<uint8_t> writeMemoryByAddress(std::vector<uint8_t> const& request);
    std::vector<uint8_t> requestDownload(std::vector<uint8_t> const& request);
    std::vector<uint8_t> requestUpload(std::vector<uint8_t> const& request);
    std::vector<uint8_t> transferData(std::vector<uint8_t> const& request);
    std::vector<uint8_t> requestTransferExit();
    std::optional<size_t> blockContaining(uint64_t address, uint64_t length) const;
    void eraseBlock(size_t index);

    KWPSecurityLevel* findSecurityLevel(uint8_t level);
};

// Value of an identifier: the next sequence value while the sequence has values
// and the identifier was not written, else its bytes.
std::vector<uint8_t> kwpIdentifierValue(KWPIdentifier& identifier);

}  // namespace karv
