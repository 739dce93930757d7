// The KWP2000 ECU over VW TP2.0: a scripted tester drives channel set-up,
// parameters, acknowledged data frames, blocks and disconnect frame by frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KwpTestSupport.h"
#include "model/DiagnosticEvent.h"

namespace karv::kwptest {
namespace {

using Lines = std::vector<std::string>;

// Builds a session on the TP2.0 profile. The tests expect the ECU to listen on 0x200 for channel
// set-up and on 0x740 for channel traffic. They expect it to answer set-up on 0x201 and later
// traffic on 0x300.
KWPSession tp20Session() {
    KWPSession session;
    session.transportProfile = TransportProfile::saeTp20;
    TP20EndpointConfig endpoint;
    endpoint.testerId = 0x200;
    endpoint.targetAddress = 0x01;
    endpoint.applicationType = 0x01;
    endpoint.fixedCanId = 0x201;
    endpoint.rxIdP = 0x740;
    session.tp20 = endpoint;
    return session;
}

// The clock is declared before `ecu`, so `&clock` refers to a constructed object when the ECU is
// built in the initializer list.
struct TP20Rig {
    explicit TP20Rig(KWPSession session) : ecu(std::make_unique<KWPECU>("Gateway", std::move(session), &clock)) {
        bus.attach(tester);
        bus.attach(*ecu);
        // Every diagnostic event the bus reports is kept in `events`, in order, for the tests to
        // check afterwards.
        bus.setDiagnosticSink([this](DiagnosticEvent const& event) { events.push_back(event); });
    }
    ~TP20Rig() {
        bus.detach(*ecu);
        bus.detach(tester);
    }

    // Sends one raw frame and returns every frame the tester received while it was delivered,
    // which clears the tester's record.
    Lines put(uint32_t id, std::string const& data) {
        tester.put(bus, id, hex(data));
        return tester.take();
    }
    // Channel set-up and parameters with the tester's block size.
    void connect(std::string const& blockSize = "0F") {
        // Both replies are discarded; tests that need them send these frames themselves. The
        // block-size text becomes the second byte of the parameters frame.
        put(0x200, "01 C0 00 10 00 03 01");
        put(0x740, "A0 " + blockSize + " 8A FF 32 FF");
    }
    Lines advanceTo(double seconds) {
        // `seconds` is an absolute time, not a step. Only work due by then runs, and the frames it
        // produced are returned.
        clock.set(seconds);
        bus.serviceDue(clock.seconds());
        return tester.take();
    }

