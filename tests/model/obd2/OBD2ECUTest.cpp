/*
 * Tests for `OBD2ECU` on a virtual bus. A recording tester sends frames and collects whatever the
 * ECUs put on the bus in answer. The fixture attaches ECUs as they are added and attaches the
 * tester only in `start`. `send` pads requests to 8 bytes, `sendFrame` sends a frame as given, and
 * `at` moves the test clock and runs due bus timers, so paced transfers can be checked at given
 * moments. The tests cover physical and functional identifiers, supported-PID masks, timed and
 * sequenced values, trouble-code modes, segmented answers with flow control, CAN FD and extended
 * addressing, protocol groups and transmit arming.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "model/CANFrame.h"
#include "model/DiagnosticEvent.h"
#include "model/VirtualBus.h"
#include "model/obd2/OBD2ECU.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"

namespace karv {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ascii;
using testing::concat;
using testing::hex;

const std::string kVin = "WVWZZZ1JZXW000001";

PIDValue simple(Bytes bytes) {
    PIDValue v;
    v.simple = std::move(bytes);
    return v;
}

// An engine ECU on 7E0/7E8 that also listens on the functional 7DF.
OBD2Session engineSession() {
    // The ECU listens on 7E0 and the functional identifier 7DF, and answers on 7E8. It reports
    // PIDs 0C and 0D and information type 02 (a count byte of 01, then the 17-character VIN).
    OBD2Session s;
    s.auxiliaryIds = {0x7DF};
    s.frames.resize(1);
    s.frames[0].pids[0x0C] = simple(hex("1A F8"));
    s.frames[0].pids[0x0D] = simple(hex("32"));
    s.informational[0x02] = simple(concat(hex("01"), ascii(kVin)));
    return s;
}

// A transmission ECU on 7E1/7E9, second on 7DF: single frames only there.
OBD2Session gearboxSession() {
    // This copies the engine session, including 7DF and the VIN, and then replaces the PIDs.
    // Listing 7DF as suppressed means only single-frame answers are given there.
    OBD2Session s = engineSession();
    s.requestId = 0x7E1;
    s.replyId = 0x7E9;
    s.frames[0].pids.clear();
    s.frames[0].pids[0x05] = simple(hex("5A"));
    s.frames[0].pids[0x41] = simple(hex("00 00 00 00"));
    s.multiframeSuppressedIds = {0x7DF};
    return s;
}

class OBD2ECUTest : public ::testing::Test {
protected:
    // Detaches every added ECU and the tester before the bus is destroyed.
    ~OBD2ECUTest() override {
        for (auto& ecu : ecus) bus.detach(*ecu);
        bus.detach(tester);
    }

    // The ECU is attached at once. Because the tester is attached only in `start`, ECUs must be
    // added before `start`.
    OBD2ECU& add(std::string name, OBD2Session session) {
        ecus.push_back(std::make_unique<OBD2ECU>(std::move(name), std::move(session), clock));
        bus.attach(*ecus.back());
        return *ecus.back();
    }

    void start() { bus.attach(tester); }

    // Sends a classic frame, filled to 8 bytes, and returns what came back.
    std::vector<CANFrame> send(uint32_t id, std::string_view bytes) {
        Bytes data = hex(bytes);
        // Every request is padded with zeros to 8 bytes, since an unpadded classic frame is
        // ignored (see the first test).
        data.resize(8, 0x00);
        return sendFrame(CANFrame::classic(id, data));
    }

    std::vector<CANFrame> sendFrame(CANFrame const& frame) {
        // Earlier frames are cleared so that only the answers to this frame are returned.
        tester.received.clear();
        bus.receiveFrom(tester, frame);
        return take();
    }

    std::vector<CANFrame> take() {
        auto out = tester.received;
        tester.received.clear();
        return out;
    }

    // Runs the bus timers at `seconds` on the test clock.
    std::vector<CANFrame> at(double seconds) {
        // The clock is set to an absolute time before servicing, so timers compare against the
        // same time the ECU reads.
        clock.set(seconds);
        bus.serviceDue(seconds);
        return take();
    }

    // Expected replies are padded to 8 bytes as well, matching the ECU's classic frames.
    static CANFrame classicReply(uint32_t id, std::string_view bytes) {
        Bytes data = hex(bytes);
        data.resize(8, 0x00);
        return CANFrame::classic(id, data);
    }

    TestClock clock;
    VirtualBus bus;
    RecordingParticipant tester{"tester"};
    std::vector<std::unique_ptr<OBD2ECU>> ecus;
};

TEST_F(OBD2ECUTest, AnswersOnPhysicalAndFunctionalIdentifiers) {
    OBD2ECU& ecu = add("Engine", engineSession());
    start();
    // The functional identifier is listed before the physical one, and both give the same answer
    // on 7E8.
    EXPECT_EQ(ecu.arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x7E0}));
    EXPECT_EQ(ecu.requestId(), 0x7E0u);
    EXPECT_EQ(ecu.replyId(), 0x7E8u);
    for (uint32_t id : {0x7DFu, 0x7E0u}) {
        EXPECT_EQ(send(id, "02 01 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 0D 32")})) << id;
    }
    // Not addressed to it, unfilled, or empty: ignored.
    EXPECT_TRUE(send(0x7E1, "02 01 0D").empty());
    // The same request without padding, and an empty frame, both get no answer.
    EXPECT_TRUE(sendFrame(CANFrame::classic(0x7E0, hex("02 01 0D"))).empty());
    EXPECT_TRUE(sendFrame(CANFrame::classic(0x7E0, {})).empty());
}

TEST_F(OBD2ECUTest, FunctionalSupportedPidsFromTwoEcus) {
    add("Engine", engineSession());
    add("Gearbox", gearboxSession());
    start();
    // In the engine's mask, PIDs 0C and 0D set bits 0x10 and 0x08 of the second byte, giving 00 18
    // 00 00. In the gearbox's mask, PID 05 sets 0x08 in the first byte, and the last bit (01) is
    // set because PID 41 lies beyond 0x20.
    EXPECT_EQ(send(0x7DF, "02 01 00"), (std::vector<CANFrame>{classicReply(0x7E8, "06 41 00 00 18 00 00"),
                                                              classicReply(0x7E9, "06 41 00 08 00 00 01")}));
    // Only the gearbox answers for PIDs 21 to 40, because only it has a PID above 0x20. Its last
    // bit again points on, to PID 41.
    EXPECT_EQ(send(0x7DF, "02 01 20"), (std::vector<CANFrame>{classicReply(0x7E9, "06 41 20 00 00 00 01")}));
}

TEST_F(OBD2ECUTest, UnconfiguredPidGetsNoFrameOnEitherIdentifier) {
    add("Engine", engineSession());
    start();
    EXPECT_TRUE(send(0x7DF, "02 01 0F").empty());
    EXPECT_TRUE(send(0x7E0, "02 01 0F").empty());
    // A request of length 1 with no PID ("01 0B") also gets no answer.
    EXPECT_TRUE(send(0x7E0, "01 0B").empty());
}

TEST_F(OBD2ECUTest, GeneratedAndSequencedValuesOverBusTime) {
    OBD2Session s = engineSession();
    PIDValue rpm;
    rpm.kind = PIDValue::Kind::Dynamic;
    rpm.dynamic.function = "sawtooth";
    rpm.dynamic.min = 0;
    rpm.dynamic.max = 8000;
    rpm.dynamic.period = 10;
    rpm.encodingType = "uint16";
    rpm.encodingScale = 4;
    s.frames[0].pids[0x0C] = rpm;
    PIDValue gear;
    gear.kind = PIDValue::Kind::Sequence;
    gear.responses = {hex("01"), hex("02")};
    s.frames[0].pids[0xA4] = gear;
    add("Engine", s);
    start();
    // The sawtooth rises from 0 to 8000 over 10 s, so t = 2.5 s gives 2000. Multiplied by the
    // scale of 4, that is 8000 = 1F 40.
    clock.set(2.5);  // 2000 rpm, encoded as 8000 = 1F 40
    EXPECT_EQ(send(0x7E0, "02 01 0C"), (std::vector<CANFrame>{classicReply(0x7E8, "04 41 0C 1F 40")}));
    clock.set(7.5);  // 6000 rpm
    // 6000 × 4 = 24000 = 5D C0.
    EXPECT_EQ(send(0x7E0, "02 01 0C"), (std::vector<CANFrame>{classicReply(0x7E8, "04 41 0C 5D C0")}));
    // The sequence advances on every request and wraps after its last entry. Requests on 7DF and
    // 7E0 share one counter, so the answers go 01, 02, 01.
    EXPECT_EQ(send(0x7DF, "02 01 A4"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 A4 01")}));
    EXPECT_EQ(send(0x7E0, "02 01 A4"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 A4 02")}));
    EXPECT_EQ(send(0x7E0, "02 01 A4"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 A4 01")}));
}

TEST_F(OBD2ECUTest, TroubleCodeModes) {
    OBD2Session s = engineSession();
    s.storedDtcs = {{hex("03 01"), 0x08}, {hex("04 20"), 0x0C}};
    s.pendingDtcs = {{hex("04 20"), 0x0C}};
    s.permanentDtcs = {{hex("04 20"), 0x0C}};
    add("Engine", s);
    start();
    // Mode 03 lists the count and then both stored codes. Mode 07 lists only the pending one.
    EXPECT_EQ(send(0x7DF, "01 03"), (std::vector<CANFrame>{classicReply(0x7E8, "06 43 02 03 01 04 20")}));
    EXPECT_EQ(send(0x7DF, "01 07"), (std::vector<CANFrame>{classicReply(0x7E8, "04 47 01 04 20")}));
    // After mode 04 clears codes, the stored and pending lists come back empty, but mode 0A still
    // reports the permanent code.
    EXPECT_EQ(send(0x7DF, "01 04"), (std::vector<CANFrame>{classicReply(0x7E8, "01 44")}));
    EXPECT_EQ(send(0x7DF, "01 03"), (std::vector<CANFrame>{classicReply(0x7E8, "02 43 00")}));
    EXPECT_EQ(send(0x7DF, "01 07"), (std::vector<CANFrame>{classicReply(0x7E8, "02 47 00")}));
    EXPECT_EQ(send(0x7DF, "01 0A"), (std::vector<CANFrame>{classicReply(0x7E8, "04 4A 01 04 20")}));
}

TEST_F(OBD2ECUTest, VinIsSegmentedAndPacedOnFlowControl) {
    OBD2ECU& ecu = add("Engine", engineSession());
    start();
    // 3 + 17 = 20 bytes, or 0x14, which is the length in the first frame ("10 14"). The first
    // frame carries the first 6 bytes.
    const Bytes answer = concat(hex("49 02 01"), ascii(kVin));  // 20 bytes
    auto frames = send(0x7E0, "02 09 02");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], CANFrame::classic(0x7E8, concat(hex("10 14"), Bytes(answer.begin(), answer.begin() + 6))));
    EXPECT_TRUE(ecu.hasActiveTransfer());

    // STmin 10 ms: the first consecutive frame at once, the second 10 ms later.
    clock.set(1.0);
    // With STmin 10 ms, only the first consecutive frame (bytes 6 to 12) leaves at once. The last
    // 7 bytes wait for the timer.
    frames = send(0x7E0, "30 00 0A");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], CANFrame::classic(0x7E8, concat(hex("21"), Bytes(answer.begin() + 6, answer.begin() + 13))));
    EXPECT_TRUE(send(0x7E0, "30 00 00").empty());  // ignored while the block is paced
    EXPECT_TRUE(at(1.0001).empty());  // the frame has left the wire: STmin starts
    // At 1.0100 s the 10 ms has passed since the send but not since the frame left the wire, so
    // the second frame waits until 1.0102 s.
    EXPECT_TRUE(at(1.0100).empty());
    frames = at(1.0102);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], CANFrame::classic(0x7E8, concat(hex("22"), Bytes(answer.begin() + 13, answer.end()))));
    EXPECT_FALSE(ecu.hasActiveTransfer());
    EXPECT_TRUE(at(2.0).empty());

    // With STmin 0 the whole rest leaves at once.
    send(0x7E0, "02 09 02");
    // With STmin 0 both consecutive frames follow the first frame at once.
    EXPECT_EQ(send(0x7E0, "30 00 00").size(), 2u);
}

TEST_F(OBD2ECUTest, OverflowStopsTheTransfer) {
    OBD2ECU& ecu = add("Engine", engineSession());
    start();
    ASSERT_EQ(send(0x7E0, "02 09 02").size(), 1u);
    EXPECT_EQ(send(0x7E0, "30 00 0A").size(), 1u);
    // Flow status 2 ends the transfer: no frame is sent and no timer fires later.
    EXPECT_TRUE(send(0x7E0, "32 00 00").empty());
    EXPECT_FALSE(ecu.hasActiveTransfer());
    EXPECT_TRUE(at(1.0).empty());
    // Wait keeps the sender waiting; a later continue releases the block.
    ASSERT_EQ(send(0x7E0, "02 09 02").size(), 1u);
    // Flow status 1 sends nothing but leaves the transfer waiting, so the following status 0
    // releases both remaining frames.
    EXPECT_TRUE(send(0x7E0, "31 00 00").empty());
    EXPECT_EQ(send(0x7E0, "30 00 00").size(), 2u);
}

TEST_F(OBD2ECUTest, MultiFrameRequestIsReassembledWithFlowControl) {
    add("Engine", engineSession());
    start();
    // The first frame announces 8 bytes and carries 6. The ECU answers with flow control 30 20 00,
    // which sets block size 0x20 and STmin 0.
    auto frames = send(0x7E0, "10 08 01 0D 0C 0D 0C 0D");
    EXPECT_EQ(frames, (std::vector<CANFrame>{classicReply(0x7E8, "30 20 00")}));
    // The 2 remaining bytes complete the request, and the answer fits in a single frame.
    frames = send(0x7E0, "21 0C 0D");
    EXPECT_EQ(frames, (std::vector<CANFrame>{classicReply(0x7E8, "03 41 0D 32")}));
}

TEST_F(OBD2ECUTest, OnlyTheChosenEcuSendsMultiFrameAnswersOnAFunctionalIdentifier) {
    add("Engine", engineSession());
    add("Gearbox", gearboxSession());
    start();
    std::vector<DiagnosticEvent> events;
    bus.setDiagnosticSink([&events](DiagnosticEvent const& e) { events.push_back(e); });

    // Both ECUs know the VIN, but only the engine may send a multi-frame answer on 7DF, so the
    // only frame is the engine's first frame.
    auto frames = send(0x7DF, "02 09 02");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x7E8u);
    EXPECT_EQ(frames[0].data[0], 0x10);
    // Both took the request; only the engine recorded an answer.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].ecuName, "Engine");
    EXPECT_TRUE(events[0].isRequest);
    EXPECT_FALSE(events[1].isRequest);
    EXPECT_EQ(events[1].protocol, "OBD2");
    EXPECT_EQ(events[1].requestId, 0x7DFu);
    EXPECT_EQ(events[1].responseId, 0x7E8u);
    EXPECT_EQ(events[2].ecuName, "Gearbox");
    EXPECT_TRUE(events[2].isRequest);

    // Single-frame answers come from both.
    EXPECT_EQ(send(0x7DF, "02 01 00").size(), 2u);
    // On its own identifier the gearbox sends the multi-frame answer.
    frames = send(0x7E1, "02 09 02");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x7E9u);
    EXPECT_EQ(frames[0].data[0], 0x10);
}

TEST_F(OBD2ECUTest, FunctionalSingleFrameRuleOnCanFdUsesTheRealFrameCapacity) {
    OBD2Session s = gearboxSession();
    s.transportProfile = TransportProfile::isotpFd;
    // On CAN FD, 60 + 2 = 62 bytes fits the single-frame capacity, while 61 + 2 = 63 does not.
    s.informational[0x0D] = simple(Bytes(60, 0x11));  // answer of 62 bytes
    s.informational[0x0E] = simple(Bytes(61, 0x22));  // answer of 63 bytes
    OBD2ECU& ecu = add("Gearbox", s);
    start();
    EXPECT_EQ(ecu.singleFrameCapacity(), 62u);

    auto frames = sendFrame(CANFrame::fd(0x7DF, hex("02 09 0D")));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].isFD);
    EXPECT_EQ(frames[0].length, 64);
    // The answer is sent in the escape form: 00, then length 3E (62), padded into a 64-byte frame.
    EXPECT_EQ(frames[0].payload(), concat(hex("00 3E 49 0D"), Bytes(60, 0x11)));

    // The 63-byte answer would need a first frame, which is suppressed on 7DF, so nothing is sent
    // there.
    EXPECT_TRUE(sendFrame(CANFrame::fd(0x7DF, hex("02 09 0E"))).empty());
    frames = sendFrame(CANFrame::fd(0x7E1, hex("02 09 0E")));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload()[0], 0x10);  // a first frame
    frames = sendFrame(CANFrame::fd(0x7E1, hex("30 00 00")));
    ASSERT_EQ(frames.size(), 1u);
    // On 7E1 the answer is segmented, and one byte remains for the consecutive frame after flow
    // control.
    EXPECT_EQ(frames[0].payload(), hex("21 22"));
}

TEST_F(OBD2ECUTest, FunctionalSingleFrameRuleAtTheFrameCapacity) {
    // On the shared identifier an answer of exactly one frame's capacity is
    // sent, one byte more is not; information type 0D carries no count byte.
    struct Case {
        const char* label;
        TransportProfile profile;
        bool extended;
        size_t capacity;
    };
    const std::vector<Case> cases = {
        {"classic", TransportProfile::isotp, false, 7},
        {"classic behind an address byte", TransportProfile::isotp, true, 6},
        {"CAN FD behind an address byte", TransportProfile::isotpFd, true, 61},
    };
    for (const Case& c : cases) {
        OBD2Session s = gearboxSession();
        s.transportProfile = c.profile;
        if (c.extended) {
            s.extendedRequest = 0x10;
            s.extendedReply = 0xF1;
        }
        // The 0D answer is 2 + (capacity − 2) = capacity bytes and fits; 0E adds one more byte and
        // does not. For example, classic capacity 7 gives a 5-byte 0D value.
        s.informational[0x0D] = simple(Bytes(c.capacity - 2, 0x11));
        s.informational[0x0E] = simple(Bytes(c.capacity - 1, 0x22));
        OBD2ECU& ecu = add("Gearbox", s);
        start();
        EXPECT_EQ(ecu.singleFrameCapacity(), c.capacity) << c.label;
        for (uint8_t type : {0x0D, 0x0E}) {
            Bytes data = c.extended ? hex("10 02 09") : hex("02 09");
            data.push_back(type);
            if (c.profile == TransportProfile::isotp) data.resize(8, 0x00);
            const CANFrame request =
                c.profile == TransportProfile::isotp ? CANFrame::classic(0x7DF, data) : CANFrame::fd(0x7DF, data);
            const auto frames = sendFrame(request);
            EXPECT_EQ(frames.size(), type == 0x0D ? 1u : 0u) << c.label << " type " << int(type);
            if (!frames.empty()) {
                EXPECT_EQ(frames[0].id, 0x7E9u);
                // The ISO-TP control byte sits after the address byte when extended addressing is
                // used. A high nibble of 1 would mean a first frame.
                EXPECT_NE(frames[0].payload()[c.extended ? 1 : 0] & 0xF0, 0x10) << c.label;  // no first frame
            }
        }
        // Each case removes its ECU and the tester, so the next case's gearbox answers on 7DF
        // alone and `start` can attach the tester again.
        bus.detach(ecu);
        bus.detach(tester);
    }
}

TEST_F(OBD2ECUTest, AnswerTooLongForIsoTpIsLostButRecorded) {
    OBD2Session s = engineSession();
    // 4094 + 2 = 4096 bytes, one more than the 12-bit length of a classic ISO-TP first frame can
    // state.
    s.informational[0x0D] = simple(Bytes(4094, 0x55));  // 4096-byte answer
    add("Engine", s);
    start();
    std::vector<DiagnosticEvent> events;
    bus.setDiagnosticSink([&events](DiagnosticEvent const& e) { events.push_back(e); });
    EXPECT_TRUE(send(0x7E0, "02 09 0D").empty());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isRequest);
    EXPECT_FALSE(events[1].isRequest);
    // The answer is recorded at its full length even though no frame was sent.
    EXPECT_EQ(events[1].totalLength, 4096u);
    // The ECU keeps answering.
    EXPECT_EQ(send(0x7E0, "02 01 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 0D 32")}));
}

TEST_F(OBD2ECUTest, ExtendedAddressingOnEveryFrame) {
    OBD2Session s = engineSession();
    s.extendedRequest = 0x10;
    s.extendedReply = 0xF1;
    s.auxiliaryRequestExtensions = {0x33};
    OBD2ECU& ecu = add("Engine", s);
    start();
    // The address byte takes one byte from each classic frame, which leaves 6 for a single frame.
    EXPECT_EQ(ecu.singleFrameCapacity(), 6u);
    EXPECT_EQ(send(0x7E0, "10 02 01 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "F1 03 41 0D 32")}));
    // On 7DF the request must carry the auxiliary address byte 33. The reply still starts with the
    // ECU's reply byte F1.
    EXPECT_EQ(send(0x7DF, "33 02 01 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "F1 03 41 0D 32")}));
    EXPECT_TRUE(send(0x7E0, "02 01 0D").empty());  // no address byte
    EXPECT_TRUE(sendFrame(CANFrame::classic(0x7E0, hex("10"))).empty());  // only the address byte

    const Bytes answer = concat(hex("49 02 01"), ascii(kVin));
    auto frames = send(0x7E0, "10 02 09 02");
    ASSERT_EQ(frames.size(), 1u);
    // With the address byte in front, the first frame carries 5 bytes of the 20. The remaining 15
    // go in 3 consecutive frames of 6, 6 and 3 bytes.
    EXPECT_EQ(frames[0].payload(), concat(hex("F1 10 14"), Bytes(answer.begin(), answer.begin() + 5)));
    frames = send(0x7E0, "10 30 00 00");
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each consecutive frame is padded to 8 bytes and repeats F1 before its sequence byte,
        // which runs 21, 22, 23.
        EXPECT_EQ(frames[i].length, 8);
        EXPECT_EQ(frames[i].data[0], 0xF1);
        EXPECT_EQ(frames[i].data[1], 0x21 + i);
    }
}

TEST_F(OBD2ECUTest, CanFdAnswerWithoutReplyAddressByteStillFitsAFrameLength) {
    // Extended addressing is in use through the request address alone: the
    // sender sizes frames for an address byte that the reply does not carry.
    OBD2Session s = engineSession();
    s.transportProfile = TransportProfile::isotpFd;
    s.extendedRequest = 0x10;
    s.informational[0x0D] = simple(Bytes(8, 0x44));
    add("Engine", s);
    start();
    auto frames = sendFrame(CANFrame::fd(0x7E0, hex("10 02 09 0D")));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 16);
    // The 12-byte single frame (00 0A, then 10 bytes) is padded with 4 zeros up to 16, a valid CAN
    // FD length.
    EXPECT_EQ(frames[0].payload(), concat(concat(hex("00 0A 49 0D"), Bytes(8, 0x44)), Bytes(4, 0x00)));
}

TEST_F(OBD2ECUTest, ProtocolGroupAnswersOnce) {
    OBD2ECU& first = add("Engine", engineSession());
    OBD2ECU& second = add("Engine", engineSession());
    auto group = std::make_shared<DiagnosticResponder::ProtocolGroup const>(
        DiagnosticResponder::ProtocolGroup{&first, &second});
    first.protocolGroup = group;
    second.protocolGroup = group;
    start();
    // Two members with the same session form one group, so each request gets one answer, not two.
    EXPECT_EQ(send(0x7E0, "02 01 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 0D 32")}));
    // Flow control for a request's first frame comes from one member only.
    EXPECT_EQ(send(0x7E0, "10 08 01 0D 0C 0D 0C 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "30 20 00")}));
    EXPECT_EQ(send(0x7E0, "21 0C 0D"), (std::vector<CANFrame>{classicReply(0x7E8, "03 41 0D 32")}));
}

TEST_F(OBD2ECUTest, TransmitArmingOffSendsNothing) {
    OBD2ECU& ecu = add("Engine", engineSession());
    start();
    // With the third flag false the ECU puts nothing on the bus, and setting it true restores
    // answers.
    bus.setParticipantArming(ecu, true, false);
    EXPECT_TRUE(send(0x7E0, "02 01 0D").empty());
    bus.setParticipantArming(ecu, true, true);
    EXPECT_EQ(send(0x7E0, "02 01 0D").size(), 1u);
}

}  // namespace
}  // namespace karv
