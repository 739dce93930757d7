// The UDS ECU on the bus, frame by frame: flow control and pacing, addressing,
// CAN FD, response-pending schedules, busy answers, resets, custom answers,
// protocol groups and the ingress spacing guard.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "UDSBench.h"
#include "model/DiagnosticEvent.h"
#include "model/uds/TessaroExtension.h"

namespace karv::testing {
namespace {

// Renders the payload of one captured frame, padding included, so frame-level checks see the exact
// bytes the ECU put on the bus.
std::string frameText(ScriptedTester::Received const& received) {
    return text(received.frame.payload());
}

// Keeps only the payload text of each reassembled message, dropping arrival times, so whole answer
// sequences compare in one check.
std::vector<std::string> messageTexts(std::vector<ScriptedTester::Message> const& messages) {
    std::vector<std::string> out;
    for (auto const& message : messages) {
        out.push_back(text(message.payload));
    }
    return out;
}

TEST(UDSECUTest, FlowControlPacesConsecutiveFramesInBusTime) {
    ECUBench bench;
    ScriptedTester& tester = *bench.tester;
    // With automatic handling off, the test injects every flow control itself and sees each raw
    // frame the ECU sends.
    tester.automatic = false;

    // A read of F1B0 yields 23 bytes (first frame length 0x17): six ride in the first frame and
    // the other 17 need consecutive frames of 7, 7 and 3 bytes, the last padded with 00.
    tester.sendRaw(hex("03 22 F1 B0"));
    ASSERT_EQ(tester.frames.size(), 1u);
    EXPECT_EQ(frameText(tester.frames[0]), "10 17 62 F1 B0 00 01 02");
    // The ECU reports an active transfer until its last consecutive frame is out.
    EXPECT_TRUE(bench.ecu.hasActiveTransfer());

    tester.sendRaw(hex("30 00 14"));  // STmin 20 ms
    tester.sendRaw(hex("30 00 00"));  // ignored: the block is still being paced
    // The first flow control releases the first consecutive frame at once, so two frames are out
    // before any bus time passes.
    ASSERT_EQ(tester.frames.size(), 2u);
    tester.runFor(0.1);

    ASSERT_EQ(tester.frames.size(), 4u);
    EXPECT_EQ(frameText(tester.frames[1]), "21 03 04 05 06 07 08 09");
    EXPECT_EQ(frameText(tester.frames[2]), "22 0A 0B 0C 0D 0E 0F 10");
    EXPECT_EQ(frameText(tester.frames[3]), "23 11 12 13 00 00 00 00");
    // The consecutive frames land 20.1 ms apart: the 20 ms STmin plus a further 0.1 ms each, which
    // puts the third at 40.2 ms.
    EXPECT_DOUBLE_EQ(tester.frames[1].at, 0.0);
    EXPECT_NEAR(tester.frames[2].at, 0.0201, 1e-9);
    EXPECT_NEAR(tester.frames[3].at, 0.0402, 1e-9);
    EXPECT_FALSE(bench.ecu.hasActiveTransfer());
}

TEST(UDSECUTest, BlockSizeAndOverflowFromTheTester) {
    ECUBench bench;
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;

    tester.sendRaw(hex("03 22 F1 B0"));
    // Block size 1 allows one consecutive frame per flow control, so each later 30 01 00 releases
    // exactly one more frame.
    tester.sendRaw(hex("30 01 00"));
    ASSERT_EQ(tester.frames.size(), 2u);
    EXPECT_EQ(frameText(tester.frames[1]), "21 03 04 05 06 07 08 09");
    tester.sendRaw(hex("31 00 00"));  // wait
    // A wait frame releases nothing but keeps the transfer open for the next continue.
    EXPECT_EQ(tester.frames.size(), 2u);
    // The next two continues release frames 22 and 23, which completes the 23-byte answer.
    tester.sendRaw(hex("30 01 00"));
    tester.sendRaw(hex("30 01 00"));
    ASSERT_EQ(tester.frames.size(), 4u);
    EXPECT_EQ(frameText(tester.frames[3]), "23 11 12 13 00 00 00 00");
    tester.sendRaw(hex("30 01 00"));  // nothing left
    EXPECT_EQ(tester.frames.size(), 4u);

    // A new read starts a second transfer; only its first frame goes out before the overflow.
    tester.sendRaw(hex("03 22 F1 B0"));
    tester.sendRaw(hex("32 00 00"));  // overflow ends the response
    // A continue after the overflow finds no transfer, so nothing follows even when bus time
    // passes.
    tester.sendRaw(hex("30 00 00"));
    tester.runFor(0.1);
    EXPECT_EQ(tester.frames.size(), 5u);
    EXPECT_FALSE(bench.ecu.hasActiveTransfer());

    // The ECU still serves new requests after an aborted transfer.
    tester.sendRaw(hex("02 3E 00"));
    ASSERT_EQ(tester.frames.size(), 6u);
    EXPECT_EQ(frameText(tester.frames[5]), "02 7E 00 00 00 00 00 00");
}

TEST(UDSECUTest, MultiFrameRequestIsAnsweredWithFlowControl) {
    ECUBench bench;
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;

    // A 10-byte write (first frame length 0x0A) makes the ECU reply with flow control of block
    // size 0x20 and STmin 0, padded to eight bytes.
    tester.sendRaw(hex("10 0A 2E F1 90 31 32 33"));
    ASSERT_EQ(tester.frames.size(), 1u);
    EXPECT_EQ(frameText(tester.frames[0]), "30 20 00 00 00 00 00 00");
    // The closing consecutive frame carries the last four bytes unpadded; with all ten bytes
    // received, the write is answered.
    tester.sendRaw(hex("21 34 35 36 37"));
    ASSERT_EQ(tester.frames.size(), 2u);
    EXPECT_EQ(frameText(tester.frames[1]), "03 6E F1 90 00 00 00 00");

    tester.automatic = true;
    // The written value reads back, so the reassembled request kept all seven data bytes.
    EXPECT_EQ(text(*tester.ask(hex("22 F1 90"))), "62 F1 90 31 32 33 34 35 36 37");
}

TEST(UDSECUTest, DelaysBecomeResponsePendingAndBusyAnswers) {
    UDSSession session = standardSession();
    // The first security level, which the 27 01 / 27 02 exchange below uses, gets a 150 ms delay.
    session.securityLevels[0].delay = 150;
    ECUBench bench(std::move(session));
    ScriptedTester& tester = *bench.tester;

    tester.sendRequest(hex("31 01 03 00"));  // answered after 200 ms
    // After 5 ms the routine's answer is still due, so the ECU reports an active transfer.
    tester.runFor(0.005);
    EXPECT_TRUE(bench.ecu.hasActiveTransfer());
    tester.sendRequest(hex("22 F1 A0"));  // while an answer is due: busy, the engine never sees it
    tester.runFor(0.3);

    // Three messages arrive in time order: the busy refusal at once, a response-pending at 40 ms
    // (the default 50 ms P2 less 10 ms) and the routine answer at 200 ms.
    ASSERT_EQ(tester.messages.size(), 3u);
    EXPECT_EQ(text(tester.messages[0].payload), "7F 22 21");
    EXPECT_DOUBLE_EQ(tester.messages[0].at, 0.005);
    EXPECT_EQ(text(tester.messages[1].payload), "7F 31 78");
    EXPECT_NEAR(tester.messages[1].at, 0.040, 1e-9);
    EXPECT_EQ(text(tester.messages[2].payload), "71 01 03 00 00");
    EXPECT_NEAR(tester.messages[2].at, 0.200, 1e-9);
    EXPECT_FALSE(bench.ecu.hasActiveTransfer());
    // F1A0's sequence starts at A1 here, so the request refused as busy used up no step of it.
    EXPECT_EQ(text(*tester.ask(hex("22 F1 A0"))), "62 F1 A0 A1");

    // Identifier delays: the largest of the identifiers read.
    double start = bench.clock.seconds();
    // The answer waits 120 ms, the larger of the two identifiers' delays, with one
    // response-pending at 40 ms in between.
    auto read = tester.exchange(hex("22 F1 90 F1 D0"));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(text(read[0].payload), "7F 22 78");
    EXPECT_NEAR(read[0].at - start, 0.040, 1e-9);
    EXPECT_EQ(text(read[1].payload), "62 F1 90 41 42 43 F1 D0 99");
    EXPECT_NEAR(read[1].at - start, 0.120, 1e-9);
    // A read with a trailing odd byte is refused at once with 13, without any response-pending.
    EXPECT_EQ(messageTexts(tester.exchange(hex("22 F1 D0 F1"))), std::vector<std::string>{"7F 22 13"});

    // The delay of an accepted key.
    EXPECT_EQ(text(*tester.ask(hex("10 03"))), "50 03 00 32 00 C8");
    EXPECT_EQ(text(*tester.ask(hex("27 01"))), "67 01 11 22");
    start = bench.clock.seconds();
    // The accepted key is answered 150 ms after the request, the delay set on the level.
    auto key = tester.exchange(hex("27 02 33 44"));
    ASSERT_EQ(key.size(), 2u);
    EXPECT_EQ(text(key[1].payload), "67 02");
    EXPECT_NEAR(key[1].at - start, 0.150, 1e-9);
    // Repeating the key after success gives 24, as no seed is outstanding any more.
    EXPECT_EQ(messageTexts(tester.exchange(hex("27 02 33 44"))), std::vector<std::string>{"7F 27 24"});

    // An empty request is refused before the busy check.
    tester.sendRequest(hex("31 01 03 00"));
    // The empty request goes to the ECU directly and the refusal comes back as the return value;
    // it names service 00.
    auto empty = bench.ecu.handleDiagnosticRequest(CANFrame::classic(0x7E0, {}), {}, bench.bus);
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ(text((*empty)[0].payload), "7F 00 13");
}

TEST(UDSECUTest, SessionTimingShapesThePendingSchedule) {
    UDSSession session = standardSession();
    session.sessionRules.sessions[0x03].session = 0x03;
    // P2 of 100 ms appears as 00 64, P2* of 500 ms as 00 32 in units of 10 ms, in the session
    // answer below.
    session.sessionRules.sessions[0x03].p2ServerMax = 0.1;
    session.sessionRules.sessions[0x03].p2extServerMax = 0.5;
    // F1D0 now takes a full second, long enough for several response-pending messages.
    session.identifiers[0xF1D0].delayMs = 1000;
    ECUBench bench(std::move(session));
    ScriptedTester& tester = *bench.tester;

    EXPECT_EQ(text(*tester.ask(hex("10 03"))), "50 03 00 64 00 32");
    double const start = bench.clock.seconds();
    auto read = tester.exchange(hex("22 F1 D0"));
    // p2 100 ms: first pending at 90 ms; then every p2* - 100 = 400 ms.
    std::vector<double> times;
    for (auto const& message : read) {
        times.push_back(message.at - start);
    }
    // Three pendings at 90, 490 and 890 ms precede the answer at 1000 ms; a fourth would be due at
    // 1290 ms, after the answer.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_NEAR(times[0], 0.090, 1e-9);
    EXPECT_NEAR(times[1], 0.490, 1e-9);
    EXPECT_NEAR(times[2], 0.890, 1e-9);
    EXPECT_NEAR(times[3], 1.000, 1e-9);
    EXPECT_EQ(text(read[3].payload), "62 F1 D0 99");
}

TEST(UDSECUTest, HardResetRestoresArbitrationIdentifiersAndMemory) {
    UDSSession session = standardSession();
    UDSRoutine move;
    move.id = 0x0500;
    // The routine answers 00 after its identifier, giving 71 01 05 00 00.
    move.responses.push_back(UDSRoutineResponse{{}, 0, hex("00"), std::nullopt, std::nullopt});
    // Running routine 0500 moves the ECU to request 7E1 and reply 7E9, with 7DF as its auxiliary
    // identifier.
    move.actions.push_back(UDSAction{UDSActionKind::setArbitration, 0x7E1, 0x7E9, std::vector<uint32_t>{0x7DF}, {}});
    session.routines[0x0500] = move;
    ECUBench bench(std::move(session));
    ScriptedTester& physical = *bench.tester;
    // A second tester on the moved identifiers receives everything the ECU sends after the change.
    ScriptedTester moved(bench.bus, bench.clock, 0x7E1, 0x7E9);

    // The answer already leaves on the new reply identifier.
    EXPECT_FALSE(physical.ask(hex("31 01 05 00")).has_value());
    ASSERT_EQ(moved.messages.size(), 1u);
    EXPECT_EQ(text(moved.messages[0].payload), "71 01 05 00 00");
    // The ECU now listens on 7DF and 7E1 only; 7E0 is dropped, so the physical tester's next read
    // goes unanswered.
    EXPECT_EQ(bench.ecu.arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x7E1}));
    EXPECT_FALSE(physical.ask(hex("22 F1 90")).has_value());

