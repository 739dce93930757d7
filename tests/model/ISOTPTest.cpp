/*
 * Checks the classic and CAN FD ISO-TP senders and receivers: whole messages carried end to end,
 * exact frame and flow-control counts, flow-control status handling, limits the sender refuses,
 * the receiver dropping malformed or out-of-order frames, single-frame parsing, and the ingress
 * timing guard on consecutive-frame spacing. The transfer helper drives one message: the sender's
 * start frames are queued, each crosses a Link into the receiver's handleFrame, and every flow
 * control the receiver returns crosses back into the sender's handleFlowControl, whose frames join
 * the queue. Link builds a real CAN frame for every crossing, so padding and length limits are
 * checked on both directions. The timing tests pass microsecond timestamps into handleFrame and
 * read the guard's statistics afterwards.
 */
#include "model/CANFrame.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"

#include <gtest/gtest.h>

#include "ISOTPTestBytes.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace karv {
namespace {

using namespace isotp_test;

// How frames travel between the two ends: an optional address byte in front
// of the ISO-TP data, classic or CAN FD framing. Every frame is really built
// as a CAN frame, so an unrepresentable length fails the test.
struct Link {
    // fd picks CANFrame::fd over CANFrame::classic; addressByte puts 0xF1 in front of every frame
    // and expects it back on receipt.
    bool fd = false;
    bool addressByte = false;

