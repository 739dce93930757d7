#include "model/ISOTP.h"

#include "model/ISOTPShared.h"

#include <algorithm>
#include <stdexcept>

namespace karv {

namespace {

constexpr size_t kMaxMessageLength = 4095;

// Fills a frame with 0x00 up to `length` bytes.
void fillTo(std::vector<uint8_t>& frame, size_t length) {
    if (frame.size() < length) {
        frame.resize(length, 0x00);
    }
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
        std::vector<uint8_t> frame(1 + n);  // written in place, see below
        frame[0] = static_cast<uint8_t>(n);
        std::copy(message.begin(), message.end(), frame.begin() + 1);
        fillTo(frame, frameLength);
        return {std::move(frame)};
    }
    if (frameLength < 3) {
        throw std::runtime_error("ISO-TP frame length is too small for multi-frame payloads");
    }
    // Sized once and written in place: GCC 12 warns wrongly (-Warray-bounds,
    // -Wstringop-overflow, -Wfree-nonheap-object) about push_back after
    // reserve here at -O2 (GCC bug 106199).
    std::vector<uint8_t> frame(frameLength);
    frame[0] = static_cast<uint8_t>(0x10 | ((n >> 8) & 0x0F));
    frame[1] = static_cast<uint8_t>(n & 0xFF);
    const size_t head = frameLength - 2;  // n > frameLength - 1, so all of it is message
    std::copy_n(message.begin(), head, frame.begin() + 2);
    remaining.assign(message.begin() + static_cast<std::ptrdiff_t>(head), message.end());
    nextSequence = 1;
    state = State::WaitingForFlowControl;
    return {std::move(frame)};
}

std::vector<std::vector<uint8_t>> ISOTPSender::handleFlowControl(const std::vector<uint8_t>& frame) {
    return isotp_shared::handleFlowControl(*this, frame);
}

std::vector<std::vector<uint8_t>> ISOTPSender::consecutiveFrames(uint8_t blockSize) {
    return isotp_shared::consecutiveFrames(*this, blockSize,
                                           [this](std::vector<uint8_t>& frame) { fillTo(frame, frameLength); });
}

// --- receiver --------------------------------------------------------------

void ISOTPReceiver::reset() {
    isotp_shared::reset(*this);
}

std::vector<uint8_t> ISOTPReceiver::flowControlFrame() const {
    // Fills, or cuts below three bytes. Written in place rather than resized
    // from a three-byte list, which GCC 12 misreads at -O2 (GCC bug 106199).
    const uint8_t head[3] = {0x30, blockSize, stMin};
    std::vector<uint8_t> frame(frameLength, 0x00);
    std::copy_n(head, std::min<size_t>(3, frame.size()), frame.begin());
    return frame;
}

void ISOTPReceiver::setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds) {
    isotp_shared::setSpacingServiceIds(*this, std::move(serviceIds));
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
    case 0x2:
        isotp_shared::consecutiveFrame(*this, frame, timestampUs, result);
        return result;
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
        isotp_shared::beginMessage(
            *this, std::vector<uint8_t>(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(count)),
            total, result);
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
