/*
 * Tests how VehicleAnalysis sends diagnostic requests and takes in answers over CAN, DoIP and
 * HSFZ. Requests are checked against an allow list, then framed and paced, with deadlines
 * stretched by acknowledgements, response-pending replies and learned ECU timing. Answers are
 * filtered by address and frame format, matched to their open request, and passed to accept().
 * accept() records samples, marks a route as UDS, KWP2000 or OBD, and queues follow-up probes.
 * Most tests drive time by hand through at(), poll() and the feed and acknowledge calls, and
 * several set internal fields directly to reach one state quickly.
 */
#include <gtest/gtest.h>

#include "AnalysisEngineSupport.h"

namespace karv {
namespace {

using test::at;
using test::oneRoute;
using test::ScriptedCan;
using Bytes = VehicleAnalysis::Bytes;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Builds a probe for route index `route` carrying `request`; every other field keeps its default.
VehicleAnalysis::Probe probeFor(uint64_t route, Bytes request) {
    VehicleAnalysis::Probe probe;
    probe.route = route;
    probe.request = std::move(request);
    return probe;
}

// Each case is checked twice: the static admitted() verdict, and the effect of transmit() on a
// live run. A request that is not allowed must never reach the bus, and it must fail the whole run
// rather than being skipped quietly.
TEST(AnalysisTransmit, AllowList) {
    const std::pair<Bytes, bool> cases[] = {
        {{0x3E}, true},
        {{0x3E, 0x00}, true},
        {{0x3E, 0x01}, false},
        {{0x3E, 0x00, 0x00}, false},
        {{0x10, 0x01}, true},
        {{0x10, 0x81}, true},
        {{0x10, 0x03}, false},
        {{0x10, 0x02}, false},
        {{0x10}, false},
        {{0x19, 0x02, 0x0C}, true},
        {{0x19, 0x02, 0xFF}, true},
        {{0x19, 0x01, 0xFF}, true},
        {{0x19, 0x02}, false},
        {{0x19, 0x04, 0x01}, false},
        {{0x19, 0x0A, 0x00}, false},
        {{0x18, 0x02, 0xFF, 0xFF}, true},
        {{0x18, 0x11, 0xFF, 0xFF}, true},
        {{0x18, 0x02, 0xFF, 0x00}, false},
        {{0x18, 0x00, 0xFF, 0xFF}, false},
        {{0x22, 0xF1, 0x90}, true},
        {{0x22, 0xF1, 0x90, 0xF1, 0x8C}, false},
        {{0x22, 0xF1}, false},
        {{0x01, 0x0C}, true},
        {{0x09, 0x02}, true},
        {{0x05, 0x00}, true},
        {{0x06, 0x00}, true},
        {{0x02, 0x00, 0x00}, true},
        {{0x02, 0x00}, false},
        {{0x03}, true},
        {{0x07}, true},
        {{0x0A}, true},
        {{0x01}, false},
        {{0x01, 0x0C, 0x0D}, false},
        {{0x03, 0x00}, false},
        {{0x1A, 0x80}, true},
        {{0x1A}, false},
        {{0x21, 0x01}, true},
        {{0x21, 0x01, 0x02}, false},
        {{0x14, 0xFF, 0xFF, 0xFF}, false},
        {{0x04}, false},
        {{0x08, 0x01}, false},
        {{0x11, 0x01}, false},
        {{0x27, 0x01}, false},
        {{0x28, 0x00, 0x01}, false},
        {{0x2E, 0xF1, 0x90}, false},
        {{0x2F, 0x01, 0x02}, false},
        {{0x31, 0x01, 0x02}, false},
        {{0x34, 0x00}, false},
        {{0x85, 0x01}, false},
        {{}, false},
    };
    for (const auto& [request, allowed] : cases) {
        EXPECT_EQ(VehicleAnalysis::admitted(request), allowed) << VehicleAnalysis::bytes(request);
        // A fresh scripted bus per case, so that one case's failure state cannot leak into the
        // next case.
        ScriptedCan run(oneRoute());
        run.analysis.poll(at(0));
        // The first poll already sent the route's opening request. Clearing its frame and open
        // request leaves only what transmit() adds below.
        run.ecu.received.clear();
        run.analysis.openRequests.clear();
        const uint64_t before = run.analysis.requests;
        // transmit() is called directly, bypassing the queue, so the allow-list check inside
        // transmit itself is what is under test.
        run.analysis.transmit(probeFor(0, request));
        if (allowed) {
            EXPECT_EQ(run.analysis.requests, before + 1);
            ASSERT_EQ(run.ecu.received.size(), 1u);
            EXPECT_TRUE(run.analysis.running());
        } else {
            // The request counter also proves that a refused request is never recorded as sent.
            EXPECT_EQ(run.analysis.requests, before);
            EXPECT_TRUE(run.ecu.received.empty());
            EXPECT_EQ(run.analysis.state, "failed");
            EXPECT_EQ(run.analysis.error, "Internal error: rejected unsafe analysis request");
        }
    }
}

// The first request of a route with 29-bit IDs goes out as an extended frame.
TEST(AnalysisTransmit, FramesAndBookkeeping) {
    ScriptedCan run(oneRoute(0x18DA10F1, 0x18DAF110));
    run.analysis.poll(at(0));
    ASSERT_EQ(run.ecu.received.size(), 1u);
    EXPECT_TRUE(run.ecu.received[0].extended);
    EXPECT_EQ(run.ecu.received[0].length, 8);
    // A single frame carries a length byte (2) ahead of 10 01, then zero padding up to the 8-byte
    // classic CAN length.
    EXPECT_EQ(run.ecu.received[0].payload(), (Bytes{0x02, 0x10, 0x01, 0, 0, 0, 0, 0}));

    // With canFd set, the same opening request is sent with the FD flag.
    ScriptedCan fd(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"canFd", true}});
    fd.analysis.poll(at(0));
    ASSERT_EQ(fd.ecu.received.size(), 1u);
    EXPECT_TRUE(fd.ecu.received[0].isFD);