    // Returns what the far end sees: classic frames come back as the full 8 bytes, so a 3-byte
    // single frame arrives with its padding and the receiver must cope with that.
    Bytes overWire(const Bytes& data) const {
        Bytes wire;
        if (addressByte) {
            wire.push_back(0xF1);
        }
        wire.insert(wire.end(), data.begin(), data.end());
        CANFrame frame;
        try {
            // The wire bytes, address byte included, must fit the chosen frame type; a length the
            // constructor cannot represent lands in the catch below.
            frame = fd ? CANFrame::fd(0x7E0, wire) : CANFrame::classic(0x7E0, wire);
        } catch (const std::invalid_argument& e) {
            ADD_FAILURE() << "frame of " << wire.size() << " bytes: " << e.what();
            // Handing back the unframed bytes lets the transfer go on, so later expectations still
            // report alongside the failure.
            return data;
        }
        if (!fd) {
            EXPECT_EQ(frame.length, 8) << "classic ISO-TP frames are filled to 8 bytes on the wire";
        }
        Bytes received = frame.payload();
        if (addressByte) {
            // The address byte must survive the trip untouched before it is stripped, leaving the
            // receiver only ISO-TP bytes.
            EXPECT_EQ(received.front(), 0xF1);
            received.erase(received.begin());
        }
        return received;
    }
};

// Result of one transfer: payload is set once on completion, dataFrames counts every frame the
// receiver handled (first frame included) and flowControls counts the frames it answered with.
struct Transfer {
    std::optional<Bytes> payload;
    size_t dataFrames = 0;
    size_t flowControls = 0;
};

// Drives one message from sender to receiver, feeding every flow control
// back, until nothing is left in flight.
template <class Sender, class Receiver>
Transfer transfer(Sender& sender, Receiver& receiver, const Bytes& message, const Link& link) {
    Transfer out;
    std::deque<Bytes> inFlight;
    for (const auto& f : sender.start(message)) {
        inFlight.push_back(bytesOf(f));
    }
    // The guard bounds the loop at 10000 frames, so a sender and receiver that keep feeding each
    // other end as a failed transfer instead of hanging.
    for (int guard = 0; !inFlight.empty() && guard < 10000; ++guard) {
        Bytes frame = link.overWire(inFlight.front());
        inFlight.pop_front();
        ++out.dataFrames;
        auto result = receiver.handleFrame(frame);
        // handleFrame gets no timestamp here, and untimed frames pass the guard (see the timing
        // tests), so timingViolation is expected to stay false.
        EXPECT_FALSE(result.timingViolation);
        if (result.payload) {
            EXPECT_FALSE(out.payload) << "message completed twice";
            out.payload = std::move(result.payload);
        }
        for (const auto& fc : result.frames) {
            ++out.flowControls;
            // Flow control also crosses the link, so it gets the address byte and classic padding;
            // the frames it releases go to the back of the queue.
            for (const auto& f : sender.handleFlowControl(link.overWire(bytesOf(fc)))) {
                inFlight.push_back(bytesOf(f));
            }
        }
    }
    // Anything still queued means the guard ran out before the message finished.
    EXPECT_TRUE(inFlight.empty()) << "transfer did not finish";
    return out;
}

// dataFrames and flowControls are the exact counts the transfer must produce for this link,
// message size and receiver block size.
struct RoundTripCase {
    bool fd;
    bool addressByte;
    size_t size;
    uint8_t blockSize;
    size_t dataFrames;
    size_t flowControls;
};

std::string describe(const RoundTripCase& c) {
    return std::string(c.fd ? "FD" : "classic") + (c.addressByte ? " with address byte" : "") + ", " +
           std::to_string(c.size) + " bytes, block size " + std::to_string(c.blockSize);
}

// Worked case: classic 63 bytes with block size 2 gives a first frame of 6 bytes and ceil(57 / 7)
// = 9 consecutive frames, 10 in all; flow control follows the first frame and consecutive frames
// 2, 4, 6 and 8 (not 9, which ends the message), 5 in all. FD 4095 with block size 7: 62 +
// ceil(4033 / 63) = 65 consecutive frames, 66 in all, and 1 + 9 completed blocks gives 10 flow
// controls.
TEST(ISOTPRoundTrip, MessagesSurviveSegmentationAndReassembly) {
    // Frame counts: classic 8 -> SF 7, FF 6, CF 7; classic 7 -> SF 6, FF 5,
    // CF 6; FD 64 -> SF 62, FF 62, CF 63; FD 63 -> SF 61, FF 61, CF 62.
    // Flow control: one after the first frame, then one per completed block
    // that is not the end of the message.
    const std::vector<RoundTripCase> cases{
        {false, false, 1, 32, 1, 0},
        {false, false, 7, 32, 1, 0},
        {false, false, 8, 32, 2, 1},
        {false, false, 62, 32, 9, 1},
        {false, false, 63, 2, 10, 5},
        {false, false, 4095, 32, 586, 19},
        {false, false, 4095, 0, 586, 1},
        {false, false, 4095, 1, 586, 585},
        {false, true, 1, 32, 1, 0},
        {false, true, 7, 32, 2, 1},
        {false, true, 8, 32, 2, 1},
        {false, true, 62, 32, 11, 1},
        {false, true, 63, 3, 11, 4},
        {false, true, 4095, 32, 683, 22},
        {true, false, 1, 32, 1, 0},
        {true, false, 7, 32, 1, 0},
        {true, false, 8, 32, 1, 0},
        {true, false, 62, 32, 1, 0},
        {true, false, 63, 32, 2, 1},
        {true, false, 4095, 32, 66, 3},
        {true, false, 4095, 0, 66, 1},
        {true, false, 4095, 7, 66, 10},
        {true, true, 1, 32, 1, 0},
        {true, true, 6, 32, 1, 0},
        {true, true, 7, 32, 1, 0},
        {true, true, 8, 32, 1, 0},
        {true, true, 62, 32, 2, 1},
        {true, true, 63, 32, 2, 1},
        {true, true, 4095, 32, 67, 3},
        {true, true, 4095, 1, 67, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        // Aggregate order is fd, then addressByte, matching the case fields.
        const Link link{c.fd, c.addressByte};
        const Bytes message = pattern(c.size);
        Transfer t;
        if (c.fd) {
            ISOTPFDSender sender;
            ISOTPFDReceiver receiver;
            // With an address byte the FD sender gets 63 bytes so the byte in front still fits a
            // 64-byte frame.
            sender.frameLength = c.addressByte ? 63 : 64;
            sender.extendedAddressing = c.addressByte;
            receiver.configureLink(0, c.addressByte);
            receiver.blockSize = c.blockSize;
            t = transfer(sender, receiver, message, link);
            // After a full message both ends must be back to Idle, ready for the next one.
            EXPECT_EQ(sender.state, ISOTPFDSender::State::Idle);
            EXPECT_EQ(receiver.state, ISOTPFDReceiver::State::Idle);
        } else {
            ISOTPSender sender;
            ISOTPReceiver receiver;
            // Classic links lose one of the 8 bytes to the address byte, and both ends must agree
            // on the length.
            sender.frameLength = receiver.frameLength = c.addressByte ? 7 : 8;
            receiver.blockSize = c.blockSize;
            t = transfer(sender, receiver, message, link);
            EXPECT_EQ(sender.state, ISOTPSender::State::Idle);
            EXPECT_EQ(receiver.state, ISOTPReceiver::State::Idle);
        }
        ASSERT_TRUE(t.payload);
        EXPECT_EQ(*t.payload, message);
        EXPECT_EQ(t.dataFrames, c.dataFrames);
        EXPECT_EQ(t.flowControls, c.flowControls);
    }
}

// One sender and one receiver carry message after message, some of them
// abandoned halfway: nothing of an earlier message leaks into a later one.
TEST(ISOTPRoundTrip, SenderAndReceiverServeOneMessageAfterAnother) {
    const Link classic{false, false};
    const Link fd{true, false};
    ISOTPSender sender;
    ISOTPReceiver receiver;
    ISOTPFDSender fdSender;
    ISOTPFDReceiver fdReceiver;
    // The sizes cover the largest classic message, the single-frame limit 7, the smallest
    // multi-frame message 8, and a repeat of 4095 after shorter messages.
    for (const size_t size : {4095u, 20u, 7u, 300u, 8u, 4095u}) {
        SCOPED_TRACE(size);
        Bytes message = pattern(size);
        // Stamping the size into the first byte (300 becomes 0x2C) makes messages of different
        // sizes differ, so bytes left over from an earlier message would show up in the
        // comparison.
        message[0] = static_cast<uint8_t>(size);
        for (const bool abandonFirst : {true, false}) {
            // Only multi-frame messages can be abandoned; 7 bytes travel as one single frame.
            if (abandonFirst && size > 7) {
                // A first frame and one block, then the sender is told to stop
                // and the receiver sees a new message begin.
                const auto first = sender.start(message);
                // The receiver answers the first frame with exactly one flow control, which is
                // discarded here.
                auto r = receiver.handleFrame(first.front());
                ASSERT_EQ(r.frames.size(), 1u);
                // Block size 1 releases a single consecutive frame, which leaves the receiver in
                // the middle of the message.
                for (const auto& f : sender.handleFlowControl(hex("30 01 00"))) receiver.handleFrame(f);
                // Status 2 (overflow) makes the sender give up: no frames and nothing left to
                // send.
                EXPECT_TRUE(sender.handleFlowControl(hex("32 00 00")).empty());
                EXPECT_TRUE(sender.remaining.empty());
            }
            // The new message's first frame has to restart a receiver still holding part of the
            // abandoned one.
            auto t = transfer(sender, receiver, message, classic);
            ASSERT_TRUE(t.payload);
            EXPECT_EQ(*t.payload, message);
            EXPECT_TRUE(receiver.buffer.empty());
            // The FD pair carries the same messages without an abandoned step, checking it stays
            // reusable across sizes.
            t = transfer(fdSender, fdReceiver, message, fd);
            ASSERT_TRUE(t.payload);
            EXPECT_EQ(*t.payload, message);
        }
    }
}

TEST(ISOTPReceiver, BufferHoldsTheBytesReceivedSoFar) {
    ISOTPReceiver receiver;
    const Bytes message = pattern(20);
    // "10 14" is a first frame announcing 0x14 = 20 bytes; it carries the first 6.
    receiver.handleFrame(hex("10 14") + Bytes(message.begin(), message.begin() + 6));
    EXPECT_EQ(Bytes(receiver.buffer.begin(), receiver.buffer.end()), Bytes(message.begin(), message.begin() + 6));
    receiver.handleFrame(hex("21") + Bytes(message.begin() + 6, message.begin() + 13));
    EXPECT_EQ(receiver.buffer.size(), 13u);
    // 20 announced minus 6 + 7 received leaves 7, exactly what the second consecutive frame
    // carries.
    EXPECT_EQ(receiver.remaining, 7u);
    const auto r = receiver.handleFrame(hex("22") + Bytes(message.begin() + 13, message.end()));
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, message);
    // On completion the buffer is handed over as the payload and emptied.
    EXPECT_TRUE(receiver.buffer.empty());
}

TEST(ISOTPSender, BuildsSingleFirstAndConsecutiveFrames) {
    ISOTPSender sender;
    // Seven bytes fit one single frame, so no flow control is awaited and the sender stays Idle;
    // an empty message still yields one padded 8-byte frame.
    EXPECT_EQ(bytesOf(sender.start(pattern(7))), (std::vector<Bytes>{hex("07") + pattern(7)}));
    EXPECT_EQ(sender.state, ISOTPSender::State::Idle);
    EXPECT_EQ(bytesOf(sender.start({})), (std::vector<Bytes>{padTo({}, 8)}));

    const Bytes eight = hex("01 02 03 04 05 06 07 08");
    // Eight bytes need segmentation: PCI "10 08", the first 6 bytes, then waiting for flow
    // control.
    EXPECT_EQ(bytesOf(sender.start(eight)), (std::vector<Bytes>{hex("10 08 01 02 03 04 05 06")}));
    EXPECT_EQ(sender.state, ISOTPSender::State::WaitingForFlowControl);
    // Continue with block size 0 releases everything left: one consecutive frame with the last 2
    // bytes, zero-padded.
    EXPECT_EQ(bytesOf(sender.handleFlowControl(hex("30 00 00 00 00 00 00 00"))),
              (std::vector<Bytes>{hex("21 07 08 00 00 00 00 00")}));
    EXPECT_EQ(sender.state, ISOTPSender::State::Idle);
    // Once the message is done the sequence counter is back at 1 for the next message.
    EXPECT_EQ(sender.nextSequence, 1);
}

TEST(ISOTPSender, HonoursBlockSizeAndIgnoresSeparationTime) {
    ISOTPSender sender;
    sender.start(pattern(100));
    // The STmin byte is the pacer's concern: a large value changes nothing here.
    auto block = sender.handleFlowControl(hex("30 02 7F"));
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(block[0][0], 0x21);
    EXPECT_EQ(block[1][0], 0x22);
    EXPECT_EQ(sender.state, ISOTPSender::State::WaitingForFlowControl);
    block = sender.handleFlowControl(hex("30 02 00"));
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(block[0][0], 0x23);
    EXPECT_EQ(block[1][0], 0x24);
    // Payload bytes continue where the previous block stopped: 6 + 4 * 7 sent.
    const Bytes m = pattern(100);
    // Four consecutive frames plus the first frame have sent 6 + 4 * 7 = 34 bytes, so the fourth
    // frame carries bytes 27 to 33 and 66 remain.
    EXPECT_EQ(Bytes(block[1].begin() + 1, block[1].end()), Bytes(m.begin() + 27, m.begin() + 34));
    EXPECT_EQ(sender.remaining.size(), 100u - 34u);
}

TEST(ISOTPSender, SequenceNumbersWrapFromFifteenToZero) {
    ISOTPSender sender;
    // 6 + 7 * 20 = 146 bytes leave exactly 20 consecutive frames, all returned by
    // consecutiveFrames(0).
    sender.start(pattern(6 + 7 * 20));
    const auto frames = sender.consecutiveFrames(0);
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The sequence is (i + 1) masked to 4 bits: the 16th frame (i = 15) gets 16 & 0x0F = 0, so
        // its PCI is 0x20.
        EXPECT_EQ(frames[i][0], 0x20 | ((i + 1) & 0x0F)) << "frame " << i;
    }
    EXPECT_EQ(frames[14][0], 0x2F);
    EXPECT_EQ(frames[15][0], 0x20);
    EXPECT_EQ(frames[16][0], 0x21);
}

