#pragma once

// The steps that ISO-TP on classic CAN (ISOTP.cpp) and on CAN FD (ISOTPFD.cpp)
// take alike: flow-control handling and the consecutive-frame loop of the
// senders, and resetting, starting and continuing a message in the receivers.
// Only those two files include this header; the classes keep their own public
// face. Where the two differ (frame lengths and fill), the caller says how.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/ISOTP.h"

namespace karv::isotp_shared {

// The most a frame built here can hold; a larger configured frame length counts as this.
inline size_t buildLength(size_t frameLength) {
    return std::min(frameLength, ISOTPFrame::capacity);
}

// Appends `bytes` to the frame's data.
inline void append(ISOTPFrame& frame, std::span<const uint8_t> bytes) {
    isotp_detail::copyFew(frame.bytes.data() + frame.length, bytes.data(), bytes.size());
    frame.length = static_cast<uint8_t>(frame.length + bytes.size());
}

// Continue-to-send (0x30) releases the next block with the block size of the
// second byte, wait (0x31) keeps waiting, any other status aborts the message.
// A frame shorter than 3 bytes, or one that arrives while not waiting, is
// ignored; the STmin byte is the pacer's business.
template <class Sender>
ISOTPFrames handleFlowControl(Sender& sender, std::span<const uint8_t> frame) {
    using State = typename Sender::State;
    if (sender.state != State::WaitingForFlowControl || frame.size() < 3) {
        return {};
    }
    switch (frame[0]) {
    case 0x30:
        return sender.consecutiveFrames(frame[1]);
    case 0x31:
        return {};
    default:
        sender.state = State::Idle;
        sender.remaining.clear();
        sender.nextSequence = 1;
        return {};
    }
}

// The next block of consecutive frames (blockSize 0: all of the rest), each
// 0x2S and up to frameLength - 1 message bytes, then filled to the length
// `filled` gives for its data length (the frames start zeroed, so filling is
// only a length). Sequence numbers run 1..15, 0, 1, ...; the sender goes back
// to Idle once the message is used up.
template <class Sender, class Filled>
ISOTPFrames consecutiveFrames(Sender& sender, uint8_t blockSize, Filled filled) {
    using State = typename Sender::State;
    if (sender.remaining.empty()) {
        sender.state = State::Idle;
        sender.nextSequence = 1;
        return {};
    }
    if (sender.frameLength < 2) {
        return {};
    }
    ISOTPPendingBytes& remaining = sender.remaining;
    const size_t perFrame = buildLength(sender.frameLength) - 1;
    const size_t needed = (remaining.size() + perFrame - 1) / perFrame;
    ISOTPFrames frames(blockSize == 0 ? needed : std::min<size_t>(needed, blockSize));
    // Locals only in the loop: the byte stores into the frames could alias
    // anything reached through a pointer.
    const uint8_t* from = remaining.begin();
    size_t left = remaining.size();
    uint8_t sequence = sender.nextSequence;
    for (ISOTPFrame& frame : frames) {
        const size_t count = std::min(left, perFrame);
        frame.bytes[0] = static_cast<uint8_t>(0x20 | (sequence & 0x0F));
        isotp_detail::copyFew(frame.bytes.data() + 1, from, count);
        frame.length = static_cast<uint8_t>(filled(1 + count));
        from += count;
        left -= count;
        sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
    }
    remaining.consume(remaining.size() - left);
    sender.nextSequence = sequence;
    if (remaining.empty()) {
        remaining.clear();
        sender.state = State::Idle;
        sender.nextSequence = 1;
    } else {
        sender.state = State::WaitingForFlowControl;
    }
    return frames;
}

// Drops the message in progress; configuration and statistics stay.
template <class Receiver>
void reset(Receiver& receiver) {
    receiver.state = Receiver::State::Idle;
    receiver.buffer.clear();
    receiver.remaining = 0;
    receiver.expectedSequence = 1;
    receiver.blockFramesLeft = 0;
    receiver.timingGuard.lastConsecutiveFrameUs.reset();
    receiver.timingGuard.active = false;
}

// Stores the service list sorted and without duplicates and restarts the guard.
template <class Receiver>
void setSpacingServiceIds(Receiver& receiver, std::vector<uint8_t> serviceIds) {
    std::sort(serviceIds.begin(), serviceIds.end());
    serviceIds.erase(std::unique(serviceIds.begin(), serviceIds.end()), serviceIds.end());
    receiver.timingGuard.minimumConsecutiveFrameSpacingServiceIds = std::move(serviceIds);
    receiver.timingGuard.lastConsecutiveFrameUs.reset();
    receiver.timingGuard.active = false;
}

// A valid first frame: `head` holds the message bytes it carried (at least
// one, fewer than `total`). Starts receiving, with room for the whole
// message, and answers with flow control.
template <class Receiver>
void beginMessage(Receiver& receiver, std::span<const uint8_t> head, size_t total, ISOTPReceiveResult& result) {
    receiver.buffer.start(total, head);
    receiver.timingGuard.beginMessage(receiver.buffer[0]);
    receiver.remaining = total - receiver.buffer.size();
    receiver.expectedSequence = 1;
    receiver.blockFramesLeft = receiver.blockSize;
    receiver.state = Receiver::State::Receiving;
    result.frames.push_back(receiver.flowControlFrame());
}

// A consecutive frame whose length the caller has accepted: checks state,
// sequence and spacing, takes its bytes, completes the message or asks for
// the next block.
template <class Receiver>
void consecutiveFrame(Receiver& receiver, std::span<const uint8_t> frame, const std::optional<uint64_t>& timestampUs,
                      ISOTPReceiveResult& result) {
    if (receiver.state != Receiver::State::Receiving || (frame[0] & 0x0F) != receiver.expectedSequence) {
        reset(receiver);
        return;
    }
    if (!receiver.timingGuard.acceptConsecutiveFrame(timestampUs)) {
        // The guard has counted the rejected message already.
        reset(receiver);
        result.timingViolation = true;
        return;
    }
    const size_t count = std::min(receiver.remaining, frame.size() - 1);
    receiver.buffer.append(frame.subspan(1, count));
    receiver.expectedSequence = static_cast<uint8_t>((receiver.expectedSequence + 1) & 0x0F);
    receiver.remaining -= count;
    if (receiver.remaining == 0) {
        result.payload = receiver.buffer.take();
        reset(receiver);
        return;
    }
    if (receiver.blockSize != 0) {
        if (receiver.blockFramesLeft > 0) {
            --receiver.blockFramesLeft;
        }
        if (receiver.blockFramesLeft == 0) {
            receiver.blockFramesLeft = receiver.blockSize;
            result.frames.push_back(receiver.flowControlFrame());
        }
    }
}

}  // namespace karv::isotp_shared