    TestClock clock;
    VirtualBus bus;
    // Owned through a pointer because the ECU must be built after the clock it is given.
    std::unique_ptr<KWPECU> ecu;
    FrameTester tester;
    std::vector<DiagnosticEvent> events;
};

TEST(KwpTP20, ChannelFromSetUpThroughDataToDisconnect) {
    TP20Rig rig(tp20Session());
    // The ECU listens on both the set-up identifier and the channel's receive identifier from the
    // start.
    EXPECT_EQ(rig.ecu->arbitrationIds(), (std::vector<uint32_t>{0x200, 0x740}));

    // Data before any channel is ignored.
    EXPECT_EQ(rig.put(0x740, "10 00 01 3E"), Lines{});
    // Parameters before set-up get no answer, so a channel needs set-up first.
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32 FF"), Lines{});

    EXPECT_EQ(rig.put(0x200, "01 C0 00 10 00 03 01"), Lines{"201: 00 D0 00 03 40 07 01"});
    // The transmit identifier is taken from the set-up, and all later channel frames leave on
    // 0x300.
    EXPECT_EQ(rig.ecu->tp20TxId, 0x300u);
    // Not connected until the parameters are agreed.
    EXPECT_EQ(rig.put(0x740, "10 00 01 3E"), Lines{});
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32 FF"), Lines{"300: A1 0F 8A FF 0A FF"});
    EXPECT_TRUE(rig.ecu->hasActiveTransfer());

    // Each data frame expecting acknowledgement gets a "B_" frame before the answer. Tester
    // sequence 0 is acknowledged with B1, and the ECU's own answer uses sequence 0 ("10").
    EXPECT_EQ(rig.put(0x740, "10 00 01 3E"), (Lines{"300: B1", "300: 10 00 01 7E"}));
    // Sequence 3 where 1 is expected: acknowledged with the expected number and dropped.
    EXPECT_EQ(rig.put(0x740, "13 00 01 3E"), Lines{"300: B1"});
    // After the dropped frame the tester's next number is still 1, so this frame is acknowledged
    // with B2. The ECU's answer takes sequence 1 ("11").
    EXPECT_EQ(rig.put(0x740, "11 00 02 1A 9B"), (Lines{"300: B2", "300: 11 00 03 7F 1A 31"}));
    // A frame that wants no acknowledgement (3_) gets none.
    EXPECT_EQ(rig.put(0x740, "32 00 01 3E"), Lines{"300: 12 00 01 7E"});
    // A3 is answered with the same parameters frame as the set-up above, while A4 gets nothing.
    EXPECT_EQ(rig.put(0x740, "A3"), Lines{"300: A1 0F 8A FF 0A FF"});
    EXPECT_EQ(rig.put(0x740, "A4"), Lines{});

    EXPECT_EQ(rig.put(0x740, "A8"), Lines{"300: A8"});
    // After A8 is echoed, the channel is gone: the transmit identifier returns to 0 and later data
    // and A3 frames are ignored.
    EXPECT_EQ(rig.ecu->tp20TxId, 0u);
    EXPECT_FALSE(rig.ecu->hasActiveTransfer());
    EXPECT_EQ(rig.put(0x740, "13 00 01 3E"), Lines{});
    EXPECT_EQ(rig.put(0x740, "A3"), Lines{});

    // Every request and answer was recorded with the channel's identifiers.
    ASSERT_EQ(rig.events.size(), 6u);
    EXPECT_EQ(describeDiagnosticEvent(rig.events[0]), "KWP Tester Present request | session 0x81 | 3E");
    EXPECT_TRUE(rig.events[0].isRequest);
    // A request carries the identifier it arrived on, and an answer carries the channel's transmit
    // identifier.
    EXPECT_EQ(rig.events[0].requestId, 0x740u);
    EXPECT_EQ(rig.events[1].responseId, 0x300u);
    EXPECT_FALSE(rig.events[1].isRequest);
}

TEST(KwpTP20, IgnoresSetUpRequestsNotMeantForIt) {
    TP20Rig rig(tp20Session());
    // The first set-up is accepted and each of these differs from it in one byte or is cut short.
    // None of them opens a channel.
    for (char const* request : {"01 C0 00 10 00 13 01", "01 C0 00 10 00 03 03", "02 C0 00 10 00 03 01",
                                       "01 C1 00 10 00 03 01", "01 C0 00 10 00 03", "01"}) {
        EXPECT_EQ(rig.put(0x200, request), Lines{}) << request;
    }
    EXPECT_EQ(rig.ecu->tp20TxId, 0u);
    // A parameters request shorter than 6 bytes is ignored too.
    rig.put(0x200, "01 C0 00 10 00 03 01");
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32"), Lines{});
    EXPECT_FALSE(rig.ecu->tp20Connected);
    // A tester block size of 0 means one frame per block.
    EXPECT_EQ(rig.put(0x740, "A0 00 8A FF 32 FF"), Lines{"300: A1 0F 8A FF 0A FF"});
    // The block size sent as 0 is stored as 1, as the comment above states.
    EXPECT_EQ(rig.ecu->tp20BlockSize, 1);
}

TEST(KwpTP20, SendsLongAnswersInAcknowledgedBlocks) {
    KWPSession session = tp20Session();
    KWPCustomService service;
    service.request = hex("21 01");
    // The response is 0x61 followed by bytes 1 to 29: 30 bytes, with the two-byte length header 00
    // 1E in front.
    for (uint8_t i = 0; i < 30; ++i) service.response.push_back(i == 0 ? uint8_t{0x61} : i);
    session.customServices.push_back(service);
    TP20Rig rig(std::move(session));
    rig.connect("02");

    // Message: 00 1E and 30 payload bytes = 32 bytes, five frames; blocks of two.
    Lines const first = rig.put(0x740, "10 00 02 21 01");
    // With blocks of two, the acknowledgement is followed by only the first two frames. The second
    // frame ("01") has high nibble 0 and waits for an acknowledgement.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "300: B1");
    EXPECT_EQ(first[1], "300: 20 00 1E 61 01 02 03 04");
    EXPECT_EQ(first[2], "300: 01 05 06 07 08 09 0A 0B");
    // Not ready (bit 5 clear): the block comes again.
    EXPECT_EQ(rig.put(0x740, "92"), (Lines{first[1], first[2]}));
    // An acknowledgement with another sequence number changes nothing.
    EXPECT_EQ(rig.put(0x740, "B3"), Lines{});
    // B2 acknowledges frames 0 and 1, so frames 2 and 3 follow. Frame 3 again has high nibble 0.
    EXPECT_EQ(rig.put(0x740, "B2"), (Lines{"300: 22 0C 0D 0E 0F 10 11 12", "300: 03 13 14 15 16 17 18 19"}));
    // The fifth frame carries the remaining 4 bytes (32 = 4×7 + 4). Its opcode 0x14 marks it as
    // the last frame.
    EXPECT_EQ(rig.put(0x740, "B4"), Lines{"300: 14 1A 1B 1C 1D"});
    // Nothing waits any more: further acknowledgements are ignored and the
    // next answer continues the sequence numbers.
    EXPECT_EQ(rig.put(0x740, "B5"), Lines{});
    // The tester's frame with sequence 1 is acknowledged with B2. The ECU's answer takes sequence
    // 5 ("15"), after the 0 to 4 used above.
    EXPECT_EQ(rig.put(0x740, "11 00 01 3E"), (Lines{"300: B2", "300: 15 00 01 7E"}));
}

TEST(KwpTP20, ATesterAcknowledgingFromInsideTheDeliveryGetsTheWholeDelayedAnswer) {
    KWPSession session = tp20Session();
    KWPCustomService service;
    service.request = hex("21 01");
    service.response.assign(30, 0x55);
    service.response[0] = 0x61;
    service.delay = 10;  // sent from a bus task, outside any delivery
    session.customServices.push_back(service);
    TP20Rig rig(std::move(session));
    rig.connect("02");
    rig.put(0x740, "10 00 02 21 01");
    // This handler runs inside the delivery of each ECU frame. For a frame with high nibble 0 it
    // acknowledges at once with the next number: opcode 0x01 gives B2 and 0x03 gives B4.
    rig.tester.onFeed = [&rig](CANFrame const& frame, VirtualBus& bus) {
        uint8_t const opcode = frame.data[0];
        if (frame.id == 0x300 && (opcode >> 4) == 0x0) {
            rig.tester.put(bus, 0x740, {static_cast<uint8_t>(0xB0 + ((opcode + 1) & 0x0F))});
        }
    };
    std::vector<uint8_t> opcodes;
    std::vector<uint8_t> message;
    // 0.01 s reaches the 10 ms delay, so the answer is sent from the bus task. All
    // acknowledgements arrive while that task is still sending.
    rig.clock.set(0.01);
    rig.bus.serviceDue(rig.clock.seconds());
    for (CANFrame const& frame : rig.tester.received) {
        if (frame.id != 0x300) continue;
        opcodes.push_back(frame.data[0]);
        // The opcode byte is dropped from each frame, so `message` rebuilds the length header and
        // payload and can be compared with the service's response.
        message.insert(message.end(), frame.data.begin() + 1, frame.data.begin() + frame.length);
    }
    EXPECT_EQ(opcodes, hex("20 01 22 03 14"));
    Bytes expected{0x00, 0x1E};
    expected.reserve(2 + service.response.size());
    expected.insert(expected.end(), service.response.begin(), service.response.end());
    EXPECT_EQ(message, expected);
    // Nothing is left waiting for an acknowledgement once all five frames have gone out.
    EXPECT_TRUE(rig.ecu->tp20Pending.empty());
}

TEST(KwpTP20, AnswersParameterRequestsWithTheConfiguredProfilesInTurn) {
    KWPSession session = tp20Session();
    session.tp20->connectionAckProfiles = {TP20TimingProfile{0x08, 0x11, 0x22, 0x33, 0x44},
                                           TP20TimingProfile{0x14, 0x55, 0x66, 0x77, 0x88}};
    TP20Rig rig(std::move(session));
    rig.put(0x200, "01 C0 00 10 00 03 01");
    // Profiles are used one per parameters request. After the last one, it keeps being sent: for
    // the next request, for A3, and for a new channel opened at 189.
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32 FF"), Lines{"300: A1 08 11 22 33 44"});
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32 FF"), Lines{"300: A1 04 55 66 77 88"});
    EXPECT_EQ(rig.put(0x740, "A3"), Lines{"300: A1 04 55 66 77 88"});
    rig.put(0x200, "01 C0 00 10 00 03 01");
    EXPECT_EQ(rig.put(0x740, "A0 0F 8A FF 32 FF"), Lines{"300: A1 04 55 66 77 88"});
}

TEST(KwpTP20, SlowAnswersSendResponsePendingWithItsPrefixAndKeepTheEcuBusy) {
    KWPSession session = tp20Session();
    KWPCustomService service;
    service.request = hex("31 01");
    service.response = hex("71 01");
    service.delay = 3000;
    session.customServices.push_back(service);
    TP20Rig rig(std::move(session));
    rig.connect();

    // The 3 s delay is in milliseconds, as the answer at 3.0 s shows. The request is acknowledged
    // at once, but its answer is not.
    EXPECT_EQ(rig.put(0x740, "10 00 02 31 01"), Lines{"300: B1"});
    EXPECT_EQ(rig.advanceTo(0.039), Lines{});
    // The first pending answer comes due at 0.040 s and not at 0.039 s.
    EXPECT_EQ(rig.advanceTo(0.040), Lines{"300: 10 80 03 7F 31 78"});
    // While the slow answer is outstanding, another request gets a negative answer (7F 3E 21)
    // instead of being served.
    EXPECT_EQ(rig.put(0x740, "11 00 01 3E"), (Lines{"300: B2", "300: 11 00 03 7F 3E 21"}));
    // A second pending answer is due 1.9 s after the first. The ECU's sequence numbers run on
    // through the pending and final answers.
    EXPECT_EQ(rig.advanceTo(1.940), Lines{"300: 12 80 03 7F 31 78"});
    EXPECT_EQ(rig.advanceTo(3.0), Lines{"300: 13 00 02 71 01"});
    EXPECT_EQ(rig.put(0x740, "12 00 01 3E"), (Lines{"300: B3", "300: 14 00 01 7E"}));
}

TEST(KwpTP20, DropsAnAnswerDueAfterTheChannelClosed) {
    KWPSession session = tp20Session();
    KWPCustomService service;
    service.request = hex("3E");
    service.delay = 100;
    session.customServices.push_back(service);
    TP20Rig rig(std::move(session));
    rig.connect();
    EXPECT_EQ(rig.put(0x740, "10 00 01 3E"), Lines{"300: B1"});
    EXPECT_EQ(rig.put(0x740, "A8"), Lines{"300: A8"});
    // The answer falls due after A8 closed the channel, so no frame is sent.
    EXPECT_EQ(rig.advanceTo(0.2), Lines{});
    // The response-pending answer and the answer are still recorded.
    ASSERT_EQ(rig.events.size(), 3u);
    EXPECT_EQ(rig.events[1].payload, hex("7F 3E 78"));
    EXPECT_EQ(rig.events[2].payload, hex("7E"));
    EXPECT_FALSE(rig.events[2].isRequest);
}

TEST(KwpTP20, DropsAMessageLongerThanItsLengthByteCanDescribe) {
    TP20Rig rig(tp20Session());
    rig.connect();
    // 40 frames of 7 bytes without acknowledgement, then the last one: 287 bytes in all.
    for (int i = 0; i < 40; ++i) {
        char opcode[4];
        // The opcode is 0x20 plus the frame index modulo 16, for example i = 17 gives 0x21. A high
        // nibble of 2 asks for no acknowledgement.
        std::snprintf(opcode, sizeof opcode, "%02X", 0x20 + (i & 0x0F));
        EXPECT_EQ(rig.put(0x740, std::string(opcode) + " 00 FF 22 22 22 22 22"), Lines{});
        // The reassembly buffer never grows beyond `maxTP20ReceivedLength` while the oversized
        // message arrives.
        EXPECT_LE(rig.ecu->tp20Received.size(), KWPECU::maxTP20ReceivedLength);
    }
    // The last frame (sequence 40 & 15 = 8) is acknowledged; nothing is answered.
    EXPECT_EQ(rig.put(0x740, "18 22 22 22 22 22 22 22"), Lines{"300: B9"});
    // 40×7 + 7 = 287 bytes. That is more than the 00 FF header allows, so the buffer is emptied
    // without a request being recorded.
    EXPECT_TRUE(rig.ecu->tp20Received.empty());
    EXPECT_TRUE(rig.events.empty());
    // The channel goes on with the next message.
    EXPECT_EQ(rig.put(0x740, "19 00 01 3E"), (Lines{"300: BA", "300: 10 00 01 7E"}));
}

TEST(KwpTP20, AnswersTheLongestMessageEvenWithItsLastFramePadded) {
    TP20Rig rig(tp20Session());
    rig.connect();
    // 84 and 254 bytes: a 255-byte payload, a 257-byte message in 37 frames;
    // the tester fills its last frame to 8 bytes.
    Bytes message{0x00, 0xFF, 0x84};
    // 3 header bytes, 254 counted bytes and 2 filler bytes make 259 = 37×7, so each frame carries
    // exactly 7 bytes.
    for (int i = 0; i < 254; ++i) message.push_back(static_cast<uint8_t>(i));
    message.push_back(0x55);
    message.push_back(0x55);
    ASSERT_EQ(message.size(), 37u * 7u);
    for (size_t frame = 0; frame < 37; ++frame) {
        bool const last = frame == 36;
        // Frames 0 to 35 use 0x20 plus the index modulo 16. The last frame, index 36, uses 0x10 +
        // 4 = 0x14, which asks for the acknowledgement B5.
        Bytes data{static_cast<uint8_t>((last ? 0x10 : 0x20) + (frame & 0x0F))};
        data.insert(data.end(), message.begin() + static_cast<std::ptrdiff_t>(frame * 7),
                    message.begin() + static_cast<std::ptrdiff_t>(frame * 7 + 7));
        rig.tester.put(rig.bus, 0x740, data);
    }
    Lines const answer = rig.tester.take();
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[0], "300: B5");
    EXPECT_EQ(answer[1], "300: 20 00 FF C4 00 01 02 03");
    ASSERT_EQ(rig.events.size(), 2u);
    // The filler is not counted: the recorded request has the 255 payload bytes given by the
    // header.
    EXPECT_EQ(rig.events[0].totalLength, 255u);
}

TEST(KwpTP20, UnwrapsOnlyCompleteMessages) {
    // Bytes after the length given by the two-byte header are ignored; a header longer than the
    // data, or a lone byte, gives nothing.
    EXPECT_EQ(KWPECU::unwrapTP20Payload(hex("00 02 3E 00 99")), hex("3E 00"));
    EXPECT_EQ(KWPECU::unwrapTP20Payload(hex("00 03 3E 00")), std::nullopt);
    EXPECT_EQ(KWPECU::unwrapTP20Payload(hex("00")), std::nullopt);
    // With a first byte of 0x80 and a length of 0, the result is an empty payload, not `nullopt`.
    EXPECT_EQ(KWPECU::unwrapTP20Payload(hex("80 00")), Bytes{});
}

TEST(KwpTP20, AnswersNothingWithoutAnEndpoint) {
    KWPSession session = tp20Session();
    // Without a TP2.0 endpoint, an ISO-TP request on the session's identifiers gets no answer and
    // no frame at all. Only 0x200 remains among the listened identifiers.
    session.tp20.reset();
    IsoTpRig rig(std::move(session));
    EXPECT_EQ(rig.ask("3E"), "");
    EXPECT_TRUE(rig.tester.frames.empty());
    EXPECT_EQ(rig.ecu->arbitrationIds(), (std::vector<uint32_t>{0x200}));
}

}  // namespace
}  // namespace karv::kwptest