TEST(ISOTPSender, FlowControlStatusDecidesWhatHappens) {
    struct Case {
        const char* name;
        std::string flowControl;
        bool startFirst;
        size_t frames;
        ISOTPSender::State state;
        size_t remaining;
    };
    // remaining 14 is the 20-byte message minus the 6 bytes of its first frame; wait and a
    // too-short flow control keep it, overflow and unknown statuses drop it.
    const std::vector<Case> cases{
        {"continue", "30 00 00", true, 2, ISOTPSender::State::Idle, 0},
        {"wait keeps waiting", "31 00 00", true, 0, ISOTPSender::State::WaitingForFlowControl, 14},
        {"overflow aborts", "32 00 00", true, 0, ISOTPSender::State::Idle, 0},
        {"unknown status aborts", "35 00 00", true, 0, ISOTPSender::State::Idle, 0},
        {"too short is ignored", "30 00", true, 0, ISOTPSender::State::WaitingForFlowControl, 14},
        {"ignored while idle", "30 00 00", false, 0, ISOTPSender::State::Idle, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ISOTPSender sender;
        if (c.startFirst) {
            sender.start(pattern(20));
        }
        EXPECT_EQ(sender.handleFlowControl(hex(c.flowControl)).size(), c.frames);
        EXPECT_EQ(sender.state, c.state);
        EXPECT_EQ(sender.remaining.size(), c.remaining);
    }
}

TEST(ISOTPSender, RefusesWhatCannotBeSent) {
    ISOTPSender sender;
    // 4095 = 0xFFF is the largest 12-bit length, giving PCI "1F FF" in front of the first 6 bytes.
    EXPECT_EQ(bytesOf(sender.start(pattern(4095)).front()), hex("1F FF") + Bytes(pattern(6)));
    try {
        // 4096 does not fit the 12-bit length and is refused with a runtime_error.
        sender.start(pattern(4096));
        FAIL() << "4096 bytes accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ISO-TP payload exceeds classic CAN maximum");
    }
    // The message in progress survives the refused one.
    EXPECT_EQ(sender.state, ISOTPSender::State::WaitingForFlowControl);
    // 4095 minus the 6 bytes of the first frame: the refused start left the earlier message
    // intact.
    EXPECT_EQ(sender.remaining.size(), 4089u);

    sender.frameLength = 2;
    // A 2-byte frame holds a PCI byte and one data byte, so a 1-byte message still fits a single
    // frame while two bytes would need segmentation.
    EXPECT_EQ(bytesOf(sender.start(hex("3E"))), (std::vector<Bytes>{hex("01 3E")}));
    try {
        sender.start(hex("3E 00"));
        FAIL() << "multi-frame message with 2-byte frames accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ISO-TP frame length is too small for multi-frame payloads");
    }
}