    // A functional 22 F1 90 is asked on every route, with its send time.
    VehicleAnalysis doip({{"transport", "doip"}, {"targets", {0x10, 0x11}}}, 1);
    // Captures every payload handed to the DoIP sender, together with its target address.
    std::vector<std::pair<uint16_t, Bytes>> sent;
    doip.setDiagnosticSender([&](uint16_t target, const Bytes& payload) { sent.emplace_back(target, payload); });
    doip.now = at(5);
    VehicleAnalysis::Probe functional;
    functional.request = {0x22, 0xF1, 0x90};
    functional.functional = true;
    functional.target = 0xE400;
    doip.transmit(functional);
    // A functional request is recorded as asked on both route indexes 0 and 1, so later answers
    // from either ECU can be matched to it.
    EXPECT_EQ(doip.askedRequests.count({0, Bytes{0x22, 0xF1, 0x90}}), 1u);
    EXPECT_EQ(doip.askedRequests.count({1, Bytes{0x22, 0xF1, 0x90}}), 1u);
    EXPECT_EQ(doip.functionalSentAt.at(Bytes{0x22, 0xF1, 0x90}), at(5));
    // Even though two routes are marked, only one message leaves, addressed to the functional
    // address.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 0xE400);
    // The open functional request waits 1500 ms, the same value as the DoIP default
    // discoveryTimeoutMs checked in the options tests.
    EXPECT_EQ(doip.openRequests[0].timeoutMs, 1500);

    // Without a sender the transmission throws after recording the request.
    VehicleAnalysis bare({{"transport", "hsfz"}, {"targets", {0x12}}}, 1);
    // Polling with no sender set must throw. The request counter and open list below show that the
    // bookkeeping happened before the send attempt.
    try {
        bare.poll(at(0));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic transport is not connected");
    }
    EXPECT_EQ(bare.requests, 1u);
    EXPECT_EQ(bare.openRequests.size(), 1u);
}

