/*
 * Tests ISO-TP over CAN FD. It covers the valid CAN FD lengths and the round-up to the next usable
 * frame length, the sender's single, first and consecutive frames and its flow-control handling,
 * and the receiver's rules for single frames, first frames, dropped frames and the flow control it
 * sends. With extended addressing an address byte comes before the protocol byte, so every usable
 * length is one less than a CAN FD length. Expected bytes are built with the ISOTPTestBytes
 * helpers.
 */
#include "model/ISOTPFD.h"

#include <gtest/gtest.h>

#include "ISOTPTestBytes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace karv {
namespace {

using namespace isotp_test;

TEST(CANFDLength, ValidLengthsAndNextUsableLength) {
    for (size_t n : {0u, 1u, 8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u}) {
        EXPECT_TRUE(isValidCANFDLength(n)) << n;
    }
    for (size_t n : {9u, 13u, 33u, 63u, 65u}) {
        EXPECT_FALSE(isValidCANFDLength(n)) << n;
    }
    struct Case {
        size_t n;
        size_t plain;
        size_t extended;
    };
    // nextValidFDFrameLength rounds up to a valid CAN FD length and caps at 64. With an address
    // byte it returns a valid length minus one and caps at 63. For example, 8 gives 11 because 9
    // plus the address byte rounds to 12, while 7 plus the address byte is exactly 8, so 7 stays.
    const std::vector<Case> cases{
        {0, 0, 0},     {1, 1, 1},     {7, 7, 7},     {8, 8, 11},    {9, 12, 11},   {11, 12, 11},
        {12, 12, 15},  {13, 16, 15},  {16, 16, 19},  {17, 20, 19},  {20, 20, 23},  {21, 24, 23},
        {24, 24, 31},  {25, 32, 31},  {32, 32, 47},  {33, 48, 47},  {47, 48, 47},  {48, 48, 63},
        {49, 64, 63},  {63, 64, 63},  {64, 64, 63},  {100, 64, 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextValidFDFrameLength(c.n, false), c.plain) << c.n;
        EXPECT_EQ(nextValidFDFrameLength(c.n, true), c.extended) << c.n << " with address byte";
    }
}

TEST(ISOTPFDSender, FillsFramesOnlyToTheNextUsableLength) {
    struct Case {
        size_t size;
        bool extended;
        Bytes firstFrame;
        bool waiting;
    };
    // Up to 7 bytes, or 6 behind an address byte, use the one-byte length form. Longer single
    // frames use 00 plus a length byte and are padded to the next usable length, so 8 bytes make
    // 10 and are filled to 12. 62 bytes fill 64 exactly. 63 bytes need a first frame 10 3F
    // carrying 62 bytes and leave the sender waiting.
    const std::vector<Case> cases{
        {3, false, hex("03") + pattern(3), false},
        {7, false, hex("07") + pattern(7), false},
        {8, false, padTo(hex("00 08") + pattern(8), 12), false},
        {20, false, padTo(hex("00 14") + pattern(20), 24), false},
        {62, false, hex("00 3E") + pattern(62), false},
        {63, false, hex("10 3F") + pattern(62), true},
        {6, true, hex("06") + pattern(6), false},
        // Seven bytes behind an address byte take the escape form, which a
        // receiver reads in an 11-byte frame.
        {7, true, padTo(hex("00 07") + pattern(7), 11), false},
        {61, true, hex("00 3D") + pattern(61), false},
        {62, true, hex("10 3E") + pattern(61), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.extended ? " bytes with address byte" : " bytes"));
        ISOTPFDSender sender;
        sender.extendedAddressing = c.extended;
        sender.frameLength = c.extended ? 63 : 64;
        EXPECT_EQ(bytesOf(sender.start(pattern(c.size))), (std::vector<Bytes>{c.firstFrame}));
        EXPECT_EQ(sender.state == ISOTPFDSender::State::WaitingForFlowControl, c.waiting);
    }

    ISOTPFDSender sender;
    // The first frame carries 62 bytes. The one byte left goes in 21 plus that byte: a 2-byte
    // frame, which is already a valid length.
    sender.start(pattern(63));
    // Two bytes is a CAN FD length of its own: no fill byte.
    EXPECT_EQ(bytesOf(sender.handleFlowControl(hex("30 00 00"))), (std::vector<Bytes>{hex("21") + Bytes{pattern(63).back()}}));
    EXPECT_EQ(sender.state, ISOTPFDSender::State::Idle);