    // State changed before the resets: an identifier written, one memory byte written and one step
    // of the F1A0 sequence used.
    EXPECT_EQ(text(*moved.ask(hex("2E F1 90 55"))), "6E F1 90");
    EXPECT_EQ(text(*moved.ask(hex("3D 12 10 00 01 AA"))), "7D 12 10 00 01");
    EXPECT_EQ(text(*moved.ask(hex("22 F1 A0"))), "62 F1 A0 A1");
    // The soft reset keeps the moved identifiers and the written value, as the next read shows.
    EXPECT_EQ(text(*moved.ask(hex("11 03"))), "51 03");
    EXPECT_EQ(text(*moved.ask(hex("22 F1 90"))), "62 F1 90 55");
    EXPECT_EQ(text(*moved.ask(hex("11 01"))), "51 01");  // sent before the restore

    // Only the hard reset brings back the initial identifier, the configured F190 value, unwritten
    // memory (FF) and the start of the F1A0 sequence.
    EXPECT_EQ(bench.ecu.arbitrationIds(), (std::vector<uint32_t>{0x7E0}));
    EXPECT_EQ(text(*physical.ask(hex("22 F1 90"))), "62 F1 90 41 42 43");
    EXPECT_EQ(text(*physical.ask(hex("22 F1 A0"))), "62 F1 A0 A1");
    EXPECT_EQ(text(*physical.ask(hex("23 12 10 00 01"))), "63 FF");
    EXPECT_FALSE(moved.ask(hex("22 F1 90")).has_value());
}

