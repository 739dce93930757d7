// The KWP2000 ECU over ISO-TP: addressing, identification tables, timing,
// custom services, actions and the bounds that keep testers inside memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KwpTestSupport.h"

namespace karv::kwptest {
namespace {

// Builds a custom service that matches the given hex request under matchType, strict unless told
// otherwise. Every other field keeps its default, so a service without a response answers with the
// default echo seen in the suffix test below.
KWPCustomService customService(std::string const& request, uint32_t matchType = KWPCustomService::strict) {
    KWPCustomService service;
    service.request = hex(request);
    service.matchType = matchType;
    return service;
}

// Renders each answer as hex text, keeping their order, so lists of timed answers can be compared
// against readable strings.
std::vector<std::string> texts(std::vector<Bytes> const& answers) {
    std::vector<std::string> out;
    for (Bytes const& answer : answers) out.push_back(toHex(answer));
    return out;
}

// Each scaling byte that yields a slice becomes a pair of its high and low nibble: 0x41 gives {4,
// 1} and 0x06 gives {0, 6}. Parsing stops at FF, as the 01 after it in the second case shows. A
// lone 0x90 or 0xA5 with nothing after it yields no slice at all.
TEST(KwpScaling, SplitsScalingBytesIntoFields) {
    using S = KwpScalingSlice;
    EXPECT_EQ(kwpScalingSlices(hex("41 06")), (std::vector<S>{{4, 1}, {0, 6}}));
    EXPECT_EQ(kwpScalingSlices(hex("6A 0F FF 01")), (std::vector<S>{{6, 10}, {0, 15}}));
    EXPECT_EQ(kwpScalingSlices(hex("90 05 11 22 33 44 55 66 03")), (std::vector<S>{{0, 3}}));
    EXPECT_EQ(kwpScalingSlices(hex("01 91 0A 02")), (std::vector<S>{{0, 1}}));
    EXPECT_EQ(kwpScalingSlices(hex("A5 01 12")), (std::vector<S>{{1, 2}}));
    EXPECT_EQ(kwpScalingSlices(hex("90")), std::vector<S>{});
    EXPECT_EQ(kwpScalingSlices(hex("A5")), std::vector<S>{});
}

TEST(KwpECU, ListsItsArbitrationIdentifiers) {
    KWPSession session;
    session.requestId = 0x7E0;
    session.auxiliaryIds = {0x7DF, 0x700};
    KWPECU ecu("Engine", session);
    // The auxiliary ids come first, in their configured order, followed by the request id 0x7E0.
    EXPECT_EQ(ecu.arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x700, 0x7E0}));
    // When the same session is switched to the SAE TP2.0 profile, the ISO-TP ids 0x7DF, 0x700 and
    // 0x7E0 are no longer listed. Only 0x200 and the configured rxIdP 0x300 remain.
    session.transportProfile = TransportProfile::saeTp20;
    session.tp20 = TP20EndpointConfig{};
    session.tp20->rxIdP = 0x300;
    KWPECU tp20("Engine", session);
    EXPECT_EQ(tp20.arbitrationIds(), (std::vector<uint32_t>{0x200, 0x300}));
}

TEST(KwpECU, BuildsIdentificationTablesAndSendsThemSingleOrSegmented) {
    KWPSession session;
    session.ecuIdentifiers[0x9B] = identifier(0x9B, hex("41 42 43"));
    session.ecuIdentifiers[0x9C] = identifier(0x9C, hex("01 02"));
    IsoTpRig rig(std::move(session));

    // Table 0x80 joins the values of 0x9B and 0x9C in key order, 41 42 43 then 01 02. The seven
    // payload bytes fit one classic single frame.
    EXPECT_EQ(rig.ask("1A 80"), "5A 80 41 42 43 01 02");
    EXPECT_EQ(rig.tester.frames.size(), 1u);  // a single frame
    rig.tester.frames.clear();
    // Each scaling entry starts with its own byte count, which covers the count, the id and the
    // scaling byte, so 03 9B 63 is three bytes. FF closes the table. Nine payload bytes are more
    // than one classic frame can carry, so the answer is segmented.
    EXPECT_EQ(rig.ask("1A 81"), "5A 81 03 9B 63 03 9C 02 FF");
    ASSERT_EQ(rig.tester.frames.size(), 2u);  // first frame, then a consecutive frame after flow control
    // 0x10 opens an ISO-TP first frame, and 0x21 is the first consecutive frame, with sequence
    // number 1.
    EXPECT_EQ(rig.tester.frames[0].data[0], 0x10);
    EXPECT_EQ(rig.tester.frames[1].data[0], 0x21);
    // Asking for the tables stores them in the session under these names, next to the configured
    // identifiers.
    EXPECT_EQ(rig.ecu->session.ecuIdentifiers.at(0x80).name, "ECUIdentificationDataTable");
    EXPECT_EQ(rig.ecu->session.ecuIdentifiers.at(0x81).name, "ECUIdentificationScaling");
}