    // A last consecutive frame of 10 bytes is filled to 12.
    const Bytes m = pattern(62 + 63 + 9);
    sender.start(m);
    const auto frames = sender.handleFlowControl(hex("30 00 00"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 64u);
    EXPECT_EQ(bytesOf(frames[1]), padTo(hex("22") + Bytes(m.begin() + 125, m.end()), 12));
}

TEST(ISOTPFDSender, FlowControlAndLimitsMatchTheClassicSender) {
    ISOTPFDSender sender;
    sender.start(pattern(1000));
    // Flow control 31 (wait) sends nothing and keeps waiting. 30 with block size 3 releases
    // exactly three frames, numbered 21 to 23. 32 (overflow) ends the transfer and clears what was
    // left.
    EXPECT_TRUE(sender.handleFlowControl(hex("31 00 00")).empty());
    EXPECT_EQ(sender.state, ISOTPFDSender::State::WaitingForFlowControl);
    const auto block = sender.handleFlowControl(hex("30 03 00"));
    ASSERT_EQ(block.size(), 3u);
    EXPECT_EQ(block[2][0], 0x23);
    EXPECT_TRUE(sender.handleFlowControl(hex("32 00 00")).empty());
    EXPECT_EQ(sender.state, ISOTPFDSender::State::Idle);
    EXPECT_TRUE(sender.remaining.empty());

    // 4095 is the largest length accepted. The 4096 throw leaves the state as the 4095 start set
    // it.
    EXPECT_NO_THROW(sender.start(pattern(4095)));
    try {
        sender.start(pattern(4096));
        FAIL() << "4096 bytes accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ISO-TP/FD payload exceeds maximum");
    }
    EXPECT_EQ(sender.state, ISOTPFDSender::State::WaitingForFlowControl);

    // Two bytes cannot fit in a 2-byte frame, and such a frame also leaves no room for a first
    // frame, so the start is refused.
    sender.frameLength = 2;
    try {
        sender.start(pattern(2));
        FAIL() << "multi-frame message with 2-byte frames accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ISO-TP/FD frame length is too small for multi-frame payloads");
    }
}

TEST(ISOTPFDReceiver, SingleFrameFormMustMatchTheFrameLength) {
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> message;
    };
    // The short form is accepted only in frames of at most 8 bytes, and the escape form only in
    // longer ones. The escape length must be non-zero and must fit inside the frame. The frame's
    // own length must be a CAN FD length, so a 9-byte frame fails.
    const std::vector<Case> cases{
        {"escape form in 12 bytes", hex("00 0A") + pattern(10), pattern(10)},
        {"escape form with fill", padTo(hex("00 09") + pattern(9), 12), pattern(9)},
        {"short form in 8 bytes", hex("07") + pattern(7), pattern(7)},
        {"short form unfilled", hex("02 3E 00"), hex("3E 00")},
        {"escape form in a short frame", hex("00 06") + pattern(6), std::nullopt},
        {"short form in a long frame", hex("0A") + pattern(11), std::nullopt},
        {"escape form announcing 0", padTo(hex("00 00"), 12), std::nullopt},
        {"escape form longer than frame", padTo(hex("00 0B") + pattern(9), 12), std::nullopt},
        {"no CAN FD length", hex("00 07") + pattern(7), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ISOTPFDReceiver receiver;
        EXPECT_EQ(receiver.handleFrame(c.frame).payload, c.message);
        // The free parser, given link length 64 and no address byte, must agree with a default
        // receiver.
        EXPECT_EQ(parseISOTPFDSingleFrame(c.frame, 64, false), c.message);
    }
    // Behind an address byte 11 data bytes are a CAN FD frame, 12 are not.
    EXPECT_EQ(parseISOTPFDSingleFrame(padTo(hex("00 07") + pattern(7), 11), 63, true), pattern(7));
    EXPECT_EQ(parseISOTPFDSingleFrame(padTo(hex("00 07") + pattern(7), 12), 63, true), std::nullopt);
    EXPECT_EQ(parseISOTPFDSingleFrame(padTo(hex("00 07") + pattern(7), 12), 8, false), std::nullopt);
}

TEST(ISOTPFDReceiver, FirstFrameMustNotFitASingleFrame) {
    ISOTPFDReceiver receiver;
    // A first frame announcing 62 bytes could have been one 64-byte single frame, so it is dropped
    // without flow control. 63 is accepted, and the default flow control is 30 20 00.
    auto r = receiver.handleFrame(hex("10 3E") + pattern(62));
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(receiver.state, ISOTPFDReceiver::State::Idle);

    r = receiver.handleFrame(hex("10 3F") + pattern(62));
    EXPECT_EQ(bytesOf(r.frames), (std::vector<Bytes>{hex("30 20 00")}));
    EXPECT_EQ(receiver.remaining, 1u);
    r = receiver.handleFrame(hex("21") + Bytes{pattern(63).back()});
    EXPECT_EQ(r.payload, pattern(63));

    // The test uses the length of the frame that arrived, not frameLength.
    r = receiver.handleFrame(hex("10 0B") + pattern(10));
    EXPECT_EQ(bytesOf(r.frames), (std::vector<Bytes>{hex("30 20 00")}));
    r = receiver.handleFrame(hex("21 00 00 00 00"));
    EXPECT_EQ(r.payload, pattern(10) + Bytes{0x00});
}

