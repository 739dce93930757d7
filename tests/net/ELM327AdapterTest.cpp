// The ELM327/STN adapter in front of the demo vehicle: reply layout, OBD-II
// and UDS requests through the emulated ECUs, multi-frame answers, timeouts
// and the VW TP2.0 channel.
#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ELM327TestSupport.h"
#include "model/Clock.h"
#include "support/RecordingParticipant.h"

using namespace karv;
using namespace karv::elm327test;

namespace {

// One line typed and the whole reply expected for it.
struct Exchange {
    std::string line;
    std::string reply;
};

void runExchanges(AdapterBench& bench, const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) EXPECT_EQ(bench.line(e.line), e.reply) << "line \"" << e.line << "\"";
}

const std::string kPids = "41 00 98 1A 80 13";  // PIDs 01-20 the demo engine supports

}  // namespace

TEST(ELM327Adapter, RepliesEchoLineEndingsAndPrompt) {
    AdapterBench bench;
    runExchanges(bench, {
        {"ATI", "ATI\rELM327 v1.4b\r\r>"},
        {"at i", "at i\rELM327 v1.4b\r\r>"},
        {"", "?\r\r>"},  // nothing to repeat yet
        {"ATXYZ", "ATXYZ\r?\r\r>"},
        {"0100A", "0100A\r?\r\r>"},  // odd length must end in a decimal limit
        {"ATE0", "ATE0\rOK\r\r>"},   // echoed: the echo was taken first
        {"ATI", "ELM327 v1.4b\r\r>"},
        {"ATL1", "OK\r\n\r\n>"},     // its own reply already ends in CR LF
        {"ATI", "ELM327 v1.4b\r\n\r\n>"},
        {"ATR0", ">"},  // answers dropped, "OK" included: no line at all
        {"ATI", ">"},
        {"ATR1", "OK\r\n\r\n>"},
        {"STDIX",
         "Device:       ELM327/STN2xxx\rFirmware:     STN2200 2.2.0 [14.03.1968]\r"
         "Mfr:          OBD Solutions LLC\rSerial #:     123456789012\r\n\r\n>"},
        {"ATMA", ""},  // echo off: nothing at all, not even a prompt
        {"ATI", "STOPPED\r\n\r\n>"},  // the line after ATMA only stops monitoring
        {"ATE1", "OK\r\n\r\n>"},
        {"ATMA", "ATMA\r\n"},
        {"ATL0", "ATL0\r\nSTOPPED\r\n\r\n>"},  // not carried out: still CR LF
        {"ATWS", "ATWS\r\r\rELM327 v1.4b\r\r\r>"},
        {"ATE0", "ATE0\rOK\r\r>"},
        {"ATD", "OK\r\r>"},
        {"ATI", "ATI\rELM327 v1.4b\r\r>"},  // ATD restored the echo
    });
}

TEST(ELM327Adapter, OverlongLineIsRefusedWithTheUsualLayout) {
    AdapterBench bench;
    // What was kept of the line is echoed; whatever it would mean, it is no
    // command, and it is not a request that an empty line could repeat.
    EXPECT_EQ(bench.adapter.refuseOverlongLine("ATI 0100"), "ATI 0100\r?\r\r>");
    EXPECT_EQ(bench.line(""), "?\r\r>");
    EXPECT_TRUE(bench.sentFrames().empty());
    EXPECT_EQ(bench.line("ATE0"), "ATE0\rOK\r\r>");
    EXPECT_EQ(bench.line("ATL1"), "OK\r\n\r\n>");
    EXPECT_EQ(bench.adapter.refuseOverlongLine("ATE1"), "?\r\n\r\n>");
    EXPECT_FALSE(bench.adapter.echo);
    EXPECT_EQ(bench.line("ATMA"), "");
    EXPECT_EQ(bench.adapter.refuseOverlongLine("x"), "STOPPED\r\n\r\n>");  // any line stops monitoring
}

TEST(ELM327Adapter, ResetPausesAndRestoresSettings) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATL1");
    bench.line("ATH1");
    bench.line("ATSP8");
    bench.line("0100");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bench.line("ATZ"), "\r\rELM327 v1.4b\r\r\r>");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms);
    EXPECT_TRUE(bench.adapter.echo);
    EXPECT_FALSE(bench.adapter.linefeeds);
    EXPECT_FALSE(bench.adapter.headers);
    EXPECT_EQ(bench.adapter.protocol, 0u);
    // The last request survives a reset and is repeated by an empty line.
    ASSERT_TRUE(bench.adapter.lastRequest);
    EXPECT_EQ(bench.line(""), kPids + "\r\r>");
}