TEST(UDSECUTest, ExtendedAddressingTakesAndAddsAddressBytes) {
    UDSSession session = standardSession();
    session.extendedRequest = 0xF1;
    session.extendedReply = 0x12;
    session.auxiliaryRequestExtensions = {0xF2};
    ECUBench bench(std::move(session));
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;
    tester.replyAddressByte = 0x12;

    // Address byte 33 is neither the request byte nor listed, so the frame is ignored.
    tester.addressByte = 0x33;
    tester.sendRaw(hex("02 3E 00"));
    EXPECT_TRUE(tester.frames.empty());
    // A frame holding nothing but a valid address byte is ignored as well.
    tester.sendFrame(CANFrame::classic(0x7E0, {0xF1}));  // only the address byte
    EXPECT_TRUE(tester.frames.empty());

    tester.addressByte = 0xF1;
    tester.sendRaw(hex("02 3E 00"));
    ASSERT_EQ(tester.frames.size(), 1u);
    // The reply carries 12 first, then the single frame, padded to eight bytes in total.
    EXPECT_EQ(frameText(tester.frames[0]), "12 02 7E 00 00 00 00 00");
    tester.addressByte = 0xF2;
    // The listed auxiliary byte F2 is accepted as well.
    tester.sendRaw(hex("02 3E 00"));
    EXPECT_EQ(tester.frames.size(), 2u);

    tester.automatic = true;
    EXPECT_EQ(text(*tester.ask(hex("22 F1 B0"))),
              "62 F1 B0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
    // With the address byte taking one byte, the first frame of the 23-byte answer holds only five
    // data bytes.
    EXPECT_EQ(frameText(tester.frames[2]), "12 10 17 62 F1 B0 00 01");
}

TEST(UDSECUTest, AuxiliaryIdentifiersAndAddressByteLists) {
    UDSSession session = standardSession();
    session.auxiliary = {0x7DF, 0x6F1};
    session.auxiliaryRequestExtensions = {0xF2};  // without an own request byte only listed bytes count
    ECUBench bench(std::move(session));
    // The auxiliary identifiers come first in arbitrationIds, then the physical request
    // identifier.
    EXPECT_EQ(bench.ecu.arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x6F1, 0x7E0}));

    std::vector<std::string> answers;
    // A fresh tester for each identifier and address byte keeps earlier frames out of each result;
    // the pairs run in loop order, F2 before F1.
    for (uint32_t id : {0x7DFu, 0x6F1u, 0x7E0u, 0x7E1u}) {
        for (uint8_t address : {0xF2, 0xF1}) {
            ScriptedTester tester(bench.bus, bench.clock, id, 0x7E8);
            tester.automatic = false;
            tester.addressByte = address;
            tester.sendRaw(hex("02 3E 00"));
            answers.push_back(tester.frames.empty() ? "-" : frameText(tester.frames[0]));
        }
    }
    // Extended addressing is in use, so the answers carry 7 bytes, with no reply address byte.
    std::string const answer = "02 7E 00 00 00 00 00";
    // Answers sit at the F2 positions of the three identifiers the ECU owns; 7E1 gets none with
    // either byte.
    EXPECT_EQ(answers, (std::vector<std::string>{answer, "-", answer, "-", answer, "-", "-", "-"}));
}

