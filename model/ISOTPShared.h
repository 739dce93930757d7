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
#include <utility>
#include <vector>

#include "model/ISOTP.h"

namespace karv::isotp_shared {

using Frames = std::vector<std::vector<uint8_t>>;

// Continue-to-send (0x30) releases the next block with the block size of the
// second byte, wait (0x31) keeps waiting, any other status aborts the message.
// A frame shorter than 3 bytes, or one that arrives while not waiting, is
// ignored; the STmin byte is the pacer's business.
template <class Sender>
Frames handleFlowControl(Sender& sender, const std::vector<uint8_t>& frame) {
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
// 0x2S and up to frameLength - 1 message bytes, then completed by `fill`.
// Sequence numbers run 1..15, 0, 1, ...; the sender goes back to Idle once
// the message is used up.
template <class Sender, class Fill>
Frames consecutiveFrames(Sender& sender, uint8_t blockSize, Fill fill) {
    using State = typename Sender::State;
    if (sender.remaining.empty()) {
        sender.state = State::Idle;
        sender.nextSequence = 1;
        return {};
    }
    if (sender.frameLength < 2) {
        return {};
    }
    std::vector<uint8_t>& remaining = sender.remaining;
    const size_t perFrame = sender.frameLength - 1;
    Frames frames;
    size_t offset = 0;
    while (offset < remaining.size() && (blockSize == 0 || frames.size() < blockSize)) {
        const size_t count = std::min(remaining.size() - offset, perFrame);
        std::vector<uint8_t> frame;
        frame.reserve(sender.frameLength);
        frame.push_back(static_cast<uint8_t>(0x20 | (sender.nextSequence & 0x0F)));
        const auto from = remaining.begin() + static_cast<std::ptrdiff_t>(offset);
        frame.insert(frame.end(), from, from + static_cast<std::ptrdiff_t>(count));
        fill(frame);
        frames.push_back(std::move(frame));
        offset += count;
        sender.nextSequence = static_cast<uint8_t>((sender.nextSequence + 1) & 0x0F);
    }
    // One erase per block keeps a long message linear in its length.
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(offset));
    if (remaining.empty()) {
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
// one, fewer than `total`). Starts receiving and answers with flow control.
template <class Receiver>
void beginMessage(Receiver& receiver, std::vector<uint8_t> head, size_t total, ISOTPReceiveResult& result) {
    receiver.buffer = std::move(head);
    receiver.timingGuard.beginMessage(receiver.buffer.front());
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
void consecutiveFrame(Receiver& receiver, const std::vector<uint8_t>& frame, std::optional<uint64_t> timestampUs,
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
    receiver.buffer.insert(receiver.buffer.end(), frame.begin() + 1,
                           frame.begin() + 1 + static_cast<std::ptrdiff_t>(count));
    receiver.expectedSequence = static_cast<uint8_t>((receiver.expectedSequence + 1) & 0x0F);
    receiver.remaining -= count;
    if (receiver.remaining == 0) {
        result.payload = std::move(receiver.buffer);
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