TEST(ISOTPReceiver, AnswersFirstFrameAndBlocksWithFlowControl) {
    ISOTPReceiver receiver;
    auto r = receiver.handleFrame(hex("10 14") + pattern(6));
    // The default flow control is continue with block size 0x20 = 32 and STmin 0, padded to 8
    // bytes.
    EXPECT_EQ(bytesOf(r.frames), (std::vector<Bytes>{hex("30 20 00 00 00 00 00 00")}));
    EXPECT_FALSE(r.payload);
    const Bytes message = pattern(20);
    r = receiver.handleFrame(hex("21") + Bytes(message.begin() + 6, message.begin() + 13));
    EXPECT_TRUE(r.frames.empty());
    r = receiver.handleFrame(hex("22") + Bytes(message.begin() + 13, message.end()));
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, message);

    ISOTPReceiver blocks;
    blocks.blockSize = 2;
    blocks.stMin = 0xF3;  // passed through untouched
    ISOTPSender sender;
    std::vector<size_t> flowControlAfter;
    auto frames = sender.start(pattern(30));
    // The sender's frames are all fed without waiting: 30 bytes are a first frame plus 4
    // consecutive frames (6 + 3 * 7 + 3).
    for (const auto& f : sender.consecutiveFrames(0)) {
        frames.push_back(f);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        r = blocks.handleFrame(frames[i]);
        if (!r.frames.empty()) {
            EXPECT_EQ(bytesOf(r.frames.front()), hex("30 02 F3 00 00 00 00 00"));
            flowControlAfter.push_back(i);
        }
    }
    // Flow control follows the first frame (index 0) and the end of the first block (index 2); the
    // block ending at index 4 completes the message, so none follows it.
    EXPECT_EQ(flowControlAfter, (std::vector<size_t>{0, 2}));
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, pattern(30));
}