TEST(AnalysisTransmit, DeadlinesAndPacing) {
    VehicleAnalysis doip({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    doip.setDiagnosticSender([](uint16_t, const Bytes&) {});
    doip.poll(at(0));
    // Deadline is send time 0 plus the default timeoutMs of 600.
    EXPECT_EQ(doip.openRequests[0].deadline, at(600));
    doip.acknowledged(0x10, at(10));
    // An acknowledgement at 10 ms restarts the wait from that point: 10 + 600 = 610.
    EXPECT_EQ(doip.openRequests[0].deadline, at(610));
    EXPECT_TRUE(doip.acknowledgementsSeen);
    // A 10 01 answer carrying P2 0x0032 (50 ms) and P2* 0x01F4 (500 × 10 = 5000 ms) teaches the
    // route its timing, measured from an answer 20 ms after sending.
    doip.feedDiagnostic(0x10, 0x0E80, {0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}, at(20));
    doip.poll(at(20));
    ASSERT_EQ(doip.openRequests.size(), 1u);
    // After the first acknowledgement every deadline gets 2000 ms more, and
    // this found ECU waits its P2* plus its margin.
    // One answer after 20 ms: margin max(3 x 20, 20) + 20 = 80.
    EXPECT_EQ(doip.openRequests[0].timeoutMs, 5000 + 80);
    EXPECT_EQ(doip.openRequests[0].deadline, at(20 + 5080 + 2000));

    // The ECU's extended P2 is bounded: 655350 ms becomes 30000 ms.
    VehicleAnalysis slow({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    // FF FF in the P2* field scales to 65535 × 10 = 655350 ms. The route stores that full value,
    // but the request timeout is clamped to 30000.
    slow.setDiagnosticSender([](uint16_t, const Bytes&) {});
    slow.poll(at(0));
    slow.feedDiagnostic(0x10, 0x0E80, {0x50, 0x01, 0x00, 0x32, 0xFF, 0xFF}, at(5));
    slow.poll(at(5));
    EXPECT_EQ(slow.routes[0].p2StarServerMs, 655350u);
    EXPECT_EQ(slow.openRequests[0].timeoutMs, 30000);

    // Pause before the next request of one ECU.
    VehicleAnalysis paced({{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"intervalMs", 100}}, 1);
    // Pacing state is set by hand, so close() can be tested without any real traffic.
    paced.now = at(0);
    paced.answerCount = 1;
    // With intervalMs 100, the hold after closing depends on the slowest answer seen. 40 ms gives
    // a 25 ms hold, while 400 ms gives the full 100 ms interval.
    for (const auto& [slowest, pause] : std::vector<std::pair<uint32_t, int>>{{40, 25}, {400, 100}}) {
        paced.slowestAnswerMs = slowest;
        paced.openRequests.push_back(VehicleAnalysis::Open{});
        // close(0) removes the blank open request at index 0 and applies the route pacing.
        paced.close(0);
        EXPECT_EQ(paced.routes[0].holdUntil, at(pause)) << slowest;
    }
    // With an interval of only 3 ms the hold follows that interval, regardless of the 400 ms
    // slowest answer still stored.
    paced.intervalMs = 3;
    paced.openRequests.push_back(VehicleAnalysis::Open{});
    paced.close(0);
    EXPECT_EQ(paced.routes[0].holdUntil, at(3));
    // 300 more closes push well past the history limit, showing that sendTimes keeps no more than
    // 256 entries.
    for (int i = 0; i < 300; ++i) {
        paced.openRequests.push_back(VehicleAnalysis::Open{});
        paced.close(0);
    }
    EXPECT_EQ(paced.sendTimes.size(), 256u);
    // A functional request touches no route.
    paced.routes[0].holdUntil = at(0);
    // A blank Open marked functional stands for a functional request being closed at 50 ms.
    VehicleAnalysis::Open functional;
    functional.functional = true;
    paced.openRequests.push_back(functional);
    paced.now = at(50);
    paced.close(0);
    EXPECT_EQ(paced.routes[0].holdUntil, at(0));
}

TEST(AnalysisTransmit, RequestLogBound) {
    VehicleAnalysis analysis(oneRoute(), 1);
    // The clock has not been set, so the first entry is stamped at 0 ms.
    analysis.log(1, {}, "x", -1);
    EXPECT_EQ(analysis.requestLog[0].atMs, 0);
    for (size_t i = 1; i < VehicleAnalysis::kMaxLogEntries; ++i) analysis.log(1, {}, "x", -1);
    EXPECT_EQ(analysis.requestLogDropped, 0u);
    // One entry beyond kMaxLogEntries is counted as dropped, and the stored log does not grow.
    analysis.log(1, {}, "x", -1);
    EXPECT_EQ(analysis.requestLog.size(), VehicleAnalysis::kMaxLogEntries);
    EXPECT_EQ(analysis.requestLogDropped, 1u);
}

// Each case pairs a request with an answer. A negative answer matches only as exactly 7F plus the
// service byte plus one code; a positive one needs the service byte plus 0x40 and must echo the
// request's identifier or subfunction bytes.
TEST(AnalysisIntake, Matches) {
    const std::tuple<Bytes, Bytes, bool> cases[] = {
        {{0x22, 0xF1, 0x90}, {0x7F, 0x22, 0x31}, true},
        {{0x22, 0xF1, 0x90}, {0x7F, 0x22, 0x31, 0x00}, false},
        {{0x22, 0xF1, 0x90}, {0x7F, 0x10, 0x31}, false},
        {{0x3E}, {0x7E}, true},
        {{0x3E}, {0x7E, 0x00}, false},
        {{0x3E, 0x00}, {0x7E, 0x00}, true},
        {{0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 0x41, 0x42}, true},
        {{0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x91, 0x41}, false},
        {{0x19, 0x02, 0x0C}, {0x59, 0x02, 0xFF, 0x01}, true},
        {{0x19, 0x02, 0x0C}, {0x59, 0x01, 0xFF}, false},
        {{0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x00}, true},
        {{0x18, 0x02, 0xFF, 0xFF}, {0x58}, false},
        {{0x10, 0x01}, {0x50, 0x01}, true},
        {{0x10, 0x81}, {0x50, 0x81}, true},
        {{0x10, 0x01}, {}, false},
        {{0x01, 0x00}, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11}, true},
        {{0x01, 0x00}, {0x41}, false},
    };
    for (const auto& [request, response, expected] : cases) {
        EXPECT_EQ(VehicleAnalysis::matches(request, response), expected)
            << VehicleAnalysis::bytes(request) << " / " << VehicleAnalysis::bytes(response);
    }
    // A bare 3E answered by 7E 00 counts as the UDS-style reply; 3E 00 is not the bare KWP form,
    // so it does not.
    EXPECT_TRUE(VehicleAnalysis::kwpTesterPresentAnsweredAsUds({0x3E}, {0x7E, 0x00}));
    EXPECT_FALSE(VehicleAnalysis::kwpTesterPresentAnsweredAsUds({0x3E, 0x00}, {0x7E, 0x00}));
}

// Default CAN options start in the listening phase, where received frames are only counted and
// never answered.
TEST(AnalysisIntake, ListeningCountsOnly) {
    ScriptedCan run(Json::object());
    run.analysis.poll(at(0));
    // An 11-bit frame is counted but is not extended.
    run.reply(0x7E8, {0x01});
    EXPECT_EQ(run.analysis.passiveFrames, 1u);
    EXPECT_EQ(run.analysis.passiveExtendedFrames, 0u);
    // For 29-bit 0x18DAF1xx frames, the low byte is recorded as a heard source address.
    run.reply(0x18DAF100, {0x01});
    run.reply(0x18DAF1AB, {0x01});
    run.reply(0x18DAF1AB, {0x01});
    EXPECT_EQ(run.analysis.passiveFrames, 4u);
    EXPECT_EQ(run.analysis.passiveExtendedFrames, 3u);
    EXPECT_EQ(run.analysis.heardSources.at(0x00), 1u);
    EXPECT_EQ(run.analysis.heardSources.at(0xAB), 2u);
    // Listening ends: 0x00 and 0xAB become 29-bit routes with their discovery.
    run.analysis.poll(at(2000));
    // When listening ends at 2000 ms, each heard source becomes a listen target in ascending
    // order.
    EXPECT_EQ(run.analysis.listenTargets, (std::vector<uint8_t>{0x00, 0xAB}));
    const auto status = run.analysis.status();
    EXPECT_EQ(status["passive"]["sourceAddresses"][1]["address"], "0xAB");
    EXPECT_EQ(status["passive"]["testerAddress"], "0xF9");
    // The tester address appears as hex text in the passive block but as a plain number (0xF9 =
    // 249) at top level.
    EXPECT_EQ(status["testerAddress"], 249);
}

TEST(AnalysisIntake, CanFunctionalDiscovery) {
    ScriptedCan run(Json{{"passiveListenMs", 0}});
    auto& analysis = run.analysis;
    analysis.poll(at(0));
    run.reply(0x7F0, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});  // outside 0x7E8..0x7EF
    run.frame(0x7E9, {0x10, 0x08, 0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});  // a first frame
    // A first frame alone starts a multi-frame transfer, so it cannot yet mark the ECU as found.
    EXPECT_FALSE(analysis.routes[1].found);
    run.reply(0x7E9, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    EXPECT_TRUE(analysis.routes[1].found);
    EXPECT_TRUE(analysis.routes[1].obd2);
    // The answer marks existing default route 1 (0x7E9) and adds no route.
    EXPECT_EQ(analysis.routes.size(), 8u);
    analysis.poll(at(600));
    ASSERT_EQ(analysis.openRequests.size(), 1u);
    // Once the 11-bit functional request has timed out at 600 ms, the second functional queue
    // entry, the 29-bit 0x18DB33F1, is sent.
    EXPECT_EQ(analysis.openRequests[0].target, 0x18DB33F1u);
    run.reply(0x18DAF110, {0x41, 0x00, 0x80, 0x00, 0x00, 0x00});
    ASSERT_EQ(analysis.routes.size(), 9u);
    EXPECT_EQ(analysis.routes[8].requestId, 0x18DA10F1u);
    EXPECT_EQ(analysis.routes[8].replyId, 0x18DAF110u);
    // A 29-bit answer from source 0x10 creates a route with the matching physical request ID and
    // queues its 7 discovery probes.
    EXPECT_EQ(analysis.routes[8].queue.size(), 7u);
    // A 29-bit ECU answered: the default routes get no discovery.
    analysis.poll(at(1200));
    // Because a 29-bit ECU was found, the default 11-bit routes are left without discovery probes.
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(analysis.routes[i].queue.empty()) << i;
}

TEST(AnalysisIntake, FlowControlAndMultiFrameDeadline) {
    ScriptedCan run(oneRoute());
    auto& analysis = run.analysis;
    analysis.poll(at(0));
    run.ecu.received.clear();
    // The clock is moved to 500 ms so that the deadline extension below can be measured.
    analysis.now = at(500);
    // A first frame announcing 9 bytes: the 6 data bytes here plus 3 more in the consecutive
    // frame.
    run.frame(0x7E8, {0x10, 0x09, 0x50, 0x01, 0x00, 0x32, 0x01, 0xF4});
    ASSERT_EQ(run.ecu.received.size(), 1u);
    EXPECT_EQ(run.ecu.received[0].id, 0x7E0u);
    // The tester answers with flow control 30 (continue), block size 0x20 and STmin 0, sent on the
    // route's request ID.
    EXPECT_EQ(run.ecu.received[0].payload(), (Bytes{0x30, 0x20, 0x00, 0, 0, 0, 0, 0}));
    // Receiving the first frame moves the deadline to 1500 ms.
    EXPECT_EQ(analysis.openRequests[0].deadline, at(1500));
    // The consecutive frame brings the 3 missing bytes. The complete 50 01 answer with timing
    // closes the request and marks the route as UDS.
    run.frame(0x7E8, {0x21, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0});
    EXPECT_TRUE(analysis.openRequests.empty());
    EXPECT_TRUE(analysis.routes[0].uds);

    // Two requests in flight: the flow control carries the configured STmin.
    ScriptedCan two(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x7E1}, {"replyId", 0x7E9}}}},
                         {"maxParallelEcus", 2},
                         {"flowControlStMinMs", 5}});
    two.analysis.poll(at(0));
    ASSERT_EQ(two.analysis.openRequests.size(), 2u);
    two.ecu.received.clear();
    // Only the second route's ECU starts a multi-frame answer, so only its request ID gets flow
    // control.
    two.frame(0x7E9, {0x10, 0x09, 0x50, 0x01, 0x00, 0x32, 0x01, 0xF4});
    ASSERT_EQ(two.ecu.received.size(), 1u);
    EXPECT_EQ(two.ecu.received[0].id, 0x7E1u);
    // The third byte now carries the configured STmin of 5.
    EXPECT_EQ(two.ecu.received[0].payload(), (Bytes{0x30, 0x20, 0x05, 0, 0, 0, 0, 0}));

    // Frames of the wrong format are ignored; a non-matching answer is dropped.
    ScriptedCan other(oneRoute());
    other.analysis.poll(at(0));
    // An FD frame on a classic-CAN run is ignored.
    other.analysis.bus.transmitFrom(other.ecu, CANFrame::fd(0x7E8, {0x02, 0x50, 0x01, 0, 0, 0, 0, 0}));
    CANFrame wrongFlag = CANFrame::classic(0x7E8, {0x02, 0x50, 0x01, 0, 0, 0, 0, 0});
    // An 11-bit ID flagged as extended has the wrong format and is ignored as well.
    wrongFlag.extended = true;
    other.analysis.bus.transmitFrom(other.ecu, wrongFlag);
    // A well-formed answer that does not match the open 10 01 request is dropped without a log
    // entry.
    other.reply(0x7E8, {0x62, 0xF1, 0x91, 0x00});
    EXPECT_EQ(other.analysis.openRequests.size(), 1u);
    EXPECT_TRUE(other.analysis.requestLog.empty());
}

