#pragma once

// The UDS (ISO 14229-1) service engine of one emulated ECU: everything the ECU
// was configured with and everything it remembers between requests.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Clock.h"
#include "model/IdentifierSequence.h"
#include "model/ResponseReplay.h"
#include "model/SessionRules.h"
#include "model/TimedResponse.h"
#include "model/TransportProfile.h"
#include "model/uds/UDSServiceExtension.h"

namespace karv {

// What an action does (see UDSSession::applyActions).
enum class UDSActionKind : uint32_t {
    setArbitration = 0,
    selectMemoryBlock = 1,
    eraseSelectedMemoryBlock = 2,
    eraseMemoryBlock = 3,
};

// A side effect of an answer: a routine start, an accepted key or a custom service.
struct UDSAction {
    UDSActionKind kind = UDSActionKind::setArbitration;
    std::optional<uint32_t> request;
    std::optional<uint32_t> reply;
    std::optional<std::vector<uint32_t>> auxiliary;
    std::optional<uint32_t> id;  // memory block id

    bool operator==(UDSAction const&) const = default;
};

// One configured data identifier.
struct UDSIdentifier {
    uint16_t id = 0;
    std::string name;
    std::vector<uint8_t> bytes;        // replaced by writes and short-term adjustments
    std::vector<uint8_t> readLevels;   // empty: anyone may read
    std::vector<uint8_t> writeLevels;  // empty: anyone may write and control I/O
    uint32_t delayMs = 0;              // answer delay of a read naming this identifier
    IdentifierSequence sequence;       // values returned in turn while not written
    bool written = false;              // live: reads return `bytes`, the sequence stops

    bool operator==(UDSIdentifier const&) const = default;
};

struct UDSRoutineResponse {
    std::vector<uint8_t> optionRecord;  // selects this record (compared whole)
    uint32_t delay = 0;                 // milliseconds
    std::vector<uint8_t> startResponse;
    std::optional<std::vector<uint8_t>> stopResponse;     // none: stop not supported
    std::optional<std::vector<uint8_t>> resultsResponse;  // none: results not supported

    bool operator==(UDSRoutineResponse const&) const = default;
};

struct UDSRoutine {
    uint16_t id = 0;
    std::string name;
    bool ignoreOptionRecord = false;      // the first record answers every option record
    std::vector<uint8_t> securityLevels;  // empty: anyone
    std::vector<UDSRoutineResponse> responses;
    std::vector<UDSAction> actions;       // applied on start

    bool operator==(UDSRoutine const&) const = default;
};

struct UDSSecuritySeedKeyPair {
    std::vector<uint8_t> seed;
    std::vector<uint8_t> key;
    std::vector<uint8_t> keyResponse;

    bool operator==(UDSSecuritySeedKeyPair const&) const = default;
};

struct UDSSecurityLevel {
    uint8_t level = 0;  // seed sub-function; the key sub-function is level + 1
    std::vector<UDSSecuritySeedKeyPair> seedKeyPairs;
    uint32_t delay = 0;          // milliseconds before the positive key answer
    uint64_t nextSeedIndex = 0;  // live: counts seed requests
    std::vector<UDSAction> actions;
    std::vector<uint8_t> sessions;  // empty: any session but the default one
    int32_t keyTimeoutMs = 0;       // 0 or less: no limit

    bool operator==(UDSSecurityLevel const&) const = default;
};

struct UDSMemoryBlock {
    uint32_t id = 0;
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    uint16_t mtu = 0;
    bool skipEraseCheck = false;
    bool skipSizeCheck = false;

    // Live state.
    bool erased = false;
    std::vector<uint8_t> contents;  // empty: never touched, reads as 0xFF
    std::optional<std::vector<uint8_t>> download;
    std::optional<std::vector<uint8_t>> upload;
    std::optional<uint64_t> uploadRemaining;  // 0xFF bytes still to upload from an untouched block
    uint8_t nextBlockCounter = 0;
    std::optional<uint8_t> lastCounter;
    std::vector<uint8_t> lastData;
    std::vector<uint8_t> lastResponse;