TEST(KwpECU, ScalesLongPrintableValuesInPiecesOfFifteen) {
    KWPSession session;
    session.ecuIdentifiers[0x90] = identifier(0x90, hex("57 56 57 5A 5A 5A 31 4B 5A 36 57 30 30 30 30 30 31 32 33 34"));
    IsoTpRig rig(std::move(session));
    // The twenty ASCII bytes do not fit one scaling byte, so they are described as 15 plus 5. Both
    // 0x6F and 0x65 carry 6 in the high nibble and the lengths 15 and 5 in the low one, inside a
    // four-byte entry.
    EXPECT_EQ(rig.ask("1A 81"), "5A 81 04 90 6F 65 FF");
}

TEST(KwpECU, DerivesSingleOptionsFromConfiguredTables) {
    KWPSession session;
    session.ecuIdentifiers[0x80] = identifier(0x80, hex("41 42 43 44"));
    session.ecuIdentifiers[0x81] = identifier(0x81, hex("03 91 62 03 92 02"));
    session.ecuIdentifiers[0x91] = identifier(0x91, hex("EE"));
    IsoTpRig rig(std::move(session));
    // A configured identifier answers with its own value, even though the scaling table also
    // places 0x91 inside table 0x80.
    EXPECT_EQ(rig.ask("1A 91"), "5A 91 EE");
    // 0x92 is not configured. The scaling table gives 0x91 two bytes (the low nibble of 0x62) and
    // 0x92 two more (0x02), so 0x92 is bytes 2 and 3 of table 0x80: 43 44.
    EXPECT_EQ(rig.ask("1A 92"), "5A 92 43 44");
    // The derived option is kept in the session under a generated name.
    EXPECT_EQ(rig.ecu->session.ecuIdentifiers.at(0x92).name, "KWP_ECU_92");

    // With a scaling table but no table 0x80 there is nothing to slice, so 0x91 is refused with
    // NRC 0x31.
    KWPSession oneTable;
    oneTable.ecuIdentifiers[0x81] = identifier(0x81, hex("03 91 62"));
    IsoTpRig other(std::move(oneTable));
    EXPECT_EQ(other.ask("1A 91"), "7F 1A 31");
}

TEST(KwpECU, AnswersBusyWhileASlowAnswerIsDueAndSendsResponsePendingInBusTime) {
    KWPSession session;
    KWPCustomService slow = customService("31 01");
    slow.response = hex("71 01");
    slow.delay = 2000;
    session.customServices.push_back(slow);
    session.customServices.push_back(customService("3E"));
    IsoTpRig rig(std::move(session));

    // The keep-alive service is a strict custom match that answers with the default echo 7E.
    EXPECT_EQ(rig.ask("3E"), "7E");
    EXPECT_EQ(rig.ecu->busyUntil, -1.0);  // an answer sent at once does not make the ECU busy

    // After 40 ms of bus time only one 0x78 has gone out. The ECU stays busy until the 2000 ms
    // delay ends, at 2.0 s.
    EXPECT_EQ(texts(rig.exchange(hex("31 01"), 0.04)), std::vector<std::string>{"7F 31 78"});
    EXPECT_DOUBLE_EQ(rig.ecu->busyUntil, 2.0);
    EXPECT_TRUE(rig.ecu->hasActiveTransfer());
    // While the slow answer is still due, any other request is refused with NRC 0x21.
    EXPECT_EQ(rig.ask("3E"), "7F 3E 21");
    // An empty request has no service byte, so the refusal names service 00 with NRC 0x13, due at
    // once.
    EXPECT_EQ(rig.ecu->handleDiagnosticRequest(CANFrame::classic(0x200, {}), {}, rig.bus),
              (std::vector<TimedResponse>{{hex("7F 00 13"), 0}}));
    // The remaining 1.96 s bring the total to the 2.0 s delay. One more 0x78 goes out, then the
    // slow answer, and after that the ECU takes requests normally again.
    EXPECT_EQ(texts(rig.exchange({}, 1.96)), (std::vector<std::string>{"7F 31 78", "71 01"}));
    EXPECT_FALSE(rig.ecu->hasActiveTransfer());
    EXPECT_EQ(rig.ask("3E"), "7E");
}