TEST(AnalysisIntake, DiagnosticAddressFilters) {
    for (const std::string transport : {"doip", "hsfz"}) {
        // Default tester and functional addresses for each transport, the same values checked in
        // the options tests.
        const uint16_t tester = transport == "doip" ? 0x0E80 : 0xF4;
        const uint16_t functional = transport == "doip" ? 0xE400 : 0xDF;
        VehicleAnalysis analysis({{"transport", transport}, {"targets", {0x10}}}, 1);
        analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
        analysis.poll(at(0));
        const Bytes answer{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4};
        // Answers claiming to come from the tester, from address 0, or from the functional address
        // are all ignored.
        for (uint16_t source : {tester, uint16_t(0), functional}) analysis.feedDiagnostic(source, tester, answer, at(1));
        // The target address is wrong: it is not the tester's address.
        analysis.feedDiagnostic(0x10, 0x0E81, answer, at(1));
        // The payload is empty.
        analysis.feedDiagnostic(0x10, tester, {}, at(1));
        // An address outside the physical range of each transport.
        analysis.feedDiagnostic(transport == "doip" ? 0xE401 : 0x100, tester, answer, at(1));
        EXPECT_EQ(analysis.openRequests.size(), 1u) << transport;
        // None of the ignored answers advanced the clock, so they were dropped before any
        // processing.
        EXPECT_EQ(analysis.now, at(0)) << transport;
        analysis.feedDiagnostic(0x10, tester, answer, at(2));
        EXPECT_TRUE(analysis.openRequests.empty()) << transport;
        EXPECT_TRUE(analysis.routes[0].uds);
    }
}

