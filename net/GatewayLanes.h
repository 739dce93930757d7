#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model/CANFrame.h"
#include "model/ISOTP.h"

namespace karv::desktop {

// Turns addressed diagnostic requests (tester, target, payload) into classic
// ISO-TP exchanges on the virtual bus and gathers the ECUs' answers into
// addressed responses. One lane per target carries one request at a time;
// further requests for a busy target wait in a FIFO; requests to the
// functional address use a separate lane that collects answers from every
// responder. Owns no thread: frames leave through the send callback and
// finished responses are announced through the wake callback, both always
// called with the lanes' mutex released.
class GatewayLanes {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Frames = ISOTPFrames;
    // CAN identifier and the frame payloads (at most 8 bytes each) to put on the bus.
    using SendCallback = std::function<void(uint32_t canId, const Frames& frames)>;
    using WakeCallback = std::function<void()>;

    // Largest payload classic ISO-TP carries.
    static constexpr size_t maxPayload = 4095;
    // Requests waiting for busy targets, over all targets together. A tester
    // may send faster than the ECUs answer; beyond this the request is
    // refused, so what a tester sends cannot grow memory without end.
    static constexpr size_t maxQueued = 256;
    // Multi-frame responses one lane follows at once (one per responder).
    static constexpr size_t maxReassemblies = 256;
    static constexpr std::chrono::seconds requestTimeout{1};
    static constexpr std::chrono::seconds pendingTimeout{5};

    struct Finished {
        uint32_t responder = 0;  // CAN identifier of the frames that carried it
        std::vector<uint8_t> payload;
    };

    struct Lane {
        uint16_t source = 0;  // tester address of the request
        uint32_t target = 0;  // target address = CAN identifier of the request frames
        TimePoint deadline{};
        ISOTPSender sender;
        std::unordered_map<uint32_t, ISOTPReceiver> receivers;  // responders mid-message
        std::deque<Finished> responses;
        bool done = false;  // the final response has been queued
    };

    struct Pending {
        uint16_t source = 0;
        std::vector<uint8_t> payload;
    };

    // Who sent a frame on the bus: the emulated vehicle (an ECU, or a real
    // one behind an adapter bridge), or another tester's front end (which
    // may also link to a vehicle, as the Nodalink adapter emulation does
    // for a karv that uses it as its CAN adapter).
    enum class FrameOrigin { Vehicle, Tester };

    struct Response {
        uint32_t source = 0;  // CAN identifier of the response frames
        uint16_t target = 0;  // tester address of the lane
        std::vector<uint8_t> payload;
        // The ECU's address as the tester knows it: the target of a physical
        // request; for a functional request the request identifier of the
        // answering ECU (by the reply routes), else the frame identifier.
        uint16_t address = 0;
    };

    GatewayLanes(uint16_t functionalAddress, SendCallback send, WakeCallback wake);

    // Starts the request at once, or queues it while the target's lane is
    // busy. Throws std::runtime_error, changing nothing, for a payload that
    // classic ISO-TP cannot carry (4096 bytes or more) and for a request that
    // would have to wait while maxQueued requests already do.
    void submit(uint16_t source, uint16_t target, std::vector<uint8_t> payload, TimePoint now);
    // Whether submit would refuse a request for this target now because the
    // queue is full (the target is busy and maxQueued requests wait).
    bool wouldRefuse(uint16_t target) const;
    // Offers one bus frame to the lanes (flow control for a request being
    // sent, or a piece of a response). A frame that another tester's front
    // end sent is taken only on an identifier that the reply routes name:
    // elsewhere it is that tester's request, never an answer.
    void feed(const CANFrame& frame, FrameOrigin origin = FrameOrigin::Vehicle);
    // Finished responses in order (functional lane first, then lanes by
    // ascending target); removes done and expired lanes and starts the next
    // queued request of their targets.
    std::vector<Response> collect(TimePoint now);
    // Drops every lane and queued request; the reply routes stay.
    void clear();
    // Reply CAN identifier -> request CAN identifier.
    void setReplyRoutes(std::map<uint32_t, uint32_t> routes);
    // Smallest deadline of any lane, done or not; none without lanes.
    std::optional<TimePoint> earliestDeadline() const;
    // Whether a lane still waits for an answer, a functional request still
    // listens or a request is queued. When none does, no frame the bus
    // delivers can finish a response before the next submit.
    bool awaitingAnswers() const;

    uint16_t functionalAddress() const { return functional; }

private:
    static Lane freshLane(uint16_t source, uint32_t target, TimePoint now);
    static void checkPayloadSize(const std::vector<uint8_t>& payload);
    Lane* chooseLane(uint32_t canId, FrameOrigin origin);
    bool queueFullFor(uint32_t target) const;

    const uint16_t functional;
    const SendCallback send;
    const WakeCallback wake;

    mutable std::mutex mutex;
    std::map<uint32_t, uint32_t> replyRoutes;
    std::map<uint32_t, Lane> lanes;
    std::optional<Lane> functionalLane;
    std::map<uint32_t, std::deque<Pending>> pending;
};

}  // namespace karv::desktop