TEST(KwpECU, CustomServicesMatchStrictPrefixOrSuffixBeforeTheBuiltInServices) {
    KWPSession session;
    session.commonIdentifiers[0xF190] = identifier(0xF190, hex("01"));
    KWPCustomService empty;  // an empty pattern never matches
    empty.response = hex("99");
    session.customServices.push_back(empty);
    KWPCustomService prefix = customService("22 F1", KWPCustomService::prefix);
    prefix.response = hex("62 F1 90 AA");
    session.customServices.push_back(prefix);
    session.customServices.push_back(customService("01", KWPCustomService::suffix));  // default echo
    KWPCustomService other = customService("12", 7);  // unknown match type never matches
    other.response = hex("99");
    session.customServices.push_back(other);
    IsoTpRig rig(std::move(session));

    // The prefix service shadows the configured identifier 0xF190, whose stored value would be 01.
    EXPECT_EQ(rig.ask("22 F1 90"), "62 F1 90 AA");
    // A prefix match ignores anything that follows the pattern.
    EXPECT_EQ(rig.ask("22 F1 90 01"), "62 F1 90 AA");
    // The suffix service echoes by default: the service byte plus 0x40, then the rest of the
    // request, so 31 01 gives 71 01.
    EXPECT_EQ(rig.ask("31 01"), "71 01");
    // Custom services are checked before the built-in session service, so 10 01 is echoed because
    // it ends in 01.
    EXPECT_EQ(rig.ask("10 01"), "50 01");
    EXPECT_EQ(rig.ask("01"), "41");
    // The service with match type 7 stays silent, so the built-in service 0x12 answers 52.
    EXPECT_EQ(rig.ask("12"), "52");
    // No pattern matches and 0xF290 is not configured, so the built-in read refuses with NRC 0x31.
    EXPECT_EQ(rig.ask("22 F2 90"), "7F 22 31");
}

TEST(KwpECU, CustomServicesReplayScriptsAndTimedResponseLists) {
    KWPSession session;
    KWPCustomService steps = customService("21 05");
    // The script answers 61 05 01 to the first two asks and 61 05 02 to the third, as the asserts
    // below show.
    steps.replay = {{2, hex("61 05 01")}, {0, hex("61 05 02")}};
    steps.replayQueue = steps.replay;
    session.customServices.push_back(steps);
    KWPCustomService chained = customService("21 06");
    chained.responses = {hex("61 06 0A"), hex("61 06 0B")};
    // responseDelays pairs with responses by position: 0 ms for 61 06 0A and 3000 ms for 61 06 0B.
    chained.responseDelays = {0, 3000};
    session.customServices.push_back(chained);
    KWPCustomService replayed = customService("21 07");
    // One replay entry carries two answers, at 0 and 20 ms, so a 0.02 s exchange collects both.
    replayed.responseReplay.entries = {ResponseReplayEntry{1, {{hex("61 07 01"), 0}, {hex("61 07 02"), 20}}}};
    session.customServices.push_back(replayed);
    KWPCustomService swallowed = customService("21 08");
    // With likeliness 1.0 the answer to 21 08 is dropped, and the tester receives nothing.
    swallowed.debugSwallowResponseLikeliness = 1.0;
    session.customServices.push_back(swallowed);
    IsoTpRig rig(std::move(session));

    EXPECT_EQ(rig.ask("21 05"), "61 05 01");
    EXPECT_EQ(rig.ask("21 05"), "61 05 01");
    EXPECT_EQ(rig.ask("21 05"), "61 05 02");
    EXPECT_EQ(rig.ask("21 05"), "61 05");  // script over: the default answer

    // A at once, response-pending from 40 ms after it, B 3000 ms after A.
    EXPECT_EQ(texts(rig.exchange(hex("21 06"), 3.0)),
              (std::vector<std::string>{"61 06 0A", "7F 21 78", "7F 21 78", "61 06 0B"}));

    EXPECT_EQ(texts(rig.exchange(hex("21 07"), 0.02)), (std::vector<std::string>{"61 07 01", "61 07 02"}));
    EXPECT_EQ(texts(rig.exchange(hex("21 07"), 0.05)), std::vector<std::string>{});  // replay over: silence
    EXPECT_EQ(rig.ask("21 08"), "");
}