TEST(UDSECUTest, ReplyAddressByteAloneShortensRequestFrames) {
    UDSSession session = standardSession();
    session.extendedReply = 0x12;
    ECUBench bench(std::move(session));
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;

    tester.sendRaw(hex("02 3E 00"));  // eight bytes: not the seven the ECU expects
    EXPECT_TRUE(tester.frames.empty());
    // The seven-byte frame matches what the ECU expects and is answered with the reply byte 12 in
    // front.
    tester.sendRaw(hex("02 3E 00 00 00 00 00"), false);
    ASSERT_EQ(tester.frames.size(), 1u);
    EXPECT_EQ(frameText(tester.frames[0]), "12 02 7E 00 00 00 00 00");
}

TEST(UDSECUTest, ReplyOnlyArbitrationChangeLastsUntilHardReset) {
    UDSSession session = standardSession();
    session.auxiliary = {0x7DF};
    UDSCustomService move;
    move.request = hex("31 01 05 01");
    // The action names only a reply identifier, so the ECU keeps listening on 7E0 but answers on
    // 7E9.
    move.actions = {UDSAction{UDSActionKind::setArbitration, {}, 0x7E9, {}, {}}};
    session.customServices.push_back(move);
    ECUBench bench(std::move(session));
    // A starting configuration is recorded, which the hard reset below returns to.
    EXPECT_TRUE(bench.ecu.session.initialConfiguration.has_value());
    ScriptedTester& physical = *bench.tester;
    ScriptedTester moved(bench.bus, bench.clock, 0x7E0, 0x7E9);

    EXPECT_FALSE(physical.ask(hex("31 01 05 01")).has_value());
    ASSERT_EQ(moved.messages.size(), 1u);
    // The custom service has no configured response, so it answers with the positive echo 71 01.
    EXPECT_EQ(text(moved.messages[0].payload), "71 01");
    EXPECT_EQ(bench.ecu.arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x7E0}));
    EXPECT_EQ(text(*moved.ask(hex("22 F1 90"))), "62 F1 90 41 42 43");
    // The hard reset is still answered on 7E9; after it the physical tester gets answers on 7E8
    // again.
    EXPECT_EQ(text(*moved.ask(hex("11 01"))), "51 01");
    EXPECT_EQ(text(*physical.ask(hex("22 F1 90"))), "62 F1 90 41 42 43");
    EXPECT_FALSE(moved.ask(hex("22 F1 90")).has_value());
}