// Another front end on the same bus sends from its own thread, and the ECUs'
// answers to it reach the adapter's feed on that thread while the adapter's
// owner collects, reads and lists frames on its own. Real time here: the
// ECUs answer the other tester whenever it asks.
TEST(ELM327Adapter, FramesFedFromAnotherSendersThreadDuringItsRequests) {
    SystemClock clock;
    VirtualBus bus;
    LoadedRuntime runtime = PresetLoader::loadVehicle(demoVehicle(), clock);
    for (auto& participant : runtime.participants) bus.attach(*participant);
    Adapter adapter;
    adapter.bus = &bus;
    bus.attach(adapter);
    adapter.waitHook = [&](std::chrono::milliseconds) {
        bus.serviceDue(clock.seconds());
        std::this_thread::sleep_for(200us);
    };
    RecordingParticipant otherTester;  // not attached: it only sends
    otherTester.tester = true;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        // Tester present to the engine, answered 7E 00 on 0x7E8, which the
        // adapter's filter takes too.
        const CANFrame request = CANFrame::classic(0x7E0, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0});
        while (!stop) {
            bus.receiveFrom(otherTester, request);
            ++sent;
            std::this_thread::sleep_for(100us);
        }
    });
    for (int n = 0; n < 12; ++n) {
        const std::string reply = adapter.handleLine(n % 3 == 2 ? "ATI" : "0100");
        ASSERT_TRUE(reply.ends_with("\r\r>")) << reply;
        if (n % 3 != 2) {
            EXPECT_NE(reply.find(kPids), std::string::npos) << reply;
        }
    }
    stop = true;
    sender.join();
    EXPECT_GT(sent.load(), 0u);
    bus.detach(adapter);
    for (auto it = runtime.participants.rbegin(); it != runtime.participants.rend(); ++it) bus.detach(**it);
}

TEST(ELM327Adapter, ObdRequestSearchesOnceAndListsTheAnswer) {
    AdapterBench bench;
    EXPECT_EQ(bench.line("0100"), "0100\rSEARCHING...\r" + kPids + "\r\r>");
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x7DF [8] 02 01 00 00 00 00 00 00"});
    EXPECT_EQ(bench.adapter.protocol, 1u);
    EXPECT_EQ(bench.adapter.receiveFilter, 0x7E8u);
    EXPECT_EQ(bench.adapter.receiveMask, 0x7F8u);
    bench.line("ATE0");
    runExchanges(bench, {
        {"0100", kPids + "\r\r>"},
        {"", kPids + "\r\r>"},  // repeats the last request
        {"ATH1", "OK\r\r>"},
        {"0100", "7E8 06 " + kPids + "\r\r>"},
        {"ATS0", "OK\r\r>"},
        {"0100", "7E8064100981A8013\r\r>"},
        {"ATS1", "OK\r\r>"},
        {"ATH0", "OK\r\r>"},
        {"01001", kPids + "\r\r>"},
        {"01000", "NO DATA\r\r>"},
    });
    // 01 0C is a live value: two data bytes.
    EXPECT_TRUE(std::regex_match(bench.line("010C"), std::regex("41 0C [0-9A-F]{2} [0-9A-F]{2}\r\r>")));
}

TEST(ELM327Adapter, SpacesOffJoinEveryItem) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATS0");
    bench.line("ATH1");
    EXPECT_EQ(bench.line("0100"), "SEARCHING...\r7E8064100981A8013\r\r>");
}

TEST(ELM327Adapter, AutomaticSearchTakesTheFallbackAndKeepsASetFilter) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSPA8");
    EXPECT_EQ(bench.line("ATDPN"), "A8\r\r>");
    EXPECT_EQ(bench.line("ATDP"), "Automatic\r\r>");
    bench.line("ATCRA7E8");
    EXPECT_EQ(bench.line("0100"), "SEARCHING...\r" + kPids + "\r\r>");
    EXPECT_EQ(bench.adapter.protocol, 3u);
    EXPECT_EQ(bench.adapter.receiveMask, 0xFFFu);  // the filter set by ATCRA stays
    EXPECT_EQ(bench.line("ATDP"), "ISO 15765-4 (CAN 11/250)\r\r>");
    EXPECT_EQ(bench.line("ATDPN"), "8\r\r>");
    // Back to automatic: an answer has been seen, so no second search.
    bench.line("ATSP0");
    EXPECT_EQ(bench.line("0100"), kPids + "\r\r>");
    // 29-bit protocols default to the functional 29-bit identifier.
    bench.line("ATSP7");
    bench.clearTrace();
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x18DB33F1 [8] 02 01 00 00 00 00 00 00"});
}