TEST(KwpECU, ActionsMoveArbitrationSelectAndEraseBlocksForAShortDownload) {
    KWPSession session;
    // Block 3 spans four bytes from 0x3000 and needs an erase. The download answer below reports
    // 0x10 for it.
    session.memoryLayout = {memoryBlock(3, 0x3000, 4, 0x10, false)};
    // The actions run in list order: block 3 is selected first, so the erase that follows applies
    // to it.
    KWPCustomService prepare = customService("31 AA");
    prepare.actions = {KWPAction{KWPAction::selectMemoryBlock, {}, {}, {}, 3u},
                       KWPAction{KWPAction::eraseSelectedMemoryBlock, {}, {}, {}, {}}};
    session.customServices.push_back(prepare);
    KWPCustomService move = customService("31 BB");
    move.actions = {KWPAction{KWPAction::setArbitration, 0x7E0u, 0x7E8u, std::vector<uint32_t>{0x7DF}, {}}};
    session.customServices.push_back(move);
    IsoTpRig rig(std::move(session));

    // Downloads need session 0x89 and are refused before it is entered.
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    // No block is selected or erased yet, so the download is refused with NRC 0x22.
    EXPECT_EQ(rig.ask("34 00"), "7F 34 22");
    EXPECT_EQ(rig.ask("31 AA"), "71 AA");
    // After the select and the erase, a download request without address or size targets the
    // selected block.
    EXPECT_EQ(rig.ask("34 00"), "74 00 10");
    // Each accepted transfer raises the counter in the answer, 01 then 02, while the four bytes
    // fill two at a time.
    EXPECT_EQ(rig.ask("36 AA BB"), "76 00 01");
    EXPECT_EQ(rig.ask("36 CC DD"), "76 00 02");
    EXPECT_EQ(rig.ask("36 EE"), "7F 36 72");  // past the block's end: refused, transfer goes on
    EXPECT_EQ(rig.ask("37"), "77");
    // Reading the block's four bytes at 0x3000 returns the committed data.
    EXPECT_EQ(rig.ask("23 00 30 00 04"), "63 AA BB CC DD");
    EXPECT_EQ(rig.ask("34 00"), "7F 34 22");  // the committed download consumed the erase

    // The arbitration changes for the very answer that carries the action.
    FrameTester watcher;
    rig.bus.attach(watcher);
    // ask returns nothing because the answer leaves on 0x7E8, where the tester does not listen.
    // The watcher shows the request on 0x200 and the answer 71 BB on 0x7E8.
    EXPECT_EQ(rig.ask("31 BB"), "");
    EXPECT_EQ(watcher.take(), (std::vector<std::string>{"200: 02 31 BB 00 00 00 00 00", "7E8: 02 71 BB 00 00 00 00 00"}));
    rig.bus.detach(watcher);
    // The new auxiliary id 0x7DF comes first, then the new request id 0x7E0; the old 0x200 is
    // gone.
    EXPECT_EQ(rig.ecu->arbitrationIds(), (std::vector<uint32_t>{0x7DF, 0x7E0}));
    rig.tester.requestId = 0x7E0;
    rig.tester.replyId = 0x7E8;
    rig.tester.frames.clear();
    // With the tester moved to the new ids, the answer arrives on 0x7E8.
    rig.tester.send(rig.bus, hex("3E"));
    ASSERT_EQ(rig.tester.frames.size(), 1u);
    EXPECT_EQ(rig.tester.frames[0].id, 0x7E8u);
}