    bool operator==(UDSMemoryBlock const&) const = default;
};

enum class UDSMatchType : uint32_t {
    strict = 0,
    prefix = 1,
    suffix = 2,
};

// A configured answer that the ECU gives before its engine is asked.
struct UDSCustomService {
    struct ReplayStep {
        uint64_t count = 0;
        std::vector<uint8_t> response;

        bool operator==(ReplayStep const&) const = default;
    };

    std::string name;
    UDSMatchType matchType = UDSMatchType::strict;
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;
    std::vector<std::vector<uint8_t>> responses;
    std::vector<ReplayStep> replayQueue;  // live working copy of `replay`
    std::vector<ReplayStep> replay;
    ResponseReplay responseReplay;
    std::vector<uint32_t> responseDelays;  // one per element of `responses`
    uint32_t delay = 0;
    bool replayLoop = false;
    double debugSwallowResponseLikeliness = 0.0;
    std::vector<UDSAction> actions;

    bool operator==(UDSCustomService const&) const = default;
};

struct UDSDTC {
    std::vector<uint8_t> bytes;  // sent as they are, normally three
    uint8_t status = 0;

    bool operator==(UDSDTC const&) const = default;
};

class UDSSession {
public:
    enum class DynamicSourceKind : uint32_t {
        byIdentifier = 0,
        byMemoryAddress = 1,
    };

    // One piece of a dynamically defined identifier.
    struct DynamicIdentifierSlice {
        DynamicSourceKind sourceKind = DynamicSourceKind::byIdentifier;
        uint16_t sourceId = 0;    // byIdentifier only
        uint64_t offset = 0;      // within the source value or block
        uint64_t size = 0;
        uint64_t blockIndex = 0;  // byMemoryAddress only: position in memoryLayout

        bool operator==(DynamicIdentifierSlice const&) const = default;
    };

    // What a hard reset puts back.
    struct InitialConfiguration {
        uint32_t request = 0;
        uint32_t reply = 0;
        std::vector<uint32_t> auxiliary;
        std::map<uint16_t, std::vector<uint8_t>> identifierBytes;
        std::vector<std::vector<uint8_t>> memoryContents;  // by block position
    };

    static constexpr uint8_t defaultSession = 0x01;

    UDSSession() = default;
    UDSSession(UDSSession&&) = default;
    UDSSession& operator=(UDSSession&&) = default;
    UDSSession(UDSSession const&) = delete;
    UDSSession& operator=(UDSSession const&) = delete;

    // Configuration.
    uint32_t request = 0x7E0;
    uint32_t reply = 0x7E8;
    std::vector<uint32_t> auxiliary;
    std::optional<uint8_t> extendedRequest;
    std::optional<uint8_t> extendedReply;
    std::vector<uint8_t> auxiliaryRequestExtensions;
    TransportProfile transportProfile = TransportProfile::isotp;
    double p2ServerMax = 0.05;      // seconds
    double p2extServerMax = 2.0;    // seconds
    double s3SessionTimeout = 5.0;  // kept with the configuration; nothing times out
    SessionRules sessionRules;
    uint32_t pendingIntervalMs = 0;
    Clock const* clock = nullptr;   // set by the owning ECU
    std::map<uint16_t, UDSIdentifier> identifiers;
    std::map<uint16_t, UDSRoutine> routines;
    std::vector<UDSSecurityLevel> securityLevels;
    std::vector<UDSCustomService> customServices;
    std::vector<std::unique_ptr<UDSServiceExtension>> extensions;
    std::vector<UDSDTC> dtcs;
    std::vector<UDSMemoryBlock> memoryLayout;  // never resized after loading
    std::vector<UDSAction> startupActions;     // kept with the configuration
    double dtcsClearingDelay = 0.0;            // kept with the configuration
    std::optional<uint8_t> dtcStatusAvailabilityMask;
    uint8_t dtcFormatIdentifier = 0x01;

