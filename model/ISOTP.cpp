/*
 * Splits outgoing messages into ISO-TP frames and reassembles incoming ones. The sender emits a
 * single frame, or a first frame, and keeps the rest as pending bytes for the shared flow-control
 * and consecutive-frame helpers. The receiver dispatches on the PCI high nibble, resets on
 * malformed frames and fills a buffer sized at the first frame. A timing guard may refuse messages
 * whose consecutive frames come too close together.
 */
#include "model/ISOTP.h"

#include "model/ISOTPShared.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace karv {

namespace {

// The first frame's length field has 12 bits, so 0xFFF is the largest length it can carry.
constexpr size_t kMaxMessageLength = 4095;

// Fills a frame with 0x00 up to `length` bytes (the bytes are zero already).
void fillTo(ISOTPFrame& frame, size_t length) {
    // This only ever raises the length and never shortens a frame that is already longer.
    frame.length = static_cast<uint8_t>(std::max<size_t>(frame.length, isotp_shared::buildLength(length)));
}

}  // namespace

// --- message buffer ---------------------------------------------------------

void ISOTPMessageBuffer::start(size_t total, std::span<const uint8_t> head) {
    // A message taken before left no storage; one dropped midway left its own.
    storage.resize(std::max(total, head.size()));
    // head is never longer than the room just made, so append copies all of it.
    received = 0;
    append(head);
}

std::vector<uint8_t> ISOTPMessageBuffer::take() {
    // The storage shrinks to the bytes actually received before it is handed over whole.
    storage.resize(received);
    received = 0;
    return std::exchange(storage, {});
}

// --- timing guard -----------------------------------------------------------

void ISOTPIngressTimingGuard::beginMessage(std::optional<uint8_t> serviceId) {
    lastConsecutiveFrameUs.reset();
    if (minimumConsecutiveFrameSpacingServiceIds.empty()) {
        active = true;
        return;
    }
    // binary_search needs the list sorted, which the setter ensures; a message with no known
    // service id is not watched.
    active = serviceId.has_value() &&
             std::binary_search(minimumConsecutiveFrameSpacingServiceIds.begin(),
                                minimumConsecutiveFrameSpacingServiceIds.end(), *serviceId);
}

bool ISOTPIngressTimingGuard::acceptConsecutiveFrame(const std::optional<uint64_t>& timestampUs) {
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
    // Timestamps that go backwards count as a spacing of 0, so they are rejected whenever a
    // minimum is set.
    const uint64_t spacing =
        *timestampUs >= *lastConsecutiveFrameUs ? *timestampUs - *lastConsecutiveFrameUs : 0;
    if (!smallestObservedSpacingUs || *smallestObservedSpacingUs > spacing) {
        smallestObservedSpacingUs = spacing;
    }
    lastConsecutiveFrameUs = timestampUs;
    // Example: with a 1000 µs minimum, frames at 5000 and 5600 µs are 600 apart and rejected. The
    // guard then switches off, so the message counts once and its later frames go unchecked.
    if (spacing < minimumConsecutiveFrameSpacingUs) {
        ++rejectedMessages;
        lastConsecutiveFrameUs.reset();
        active = false;
        return false;
    }
    return true;
}

// --- sender ----------------------------------------------------------------

ISOTPFrames ISOTPSender::start(std::span<const uint8_t> message) {
    if (message.size() > kMaxMessageLength) {
        throw std::runtime_error("ISO-TP payload exceeds classic CAN maximum");
    }
    state = State::Idle;
    remaining.clear();
    nextSequence = 1;

    const size_t n = message.size();
    const size_t length = isotp_shared::buildLength(frameLength);
    ISOTPFrames frames(1);
    ISOTPFrame& frame = frames.front();
    // Example with a built length of 8: up to 7 bytes go in a single frame whose first byte is the
    // count, e.g. 03 22 12 34.
    if (frameLength >= 1 && n <= length - 1) {
        frame.bytes[0] = static_cast<uint8_t>(n);
        frame.length = 1;
        isotp_shared::append(frame, message);
        fillTo(frame, length);
        return frames;
    }
    if (frameLength < 3) {
        throw std::runtime_error("ISO-TP frame length is too small for multi-frame payloads");
    }
    // The length is split over the low nibble of byte 0 and all of byte 1: 300 bytes (0x12C) give
    // 11 2C.
    frame.bytes[0] = static_cast<uint8_t>(0x10 | ((n >> 8) & 0x0F));
    frame.bytes[1] = static_cast<uint8_t>(n & 0xFF);
    frame.length = 2;
    const size_t head = length - 2;  // n > length - 1, so all of it is message
    isotp_shared::append(frame, message.first(head));
    remaining.assign(message.subspan(head));
    nextSequence = 1;
    state = State::WaitingForFlowControl;
    return frames;
}

ISOTPFrames ISOTPSender::handleFlowControl(std::span<const uint8_t> frame) {
    return isotp_shared::handleFlowControl(*this, frame);
}

ISOTPFrames ISOTPSender::consecutiveFrames(uint8_t blockSize) {
    return isotp_shared::consecutiveFrames(
        *this, blockSize, [length = isotp_shared::buildLength(frameLength)](size_t n) { return std::max(n, length); });
}

// --- receiver --------------------------------------------------------------

void ISOTPReceiver::reset() {
    isotp_shared::reset(*this);
}

ISOTPFrame ISOTPReceiver::flowControlFrame() const {
    // Filled, or cut below three bytes.
    ISOTPFrame frame;
    frame.bytes[0] = 0x30;
    frame.bytes[1] = blockSize;
    frame.bytes[2] = stMin;
    frame.length = static_cast<uint8_t>(isotp_shared::buildLength(frameLength));
    // Below three bytes the frame is cut, so blockSize and stMin past the length are zeroed to
    // keep every byte from `length` on zero.
    if (frame.length < 3) {
        std::fill(frame.bytes.begin() + frame.length, frame.bytes.end(), 0x00);
    }
    return frame;
}

void ISOTPReceiver::setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds) {
    isotp_shared::setSpacingServiceIds(*this, std::move(serviceIds));
}

ISOTPReceiveResult ISOTPReceiver::handleFrame(std::span<const uint8_t> frame,
                                              const std::optional<uint64_t>& timestampUs) {
    ISOTPReceiveResult result;
    const size_t length = frame.size();
    // Any frame of the wrong size also drops a message in progress.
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
        // A total that fits one frame is invalid in a first frame; with 8-byte frames, totals up
        // to 7 are dropped.
        if (total <= length - 1) {
            // Would have fitted a single frame.
            reset();
            return result;
        }
        const size_t count = std::min(length - 2, total);
        isotp_shared::beginMessage(*this, frame.subspan(2, count), total, result);
        return result;
    }
    case 0x0: {
        if (state == State::Receiving) {
            reset();
        }
        const size_t total = pci;
        // Single frames that declare 0 bytes or more than the frame holds are ignored; a message
        // in progress was already reset above.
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

std::optional<std::vector<uint8_t>> parseISOTPSingleFrame(std::span<const uint8_t> frame, size_t frameLength) {
    if (frame.empty() || frame[0] >= 0x10) {
        return std::nullopt;
    }
    const size_t total = frame[0];
    // Unlike handleFrame, the frame's size need not equal frameLength; it only has to hold the
    // declared bytes.
    if (total < 1 || total + 1 > frameLength || total > frame.size() - 1) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(total));
}

}  // namespace karv