TEST(ISOTPFDReceiver, DropsFramesOfUnusableLengths) {
    // The first frame carries 62 of the 80 bytes. The consecutive frame 21 needs the last 18,
    // which makes 19 bytes, padded to 20 or 64.
    const Bytes m = pattern(80);
    const Bytes ff = hex("10 50") + Bytes(m.begin(), m.begin() + 62);
    struct Case {
        const char* name;
        bool extended;
        size_t linkLength;
        std::vector<Bytes> frames;
        std::optional<Bytes> payload;
        ISOTPFDReceiver::State state;
    };
    const auto cf = [&](size_t length) {
        return padTo(hex("21") + Bytes(m.begin() + 62, m.end()), length);
    };
    // A 9-byte consecutive frame, a 1-byte one, a wrong sequence number or a 2-byte first frame
    // resets the receiver. A short 5-byte frame is a valid length and leaves it receiving. Frames
    // longer than the link length (63 with an address byte, or 12 when set) are dropped and the
    // message is reset. Flow control mid-message is ignored. A new single frame drops the message
    // in progress, so the final consecutive frame yields nothing.
    const std::vector<Case> cases{
        {"complete in 20 bytes", false, 0, {ff, cf(20)}, m, ISOTPFDReceiver::State::Idle},
        {"complete in 64 bytes", false, 0, {ff, cf(64)}, m, ISOTPFDReceiver::State::Idle},
        {"9 bytes reset", false, 0, {ff, padTo(hex("21"), 9), cf(20)}, std::nullopt, ISOTPFDReceiver::State::Idle},
        {"short consecutive frame continues", false, 0, {ff, hex("21 01 02 03 04")}, std::nullopt,
         ISOTPFDReceiver::State::Receiving},
        {"one-byte consecutive frame resets", false, 0, {ff, hex("21")}, std::nullopt, ISOTPFDReceiver::State::Idle},
        {"wrong sequence resets", false, 0, {ff, padTo(hex("22"), 20)}, std::nullopt, ISOTPFDReceiver::State::Idle},
        {"first frame too short", false, 0, {hex("10 50")}, std::nullopt, ISOTPFDReceiver::State::Idle},
        {"frame above link length", true, 0, {padTo(hex("02 3E 00"), 64)}, std::nullopt,
         ISOTPFDReceiver::State::Idle},
        {"frame above configured 12", false, 12, {hex("10 50") + Bytes(m.begin(), m.begin() + 10), padTo(hex("21"), 16)},
         std::nullopt, ISOTPFDReceiver::State::Idle},
        {"flow control leaves message alone", false, 0, {ff, hex("30 00 00"), cf(20)}, m,
         ISOTPFDReceiver::State::Idle},
        {"single frame drops message in progress", false, 0, {ff, hex("01 3E"), cf(20)}, std::nullopt,
         ISOTPFDReceiver::State::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ISOTPFDReceiver receiver;
        receiver.configureLink(c.linkLength, c.extended);
        ISOTPReceiveResult r;
        for (const auto& f : c.frames) {
            r = receiver.handleFrame(f);
        }
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_EQ(receiver.state, c.state);
    }
}

TEST(ISOTPFDReceiver, ConfigureLinkPicksAUsableFrameLength) {
    struct Case {
        size_t length;
        bool extended;
        size_t frameLength;
    };
    // Length 0 selects the largest frame, 64, or 63 with an address byte. Other lengths round up
    // to a CAN FD length and are capped, minus one with the address byte: 5 gives 8 or 7, 33 gives
    // 48, and 10 extended gives 11.
    const std::vector<Case> cases{
        {0, false, 64}, {0, true, 63},  {5, false, 8},    {5, true, 7},    {9, false, 12},
        {20, false, 20}, {10, true, 11}, {100, false, 64}, {100, true, 63}, {33, false, 48},
    };
    for (const auto& c : cases) {
        ISOTPFDReceiver receiver;
        receiver.configureLink(c.length, c.extended);
        EXPECT_EQ(receiver.frameLength, c.frameLength) << c.length << (c.extended ? " extended" : "");
        EXPECT_EQ(receiver.extendedAddressing, c.extended);
    }
}

TEST(ISOTPFDReceiver, BlockSizeAndSeparationTimeGoIntoFlowControl) {
    ISOTPFDReceiver receiver;
    receiver.blockSize = 2;
    receiver.stMin = 0x0A;
    ISOTPFDSender sender;
    // 62 + 63 × 4 bytes make one first frame and four full consecutive frames, five frames in all.
    auto frames = sender.start(pattern(62 + 63 * 4));
    for (const auto& f : sender.consecutiveFrames(0)) {
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 5u);
    std::vector<size_t> flowControlAfter;
    ISOTPReceiveResult r;
    for (size_t i = 0; i < frames.size(); ++i) {
        r = receiver.handleFrame(frames[i]);
        if (!r.frames.empty()) {
            EXPECT_EQ(bytesOf(r.frames), (std::vector<Bytes>{hex("30 02 0A")}));
            flowControlAfter.push_back(i);
        }
    }
    // Flow control 30 02 0A follows the first frame (index 0) and then every two consecutive
    // frames (index 2). After index 4 the message is complete, so no third flow control is sent.
    EXPECT_EQ(flowControlAfter, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(r.payload, pattern(62 + 63 * 4));
}

}  // namespace
}  // namespace karv
