#pragma once

// ISO-TP (ISO 15765-2) segmentation and reassembly on classic CAN.
//
// These are plain values: no threads, no timers, no bus. They work on the
// data of one CAN frame (after the caller has removed any address byte) and
// hand back the frames the caller must put on the wire. Separation time
// between outgoing consecutive frames is the caller's pacer's business.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace karv {

// What one received frame produced.
struct ISOTPReceiveResult {
    // The complete message, when this frame completed one.
    std::optional<std::vector<uint8_t>> payload;
    // Frames to send back at once, in order (flow control).
    std::vector<std::vector<uint8_t>> frames;
    // The frame was refused because it followed the previous consecutive
    // frame too closely.
    bool timingViolation = false;
};

// Enforces a minimum spacing between the consecutive frames of one incoming
// message, optionally only for messages starting with certain service ids.
struct ISOTPIngressTimingGuard {
    uint32_t minimumConsecutiveFrameSpacingUs = 0;
    // Sorted ascending, no duplicates; empty means every message.
    std::vector<uint8_t> minimumConsecutiveFrameSpacingServiceIds;
    bool active = false;
    std::optional<uint64_t> lastConsecutiveFrameUs;
    // Statistics over the guard's whole life; never cleared by a reset.
    std::optional<uint64_t> smallestObservedSpacingUs;
    uint64_t rejectedMessages = 0;

    // Starts watching a new message whose first byte is serviceId.
    void beginMessage(std::optional<uint8_t> serviceId);
    // Measures the spacing to the previous consecutive frame. Returns false
    // (and counts one rejected message) when it is below the minimum.
    bool acceptConsecutiveFrame(std::optional<uint64_t> timestampUs);
};

class ISOTPSender {
public:
    enum class State { Idle, WaitingForFlowControl };

    // Data bytes per frame: 8, or 7 behind an address byte.
    size_t frameLength = 8;
    State state = State::Idle;
    std::vector<uint8_t> remaining;
    uint8_t nextSequence = 1;

    // Begins a new message (dropping any in progress) and returns the single
    // frame or first frame to send now. Throws std::runtime_error for 4096
    // bytes or more, or when a multi-frame message meets a frame length
    // below 3.
    std::vector<std::vector<uint8_t>> start(const std::vector<uint8_t>& message);
    // Reacts to a flow-control frame: continue returns the next block, wait
    // returns nothing, overflow and anything else abort the message.
    std::vector<std::vector<uint8_t>> handleFlowControl(const std::vector<uint8_t>& frame);
    // Builds the next block of consecutive frames; blockSize 0 means all.
    std::vector<std::vector<uint8_t>> consecutiveFrames(uint8_t blockSize);
};

class ISOTPReceiver {
public:
    enum class State { Idle, Receiving };

    // Every accepted frame has exactly this many bytes: 8, or 7 behind an
    // address byte.
    size_t frameLength = 8;
    uint8_t blockSize = 32;
    uint8_t stMin = 0;
    State state = State::Idle;
    std::vector<uint8_t> buffer;
    size_t remaining = 0;
    uint8_t expectedSequence = 1;
    uint8_t blockFramesLeft = 0;
    ISOTPIngressTimingGuard timingGuard;

    // Never throws; malformed frames are dropped as the protocol wants.
    ISOTPReceiveResult handleFrame(const std::vector<uint8_t>& frame,
                                   std::optional<uint64_t> timestampUs = std::nullopt);
    // Continue-to-send with this receiver's block size and STmin, zero
    // filled to frameLength.
    std::vector<uint8_t> flowControlFrame() const;
    // Stores the list sorted and without duplicates; restarts the guard.
    void setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds);
    // Drops any message in progress; configuration and statistics stay.
    void reset();
};

// The message of a valid single frame, without keeping any state.
std::optional<std::vector<uint8_t>> parseISOTPSingleFrame(const std::vector<uint8_t>& frame,
                                                          size_t frameLength);

}  // namespace karv