// The route's own probes are cleared, and two chosen probes are queued in their place.
TEST(AnalysisIntake, LateAndDiscardedAnswers) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.routes[0].queue.clear();
    analysis.enqueue(probeFor(0, {0x22, 0xF1, 0x90}));
    // A second queued probe keeps the run active after the first one times out.
    analysis.enqueue(probeFor(0, {0x3E, 0x00}));  // keeps the run going
    analysis.poll(at(0));
    // At 600 ms the first request passes its 600 ms deadline and is closed.
    analysis.poll(at(600));  // timed out
    EXPECT_TRUE(analysis.openRequests.empty());
    Bytes vin{0x62, 0xF1, 0x90};
    // The answer is the positive 62 F1 90 header followed by 17 characters of text.
    for (char c : std::string("WVWZZZ1KZ6W000001")) vin.push_back(static_cast<uint8_t>(c));
    // An answer arriving after its timeout is still recorded as a sample and marks the route as
    // found, but it is logged as late.
    analysis.feedDiagnostic(0x10, 0x0E80, vin, at(700));
    EXPECT_EQ(analysis.requestLog.back().outcome, "late answer");
    EXPECT_EQ(analysis.routes[0].samples.count("22 F1 90"), 1u);
    EXPECT_TRUE(analysis.routes[0].found);
    // The same answer repeated has no request left to match, so it is discarded and counted.
    analysis.feedDiagnostic(0x10, 0x0E80, vin, at(800));
    EXPECT_EQ(analysis.discardedAnswers, 1u);
    // The discard log shows the first four bytes of the answer and has no elapsed time.
    EXPECT_EQ(analysis.requestLog.back().outcome, "discarded 62 F1 90 57");
    EXPECT_EQ(analysis.requestLog.back().elapsedMs, -1);
    // A discarded answer delays the route's next probe until 110 ms after it.
    EXPECT_EQ(analysis.routes[0].nextProbeAt, at(800 + 110));
    // From an address without a route: nothing at all.
    analysis.feedDiagnostic(0x20, 0x0E80, vin, at(900));
    // A source with no route is dropped before the discard counter is touched.
    EXPECT_EQ(analysis.discardedAnswers, 1u);
}

TEST(AnalysisIntake, AcknowledgementDeadlines) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10, 0x11}}, {"maxParallelEcus", 2}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.poll(at(0));
    ASSERT_EQ(analysis.openRequests.size(), 2u);
    analysis.acknowledged(0x30, at(1));  // nobody
    // An acknowledgement from an unknown address still advances the clock, but it does not set
    // acknowledgementsSeen.
    EXPECT_EQ(analysis.now, at(1));
    EXPECT_FALSE(analysis.acknowledgementsSeen);
    // Setting a far deadline by hand shows that an acknowledgement never shortens a deadline.
    analysis.openRequests[0].deadline = at(900);
    analysis.acknowledged(0x10, at(100));
    EXPECT_EQ(analysis.openRequests[0].deadline, at(900));  // the later of the two
    analysis.acknowledged(0x11, at(200));
    // With no later deadline in place, the acknowledgement at 200 ms gives 200 + 600 = 800.
    EXPECT_EQ(analysis.openRequests[1].deadline, at(800));  // replaced
    // The acknowledgement also starts a pending deadline of 200 + 5000.
    EXPECT_EQ(analysis.openRequests[1].pendingDeadline, at(5200));
}

