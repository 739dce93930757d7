// Fuzzes the frame text reader and the ISO-TP senders and receivers (classic
// CAN and CAN FD, with and without an address byte) with arbitrary frame
// sequences. Besides crashes it checks that every message a sender segments
// is reassembled unchanged by a receiver of the same link settings and that
// every frame fits the link.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"

namespace {

using Bytes = std::vector<uint8_t>;
using karv::CANFrame;

// Aborts instead of throwing, so the fuzzer records a broken rule as a crash and stderr names the
// rule.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

void fuzzFrameText(FuzzedDataProvider& input) {
    const std::string text = input.ConsumeRandomLengthString(64);
    try {
        // Only std::invalid_argument counts as a refusal. Any other exception from parsing escapes
        // and ends the run as a crash.
        const CANFrame frame = CANFrame::parse(text);
        // An accepted frame must be classic: at most 8 data bytes, an identifier below 2^29 and no
        // FD flag.
        require(frame.length <= 8 && frame.id < (1u << 29) && !frame.isFD, "parsed frame is a classic frame");
        require(frame.payload().size() == frame.length, "payload has the frame length");
        (void)frame.toString();
    } catch (const std::invalid_argument&) {
    }
}

// Link settings of one run: classic frames of 8 (7 behind an address byte)
// bytes, or CAN FD frames of any usable length.
struct Link {
    bool fd = false;
    bool extended = false;
    size_t length = 8;
};

// A classic link takes only frames of exactly link.length bytes, so senders must pad them. A CAN
// FD frame may be shorter, but with the address byte it must land on a valid CAN FD length.
bool fitsLink(const Link& link, const karv::ISOTPFrame& frame) {
    if (!link.fd) {
        return frame.size() == link.length;
    }
    // For example, 11 ISO-TP bytes behind an address byte make 12 on the wire, which is valid; 12
    // would make 13, which is not.
    const size_t onWire = frame.size() + (link.extended ? 1 : 0);
    return frame.size() <= link.length && karv::isValidCANFDLength(onWire);
}

// Sends `message` through a sender and receiver of the same link and checks
// that it arrives whole, driven by the receiver's own flow control.
template <class Sender, class Receiver>
void roundTrip(Sender& sender, Receiver& receiver, const Link& link, const Bytes& message) {
    // Drops any partial reassembly the checker kept from an earlier round trip, so the first frame
    // starts a new message.
    receiver.reset();
    Bytes received;
    bool complete = false;
    auto deliver = [&](const karv::ISOTPFrames& frames, karv::ISOTPFrames& flowControl) {
        for (const karv::ISOTPFrame& frame : frames) {
            require(fitsLink(link, frame), "sent frame fits the link");
            karv::ISOTPReceiveResult result = receiver.handleFrame(frame);
            // The checker is copied before any case 5 runs and gets no timestamps, so it has no
            // spacing rule that could flag a frame.
            require(!result.timingViolation, "no spacing rule is configured");
            for (const karv::ISOTPFrame& answer : result.frames) {
                flowControl.push_back(answer);
            }
            if (result.payload) {
                require(!complete, "one message completes once");
                received = *result.payload;
                complete = true;
            }
        }
    };
    karv::ISOTPFrames flowControl;
    // For a segmented message, start yields only the first frame. The receiver's flow control
    // answers, queued by deliver, drive every later batch of consecutive frames.
    deliver(sender.start(message), flowControl);
    // Each block needs one flow control; bound the loop by the frame count.
    for (size_t rounds = 0; rounds < 5000 && !flowControl.empty(); ++rounds) {
        // Answers are taken oldest first, the order the receiver produced them.
        const karv::ISOTPFrame answer = flowControl.front();
        flowControl.erase(flowControl.begin());
        deliver(sender.handleFlowControl(answer), flowControl);
    }
    require(complete, "segmented message is reassembled");
    require(received == message, "reassembled message equals the sent one");
    require(sender.state == Sender::State::Idle, "sender is idle after the last frame");
}

template <class Sender, class Receiver>
void fuzzLink(FuzzedDataProvider& input, Sender& sender, Receiver& receiver, const Link& link) {
    // The round-trip pair is copied before any fuzzed operation, so malformed frames sent to the
    // other pair never reach it. It still carries its own state from one round trip to the next.
    Sender peer = sender;
    Receiver checker = receiver;
    uint64_t timestamp = 0;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1: {
            // A frame for the receiver, usually of a length the link can carry.
            const size_t length = input.ConsumeBool() ? link.length : input.ConsumeIntegralInRange<size_t>(0, 70);
            Bytes frame = input.ConsumeBytes<uint8_t>(length);
            std::optional<uint64_t> stamp;
            if (input.ConsumeBool()) {
                // Stamped frames get a non-decreasing time that grows by up to 5000 per stamp;
                // unstamped frames pass nullopt.
                timestamp += input.ConsumeIntegralInRange<uint64_t>(0, 5000);
                stamp = timestamp;
            }
            const karv::ISOTPReceiveResult result = receiver.handleFrame(frame, stamp);
            for (const karv::ISOTPFrame& answer : result.frames) {
                // Any answer must have at least three bytes and start with 0x30, the
                // continue-to-send flow control. No wait or overflow status is accepted here.
                require(answer.size() >= 3 && answer[0] == 0x30, "receiver answers continue-to-send");
            }
            if (result.payload) {
                // A reassembled message is never empty and never exceeds 4095 bytes.
                require(!result.payload->empty() && result.payload->size() <= 4095, "message size");
            }
            break;
        }
        case 2: {
            // Sizes reach 4200 so that messages above 4095 test the refusal path.
            Bytes message = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4200));
            try {
                for (const karv::ISOTPFrame& frame : sender.start(message)) {
                    require(fitsLink(link, frame), "first frame fits the link");
                }
            } catch (const std::runtime_error&) {
                require(message.size() > 4095, "only an oversized message is refused");
            }
            break;
        }
        case 3: {
            const Bytes frame = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8));
            for (const karv::ISOTPFrame& out : sender.handleFlowControl(frame)) {
                require(fitsLink(link, out), "consecutive frame fits the link");
            }
            break;
        }
        case 4:
            for (const karv::ISOTPFrame& out : sender.consecutiveFrames(input.ConsumeIntegral<uint8_t>())) {
                require(fitsLink(link, out), "consecutive frame fits the link");
            }
            break;
        case 5: {
            // Only the fuzzed receiver is reconfigured; the round-trip checker keeps its own
            // settings apart from its block size.
            receiver.blockSize = input.ConsumeIntegral<uint8_t>();
            receiver.stMin = input.ConsumeIntegral<uint8_t>();
            receiver.timingGuard.minimumConsecutiveFrameSpacingUs = input.ConsumeIntegralInRange<uint32_t>(0, 3000);
            receiver.setMinimumConsecutiveFrameSpacingServiceIds(
                input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 3)));
            if (input.ConsumeBool()) {
                receiver.reset();
            }
            break;
        }
        case 6: {
            // The message is a pattern built from up to 16 seed bytes: with seed {5}, byte 3 is
            // 5+3 = 8. With an empty seed the bytes are 0, 1, 2 and so on, wrapping at 256.
            const size_t size = input.ConsumeIntegralInRange<size_t>(1, 4095);
            Bytes message(size);
            const Bytes seed = input.ConsumeBytes<uint8_t>(16);
            for (size_t i = 0; i < size; ++i) {
                message[i] = seed.empty() ? static_cast<uint8_t>(i) : static_cast<uint8_t>(seed[i % seed.size()] + i);
            }
            // A block size of 1 with 4095 bytes on a classic link needs about 585 flow controls,
            // well inside the 5000-round bound.
            checker.blockSize = input.ConsumeIntegral<uint8_t>();
            roundTrip(peer, checker, link, message);
            break;
        }
        default: {
            const Bytes frame = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 70));
            // Picks at compile time the single-frame parser that matches the receiver's protocol.
            if constexpr (std::is_same_v<Receiver, karv::ISOTPReceiver>) {
                (void)karv::parseISOTPSingleFrame(frame, link.length);
            } else {
                (void)karv::parseISOTPFDSingleFrame(frame, link.length, link.extended);
            }
            break;
        }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Frame-text fuzzing is optional and draws from the same provider before the link settings are
    // read.
    if (input.ConsumeBool()) {
        fuzzFrameText(input);
    }
    Link link;
    link.fd = input.ConsumeBool();
    link.extended = input.ConsumeBool();
    if (!link.fd) {
        // On a classic link the address byte takes one of the 8 data bytes.
        link.length = link.extended ? 7 : 8;
        karv::ISOTPSender sender;
        karv::ISOTPReceiver receiver;
        sender.frameLength = receiver.frameLength = link.length;
        fuzzLink(input, sender, receiver, link);
    } else {
        karv::ISOTPFDReceiver receiver;
        // configureLink gets any length from 0 to 70. The length it settles on is read back and
        // must fall in 8..64, or 7..63 with an address byte.
        receiver.configureLink(input.ConsumeIntegralInRange<size_t>(0, 70), link.extended);
        link.length = receiver.frameLength;
        require(link.length >= (link.extended ? 7u : 8u) && link.length <= (link.extended ? 63u : 64u),
                "configured frame length in range");
        karv::ISOTPFDSender sender;
        // The sender copies the receiver's settled length so both sides segment alike.
        sender.frameLength = link.length;
        sender.extendedAddressing = link.extended;
        fuzzLink(input, sender, receiver, link);
    }
    return 0;
}