    // Live state.
    uint8_t activeSession = defaultSession;
    uint8_t unlockedLevel = 0;
    std::optional<uint8_t> pendingSeedLevel;
    double seedIssuedAt = 0.0;
    uint32_t pendingSecurityDelayMs = 0;
    uint32_t pendingRoutineDelayMs = 0;
    UDSMemoryBlock* activeTransfer = nullptr;  // points into memoryLayout
    std::optional<uint32_t> selectedMemoryBlock;
    std::map<uint16_t, std::vector<DynamicIdentifierSlice>> dynamicIdentifiers;
    std::optional<InitialConfiguration> initialConfiguration;
    bool resetPending = false;

    // One answer to one non-empty request; nothing means no answer is sent.
    std::optional<std::vector<uint8_t>> handleSingle(std::vector<uint8_t> const& request);
    // Service 0x27; always answers.
    std::optional<std::vector<uint8_t>> securityAccess(std::vector<uint8_t> const& request);
    // The answer after `delayMs`, preceded by the response-pending answers the
    // active session's timing needs.
    std::vector<TimedResponse> delayedResponses(uint8_t serviceId, std::vector<uint8_t> response,
                                                int32_t delayMs) const;
    // p2, p2* and the pending interval of the active session, in milliseconds.
    PendingTiming pendingTiming() const;

    // Services 0x22 (scaling false) and 0x24 (scaling true); always answers.
    std::optional<std::vector<uint8_t>> readDataByIdentifier(std::vector<uint8_t> const& request, bool scaling);
    // Appends slices to a dynamic identifier; always answers.
    std::optional<std::vector<uint8_t>> registerDynamicIdentifier(uint8_t subFunction, uint16_t number,
                                                                  std::vector<DynamicIdentifierSlice> const& slices);
    void applyActions(std::vector<UDSAction> const& actions);

    void captureInitialRuntimeConfiguration();
    // Puts a configured identifier back to its captured value, unwritten and
    // at the start of its sequence. Without a snapshot nothing changes.
    void restoreConfiguredIdentifier(uint16_t number, UDSIdentifier& identifier);
    // Arbitration, identifiers and block contents back from the snapshot.
    void restoreInitialConfiguration();

private:
    std::optional<std::vector<uint8_t>> diagnosticSessionControl(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> ecuReset(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> communicationControl(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> testerPresent(std::vector<uint8_t> const& request);

    std::optional<std::vector<uint8_t>> writeDataByIdentifier(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> inputOutputControl(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> dynamicallyDefineIdentifier(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> readDataByPeriodicIdentifier(std::vector<uint8_t> const& request);

    std::optional<std::vector<uint8_t>> routineControl(std::vector<uint8_t> const& request);

    std::optional<std::vector<uint8_t>> readMemoryByAddress(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> writeMemoryByAddress(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> requestTransfer(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> transferData(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> requestTransferExit(std::vector<uint8_t> const& request);

    std::optional<std::vector<uint8_t>> clearDiagnosticInformation(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> readDTCInformation(std::vector<uint8_t> const& request);
    std::optional<std::vector<uint8_t>> controlDTCSetting(std::vector<uint8_t> const& request);

    // Value of a configured identifier; steps its sequence.
    std::vector<uint8_t> identifierValue(UDSIdentifier& identifier);
    // Position of the first block holding [start, start + length), if any.
    std::optional<size_t> containingBlock(uint64_t start, uint64_t length) const;
    void eraseBlock(UDSMemoryBlock& block);
    DiagnosticSessionDefinition const* sessionDefinition(uint8_t session) const;
};

// Ends every transfer of every block; contents, erase flags and counters stay.
void clearTransferState(std::vector<UDSMemoryBlock>& blocks);

// Gives a block its 0xFF contents when untouched and makes them cover
// [offset, offset + length). The range must lie within the block's size.
void touchMemoryContents(UDSMemoryBlock& block, uint64_t offset, uint64_t length);

}  // namespace karv