TEST(AnalysisIntake, Rejections) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.poll(at(0));
    // Each Busy rejection puts the request back at the front of the queue with busyCount raised by
    // one. Clearing holdUntil lets the next poll resend it at once.
    for (uint32_t round = 0; round < 3; ++round) {
        analysis.rejected(0x10, VehicleAnalysis::Rejection::Busy);
        EXPECT_EQ(analysis.routes[0].queue.front().busyCount, round + 1);
        analysis.routes[0].holdUntil = at(0);
        analysis.poll(at(1 + round));
        ASSERT_EQ(analysis.openRequests.size(), 1u);
    }
    // The fourth Busy in a row gives up on the request, and no open request remains.
    analysis.rejected(0x10, VehicleAnalysis::Rejection::Busy);
    EXPECT_EQ(analysis.requestLog.back().outcome, "busy, given up");
    EXPECT_TRUE(analysis.openRequests.empty());

    VehicleAnalysis gateway({{"transport", "doip"}, {"targets", {0x10, 0x11}}, {"maxParallelEcus", 4}}, 1);
    gateway.setDiagnosticSender([](uint16_t, const Bytes&) {});
    gateway.poll(at(0));
    // A Busy with no ECU address is blamed on the gateway, cutting parallelLimit from 4 to 1. It
    // is logged under id 0.
    gateway.rejected(std::nullopt, VehicleAnalysis::Rejection::Busy);
    EXPECT_EQ(gateway.parallelLimit, 1u);
    EXPECT_EQ(gateway.requestLog.back().outcome, "gateway busy");
    EXPECT_EQ(gateway.requestLog.back().id, 0u);
    // An Unreachable rejection drops the rest of that route's queue and produces one status
    // warning.
    gateway.rejected(0x11, VehicleAnalysis::Rejection::Unreachable);
    EXPECT_TRUE(gateway.routes[1].unreachable);
    EXPECT_TRUE(gateway.routes[1].queue.empty());
    EXPECT_EQ(gateway.requestLog.back().outcome, "unreachable");
    const auto status = gateway.status();
    ASSERT_EQ(status["warnings"].size(), 1u);
    EXPECT_EQ(status["warnings"][0], "ECU 0x11: the gateway reported it unreachable; its remaining requests were skipped");
}

