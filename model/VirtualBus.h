#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/CANFrame.h"
#include "model/CANTraceEntry.h"
#include "model/DiagnosticEvent.h"
#include "model/Participant.h"

namespace karv {

// A participant's flags on one bus; both true after attach and for unknown participants.
struct ParticipantArming {
    bool receive = true;
    bool transmit = true;
};

// Traffic counters of a bus (see VirtualBus::trafficCounters).
struct TrafficCounters {
    uint64_t totalTracedFrames = 0;
    uint64_t txFrames = 0;
    uint64_t rxFrames = 0;
    uint64_t txBytes = 0;
    uint64_t rxBytes = 0;
    std::optional<double> lastTxTime;
    std::optional<double> lastRxTime;
};

// In-process CAN bus: synchronous in-order delivery on the sender's thread,
// timed tasks run by serviceDue, a ring of the newest traced frames and two sinks.
// One recursive mutex guards everything, so code the bus calls may call it again.
class VirtualBus {
public:
    static constexpr size_t traceCapacity = 256;
    static constexpr size_t diagnosticPayloadLimit = 64;

    using TrafficCounters = ::karv::TrafficCounters;
    using FrameTraceSink = std::function<void(TraceDirection, const CANFrame&)>;
    using DiagnosticSink = std::function<void(const DiagnosticEvent&)>;
    using Task = std::function<void(VirtualBus&)>;

    struct Scheduled {
        double due = 0.0;
        uint64_t sequence = 0;
        const Participant* owner = nullptr;
        Task callback;
    };

    struct PendingDispatch {
        CANFrame frame;
        Participant* source = nullptr;
        bool fromTester = false;  // the source's isTester when the frame was sent
    };

    struct State {
        std::vector<Participant*> participants;
        std::unordered_map<const Participant*, ParticipantArming> arming;
        // Entries of `arming` whose receive (transmit) flag is false. While
        // there are none, delivery and sending need no lookup at all.
        size_t receiveOffEntries = 0;
        size_t transmitOffEntries = 0;
        // Frames sent while a delivery runs, oldest at `pendingHead`. A frame
        // sent while none runs is delivered at once without being queued. The
        // list is emptied (keeping its storage) when the last one is taken.
        std::vector<PendingDispatch> pendingDispatches;
        size_t pendingHead = 0;
        std::vector<std::pair<const void*, uint64_t>> ingressClaims;
        std::vector<std::function<void()>> afterDeliveryCallbacks;
        // Ordered by due time, then by the order the tasks were queued.
        std::map<std::pair<double, uint64_t>, Scheduled> scheduled;
        uint64_t scheduleSequence = 0;
        uint64_t dispatchSequence = 0;
        // A delivery walks `participants` itself. Every frame's delivery gets
        // the next `deliveryGeneration`; the first attach or detach during it
        // copies the list as it stood into `deliveryReceivers` and marks the
        // copy with that generation, and the rest of the delivery walks the
        // copy. These three belong to the bus object: a move leaves them.
        std::vector<Participant*> deliveryReceivers;
        uint64_t deliveryGeneration = 0;
        uint64_t receiversCopiedFor = 0;
        // The frame being delivered was handed in by a tester participant.
        // Also the bus object's own: a move leaves it.
        bool deliveringTesterFrame = false;
        // Ring of the newest traced frames: grows to traceCapacity, then the
        // entry at `traceOldest` is overwritten.
        std::vector<CANTraceEntry> trace;
        size_t traceOldest = 0;
        uint64_t traceSequence = 0;
        uint64_t totalTracedFrames = 0;
        DiagnosticSink diagnosticSink;
        // Shared, so that tracing a frame takes a reference instead of copying
        // the function while a sink may replace itself.
        std::shared_ptr<const FrameTraceSink> frameTraceSink;
        std::optional<double> lastTxTime;
        std::optional<double> lastRxTime;
        uint64_t txBytes = 0;
        uint64_t rxBytes = 0;
        uint64_t txFrames = 0;
        uint64_t rxFrames = 0;
        bool dispatching = false;
    };

    VirtualBus() = default;
    ~VirtualBus() = default;
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;
    // Takes over everything of `other` but its mutex; deadlock-free against the opposite assignment.
    VirtualBus& operator=(VirtualBus&& other);

    // Guards all state. appendTrace and dispatch expect the caller to hold it;
    // every other operation takes it itself.
    mutable std::recursive_mutex mutex;

    // Participants (not owned; detach before destroying).
    void attach(Participant& participant);
    void detach(Participant& participant);
    void setParticipantArming(Participant& participant, bool receive, bool transmit);
    ParticipantArming participantArming(const Participant& participant) const;
    bool isAttached(const Participant& participant) const;
    // Copy of the attached participants in attach order.
    std::vector<Participant*> participants() const;

    // A tester-side participant hands in a frame (traced Tx).
    void receiveFrom(Participant& participant, const CANFrame& frame);
    // An emulated ECU sends a frame (traced Rx).
    void transmitFrom(Participant& participant, const CANFrame& frame);
    // Caller holds `mutex`: record one frame in the trace ring, counters and sink.
    void appendTrace(TraceDirection direction, const CANFrame& frame);
    // Caller holds `mutex`: deliver the frame now, or queue it when a delivery is already running.
    // A null source delivers to every receive-armed participant.
    void dispatch(const CANFrame& frame, Participant* source);

    // During a delivery: true only for the first claim of (key, value); outside: always true.
    bool claimDiagnosticIngress(const void* key, uint64_t value);
    // During a delivery: runs once the current frame reached every participant; outside: at once.
    void afterFrameDelivered(std::function<void()> callback);

    // Timed tasks on the owner's clock.
    void scheduleAt(double due, const Participant& owner, Task callback);
    // Runs every task due at or before `now`, earliest first; returns how many ran.
    size_t serviceDue(double now);
    void cancelScheduled(const Participant& owner);
    // Due time of the earliest queued task, if any.
    std::optional<double> nextDueTime() const;

    // Smallest capacity of the receive-armed participants minus the queued frames.
    size_t transmitCapacity() const;

    void setFrameTraceSink(FrameTraceSink sink);
    void setDiagnosticSink(DiagnosticSink sink);
    // Builds a DiagnosticEvent for the diagnostic sink (nothing without a sink or payload).
    void recordDiagnostic(std::string_view protocol, std::string_view ecuName, bool isRequest,
                          uint32_t requestId, uint32_t responseId, std::optional<uint8_t> session,
                          const std::vector<uint8_t>& payload);

    void clearTrace();
    void resetTrafficCounters();
    // The ring, oldest first (at most traceCapacity entries).
    std::vector<CANTraceEntry> traceSnapshot() const;
    size_t traceSize() const;
    TrafficCounters trafficCounters() const;
    // Inside a feed call: the number of the frame being delivered.
    uint64_t dispatchSequence() const;
    // Inside a feed call: whether a tester participant (Participant::isTester)
    // sent the frame being delivered. False for a frame without a source.
    bool deliveringTesterFrame() const;

private:
    void send(Participant& participant, const CANFrame& frame, TraceDirection direction);
    // One frame to every receive-armed participant but the source, then the after-delivery callbacks.
    void deliver(const CANFrame& frame, const Participant* source, bool fromTester);
    // Called before attach, detach or a move changes `participants`.
    void participantsChanging();
    bool receiveArmed(const Participant* participant) const;

    State state;
};

}  // namespace karv