TEST(KwpECU, KeepsEveryTransferInsideItsBlock) {
    KWPSession session;
    // Block 1 covers sixteen bytes from 0x10 and needs no erase.
    session.memoryLayout = {memoryBlock(1, 0x10, 0x10, 0x08, true)};
    IsoTpRig rig(std::move(session));

    // Address FF..FF plus size 0x20 wraps to 0x1F, which a naive test would place inside the block.
    std::string const wrapping = "FF FF FF FF FF FF FF FF 20";
    std::string data;
    for (int i = 0; i < 0x20; ++i) data += " 00";
    // Format 0x18 means one size byte and eight address bytes. The wrapped range is refused both
    // for a write and for a dynamic definition by address.
    EXPECT_EQ(rig.ask("3D 18 " + wrapping + data), "7F 3D 31");
    EXPECT_EQ(rig.ask("2C 02 F3 00 18 " + wrapping), "7F 2C 31");
    // Fields wider than 64 bits lie in no block.
    EXPECT_EQ(rig.ask("3D 19 01 00 00 00 00 00 00 00 10 01 AA"), "7F 3D 31");
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    // The same nine-byte address is refused for a download request too.
    EXPECT_EQ(rig.ask("34 00 19 01 00 00 00 00 00 00 00 10 10"), "7F 34 31");
    // Address 0x10 with size 0x10 covers the block exactly, so the download is accepted.
    EXPECT_EQ(rig.ask("34 00 11 10 10"), "74 20 00 08");
    EXPECT_EQ(rig.ask("36 01 00 01 02 03 04 05 06 07 08 09 0A 0B"), "76 01");
    // Twelve bytes are already written, so five more would make 17, past the block's sixteen. That
    // request is refused with 0x72, while four more fit exactly.
    EXPECT_EQ(rig.ask("36 02 0C 0D 0E 0F 10"), "7F 36 72");
    EXPECT_EQ(rig.ask("36 02 0C 0D 0E 0F"), "76 02");
    EXPECT_EQ(rig.ask("37"), "77");
    // The committed contents are exactly the block's sixteen bytes.
    EXPECT_EQ(rig.ecu->session.memoryLayout[0].contents.size(), 0x10u);
}

TEST(KwpECU, ACopiedSessionTransfersIntoItsOwnBlocks) {
    KWPSession original;
    original.memoryLayout = {memoryBlock(0, 0x2000, 2, 2, true)};
    original.activeSession = 0x89;
    // Session 0x89 is set directly on the object, so this download opens without any request on
    // the bus.
    ASSERT_EQ(original.handleSingle(hex("34 00 12 20 00 02")), hex("74 20 00 02"));

    // The copy carries the open transfer, but it writes into its own blocks. The original's
    // download and contents stay empty, and its transfer stays open.
    KWPSession copy = original;
    EXPECT_EQ(copy.handleTimedResponses(hex("36 01 AA BB")), (std::vector<TimedResponse>{{hex("76 01"), 0}}));
    EXPECT_EQ(copy.handleSingle(hex("37")), hex("77"));
    EXPECT_EQ(copy.memoryLayout[0].contents, hex("AA BB"));
    EXPECT_EQ(original.memoryLayout[0].download, Bytes{});
    EXPECT_TRUE(original.memoryLayout[0].contents.empty());
    EXPECT_TRUE(original.activeTransfer.has_value());
}

TEST(KwpECU, TransferDataDelayKeepsTheTesterWaiting) {
    KWPSession session;
    session.memoryLayout = {memoryBlock(0, 0x2000, 2, 2, true)};
    // A 3000 ms transfer delay yields two 0x78 frames before 76 01 within the 3.0 s exchange.
    session.memoryLayout[0].transferDataDelayMs = 3000;
    IsoTpRig rig(std::move(session));
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    EXPECT_EQ(rig.ask("34 00 12 20 00 02"), "74 20 00 02");
    EXPECT_EQ(texts(rig.exchange(hex("36 01 AA BB"), 3.0)),
              (std::vector<std::string>{"7F 36 78", "7F 36 78", "76 01"}));
}