TEST(UDSECUTest, CANFDTransport) {
    UDSSession session = standardSession();
    session.transportProfile = TransportProfile::isotpFd;
    ECUBench bench(std::move(session));
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;

    // In the FD profile the 23-byte answer fits one single frame: 00, then the length 17 in a
    // second byte, and the 25 bytes are padded with seven zeros to 32.
    tester.sendFrame(CANFrame::fd(0x7E0, hex("03 22 F1 B0")));
    ASSERT_EQ(tester.frames.size(), 1u);
    EXPECT_TRUE(tester.frames[0].frame.isFD);
    EXPECT_EQ(frameText(tester.frames[0]),
              text(hex("00 17 62 F1 B0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 00*7")));

    // A 74-byte write (length 4A) starts with a 64-byte first frame carrying 62 data bytes.
    tester.sendFrame(CANFrame::fd(0x7E0, hex("10 4A 2E F1 90 5A*59")));
    ASSERT_EQ(tester.frames.size(), 2u);
    // Flow control in FD goes out unpadded as three bytes.
    EXPECT_EQ(frameText(tester.frames[1]), "30 20 00");
    // The last twelve data bytes and three padding bytes make a 16-byte consecutive frame.
    tester.sendFrame(CANFrame::fd(0x7E0, hex("21 5A*12 00*3")));
    ASSERT_EQ(tester.frames.size(), 3u);
    // Short answers are likewise unpadded.
    EXPECT_EQ(frameText(tester.frames[2]), "03 6E F1 90");

    tester.sendFrame(CANFrame::fd(0x7E0, hex("03 22 F1 90")));
    ASSERT_EQ(tester.frames.size(), 4u);
    // Reading back gives the same layout in the other direction: a 64-byte first frame, then,
    // after the flow control, a 16-byte consecutive frame.
    EXPECT_EQ(frameText(tester.frames[3]), text(hex("10 4A 62 F1 90 5A*59")));
    tester.sendFrame(CANFrame::fd(0x7E0, hex("30 00 00")));
    ASSERT_EQ(tester.frames.size(), 5u);
    EXPECT_EQ(frameText(tester.frames[4]), text(hex("21 5A*12 00*3")));
}

