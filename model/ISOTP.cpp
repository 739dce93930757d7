#include "model/ISOTP.h"

#include <algorithm>
#include <stdexcept>

namespace karv {

namespace {

constexpr size_t kMaxMessageLength = 4095;

std::vector<uint8_t> padded(std::vector<uint8_t> frame, size_t length) {
    if (frame.size() < length) {
        frame.resize(length, 0x00);
    }
    return frame;
}

}  // namespace

// --- timing guard -----------------------------------------------------------

void ISOTPIngressTimingGuard::beginMessage(std::optional<uint8_t> serviceId) {
    lastConsecutiveFrameUs.reset();
    if (minimumConsecutiveFrameSpacingServiceIds.empty()) {
        active = true;
        return;
    }
    active = serviceId.has_value() &&
             std::binary_search(minimumConsecutiveFrameSpacingServiceIds.begin(),
                                minimumConsecutiveFrameSpacingServiceIds.end(), *serviceId);
}

bool ISOTPIngressTimingGuard::acceptConsecutiveFrame(std::optional<uint64_t> timestampUs) {
    if (!active || !timestampUs) {
        return true;
    }
    // The gap between the first frame and the first consecutive frame
    // includes the flow-control round trip, so only consecutive frames are
    // compared with each other.
    if (!lastConsecutiveFrameUs) {
        lastConsecutiveFrameUs = timestampUs;
        return true;
    }
    const uint64_t spacing =
        *timestampUs >= *lastConsecutiveFrameUs ? *timestampUs - *lastConsecutiveFrameUs : 0;
    if (!smallestObservedSpacingUs || *smallestObservedSpacingUs > spacing) {
        smallestObservedSpacingUs = spacing;
    }
    lastConsecutiveFrameUs = timestampUs;
    if (spacing < minimumConsecutiveFrameSpacingUs) {
        ++rejectedMessages;
        lastConsecutiveFrameUs.reset();
        active = false;
        return false;
    }
    return true;
}

// --- sender ----------------------------------------------------------------

std::vector<std::vector<uint8_t>> ISOTPSender::start(const std::vector<uint8_t>& message) {
    if (message.size() > kMaxMessageLength) {
        throw std::runtime_error("ISO-TP payload exceeds classic CAN maximum");
    }
    state = State::Idle;
    remaining.clear();
    nextSequence = 1;

    const size_t n = message.size();
    if (frameLength >= 1 && n <= frameLength - 1) {
        std::vector<uint8_t> frame;
        frame.reserve(frameLength);
        frame.push_back(static_cast<uint8_t>(n));
        frame.insert(frame.end(), message.begin(), message.end());
        return {padded(std::move(frame), frameLength)};
    }
    if (frameLength < 3) {
        throw std::runtime_error("ISO-TP frame length is too small for multi-frame payloads");
    }
    std::vector<uint8_t> frame;
    frame.reserve(frameLength);
    frame.push_back(static_cast<uint8_t>(0x10 | ((n >> 8) & 0x0F)));
    frame.push_back(static_cast<uint8_t>(n & 0xFF));
    const size_t head = frameLength - 2;  // n > frameLength - 1, so all of it is message
    frame.insert(frame.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(head));
    remaining.assign(message.begin() + static_cast<std::ptrdiff_t>(head), message.end());
    nextSequence = 1;
    state = State::WaitingForFlowControl;
    return {padded(std::move(frame), frameLength)};
}

std::vector<std::vector<uint8_t>> ISOTPSender::handleFlowControl(const std::vector<uint8_t>& frame) {
    if (state != State::WaitingForFlowControl || frame.size() < 3) {
        return {};
    }
    switch (frame[0]) {
    case 0x30:
        return consecutiveFrames(frame[1]);
    case 0x31:
        return {};
    default:
        state = State::Idle;
        remaining.clear();
        nextSequence = 1;
        return {};
    }
}

std::vector<std::vector<uint8_t>> ISOTPSender::consecutiveFrames(uint8_t blockSize) {
    if (remaining.empty()) {
        state = State::Idle;
        nextSequence = 1;
        return {};
    }
    if (frameLength < 2) {
        return {};
    }
    const size_t perFrame = frameLength - 1;
    std::vector<std::vector<uint8_t>> frames;
    size_t offset = 0;
    while (offset < remaining.size() && (blockSize == 0 || frames.size() < blockSize)) {
        const size_t count = std::min(remaining.size() - offset, perFrame);
        std::vector<uint8_t> frame;
        frame.reserve(frameLength);
        frame.push_back(static_cast<uint8_t>(0x20 | (nextSequence & 0x0F)));
        const auto from = remaining.begin() + static_cast<std::ptrdiff_t>(offset);
        frame.insert(frame.end(), from, from + static_cast<std::ptrdiff_t>(count));
        frames.push_back(padded(std::move(frame), frameLength));
        offset += count;
        nextSequence = static_cast<uint8_t>((nextSequence + 1) & 0x0F);
    }
    // One erase per block keeps a long message linear in its length.
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(offset));
    if (remaining.empty()) {
        state = State::Idle;
        nextSequence = 1;
    } else {
        state = State::WaitingForFlowControl;
    }
    return frames;
}