TEST(ELM327Adapter, VinAnswerFrameByFrameOrReassembled) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    EXPECT_EQ(bench.line("0902"),
              "10 14 49 02 01 57 4B 56\r21 5A 5A 5A 31 4B 5A 50\r22 57 31 32 33 34 35 36\r\r>");
    const std::vector<std::string> sent = bench.sentTexts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "0x7E0 [8] 30 00 00 00 00 00 00 00");  // flow control on 7E8 - 8

    bench.line("ATH1");
    EXPECT_EQ(bench.line("09022"), "7E8 10 14 49 02 01 57 4B 56\r7E8 21 5A 5A 5A 31 4B 5A 50\r\r>");
    bench.line("ATCFC1");
    EXPECT_EQ(bench.line("0902"), "7E8 49 02 01 57 4B 56 5A 5A 5A 31 4B 5A 50 57 31 32 33 34 35 36\r\r>");
    bench.line("ATH0");
    bench.line("STCSEGR0");
    EXPECT_EQ(bench.line("0902"),
              "10 14 49 02 01 57 4B 56\r21 5A 5A 5A 31 4B 5A 50\r22 57 31 32 33 34 35 36\r\r>");
}

TEST(ELM327Adapter, FlowControlIdentifierHeaderAndData) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATFCSH7E4");
    bench.line("ATFCSD300102");
    bench.line("ATFCSM1");
    bench.line("0902");
    std::vector<std::string> sent = bench.sentTexts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "0x7E4 [8] 30 01 02 00 00 00 00 00");

    // A pair list sends flow control only for the answers it names.
    bench.line("ATD");
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("STCFCPA7E1,7E9");
    bench.clearTrace();
    EXPECT_EQ(bench.line("0902"), "10 14 49 02 01 57 4B 56\r\r>");
    EXPECT_EQ(bench.sentFrames().size(), 1u);
    bench.line("STCFCPA7E0,7E8");
    bench.clearTrace();
    bench.line("0902");
    EXPECT_EQ(bench.sentTexts().back(), "0x7E0 [8] 30 00 00 00 00 00 00 00");
}

TEST(ELM327Adapter, UdsResponsePendingKeepsTheRequestOpen) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATSH7E0");
    const auto before = bench.now();
    // The ECU reads this identifier slowly: 7F 22 78 first, the answer 300 ms later.
    EXPECT_EQ(bench.line("22D100"), "7F 22 78\r62 D1 00 03 00 01 00\r\r>");
    EXPECT_GE(bench.now() - before, 300ms);
    EXPECT_EQ(bench.line("1003"), "50 03 00 32 01 F4\r\r>");
    EXPECT_EQ(bench.sentTexts().back(), "0x7E0 [8] 02 10 03 00 00 00 00 00");
}

TEST(ELM327Adapter, NoAnswerWaitsForTheTimeout) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATSH7E5");
    auto before = bench.now();
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
    EXPECT_EQ(bench.now() - before, 200ms);
    bench.line("ATST19");
    EXPECT_EQ(bench.adapter.responseTimeoutMs, 278u);
    before = bench.now();
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
    EXPECT_GE(bench.now() - before, 278ms);
    EXPECT_LT(bench.now() - before, 290ms);
    // An answered request ends 20 ms after its last frame, not at the timeout.
    bench.line("ATSH7DF");
    before = bench.now();
    EXPECT_EQ(bench.line("0100"), kPids + "\r\r>");
    EXPECT_LE(bench.now() - before, 30ms);
    // A receive filter that excludes the answer.
    bench.line("ATCRA7E9");
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
}

TEST(ELM327Adapter, WithoutBusOrHookNothingHangs) {
    Adapter adapter;
    EXPECT_EQ(adapter.handleLine("0100"), "0100\rSEARCHING...\rNO DATA\r\r>");
    EXPECT_EQ(adapter.handleLine("TPOPEN"), "TPOPEN\rUNABLE TO CONNECT\r\r>");

    // Without a wait hook only the frames delivered at once count.
    AdapterBench bench;
    bench.adapter.waitHook = nullptr;
    bench.line("ATE0");
    EXPECT_EQ(bench.line("0100"), "SEARCHING...\r" + kPids + "\r\r>");
    bench.line("ATSH7E5");
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
    EXPECT_EQ(bench.now(), 0ms);
}