TEST(UDSECUTest, CustomServiceResponsesChainTheirDelays) {
    UDSSession session = standardSession();
    UDSCustomService service;
    service.request = hex("22 AA BB");
    service.responses = {hex("62 AA BB 01"), hex("62 AA BB 02")};
    // Each delay counts from the previous answer, so the answers come at 100 and 200 ms, each
    // preceded by a response-pending 40 ms after its wait began.
    service.responseDelays = {100, 100};
    session.customServices.push_back(service);
    ECUBench bench(std::move(session));

    auto answers = bench.tester->exchange(hex("22 AA BB"));
    std::vector<std::pair<double, std::string>> got;
    for (auto const& message : answers) {
        got.emplace_back(message.at, text(message.payload));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].second, "7F 22 78");
    EXPECT_NEAR(got[0].first, 0.040, 1e-9);
    EXPECT_EQ(got[1].second, "62 AA BB 01");
    EXPECT_NEAR(got[1].first, 0.100, 1e-9);
    EXPECT_EQ(got[2].second, "7F 22 78");
    EXPECT_NEAR(got[2].first, 0.140, 1e-9);
    EXPECT_EQ(got[3].second, "62 AA BB 02");
    EXPECT_NEAR(got[3].first, 0.200, 1e-9);
}

// One step of the linear congruential generator the swallow draw must follow; unsigned arithmetic
// wraps modulo 2^32.
uint32_t lcg(uint32_t state) {
    return state * 1664525u + 1013904223u;
}

TEST(UDSECUTest, SwallowChanceDrawsFromTheSharedGenerator) {
    UDSSession session = standardSession();
    UDSCustomService always;
    always.request = hex("22 AA 01");
    always.debugSwallowResponseLikeliness = 1.0;
    UDSCustomService half;
    half.request = hex("22 AA 02");
    half.response = hex("62 AA 02");
    half.debugSwallowResponseLikeliness = 0.5;
    UDSCustomService never;
    never.request = hex("22 AA 03");
    never.response = hex("62 AA 03");
    // Only half draws; always has no response and is swallowed anyway, while never and half carry
    // responses, so a missing answer can only come from swallowing.
    session.customServices = {always, half, never};
    ECUBench bench(std::move(session));

    uint32_t const before = g_swallow_rng_state.load();
    EXPECT_FALSE(bench.tester->ask(hex("22 AA 01")).has_value());
    EXPECT_EQ(g_swallow_rng_state.load(), before);  // a sure swallow draws nothing
    EXPECT_EQ(text(*bench.tester->ask(hex("22 AA 03"))), "62 AA 03");
    EXPECT_EQ(g_swallow_rng_state.load(), before);  // nor does a likeliness of 0

    for (int i = 0; i < 16; ++i) {
        // Predict the next state and whether it swallows: its top 24 bits, scaled to [0, 1), below
        // the likeliness of 0.5 mean no answer.
        uint32_t const expected = lcg(g_swallow_rng_state.load());
        bool const swallowed = static_cast<double>(expected >> 8) / 16777216.0 < 0.5;
        std::optional<Bytes> const answer = bench.tester->ask(hex("22 AA 02"));
        // Every ask at likeliness 0.5 advances the shared state by exactly one step.
        EXPECT_EQ(g_swallow_rng_state.load(), expected);
        EXPECT_EQ(answer.has_value(), !swallowed);
    }
}

