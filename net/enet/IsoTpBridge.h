#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "model/CANFrame.h"

namespace karv::enet {

// Turns whole diagnostic messages from a broker into classic ISO-TP frames
// (8-byte frames, 12-bit lengths) and ISO-TP frames seen on the bus back into
// whole messages. Malformed, unexpected or out-of-sequence frames are dropped
// silently. The bridge has no lock: its owner serialises every call (the
// broker client runs them all under the bus mutex). The sinks are called on
// the caller's thread and may call back into the bridge, so no session is
// held across a sink call.
class IsoTpBridge {
public:
    using Sink = std::function<void(uint32_t id, bool extended, std::vector<uint8_t> bytes)>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Now = std::function<TimePoint()>;

    static constexpr std::chrono::nanoseconds sessionTimeout{1'500'000'000};
    static constexpr std::chrono::seconds pairLifetime{30};
    // Payload held for busy identifiers at most; a message beyond it is dropped.
    static constexpr size_t maxQueuedBytes = 1 << 20;

    struct RxSession {
        size_t expectedLength = 0;
        std::vector<uint8_t> payload;
        uint8_t nextSequence = 1;
        bool extended = false;
        TimePoint lastActivity;
    };

    struct TxSession {
        uint32_t id = 0;
        bool extended = false;
        std::vector<uint8_t> payload;
        size_t offset = 0;
        uint8_t nextSequence = 1;
        bool awaitingFlowControl = true;
        uint8_t blockSize = 0;
        uint8_t blockRemaining = 0;
        int64_t separationUs = 0;
        uint32_t flowControlId = 0;
        bool flowControlIdConfirmed = false;
        TimePoint lastActivity;
        // Set while the separation time holds the next frame (or the end of
        // the message) back; serviceDue sends it when it falls due.
        std::optional<TimePoint> nextFrameAt;
        uint64_t generation = 0;
    };

    IsoTpBridge(Sink pduSink, Sink frameSink, Now now = &std::chrono::steady_clock::now);

    // Every frame the bus delivers.
    void handleLocalFrame(const CANFrame& frame);
    // Every message from the broker (empty or over 4095 bytes: ignored).
    void enqueueRemotePdu(uint32_t id, bool extended, std::vector<uint8_t> payload);
    // Sends the consecutive frames whose separation time has passed.
    void serviceDue();
    // When serviceDue has work next, if any.
    std::optional<TimePoint> nextDue() const;

    static uint32_t guessPartnerId(uint32_t id);

    // Inspection.
    const std::map<uint32_t, RxSession>& receiveSessions() const { return rxSessions; }
    const std::map<uint32_t, TxSession>& transmitSessions() const { return txSessions; }
    std::optional<uint32_t> partnerOf(uint32_t id) const;
    size_t queuedMessages(uint32_t id) const;
    size_t queuedBytes() const { return pendingBytes; }

private:
    struct PendingPdu {
        bool extended = false;
        std::vector<uint8_t> payload;
    };
    struct Pair {
        uint32_t partner = 0;
        TimePoint at;
    };
    struct RemoteRequest {
        uint32_t id = 0;
        bool valid = false;
        TimePoint at;
    };

    void cleanupStale();
    void handleSingleFrame(uint32_t id, bool extended, const std::vector<uint8_t>& data);
    void handleFirstFrame(uint32_t id, bool extended, const std::vector<uint8_t>& data);
    void handleConsecutiveFrame(uint32_t id, const std::vector<uint8_t>& data);
    void handleFlowControl(uint32_t id, const std::vector<uint8_t>& data);
    void startNextTx(uint32_t id);
    void rememberPair(uint32_t a, uint32_t b);
    // Sends consecutive frames of the session `id` (of `generation`) until
    // the block ends, the separation time holds the next one back or the
    // message is complete.
    void continueTransmit(uint32_t id, uint64_t generation);
    void finishTransmit(uint32_t id, uint64_t generation);

    Sink pduSink;
    Sink frameSink;
    Now now;
    std::map<uint32_t, RxSession> rxSessions;
    std::map<uint32_t, TxSession> txSessions;
    std::map<uint32_t, std::deque<PendingPdu>> pendingPdus;
    size_t pendingBytes = 0;
    std::map<uint32_t, Pair> pairs;
    RemoteRequest lastRemoteRequest;
    uint64_t nextGeneration = 1;
};

}  // namespace karv::enet