TEST(KwpECU, RefusesALateKey) {
    KWPSession session;
    KWPSecurityLevel level;
    level.level = 0x01;
    // A key must arrive within 1000 ms of its seed, and a positive key answer is delayed by 100
    // ms.
    level.keyTimeoutMs = 1000;
    level.delay = 100;
    level.seedKeyPairs = {{hex("12"), hex("21"), hex("AA")}};
    session.securityLevels.push_back(level);
    IsoTpRig rig(std::move(session));
    EXPECT_EQ(rig.ask("27 01"), "67 01 12");
    // After 1.5 s the 1000 ms key timeout has passed, so even the right key 21 is refused with NRC
    // 0x22.
    rig.clock.advance(1.5);
    EXPECT_EQ(rig.ask("27 02 21"), "7F 27 22");
    // A new seed request restarts the timer, so 0.5 s later the key is still inside the timeout.
    EXPECT_EQ(rig.ask("27 01"), "67 01 12");
    rig.clock.advance(0.5);
    // The positive key answer carries the level's delay.
    EXPECT_EQ(texts(rig.exchange(hex("27 02 21"), 0.1)), (std::vector<std::string>{"7F 27 78", "67 02 AA"}));
    EXPECT_EQ(rig.ecu->session.unlockedLevel, 1);
}

TEST(KwpECU, AcceptsOnlyFramesWithItsAddressByteAndPutsItsOwnBeforeAnswers) {
    KWPSession session;
    // Requests must start with the address byte 0xF1, and answers start with 0x12.
    session.extendedRequest = 0xF1;
    session.extendedReply = 0x12;
    IsoTpRig rig(std::move(session));
    // One byte of each classic frame goes to the address byte, leaving seven for ISO-TP.
    rig.tester.receiver.frameLength = 7;
    rig.tester.sender.frameLength = 7;
    rig.tester.addressByte = 0x34;
    // A frame with a foreign address byte is dropped without any answer.
    EXPECT_EQ(rig.ask("3E"), "");
    EXPECT_TRUE(rig.tester.frames.empty());
    rig.tester.addressByte = 0xF1;
    EXPECT_EQ(rig.ask("3E"), "");  // the answer carries 0x12, not the request's byte
    ASSERT_EQ(rig.tester.frames.size(), 1u);
    // The frame holds address byte 0x12, a single-frame length of 1, 7E, then padding to eight
    // bytes.
    EXPECT_EQ(rig.tester.frames[0].payload(), hex("12 01 7E 00 00 00 00 00"));
}

TEST(KwpECU, AnswersWithCanFdFramesOnTheFdProfile) {
    KWPSession session;
    session.transportProfile = TransportProfile::isotpFd;
    KWPECU ecu("Engine", std::move(session));
    VirtualBus bus;
    FrameTester tester;
    bus.attach(tester);
    bus.attach(ecu);
    // The request arrives as an FD frame on 0x200, and the answer comes back on 0x208 as FD and
    // unpadded.
    bus.receiveFrom(tester, CANFrame::fd(0x200, hex("01 3E")));
    ASSERT_EQ(tester.received.size(), 1u);
    EXPECT_TRUE(tester.received[0].isFD);
    EXPECT_EQ(tester.take(), std::vector<std::string>{"208: 01 7E"});
    bus.detach(ecu);
}

TEST(KwpECU, AnEcuResetRestoresNothingButTheSession) {
    KWPSession session;
    session.commonIdentifiers[0xF190] = identifier(0xF190, hex("01"));
    IsoTpRig rig(std::move(session));
    // This write of 02 to 0xF190 is what the reset must keep.
    EXPECT_EQ(rig.ask("2E F1 90 02"), "6E F1 90");
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    // The reset answers positively and drops the session back to 0x81, but the written value
    // survives, as the read shows.
    EXPECT_EQ(rig.ask("11 01"), "51 01");
    EXPECT_EQ(rig.ecu->session.activeSession, 0x81);
    EXPECT_EQ(rig.ask("22 F1 90"), "62 F1 90 02");
}