TEST(AnalysisInterpretation, ResponsePendingAndBusy) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.poll(at(0));
    // 7F 10 78 (response pending) keeps the request open. It starts an overall pending deadline of
    // 100 + 30000 and moves the next deadline to 100 + 5000.
    analysis.feedDiagnostic(0x10, 0x0E80, {0x7F, 0x10, 0x78}, at(100));
    auto& open = analysis.openRequests.at(0);
    EXPECT_TRUE(open.pending);
    EXPECT_EQ(open.pendingDeadline, at(30100));
    EXPECT_EQ(open.deadline, at(5100));
    // A second pending reply leaves the overall 30100 limit as it was and only moves the short
    // deadline, to 200 + 5000.
    analysis.feedDiagnostic(0x10, 0x0E80, {0x7F, 0x10, 0x78}, at(200));
    EXPECT_EQ(analysis.openRequests[0].pendingDeadline, at(30100));
    EXPECT_EQ(analysis.openRequests[0].deadline, at(5200));
    // After the route has learned P2* and latency samples, a pending reply waits P2* plus the
    // adaptive margin from deltaP2Ms().
    analysis.routes[0].p2StarServerMs = 5000;
    analysis.routes[0].latenciesMs = {10, 12, 40};  // margin 60 + 60 = 120
    analysis.routes[0].latenciesMs = {10, 12, 40, 40};
    const int32_t delta = analysis.deltaP2Ms(analysis.routes[0]);
    analysis.feedDiagnostic(0x10, 0x0E80, {0x7F, 0x10, 0x78}, at(300));
    EXPECT_EQ(analysis.openRequests[0].deadline, at(300 + 5000 + delta));
    // An answer 32 s after sending: elapsed 32000, sample 30000.
    analysis.feedDiagnostic(0x10, 0x0E80, {0x50, 0x01}, at(32000));
    EXPECT_EQ(analysis.requestLog.back().elapsedMs, 32000);
    // The log keeps the true 32000 ms, but the latency sample used for timing is capped at 30000.
    EXPECT_EQ(analysis.routes[0].latenciesMs.back(), 30000);

    VehicleAnalysis busy({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    busy.setDiagnosticSender([](uint16_t, const Bytes&) {});
    busy.poll(at(0));
    // Starting from busyCount 2, a 7F 10 21 (busy) reply requeues the request with a count of 3.
    busy.openRequests[0].busyCount = 2;
    busy.feedDiagnostic(0x10, 0x0E80, {0x7F, 0x10, 0x21}, at(10));
    EXPECT_EQ(busy.routes[0].queue.front().busyCount, 3u);
    busy.routes[0].holdUntil = at(0);
    busy.poll(at(11));
    // The next busy reply, the fourth, ends the request: it is logged with its code and counted as
    // a negative response.
    busy.feedDiagnostic(0x10, 0x0E80, {0x7F, 0x10, 0x21}, at(12));
    EXPECT_EQ(busy.requestLog.back().outcome, "nrc 0x21");
    EXPECT_EQ(busy.negativeResponses, 1u);
}

TEST(AnalysisInterpretation, AcceptTeaches) {
    VehicleAnalysis analysis(oneRoute(), 1);
    auto& route = analysis.routes[0];
    // A 50 01 answer without timing bytes is sampled, but it does not prove UDS.
    analysis.accept(0, {0x10, 0x01}, {0x50, 0x01});
    EXPECT_FALSE(route.uds);
    EXPECT_EQ(route.samples.count("10 01"), 1u);
    route.samples.clear();
    // With P2 and P2* bytes the route becomes UDS: P2 0x0032 = 50 ms, P2* 0x01F4 × 10 = 5000 ms.
    analysis.accept(0, {0x10, 0x01}, {0x50, 0x01, 0x00, 0x32, 0x01, 0xF4});
    EXPECT_TRUE(route.uds);
    EXPECT_EQ(route.p2ServerMs, 50u);
    EXPECT_EQ(route.p2StarServerMs, 5000u);
    // NRC 0x31 to a 22 request implies UDS and is counted under the key "service:code". Negative
    // answers are not kept as samples.
    analysis.accept(0, {0x22, 0xF1, 0x90}, {0x7F, 0x22, 0x31});
    EXPECT_TRUE(route.udsInferred);
    EXPECT_EQ(route.negativeResponses.at("0x22:0x31"), 1u);
    EXPECT_EQ(route.samples.count("22 F1 90"), 0u);

    VehicleAnalysis other(oneRoute(), 1);
    // NRC 0x11 does not imply UDS.
    other.accept(0, {0x22, 0xF1, 0x90}, {0x7F, 0x22, 0x11});
    EXPECT_FALSE(other.routes[0].udsInferred);
    // A bare 3E answered by 7E marks KWP2000, because nothing has shown UDS here.
    other.accept(0, {0x3E}, {0x7E});
    EXPECT_TRUE(other.routes[0].kwp);

    // Fault memory states.
    VehicleAnalysis memory(oneRoute(), 1);
    auto& r = memory.routes[0];
    r.queue.clear();
    // Each 0x14 refusal of 19 02 queues a retry with a smaller status mask: 0C, then 08, then 04.
    // After 04 it gives up and reports the fault memory as unread.
    memory.accept(0, {0x19, 0x02, 0x0C}, {0x7F, 0x19, 0x14});
    EXPECT_EQ(r.queue.front().request, (Bytes{0x19, 0x02, 0x08}));
    memory.accept(0, {0x19, 0x02, 0x08}, {0x7F, 0x19, 0x14});
    EXPECT_EQ(r.queue.front().request, (Bytes{0x19, 0x02, 0x04}));
    memory.accept(0, {0x19, 0x02, 0x04}, {0x7F, 0x19, 0x14});
    EXPECT_EQ(r.faultMemory, "unread");
    EXPECT_EQ(r.faultMemoryDetail, "NRC 0x14 to 19 02 04");
    // A successful answer to the reduced 08 mask reads only part of the fault memory.
    memory.accept(0, {0x19, 0x02, 0x08}, {0x59, 0x02, 0xFF, 0x01, 0x02, 0x03, 0x08});
    EXPECT_EQ(r.faultMemory, "partial");
    EXPECT_EQ(r.faultMemoryDetail, "status mask 0x08 only; the list was too long for one answer");
    // A later failure on the full mask does not lower "partial".
    memory.faultMemoryUnread(0, {0x19, 0x02, 0x0C}, "no answer");
    EXPECT_EQ(r.faultMemory, "partial");
    // A full 0C answer raises the state to "read". After that, neither a successful 18 read nor a
    // failed one changes it.
    memory.accept(0, {0x19, 0x02, 0x0C}, {0x59, 0x02, 0xFF});
    EXPECT_EQ(r.faultMemory, "read");
    memory.accept(0, {0x18, 0x11, 0xFF, 0xFF}, {0x58, 0x00});
    EXPECT_EQ(r.faultMemory, "read");
    memory.faultMemoryUnread(0, {0x18, 0x02, 0xFF, 0xFF}, "no answer");
    EXPECT_EQ(r.faultMemory, "read");

    // A repeated answer changes nothing.
    VehicleAnalysis repeat(oneRoute(), 1);
    repeat.accept(0, {0x22, 0xF1, 0x8C}, {0x62, 0xF1, 0x8C, 0x41});
    // A second answer to a request already sampled changes neither the counters nor the stored
    // first answer.
    repeat.accept(0, {0x22, 0xF1, 0x8C}, {0x62, 0xF1, 0x8C, 0x42});
    EXPECT_EQ(repeat.positiveResponses, 1u);
    EXPECT_EQ(repeat.routes[0].samples.at("22 F1 8C").response.back(), 0x41);
}

// A lone 3E answered 7E is what KWP2000 ECUs and lenient UDS ECUs both say:
// it marks KWP2000 only while nothing shows the ECU to be UDS.
TEST(AnalysisInterpretation, TesterPresentMarksKwpOnlyOutsideUds) {
    // A UDS 50 01 answer with P2 and P2* bytes; the short 50 01 form without them does not count
    // as UDS proof.
    const Bytes udsSession{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4};
    const struct {
        const char* name;
        std::vector<std::pair<Bytes, Bytes>> answers;
        bool uds;
        bool kwp;
    } cases[] = {
        {"tester present alone", {{{0x3E}, {0x7E}}}, false, true},
        {"UDS first", {{{0x10, 0x01}, udsSession}, {{0x3E}, {0x7E}}}, true, false},
        {"functional 3E before the ECU's own 10 01", {{{0x3E}, {0x7E}}, {{0x10, 0x01}, udsSession}}, true, false},
        {"strict UDS", {{{0x10, 0x01}, udsSession}, {{0x3E}, {0x7F, 0x3E, 0x13}}}, true, false},
        {"short 10 01 answer", {{{0x10, 0x01}, {0x50, 0x01}}, {{0x3E}, {0x7E}}}, false, true},
        {"KWP2000 identification as well",
         {{{0x3E}, {0x7E}}, {{0x1A, 0x80}, {0x5A, 0x80, 0x41}}, {{0x10, 0x01}, udsSession}},
         true,
         true},
        {"KWP2000 session after tester present",
         {{{0x3E}, {0x7E}}, {{0x10, 0x81}, {0x50, 0x81}}, {{0x10, 0x01}, udsSession}},
         true,
         true},
    };
    // Answers are fed in the listed order into a fresh route. The flags are checked after the last
    // answer, so the order of the evidence is what decides them.
    for (const auto& c : cases) {
        VehicleAnalysis analysis(oneRoute(), 1);
        for (const auto& [request, answer] : c.answers) analysis.accept(0, request, answer);
        EXPECT_EQ(analysis.routes[0].uds, c.uds) << c.name;
        EXPECT_EQ(analysis.routes[0].kwp, c.kwp) << c.name;
    }
}

TEST(AnalysisInterpretation, ObdFollowUpsAndFreezeFrames) {
    VehicleAnalysis analysis(oneRoute(), 1);
    auto& route = analysis.routes[0];
    route.queue.clear();
    analysis.accept(0, {0x01, 0x00}, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    // The route is not yet planned, so the OBD answer queues nothing.
    EXPECT_TRUE(route.queue.empty());  // discovery gate closed
    route.planned = true;
    route.samples.clear();
    // The samples are cleared so the same answer is not dropped as a repeat.
    analysis.accept(0, {0x01, 0x00}, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    std::vector<uint8_t> pids;
    for (const auto& probe : route.queue) pids.push_back(probe.request[1]);
    // Each set bit of the 4-byte mask, from the most significant bit, stands for a PID from 01 to
    // 20. For example, 0xBE = 1011 1110 gives 01, 03, 04, 05, 06 and 07.
    EXPECT_EQ(pids, (std::vector<uint8_t>{0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x13,
                                          0x14, 0x15, 0x1C, 0x20}));
    route.queue.clear();
    // The same bitmap rule applies to 22 F4 00. The first and last bits select F4 01 and F4 20,
    // and F4 20 leads on to the next range.
    analysis.accept(0, {0x22, 0xF4, 0x00}, {0x62, 0xF4, 0x00, 0x80, 0x00, 0x00, 0x01});
    ASSERT_EQ(route.queue.size(), 2u);
    EXPECT_EQ(route.queue[0].request, (Bytes{0x22, 0xF4, 0x01}));
    EXPECT_EQ(route.queue[1].request, (Bytes{0x22, 0xF4, 0x20}));

    route.queue.clear();
    // The two-byte DTC field 00 00 means no stored freeze frame, so there is no sample and no
    // follow-up.
    analysis.accept(0, {0x02, 0x02, 0x01}, {0x42, 0x02, 0x01, 0x00, 0x00});
    EXPECT_TRUE(route.queue.empty());
    EXPECT_EQ(route.samples.count("02 02 01"), 0u);
    // A stored DTC queues the support query 02 00 for that frame number.
    analysis.accept(0, {0x02, 0x02, 0x01}, {0x42, 0x02, 0x01, 0x01, 0x23});
    ASSERT_EQ(route.queue.size(), 1u);
    EXPECT_EQ(route.queue[0].request, (Bytes{0x02, 0x00, 0x01}));
    EXPECT_EQ(route.samples.count("02 02 01"), 1u);
    route.queue.clear();
    // Frame number 0 queues no support query.
    analysis.accept(0, {0x02, 0x02, 0x00}, {0x42, 0x02, 0x00, 0x01, 0x23});
    EXPECT_TRUE(route.queue.empty());
    // 0x40 marks PID 02 as supported in frame 1.
    analysis.accept(0, {0x02, 0x00, 0x01}, {0x42, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00});
    // The next freeze frame, and no 02 02 01 again: it is sampled already.
    ASSERT_EQ(route.queue.size(), 1u);
    EXPECT_EQ(route.queue[0].request, (Bytes{0x02, 0x02, 0x02}));
}

TEST(AnalysisInterpretation, ResultSizeCap) {
    VehicleAnalysis analysis(oneRoute(), 1);
    analysis.resultSizeEstimate = VehicleAnalysis::kResultSizeLimit - 650;
    analysis.accept(0, {0x22, 0x00, 0x01}, {0x62, 0x00, 0x01, 0x00});  // 670
    EXPECT_EQ(analysis.state, "failed");
    EXPECT_EQ(analysis.error,
              "Analysis result size limit reached; export the partial result and narrow the address range");
    EXPECT_EQ(analysis.routes[0].samples.size(), 0u);
    VehicleAnalysis exact(oneRoute(), 1);
    // An estimate that lands exactly on kResultSizeLimit is still allowed; only going over it
    // fails the run.
    exact.resultSizeEstimate = VehicleAnalysis::kResultSizeLimit - 670;
    exact.accept(0, {0x22, 0x00, 0x01}, {0x62, 0x00, 0x01, 0x00});
    EXPECT_TRUE(exact.running());
    EXPECT_EQ(exact.resultSizeEstimate, VehicleAnalysis::kResultSizeLimit);
}

TEST(AnalysisInterpretation, SweepClosesWhenEveryUdsEcuAnswered) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10, 0x11, 0x12}}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    // All three routes are marked as found UDS ECUs with empty queues, so only the sweep probe is
    // sent.
    for (auto& route : analysis.routes) {
        route.queue.clear();
        route.found = true;
        route.uds = true;
    }
    VehicleAnalysis::Probe sweep;
    sweep.request = {0x22, 0xF1, 0x00};
    sweep.functional = true;
    sweep.sweep = true;
    sweep.target = 0xE400;
    analysis.enqueue(sweep);
    analysis.poll(at(0));
    // After two of three UDS ECUs have answered, the sweep stays open.
    for (uint16_t source : {0x10, 0x11}) analysis.feedDiagnostic(source, 0x0E80, {0x7F, 0x22, 0x31}, at(5));
    EXPECT_EQ(analysis.openRequests.size(), 1u);
    // The third answer closes the sweep early and logs how many answers it collected.
    analysis.feedDiagnostic(0x12, 0x0E80, {0x7F, 0x22, 0x31}, at(6));
    EXPECT_TRUE(analysis.openRequests.empty());
    EXPECT_EQ(analysis.requestLog.back().outcome, "functional, 3 answers");
}

}  // namespace
}  // namespace karv
