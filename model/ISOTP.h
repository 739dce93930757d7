#pragma once

// ISO-TP (ISO 15765-2) segmentation and reassembly on classic CAN.
//
// These are plain values: no threads, no timers, no bus. They work on the
// data of one CAN frame (after the caller has removed any address byte) and
// hand back the frames the caller must put on the wire. Separation time
// between outgoing consecutive frames is the caller's pacer's business.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace karv {

namespace isotp_detail {

// Copies the few bytes of one frame with fixed-size moves: a call into
// memmove for every frame costs more than the copy itself.
inline void copyFew(uint8_t* to, const uint8_t* from, size_t count) {
    for (; count >= 8; count -= 8, to += 8, from += 8) {
        std::memcpy(to, from, 8);
    }
    if ((count & 4) != 0) {
        std::memcpy(to, from, 4);
        to += 4;
        from += 4;
    }
    if ((count & 2) != 0) {
        std::memcpy(to, from, 2);
        to += 2;
        from += 2;
    }
    if ((count & 1) != 0) {
        *to = *from;
    }
}

}  // namespace isotp_detail

// The data of one ISO-TP frame as built here (no address byte): up to 64
// bytes held in place, so a long message costs no allocation per frame.
// Bytes from `length` on are zero.
struct ISOTPFrame {
    static constexpr size_t capacity = 64;
    using value_type = uint8_t;
    using iterator = const uint8_t*;
    using const_iterator = const uint8_t*;

    std::array<uint8_t, capacity> bytes{};
    uint8_t length = 0;

    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    const uint8_t* data() const { return bytes.data(); }
    const uint8_t* begin() const { return bytes.data(); }
    const uint8_t* end() const { return bytes.data() + length; }
    uint8_t operator[](size_t index) const { return bytes[index]; }

    bool operator==(const ISOTPFrame& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }
};

using ISOTPFrames = std::vector<ISOTPFrame>;

// Message bytes a sender has not yet put into frames. The whole message is
// kept and a read position moves on, so taking bytes off the front copies
// nothing; reading it is reading the bytes still to send.
class ISOTPPendingBytes {
public:
    size_t size() const { return message.size() - offset; }
    bool empty() const { return offset >= message.size(); }
    const uint8_t* begin() const { return message.data() + offset; }
    const uint8_t* end() const { return message.data() + message.size(); }
    // Drops everything (the storage stays for the next message).
    void clear() {
        message.clear();
        offset = 0;
    }
    void assign(std::span<const uint8_t> bytes) {
        message.assign(bytes.begin(), bytes.end());
        offset = 0;
    }
    // Marks the first `count` bytes as sent.
    void consume(size_t count) { offset += std::min(count, size()); }

private:
    std::vector<uint8_t> message;
    size_t offset = 0;
};

// The message a receiver is putting together. Room for the whole message is
// made once, at its first frame, and each frame's bytes are copied in place;
// reading it is reading the bytes received so far.
class ISOTPMessageBuffer {
public:
    size_t size() const { return received; }
    bool empty() const { return received == 0; }
    const uint8_t* data() const { return storage.data(); }
    const uint8_t* begin() const { return storage.data(); }
    const uint8_t* end() const { return storage.data() + received; }
    uint8_t operator[](size_t index) const { return storage[index]; }
    // Drops what was received.
    void clear() { received = 0; }
    // Makes room for a message of `total` bytes and takes its first bytes.
    void start(size_t total, std::span<const uint8_t> head);
    // Appends bytes; never more than the room start() made.
    void append(std::span<const uint8_t> bytes) {
        const size_t count = std::min(bytes.size(), storage.size() - received);
        isotp_detail::copyFew(storage.data() + received, bytes.data(), count);
        received += count;
    }
    // Hands the received bytes over, leaving the buffer empty.
    std::vector<uint8_t> take();

private:
    std::vector<uint8_t> storage;
    size_t received = 0;
};

// What one received frame produced.
struct ISOTPReceiveResult {
    // The complete message, when this frame completed one.
    std::optional<std::vector<uint8_t>> payload;
    // Frames to send back at once, in order (flow control).
    ISOTPFrames frames;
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
    bool acceptConsecutiveFrame(const std::optional<uint64_t>& timestampUs);
};

class ISOTPSender {
public:
    enum class State { Idle, WaitingForFlowControl };

    // Data bytes per frame: 8, or 7 behind an address byte (at most 64).
    size_t frameLength = 8;
    State state = State::Idle;
    ISOTPPendingBytes remaining;
    uint8_t nextSequence = 1;

    // Begins a new message (dropping any in progress) and returns the single
    // frame or first frame to send now. Throws std::runtime_error for 4096
    // bytes or more, or when a multi-frame message meets a frame length
    // below 3.
    ISOTPFrames start(std::span<const uint8_t> message);
    // Reacts to a flow-control frame: continue returns the next block, wait
    // returns nothing, overflow and anything else abort the message.
    ISOTPFrames handleFlowControl(std::span<const uint8_t> frame);
    // Builds the next block of consecutive frames; blockSize 0 means all.
    ISOTPFrames consecutiveFrames(uint8_t blockSize);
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
    ISOTPMessageBuffer buffer;
    size_t remaining = 0;
    uint8_t expectedSequence = 1;
    uint8_t blockFramesLeft = 0;
    ISOTPIngressTimingGuard timingGuard;

    // Never throws; malformed frames are dropped as the protocol wants.
    ISOTPReceiveResult handleFrame(std::span<const uint8_t> frame,
                                   const std::optional<uint64_t>& timestampUs = std::nullopt);
    // Continue-to-send with this receiver's block size and STmin, zero
    // filled to frameLength.
    ISOTPFrame flowControlFrame() const;
    // Stores the list sorted and without duplicates; restarts the guard.
    void setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds);
    // Drops any message in progress; configuration and statistics stay.
    void reset();
};

// The message of a valid single frame, without keeping any state.
std::optional<std::vector<uint8_t>> parseISOTPSingleFrame(std::span<const uint8_t> frame, size_t frameLength);

}  // namespace karv