// ECUs on different buses, serviced by different threads, share the
// generator: every draw must advance it exactly once.
TEST(UDSECUTest, SwallowGeneratorAdvancesAtomicallyAcrossBuses) {
    // With 4 threads of 2000 draws each, the state must end exactly 8000 steps past its start,
    // whatever the interleaving.
    constexpr int threads = 4;
    constexpr int draws = 2000;
    uint32_t expected = g_swallow_rng_state.load();
    for (int i = 0; i < threads * draws; ++i) {
        expected = lcg(expected);
    }

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            // Each thread builds its own session, clock, bus and ECU, so the generator is the only
            // state the threads share.
            UDSSession session;
            UDSCustomService service;
            service.request = hex("3E 00");
            service.debugSwallowResponseLikeliness = 0.5;
            session.customServices.push_back(service);
            TestClock clock;
            VirtualBus bus;
            UDSECU ecu("ECU", std::move(session), &clock);
            CANFrame const frame = CANFrame::classic(0x7E0, hex("02 3E 00 00 00 00 00 00"));
            for (int i = 0; i < draws; ++i) {
                // The request goes to the ECU directly with its payload; the answer is discarded,
                // only the draw counts.
                ecu.handleDiagnosticRequest(frame, hex("3E 00"), bus);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(g_swallow_rng_state.load(), expected);
}

TEST(UDSECUTest, ProtocolGroupSendsOneFlowControlAndOneAnswer) {
    TestClock clock;
    VirtualBus bus;
    UDSSession second = standardSession();
    second.identifiers[0xF190].bytes = hex("58");
    UDSECU a("A", standardSession(), &clock);
    UDSECU b("B", std::move(second), &clock);
    // The group lists B before A, and both ECUs hold the same group object.
    auto group = std::make_shared<DiagnosticResponder::ProtocolGroup const>(DiagnosticResponder::ProtocolGroup{&b, &a});
    a.protocolGroup = group;
    b.protocolGroup = group;
    bus.attach(a);
    bus.attach(b);
    {
        ScriptedTester tester(bus, clock);
        tester.automatic = false;
        // Four reads of F190 spread over two frames; the group answers with a single flow control,
        // not one per ECU.
        tester.sendRaw(hex("10 09 22 F1 90 F1 90 F1"));
        ASSERT_EQ(tester.frames.size(), 1u);
        EXPECT_EQ(frameText(tester.frames[0]), "30 20 00 00 00 00 00 00");
        tester.sendRaw(hex("21 90 F1 90"));
        tester.runFor(0.01);
        ASSERT_EQ(tester.frames.size(), 2u);
        EXPECT_EQ(frameText(tester.frames[1]), "10 0D 62 F1 90 58 F1 90");  // B comes first in the group
        tester.sendRaw(hex("30 00 00"));
        ASSERT_EQ(tester.frames.size(), 3u);
        // The 13-byte answer holds four entries of F190, each with B's value 58.
        EXPECT_EQ(frameText(tester.frames[2]), "21 58 F1 90 58 F1 90 58");
    }
    bus.detach(b);
    bus.detach(a);
}

TEST(UDSECUTest, ConsecutiveFramesTooCloseAbortTheRequest) {
    // Only service 2E is guarded; below, gaps of 1500 and 1900 us pass while 500 us does not.
    ECUBench bench(standardSession(), 1000, {0x2E});
    ScriptedTester& tester = *bench.tester;
    tester.automatic = false;
    auto send = [&](std::string const& data, uint64_t us) {
        CANFrame frame = CANFrame::classic(0x7E0, hex(data));
        frame.timestampUs = us;
        tester.sendFrame(frame);
    };

    // A 27-byte write (length 1B) in one first frame and three consecutive frames, timestamps in
    // microseconds.
    send("10 1B 2E F1 90 01 02 03", 0);
    send("21 04 05 06 07 08 09 0A", 100);
    send("22 0B 0C 0D 0E 0F 10 11", 2000);
    send("23 12 13 14 15 16 17 18", 2500);  // 500 us after the previous one
    ASSERT_EQ(tester.frames.size(), 1u);    // only the flow control
    // The dropped message is counted on the receiver's timing guard.
    EXPECT_EQ(bench.ecu.transport.receiver.timingGuard.rejectedMessages, 1u);

    // The same write with gaps of 1900 and 1500 us is accepted and answered.
    send("10 1B 2E F1 90 01 02 03", 10000);
    send("21 04 05 06 07 08 09 0A", 10100);
    send("22 0B 0C 0D 0E 0F 10 11", 12000);
    send("23 12 13 14 15 16 17 18", 13500);
    // Three frames so far: the first flow control, the second flow control and the write answer.
    ASSERT_EQ(tester.frames.size(), 3u);
    EXPECT_EQ(frameText(tester.frames[2]), "03 6E F1 90 00 00 00 00");

    // Other services are not watched.
    send("10 11 22 F1 90 F1 90 F1", 20000);
    send("21 90 F1 90 F1 90 F1 90", 20001);
    send("22 F1 90 F1 90 00 00 00", 20002);
    // A read with 1 us gaps passes; the ECU answers with flow control and the first frame of its
    // 41-byte answer, the rest waiting for flow control.
    EXPECT_EQ(tester.frames.size(), 5u);
}

TEST(UDSECUTest, RecordsRequestsAndResponses) {
    ECUBench bench;
    std::vector<DiagnosticEvent> events;
    // Each exchange is reported to the sink as two events, the request and then the answer.
    bench.bus.setDiagnosticSink([&](DiagnosticEvent const& event) { events.push_back(event); });

    bench.tester->ask(hex("10 03"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].protocol, "UDS");
    EXPECT_EQ(events[0].ecuName, "ECU");
    EXPECT_TRUE(events[0].isRequest);
    EXPECT_EQ(events[0].requestId, 0x7E0u);
    EXPECT_EQ(events[0].responseId, 0x7E8u);
    // The request event records the session it arrived in, the answer event the session after
    // handling.
    EXPECT_EQ(events[0].session, std::optional<uint8_t>(0x01));
    EXPECT_EQ(text(events[0].payload), "10 03");
    EXPECT_FALSE(events[1].isRequest);
    EXPECT_EQ(events[1].session, std::optional<uint8_t>(0x03));
    EXPECT_EQ(text(events[1].payload), "50 03 00 32 00 C8");
}

TEST(TessaroExtensionTest, ParsesDefinitionBlocks) {
    using Entry = TessaroExtension::Entry;
    // Well-formed blocks, including one that ends right after its last range, decode to address
    // and length entries.
    EXPECT_EQ(TessaroExtension::parseDefinition(hex("02 50 03 04 B0 10 02 B1 00 00")),
              (std::vector<Entry>{{0x5003B010, 4}, {0x5003B100, 2}}));
    EXPECT_EQ(TessaroExtension::parseDefinition(hex("01 12 34 01 56 78 01 AB CD FF 00 00")),
              (std::vector<Entry>{{0x12345678, 1}, {0xABCD0000, 0xFF}}));
    EXPECT_EQ(TessaroExtension::parseDefinition(hex("01 12 34 01 56 78")), (std::vector<Entry>{{0x12345678, 1}}));
    // Malformed blocks decode to no entries at all, not to the ranges read before the fault.
    EXPECT_TRUE(TessaroExtension::parseDefinition(hex("02 50 03 04 B0 10 00")).empty());
    EXPECT_TRUE(TessaroExtension::parseDefinition(hex("01 50 03 00 B0 10 00")).empty());  // length 0
    EXPECT_TRUE(TessaroExtension::parseDefinition(hex("01 50")).empty());
    EXPECT_TRUE(TessaroExtension::parseDefinition(hex("00 01 02")).empty());

    TessaroExtension extension(0x0202, 0);  // a window of one byte
    EXPECT_EQ(extension.buffer.size(), 1u);
    // Only tester present with sub-function 30 gets an answer here; other services and
    // sub-functions return nothing.
    EXPECT_FALSE(extension.handle(hex("22 F1 90")).has_value());
    EXPECT_FALSE(extension.handle(hex("3E")).has_value());
    EXPECT_FALSE(extension.handle(hex("3E 00")).has_value());
    // The identifier 0202 given to the constructor appears in the answer.
    EXPECT_EQ(text(extension.handle(hex("3E 30"))->at(0)), "7E 30 02 02 00 00 00 8A 50 03 B0 00");
}

}  // namespace
}  // namespace karv::testing