TEST(KwpECU, DynamicIdentifiersHoldAtMostFortySlicesAndEightyEightBytes) {
    KWPSession session;
    session.commonIdentifiers[0xF190] = identifier(0xF190, hex("01 02 03 04 05 06"));
    IsoTpRig rig(std::move(session));
    // Defines id with the given number of slices, each taking size bytes of 0xF190 from position
    // 1. size must be a single digit for the hex text to stay valid.
    auto define = [&rig](std::string const& id, int slices, int size) {
        std::string request = "2C 01 " + id;
        for (int i = 0; i < slices; ++i) request += " F1 90 01 0" + std::to_string(size);
        return rig.ask(request);
    };
    // Returns the length of the first answer: 62, the two id bytes, then the data.
    auto read = [&rig](std::string const& id) { return rig.exchange(hex("22 " + id)).at(0).size(); };

    EXPECT_EQ(define("F3 00", 40, 1), "6C 01 F3 00");
    // Definitions append to an existing id, so one more slice would make 41; it is refused and the
    // 40 are kept.
    EXPECT_EQ(define("F3 00", 1, 1), "7F 2C 31");  // a 41st slice
    EXPECT_EQ(read("F3 00"), 3u + 40u);

    EXPECT_EQ(define("F3 01", 14, 6), "6C 01 F3 01");  // 84 bytes
    // 84 plus 5 would make 89 bytes, one over the limit of 88.
    EXPECT_EQ(define("F3 01", 1, 5), "7F 2C 31");      // 89 bytes
    EXPECT_EQ(read("F3 01"), 3u + 84u);
    // 84 plus 4 is exactly 88, so it is accepted.
    EXPECT_EQ(define("F3 01", 1, 4), "6C 01 F3 01");   // exactly 88
    EXPECT_EQ(read("F3 01"), 3u + 88u);
    // Fifteen slices of six bytes exceed 88 within one request, and none of them is defined.
    EXPECT_EQ(define("F3 02", 15, 6), "7F 2C 31");     // 90 bytes in one request
    EXPECT_EQ(rig.ask("22 F3 02"), "7F 22 31");
}

TEST(KwpECU, StopRefusedReentryKeepsTheLevelAndAnEraseByIdOpensADownload) {
    KWPSession session;
    // With stopDiagnosticSession false, service 0x20 is refused with NRC 0x11.
    session.stopDiagnosticSession = false;
    KWPSecurityLevel level;
    level.level = 0x01;
    level.seedKeyPairs = {{hex("12"), hex("21"), {}}};
    session.securityLevels.push_back(level);
    KWPRoutine routine;
    routine.id = 0x01;
    routine.ignoreOptionRecord = true;
    routine.securityLevels = {0x01};
    // Routine 1 needs level 1 and answers AA to any option record.
    routine.responses = {KWPRoutineResponse{{}, 0, hex("AA"), std::nullopt, std::nullopt}};
    session.routines[0x01] = routine;
    session.memoryLayout = {memoryBlock(2, 0x2000, 2, 2, false)};
    KWPCustomService erase = customService("31 EE");
    erase.actions = {KWPAction{KWPAction::eraseMemoryBlock, {}, {}, {}, 2u}};
    session.customServices.push_back(erase);
    IsoTpRig rig(std::move(session));

    EXPECT_EQ(rig.ask("20"), "7F 20 11");
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    EXPECT_EQ(rig.ask("27 01"), "67 01 12");
    EXPECT_EQ(rig.ask("27 02 21"), "67 02");
    // Entering the active session again keeps the unlocked level.
    EXPECT_EQ(rig.ask("10 89"), "50 89");
    EXPECT_EQ(rig.ask("31 01"), "71 01 AA");
    // An erase by block id opens the block for a download.
    EXPECT_EQ(rig.ask("34 00 12 20 00 02"), "7F 34 22");
    EXPECT_EQ(rig.ask("31 EE"), "71 EE");
    EXPECT_EQ(rig.ask("34 00 12 20 00 02"), "74 20 00 02");
    // Any other session relocks.
    EXPECT_EQ(rig.ask("10 85"), "50 85");
    EXPECT_EQ(rig.ask("31 01"), "7F 31 33");
}

}  // namespace
}  // namespace karv::kwptest