TEST(ELM327Adapter, AutoFormatOffSendsAndPrintsWholeFrames) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATCAF0");
    const std::string reply = bench.line("020100");
    EXPECT_EQ(bench.sentTexts().back(), "0x7DF [8] 02 01 00 00 00 00 00 00");
    EXPECT_EQ(reply.substr(0, 21), "06 41 00 98 1A 80 13 ");  // PCI and fill byte included
    // Eight data bytes fit one frame without the length byte; nine do not.
    EXPECT_EQ(bench.line("0201000000000000"), reply);
    EXPECT_EQ(bench.line("020100000000000000"), "?\r\r>");
    bench.line("ATV1");
    bench.clearTrace();
    bench.line("0201");
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x7DF [2] 02 01"});
}

TEST(ELM327Adapter, SegmentedTransmitSendsConsecutiveFramesAfterFlowControl) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATSH7E0");
    const std::string request = "22F190F18CF187F190F18CF187F190F18CF187F1";  // 20 bytes
    EXPECT_EQ(bench.line(request), "?\r\r>");
    EXPECT_TRUE(bench.sentFrames().empty());
    bench.line("STCSEGT1");
    bench.line(request);
    const std::vector<std::string> sent = bench.sentTexts();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "0x7E0 [8] 10 14 22 F1 90 F1 8C F1");
    EXPECT_EQ(sent[1], "0x7E0 [8] 21 87 F1 90 F1 8C F1 87");
    EXPECT_EQ(sent[2], "0x7E0 [8] 22 F1 90 F1 8C F1 87 F1");
    // The ECU's flow control came between the first and the consecutive frames.
    const std::vector<CANTraceEntry> trace = bench.bus.traceSnapshot();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[1].direction, TraceDirection::Rx);
    EXPECT_EQ(trace[1].frame.data[0], 0x30);
}

TEST(ELM327Adapter, ExtendedAddressesOnRequestsAndAnswers) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    bench.line("ATCEA05");
    bench.line("0100");
    EXPECT_EQ(bench.sentTexts().back(), "0x7DF [8] 05 02 01 00 00 00 00 00");
    EXPECT_EQ(bench.line("01020304050607"), "?\r\r>");  // 7 bytes no longer fit
    bench.line("STCAF0");
    EXPECT_FALSE(bench.adapter.txExtAddress);
    // An answer without the expected receive address is not listed.
    bench.line("ATCER05");
    EXPECT_EQ(bench.line("0100"), "NO DATA\r\r>");
}

TEST(ELM327Adapter, PeriodicMessagesKeepTheirGrid) {
    AdapterBench bench;
    bench.line("ATE0");
    EXPECT_EQ(bench.line("STPPMA1000,7DF,0100"), "1\r\r>");
    EXPECT_EQ(bench.line("STPPMD1"), "OK\r\r>");
    EXPECT_EQ(bench.line("STPPMA1000,7DF,013E"), "2\r\r>");
    bench.clearTrace();
    const auto sentCount = [&bench] { return bench.sentFrames().size(); };
    bench.adapter.pollPeriodic();  // first sent at the next poll
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x7DF [8] 02 01 3E 00 00 00 00 00"});
    bench.advance(999ms);
    bench.adapter.pollPeriodic();
    EXPECT_EQ(sentCount(), 1u);
    bench.advance(1ms);
    bench.adapter.pollPeriodic();
    EXPECT_EQ(sentCount(), 2u);
    bench.advance(3500ms);  // missed periods are sent once
    bench.adapter.pollPeriodic();
    bench.adapter.pollPeriodic();
    EXPECT_EQ(sentCount(), 3u);
    bench.advance(499ms);
    bench.adapter.pollPeriodic();
    EXPECT_EQ(sentCount(), 3u);
    bench.advance(1ms);  // the grid of whole seconds goes on
    bench.line("ATI");   // every line polls too
    EXPECT_EQ(sentCount(), 4u);
    // Too long for an extended address in front: skipped.
    bench.line("STPPMC");
    bench.line("ATCEA05");
    bench.line("STPPMA10,7DF,01020304050607");
    bench.clearTrace();
    bench.adapter.pollPeriodic();
    EXPECT_EQ(sentCount(), 0u);
}