// --- receiver --------------------------------------------------------------

void ISOTPReceiver::reset() {
    state = State::Idle;
    buffer.clear();
    remaining = 0;
    expectedSequence = 1;
    blockFramesLeft = 0;
    timingGuard.lastConsecutiveFrameUs.reset();
    timingGuard.active = false;
}

std::vector<uint8_t> ISOTPReceiver::flowControlFrame() const {
    std::vector<uint8_t> frame{0x30, blockSize, stMin};
    frame.resize(frameLength, 0x00);  // fills, or cuts below three bytes
    return frame;
}

void ISOTPReceiver::setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds) {
    std::sort(serviceIds.begin(), serviceIds.end());
    serviceIds.erase(std::unique(serviceIds.begin(), serviceIds.end()), serviceIds.end());
    timingGuard.minimumConsecutiveFrameSpacingServiceIds = std::move(serviceIds);
    timingGuard.lastConsecutiveFrameUs.reset();
    timingGuard.active = false;
}

ISOTPReceiveResult ISOTPReceiver::handleFrame(const std::vector<uint8_t>& frame,
                                              std::optional<uint64_t> timestampUs) {
    ISOTPReceiveResult result;
    const size_t length = frame.size();
    if (length == 0 || length != frameLength) {
        reset();
        return result;
    }
    const uint8_t pci = frame[0];
    switch (pci >> 4) {
    case 0x2: {
        if (state != State::Receiving || (pci & 0x0F) != expectedSequence) {
            reset();
            return result;
        }
        if (!timingGuard.acceptConsecutiveFrame(timestampUs)) {
            // The guard has counted the rejected message already.
            reset();
            result.timingViolation = true;
            return result;
        }
        const size_t count = std::min(remaining, length - 1);
        buffer.insert(buffer.end(), frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(count));
        expectedSequence = static_cast<uint8_t>((expectedSequence + 1) & 0x0F);
        remaining -= count;
        if (remaining == 0) {
            result.payload = std::move(buffer);
            reset();
            return result;
        }
        if (blockSize != 0) {
            if (blockFramesLeft > 0) {
                --blockFramesLeft;
            }
            if (blockFramesLeft == 0) {
                blockFramesLeft = blockSize;
                result.frames.push_back(flowControlFrame());
            }
        }
        return result;
    }
    case 0x1: {
        if (state == State::Receiving) {
            reset();
        }
        if (length < 3) {
            reset();
            return result;
        }
        const size_t total = (static_cast<size_t>(pci & 0x0F) << 8) | frame[1];
        if (total <= length - 1) {
            // Would have fitted a single frame.
            reset();
            return result;
        }
        const size_t count = std::min(length - 2, total);
        buffer.assign(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(count));
        timingGuard.beginMessage(buffer.front());
        remaining = total - count;
        expectedSequence = 1;
        blockFramesLeft = blockSize;
        state = State::Receiving;
        result.frames.push_back(flowControlFrame());
        return result;
    }
    case 0x0: {
        if (state == State::Receiving) {
            reset();
        }
        const size_t total = pci;
        if (total == 0 || total > length - 1) {
            return result;
        }
        result.payload.emplace(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(total));
        return result;
    }
    default:
        // Flow control and undefined frame types leave a message in progress
        // untouched.
        return result;
    }
}

std::optional<std::vector<uint8_t>> parseISOTPSingleFrame(const std::vector<uint8_t>& frame,
                                                          size_t frameLength) {
    if (frame.empty() || frame[0] >= 0x10) {
        return std::nullopt;
    }
    const size_t total = frame[0];
    if (total < 1 || total + 1 > frameLength || total > frame.size() - 1) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(total));
}

}  // namespace karv
