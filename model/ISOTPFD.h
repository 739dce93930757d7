#pragma once

// ISO-TP over CAN FD frames of up to 64 data bytes.
//
// Same frame types, states, sequence numbering and flow control as the
// classic classes in ISOTP.h. Differences: frames are only filled to the
// next length CAN FD can carry, long single frames use the escape form
// (0x00, length, data), and the receiver accepts any usable frame length up
// to frameLength instead of exactly one length.
//
// With extended addressing every frame on the wire carries one address byte
// before the PCI. The caller removes it before the data reach these classes,
// but it still counts towards the CAN FD length, so the usable lengths here
// are one less (0 to 7, 11, 15, 19, 23, 31, 47, 63).

#include "model/ISOTP.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace karv {

// True for the data lengths CAN FD can carry: 0 to 8, 12, 16, 20, 24, 32, 48, 64.
bool isValidCANFDLength(size_t length);

// The smallest usable frame length that holds n bytes (one less than a CAN FD
// length with extended addressing, for n of 1 and more). Values beyond the
// largest frame give 64 (63).
size_t nextValidFDFrameLength(size_t n, bool extendedAddressing);

class ISOTPFDSender {
public:
    enum class State { Idle, WaitingForFlowControl };

    // Largest data length per frame: 64, or 63 with extended addressing.
    size_t frameLength = 64;
    bool extendedAddressing = false;
    State state = State::Idle;
    ISOTPPendingBytes remaining;
    uint8_t nextSequence = 1;

    // Begins a new message (dropping any in progress) and returns the single
    // frame or first frame to send now. Throws std::runtime_error for 4096
    // bytes or more, or when a multi-frame message meets a frame length
    // below 3.
    ISOTPFrames start(std::span<const uint8_t> message);
    // Continue returns the next block, wait returns nothing, overflow and
    // anything else abort the message.
    ISOTPFrames handleFlowControl(std::span<const uint8_t> frame);
    // Builds the next block of consecutive frames; blockSize 0 means all.
    ISOTPFrames consecutiveFrames(uint8_t blockSize);
};

class ISOTPFDReceiver {
public:
    enum class State { Idle, Receiving };

    // Largest accepted frame: 64, or 63 with extended addressing.
    size_t frameLength = 64;
    bool extendedAddressing = false;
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
    // Sets the addressing mode and a usable frameLength derived from length
    // (0 means the largest).
    void configureLink(size_t length, bool extended);
    // Continue-to-send, three bytes without fill.
    ISOTPFrame flowControlFrame() const;
    // Stores the list sorted and without duplicates; restarts the guard.
    void setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds);
    // Drops any message in progress; configuration and statistics stay.
    void reset();
};

// The message of a valid CAN FD single frame (short form in frames of up to
// 8 bytes, escape form in longer ones), without keeping any state.
std::optional<std::vector<uint8_t>> parseISOTPFDSingleFrame(std::span<const uint8_t> frame, size_t frameLength,
                                                            bool extendedAddressing);

}  // namespace karv