TEST(ELM327Adapter, TP20ChannelOpenRequestClose) {
    AdapterBench bench(tp20Vehicle());
    bench.line("ATE0");
    EXPECT_EQ(bench.line("TPSTAT"), "TP20 OFF\r\r>");
    EXPECT_EQ(bench.line("TPOPEN"), "UNABLE TO CONNECT\r\r>");  // target 01 does not answer
    bench.clearTrace();
    EXPECT_EQ(bench.line("TPOPEN,2"), "OK\r\r>");
    EXPECT_EQ(bench.line("TPSTAT"), "TP20 TARGET=02 FIXED=202 RXIDA=300 RXIDP=740 APP=01\r\r>");
    std::vector<std::string> sent = bench.sentTexts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "0x200 [7] 02 C0 00 10 00 03 01");
    EXPECT_EQ(sent[1], "0x740 [6] A0 0F C4 FF 01 FF");

    // ECU identification: the request with its length prefix, the answer
    // acknowledged and listed.
    bench.clearTrace();
    EXPECT_EQ(bench.line("1A9B"), "5A 9B 47 42 30 31\r\r>");
    sent = bench.sentTexts();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "0x740 [5] 10 00 02 1A 9B");
    EXPECT_EQ(sent[1], "0x740 [1] B2");  // both answer packets taken
    bench.line("ATH1");
    EXPECT_EQ(bench.line("2101"), "300 61 01 01 02\r\r>");
    // A slow answer: response pending first, the wait goes on until the answer.
    bench.line("ATH0");
    const auto before = bench.now();
    EXPECT_EQ(bench.line("2102"), "7F 21 78\r61 02 0A 0B\r\r>");
    EXPECT_GE(bench.now() - before, 300ms);

    bench.clearTrace();
    EXPECT_EQ(bench.line("TPCLOSE"), "OK\r\r>");
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x740 [1] A8"});
    EXPECT_EQ(bench.line("TPSTAT"), "TP20 OFF\r\r>");
    EXPECT_EQ(bench.line("TPOPEN,2,G"), "?\r\r>");
    EXPECT_EQ(bench.line("TPOPEN2"), "?\r\r>");
}

TEST(ELM327Adapter, TP20MultiPacketRequestWaitsForEachAcknowledgement) {
    AdapterBench bench(tp20Vehicle());
    bench.line("ATE0");
    ASSERT_EQ(bench.line("TPOPEN,2,,1"), "OK\r\r>");  // block size 1: every packet is acknowledged
    bench.clearTrace();
    EXPECT_EQ(bench.line("1A9B0000000000000000"), "7F 1A 13\r\r>");
    std::vector<std::string> sent = bench.sentTexts();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "0x740 [8] 00 00 0A 1A 9B 00 00 00");
    EXPECT_EQ(sent[1], "0x740 [6] 11 00 00 00 00 00");
    // A request the one-byte length field cannot describe is refused.
    EXPECT_EQ(bench.line(std::string(512, '1')), "?\r\r>");
    EXPECT_TRUE(bench.adapter.tp20Open);
}

// Requests that no frame can carry are answered "?" and leave the adapter usable.
TEST(ELM327Adapter, UnbuildableFramesAreRefusedNotThrown) {
    AdapterBench bench;
    bench.line("ATE0");
    bench.line("ATSP6");
    EXPECT_EQ(bench.line("ATSHFFFFFFFF"), "OK\r\r>");  // accepted, fails only when sent
    EXPECT_EQ(bench.line("0100"), "?\r\r>");
    EXPECT_FALSE(bench.adapter.collectingAnswers());
    bench.line("ATSH7DF");
    EXPECT_EQ(bench.line("0100"), kPids + "\r\r>");

    // STPX restores the header it replaced, also when its request fails.
    EXPECT_EQ(bench.line("STPXh:FFFFFFFF,d:0100"), "?\r\r>");
    EXPECT_EQ(bench.adapter.header, 0x7DFu);
    EXPECT_FALSE(bench.adapter.segmentedTransmit);

    EXPECT_EQ(bench.line("ATFCSDZZZZ"), "?\r\r>");
    EXPECT_EQ(bench.adapter.flowControlData, (std::vector<uint8_t>{0x30, 0x00, 0x00}));

    // An ISO-TP message of 4096 bytes or more.
    bench.line("STCSEGT1");
    EXPECT_EQ(bench.line(std::string(8192, '0')), "?\r\r>");
    EXPECT_EQ(bench.line("0100"), kPids + "\r\r>");

    bench.line("STPPMA100,FFFFFFFF,01");
    EXPECT_NO_THROW(bench.adapter.pollPeriodic());
}
