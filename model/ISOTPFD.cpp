#include "model/ISOTPFD.h"

#include "model/CANFrame.h"
#include "model/ISOTPShared.h"

#include <algorithm>
#include <stdexcept>

namespace karv {

namespace {

constexpr size_t kMaxMessageLength = 4095;

// A frame of this many bytes (address byte already removed) can go on the
// wire as CAN FD.
bool isUsableLength(size_t length, bool extendedAddressing) {
    return extendedAddressing ? length <= 63 && isValidCANFDLength(length + 1)
                              : length <= 64 && isValidCANFDLength(length);
}

// The length of a frame of n data bytes filled only to the next usable CAN FD
// length, and not beyond frameLength.
size_t usableLengthFor(size_t n, size_t frameLength, bool extendedAddressing) {
    return std::max(n, std::min(isotp_shared::buildLength(frameLength), nextValidFDFrameLength(n, extendedAddressing)));
}

// The bytes past the data are zero already: filling is only a length.
void fillToUsableLength(ISOTPFrame& frame, size_t frameLength, bool extendedAddressing) {
    frame.length = static_cast<uint8_t>(usableLengthFor(frame.size(), frameLength, extendedAddressing));
}

}  // namespace

bool isValidCANFDLength(size_t length) {
    return CANFrame::isValidFDLength(length);
}

size_t nextValidFDFrameLength(size_t n, bool extendedAddressing) {
    if (!extendedAddressing || n <= 7) {
        return CANFrame::fdLengthFor(n);
    }
    // With an address byte the frame must hold n + 1 bytes on the wire.
    return CANFrame::fdLengthFor(n + 1) - 1;
}

// --- sender ----------------------------------------------------------------

ISOTPFrames ISOTPFDSender::start(std::span<const uint8_t> message) {
    if (message.size() > kMaxMessageLength) {
        throw std::runtime_error("ISO-TP/FD payload exceeds maximum");
    }
    state = State::Idle;
    remaining.clear();
    nextSequence = 1;

    const size_t n = message.size();
    const size_t length = isotp_shared::buildLength(frameLength);
    const size_t singleCapacity = length > 8 ? length - 2 : length >= 1 ? length - 1 : 0;
    ISOTPFrames frames(1);
    ISOTPFrame& frame = frames.front();
    if (length >= 1 && n <= singleCapacity) {
        // Receivers read the short form only in frames of at most 8 bytes.
        // Behind an address byte a 7-byte message in short form would need 9
        // bytes on the wire, which is no CAN FD length, so it takes the
        // escape form.
        const bool shortForm = n < (extendedAddressing ? 7u : 8u);
        const size_t size = n + (shortForm ? 1 : 2);
        if (size <= length) {
            if (shortForm) {
                frame.bytes[0] = static_cast<uint8_t>(n);
                frame.length = 1;
            } else {
                frame.bytes[0] = 0x00;
                frame.bytes[1] = static_cast<uint8_t>(n);
                frame.length = 2;
            }
            isotp_shared::append(frame, message);
            fillToUsableLength(frame, frameLength, extendedAddressing);
            return frames;
        }
    }
    if (frameLength < 3) {
        throw std::runtime_error("ISO-TP/FD frame length is too small for multi-frame payloads");
    }
    const size_t head = std::min(n, length - 2);
    frame.bytes[0] = static_cast<uint8_t>(0x10 | ((n >> 8) & 0x0F));
    frame.bytes[1] = static_cast<uint8_t>(n & 0xFF);
    frame.length = 2;
    isotp_shared::append(frame, message.first(head));
    fillToUsableLength(frame, frameLength, extendedAddressing);
    remaining.assign(message.subspan(head));
    state = State::WaitingForFlowControl;
    return frames;
}

ISOTPFrames ISOTPFDSender::handleFlowControl(std::span<const uint8_t> frame) {
    return isotp_shared::handleFlowControl(*this, frame);
}

ISOTPFrames ISOTPFDSender::consecutiveFrames(uint8_t blockSize) {
    // Each frame is filled only to the next usable length, so the last one is usually shorter.
    return isotp_shared::consecutiveFrames(*this, blockSize,
                                           [length = frameLength, extended = extendedAddressing](size_t n) {
                                               return usableLengthFor(n, length, extended);
                                           });
}

// --- receiver --------------------------------------------------------------

void ISOTPFDReceiver::reset() {
    isotp_shared::reset(*this);
}

void ISOTPFDReceiver::configureLink(size_t length, bool extended) {
    extendedAddressing = extended;
    const size_t max = extended ? 63 : 64;
    const size_t minimum = extended ? 7 : 8;
    size_t wanted = length == 0 ? max : length;
    if (wanted < minimum) {
        wanted = minimum;
    } else {
        wanted = std::min(wanted, max);
    }
    frameLength = isUsableLength(wanted, extended)
                      ? wanted
                      : std::min(max, nextValidFDFrameLength(wanted, extended));
}

ISOTPFrame ISOTPFDReceiver::flowControlFrame() const {
    ISOTPFrame frame;
    frame.length = static_cast<uint8_t>(std::min<size_t>(3, frameLength));
    const uint8_t head[3] = {0x30, blockSize, stMin};
    std::copy_n(head, frame.length, frame.bytes.begin());
    return frame;
}

void ISOTPFDReceiver::setMinimumConsecutiveFrameSpacingServiceIds(std::vector<uint8_t> serviceIds) {
    isotp_shared::setSpacingServiceIds(*this, std::move(serviceIds));
}

ISOTPReceiveResult ISOTPFDReceiver::handleFrame(std::span<const uint8_t> frame,
                                                const std::optional<uint64_t>& timestampUs) {
    ISOTPReceiveResult result;
    const size_t length = frame.size();
    if (length == 0 || length > frameLength || !isUsableLength(length, extendedAddressing)) {
        reset();
        return result;
    }
    const uint8_t pci = frame[0];
    switch (pci >> 4) {
    case 0x2:
        if (length < 2) {
            reset();
            return result;
        }
        isotp_shared::consecutiveFrame(*this, frame, timestampUs, result);
        return result;
    case 0x1: {
        if (state == State::Receiving) {
            reset();
        }
        if (length < 3) {
            return result;
        }
        const size_t total = (static_cast<size_t>(pci & 0x0F) << 8) | frame[1];
        if (total <= length - 2) {
            // Would have fitted a single frame of this size.
            reset();
            return result;
        }
        isotp_shared::beginMessage(*this, frame.subspan(2), total, result);
        return result;
    }
    case 0x0: {
        if (state == State::Receiving) {
            reset();
        }
        result.payload = parseISOTPFDSingleFrame(frame, frameLength, extendedAddressing);
        return result;
    }
    default:
        return result;
    }
}

std::optional<std::vector<uint8_t>> parseISOTPFDSingleFrame(std::span<const uint8_t> frame, size_t frameLength,
                                                            bool extendedAddressing) {
    const size_t length = frame.size();
    if (length == 0 || length > frameLength || !isUsableLength(length, extendedAddressing)) {
        return std::nullopt;
    }
    size_t total = 0;
    size_t start = 0;
    if (frame[0] != 0) {
        if (frame[0] >= 0x10 || length > 8) {
            return std::nullopt;
        }
        total = frame[0];
        start = 1;
    } else {
        if (length < 9) {
            return std::nullopt;
        }
        total = frame[1];
        start = 2;
    }
    if (total < 1 || total > length - start) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(start),
                                frame.begin() + static_cast<std::ptrdiff_t>(start + total));
}

}  // namespace karv