TEST(ISOTPReceiver, DropsMalformedAndOutOfSequenceFrames) {
    const Bytes m = pattern(20);
    const Bytes ff = hex("10 14") + Bytes(m.begin(), m.begin() + 6);
    const Bytes cf1 = hex("21") + Bytes(m.begin() + 6, m.begin() + 13);
    const Bytes cf2 = hex("22") + Bytes(m.begin() + 13, m.end());
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::optional<Bytes> payload;  // of the last frame
        ISOTPReceiver::State state;
    };
    // Classic frames must be the full configured length: short, oversized or empty frames abort a
    // message in progress, and a first frame announcing 7 or less is refused because that fits a
    // single frame.
    const std::vector<Case> cases{
        {"complete message", {ff, cf1, cf2}, m, ISOTPReceiver::State::Idle},
        {"wrong sequence resets, later frames ignored", {ff, cf2, cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"repeated consecutive frame", {ff, cf1, cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"consecutive frame without first frame", {cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"unfilled single frame ignored", {hex("02 3E 00")}, std::nullopt, ISOTPReceiver::State::Idle},
        {"filled single frame", {padTo(hex("02 3E 00"), 8)}, hex("3E 00"), ISOTPReceiver::State::Idle},
        {"single frame of length 0", {padTo(hex("00"), 8)}, std::nullopt, ISOTPReceiver::State::Idle},
        {"single frame longer than frame", {hex("08 01 02 03 04 05 06 07")}, std::nullopt, ISOTPReceiver::State::Idle},
        {"first frame that fits a single frame", {hex("10 07 01 02 03 04 05 06")}, std::nullopt,
         ISOTPReceiver::State::Idle},
        {"first frame announcing 0", {hex("10 00 01 02 03 04 05 06")}, std::nullopt, ISOTPReceiver::State::Idle},
        {"short frame aborts message", {ff, hex("21 01"), cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"oversized frame aborts message", {ff, padTo(cf1, 9), cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"empty frame aborts message", {ff, {}, cf1}, std::nullopt, ISOTPReceiver::State::Idle},
        {"new first frame restarts", {ff, cf1, ff, cf1, cf2}, m, ISOTPReceiver::State::Idle},
        {"single frame drops message in progress", {ff, padTo(hex("01 3E"), 8), cf1}, std::nullopt,
         ISOTPReceiver::State::Idle},
        {"flow control and unknown types leave message alone",
         {ff, padTo(hex("30 00 00"), 8), padTo(hex("F0"), 8), cf1, cf2}, m, ISOTPReceiver::State::Idle},
        {"message in progress", {ff, cf1}, std::nullopt, ISOTPReceiver::State::Receiving},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ISOTPReceiver receiver;
        ISOTPReceiveResult r;
        for (const auto& f : c.frames) {
            r = receiver.handleFrame(f);
        }
        // Only the last frame's result is compared, so a payload completed earlier in the list
        // does not count.
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_EQ(receiver.state, c.state);
        // Back in Idle the receiver must have dropped every byte and expect sequence 1 again.
        if (c.state == ISOTPReceiver::State::Idle) {
            EXPECT_TRUE(receiver.buffer.empty());
            EXPECT_EQ(receiver.expectedSequence, 1);
        }
    }
}

TEST(ISOTPReceiver, AcceptsTheFullTwelveBitLengthWithAddressByte) {
    ISOTPSender sender;
    ISOTPReceiver receiver;
    sender.frameLength = receiver.frameLength = 7;
    auto first = sender.start(pattern(4095));
    // With a 7-byte link the first frame keeps the 12-bit length 0xFFF but carries only 5 data
    // bytes.
    EXPECT_EQ(bytesOf(first.front()), hex("1F FF") + pattern(5));
    auto r = receiver.handleFrame(first.front());
    EXPECT_EQ(bytesOf(r.frames), (std::vector<Bytes>{hex("30 20 00 00 00 00 00")}));
    // An 8-byte frame does not belong to a 7-byte link.
    r = receiver.handleFrame(padTo(hex("21"), 8));
    // The wrong-length frame drops the whole message, not just the frame.
    EXPECT_EQ(receiver.state, ISOTPReceiver::State::Idle);
}

TEST(ISOTPReceiver, FlowControlIsCutForTinyFrames) {
    ISOTPReceiver receiver;
    receiver.frameLength = 2;
    // With 2-byte frames the flow control keeps only status and block size; STmin is cut off.
    EXPECT_EQ(bytesOf(receiver.flowControlFrame()), hex("30 20"));
}

TEST(ParseISOTPSingleFrame, AcceptsOnlyValidSingleFrames) {
    struct Case {
        std::string frame;
        size_t frameLength;
        std::optional<Bytes> message;
    };
    // A single frame must announce 1 to 7 bytes, no more than the frame length minus its PCI byte
    // and no more than actually follows; trailing padding is allowed.
    const std::vector<Case> cases{
        {"03 22 F1 90", 8, hex("22 F1 90")},
        {"03 22 F1 90 00 00 00 00", 8, hex("22 F1 90")},
        {"07 01 02 03 04 05 06 07", 8, hex("01 02 03 04 05 06 07")},
        {"07 01 02 03 04 05 06", 7, std::nullopt},  // 7 does not fit a 7-byte frame
        {"08 01 02 03 04 05 06 07 08", 8, std::nullopt},
        {"00", 8, std::nullopt},
        {"", 8, std::nullopt},
        {"04 22 F1 90", 8, std::nullopt},  // announces more than follows
        {"10 08 01 02 03 04 05 06", 8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(parseISOTPSingleFrame(hex(c.frame), c.frameLength), c.message);
    }
}

// --- consecutive-frame spacing guard ----------------------------------------

struct TimedFrame {
    Bytes data;
    uint64_t atUs;
};

// A 20-byte message of three classic frames starting with serviceId.
ISOTPFrames threeFrameMessage(uint8_t serviceId) {
    // 20 bytes give a first frame of 6 and two consecutive frames of 7.
    Bytes m = pattern(20);
    m[0] = serviceId;
    ISOTPSender sender;
    auto frames = sender.start(m);
    for (const auto& f : sender.consecutiveFrames(0)) {
        frames.push_back(f);
    }
    return frames;
}

TEST(ISOTPIngressTimingGuard, RefusesConsecutiveFramesThatComeTooClose) {
    ISOTPReceiver receiver;
    // Consecutive frames less than 1000 µs apart mark the message as a timing violation.
    receiver.timingGuard.minimumConsecutiveFrameSpacingUs = 1000;
    Bytes m = pattern(27);
    ISOTPSender sender;
    // 27 bytes: 6 in the first frame, then 3 consecutive frames of 7.
    auto frames = sender.start(m);
    for (const auto& f : sender.consecutiveFrames(0)) {
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 4u);
    // Only gaps between consecutive frames are measured: 2000 - 100 = 1900 passes, 2500 - 2000 =
    // 500 fails; the first frame to first consecutive frame gap of 100 is not checked.
    const uint64_t at[] = {0, 100, 2000, 2500};
    std::vector<bool> violations;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto r = receiver.handleFrame(frames[i], at[i]);
        violations.push_back(r.timingViolation);
        EXPECT_FALSE(r.payload);
    }
    EXPECT_EQ(violations, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(receiver.timingGuard.smallestObservedSpacingUs, 500u);
    EXPECT_EQ(receiver.timingGuard.rejectedMessages, 1u);
    // The refused message is dropped, so no payload is ever returned for it.
    EXPECT_EQ(receiver.state, ISOTPReceiver::State::Idle);

    // The guard restarts with the next message; statistics are kept.
    std::optional<Bytes> payload;
    // Gaps of 1900 and 1500 pass; the smallest spacing stays 500 because it is the minimum over
    // all messages.
    const uint64_t later[] = {10000, 10100, 12000, 13500};
    for (size_t i = 0; i < frames.size(); ++i) {
        auto r = receiver.handleFrame(frames[i], later[i]);
        EXPECT_FALSE(r.timingViolation);
        if (r.payload) {
            payload = r.payload;
        }
    }
    EXPECT_EQ(payload, m);
    EXPECT_EQ(receiver.timingGuard.smallestObservedSpacingUs, 500u);
    EXPECT_EQ(receiver.timingGuard.rejectedMessages, 1u);
}

TEST(ISOTPIngressTimingGuard, AppliesOnlyToListedServicesAndTimestampedFrames) {
    struct Case {
        const char* name;
        Bytes serviceIds;
        uint8_t serviceId;
        bool timestamps;
        std::optional<uint64_t> smallest;
        uint64_t rejected;
    };
    // The guard applies to a message whose first byte is in the list, or to every message when the
    // list is empty; here consecutive frames arrive 10 µs apart against a 50 µs minimum.
    const std::vector<Case> cases{
        {"unlisted service is not measured", {0x36}, 0x22, true, std::nullopt, 0},
        {"listed service is measured", {0x27, 0x36}, 0x36, true, 10, 1},
        {"every service when list is empty", {}, 0x22, true, 10, 1},
        {"frames without timestamps pass", {}, 0x22, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fd : {false, true}) {
            SCOPED_TRACE(fd ? "FD" : "classic");
            ISOTPReceiver classic;
            ISOTPFDReceiver canfd;
            ISOTPIngressTimingGuard& guard = fd ? canfd.timingGuard : classic.timingGuard;
            fd ? canfd.setMinimumConsecutiveFrameSpacingServiceIds(c.serviceIds)
               : classic.setMinimumConsecutiveFrameSpacingServiceIds(c.serviceIds);
            guard.minimumConsecutiveFrameSpacingUs = 50;
            // Classic frames are valid CAN FD frames too.
            const auto frames = threeFrameMessage(c.serviceId);
            const uint64_t at[] = {0, 1000, 1010};
            bool violation = false;
            for (size_t i = 0; i < frames.size(); ++i) {
                const std::optional<uint64_t> ts = c.timestamps ? std::optional<uint64_t>(at[i]) : std::nullopt;
                auto r = fd ? canfd.handleFrame(frames[i], ts) : classic.handleFrame(frames[i], ts);
                violation = violation || r.timingViolation;
            }
            EXPECT_EQ(guard.smallestObservedSpacingUs, c.smallest);
            EXPECT_EQ(guard.rejectedMessages, c.rejected);
            EXPECT_EQ(violation, c.rejected != 0);
        }
    }
}

TEST(ISOTPIngressTimingGuard, MeasuresOlderTimestampsAsZeroSpacing) {
    ISOTPIngressTimingGuard guard;
    // beginMessage takes the service byte; 0x36 with the default empty list is measured.
    guard.beginMessage(0x36);
    EXPECT_TRUE(guard.acceptConsecutiveFrame(5000));
    // A timestamp earlier than the last one counts as a spacing of 0 rather than a huge unsigned
    // difference, and it still becomes the last timestamp.
    EXPECT_TRUE(guard.acceptConsecutiveFrame(4000));  // minimum 0 refuses nothing
    EXPECT_EQ(guard.smallestObservedSpacingUs, 0u);
    EXPECT_EQ(guard.rejectedMessages, 0u);
    EXPECT_EQ(guard.lastConsecutiveFrameUs, 4000u);
}

TEST(ISOTPIngressTimingGuard, ServiceListIsSortedWithoutDuplicates) {
    ISOTPReceiver receiver;
    receiver.timingGuard.active = true;
    receiver.timingGuard.lastConsecutiveFrameUs = 7;
    // Setting the list sorts it, removes duplicates and clears any measurement in progress, as the
    // active flag and last timestamp show.
    receiver.setMinimumConsecutiveFrameSpacingServiceIds(hex("36 27 36"));
    EXPECT_EQ(receiver.timingGuard.minimumConsecutiveFrameSpacingServiceIds, hex("27 36"));
    EXPECT_FALSE(receiver.timingGuard.active);
    EXPECT_FALSE(receiver.timingGuard.lastConsecutiveFrameUs);
}

}  // namespace
}  // namespace karv
