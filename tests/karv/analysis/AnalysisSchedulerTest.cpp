/*
 * Scheduler tests that drive VehicleAnalysis through ScriptedCan: each builds a run from a JSON
 * config, calls poll at chosen times from at(ms), answers with reply, and checks both the frames
 * the scripted ECU got and the analysis counters. They cover the listening window, the duration
 * limit, timeouts and retries, back-pressure, route order, functional probes, the phase each depth
 * ends in, cancel and fail, and adaptive timing.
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

// The poll at exactly passiveListenMs ends listening and sends 10 01 in the same call, as a frame
// made of length byte 02, the request, and zero padding to eight bytes.
TEST(AnalysisScheduler, ListeningWindowSendsNothingThenFinishesAndSends) {
    ScriptedCan run(Json{{"passiveListenMs", 2000}, {"functionalDiscovery", false}});
    run.analysis.poll(at(0));
    run.analysis.poll(at(1999));
    EXPECT_TRUE(run.ecu.received.empty());
    EXPECT_EQ(run.analysis.phase, "listening");
    run.analysis.poll(at(2000));
    EXPECT_EQ(run.analysis.phase, "discovery");
    ASSERT_EQ(run.ecu.received.size(), 1u);
    EXPECT_EQ(run.ecu.received[0].id, 0x7E0u);
    EXPECT_EQ(run.ecu.received[0].payload(), (Bytes{0x02, 0x10, 0x01, 0, 0, 0, 0, 0}));
}

// At maxDurationMs the run fails with this message and its open requests are dropped.
TEST(AnalysisScheduler, DurationLimit) {
    ScriptedCan limited(Json{{"maxDurationMs", 1000}, {"passiveListenMs", 0}});
    limited.analysis.poll(at(0));
    limited.analysis.poll(at(999));
    EXPECT_TRUE(limited.analysis.running());
    limited.analysis.poll(at(1000));
    EXPECT_EQ(limited.analysis.state, "failed");
    EXPECT_EQ(limited.analysis.error,
              "Analysis duration limit reached; export the partial result or start a narrower scan");
    EXPECT_TRUE(limited.analysis.openRequests.empty());
}

// A route not yet found times out at 600 ms and is not retried; elapsedMs and atMs in the log both
// read 600 because the request was sent at 0.
TEST(AnalysisScheduler, UnfoundRouteTimesOutOnceWithoutRetry) {
    ScriptedCan run(oneRoute());
    run.analysis.poll(at(0));
    ASSERT_EQ(run.analysis.openRequests.size(), 1u);
    run.analysis.poll(at(599));
    EXPECT_EQ(run.analysis.openRequests.size(), 1u);
    run.analysis.poll(at(600));
    EXPECT_EQ(run.analysis.timeouts, 1u);
    EXPECT_EQ(run.analysis.retries, 0u);
    ASSERT_FALSE(run.analysis.requestLog.empty());
    EXPECT_EQ(run.analysis.requestLog[0].outcome, "timeout");
    EXPECT_EQ(run.analysis.requestLog[0].elapsedMs, 600);
    EXPECT_EQ(run.analysis.requestLog[0].atMs, 600);
    // Next probe waits for the route's client wait (50 + floor 60 = 110 ms).
    EXPECT_EQ(run.analysis.routes[0].nextProbeAt, at(710));
    EXPECT_TRUE(run.analysis.openRequests.empty());
    run.analysis.poll(at(709));
    EXPECT_TRUE(run.analysis.openRequests.empty());
    run.analysis.poll(at(710));
    ASSERT_EQ(run.analysis.openRequests.size(), 1u);
    EXPECT_EQ(run.analysis.openRequests[0].request, (Bytes{0x3E, 0x00}));
}

// A found route requeues a timed-out probe marked retry and lowers retriesLeft to 2; the retry
// goes out 1000 ms after the timeout. Its own timeout at 2200 gives up, and because the request
// was 19 02 0C, fault memory is marked unread with that request named in the detail.
TEST(AnalysisScheduler, FoundCanRouteRetriesAfterThePauseThenGivesUp) {
    ScriptedCan run(oneRoute());
    auto& analysis = run.analysis;
    analysis.routes[0].found = true;
    analysis.routes[0].queue.clear();
    VehicleAnalysis::Probe probe;
    probe.request = {0x19, 0x02, 0x0C};
    analysis.enqueue(probe);
    analysis.poll(at(0));
    analysis.poll(at(600));
    EXPECT_EQ(analysis.retries, 1u);
    EXPECT_EQ(analysis.routes[0].retriesLeft, 2u);
    ASSERT_EQ(analysis.routes[0].queue.size(), 1u);
    EXPECT_TRUE(analysis.routes[0].queue.front().retry);
    analysis.poll(at(1599));
    EXPECT_TRUE(analysis.openRequests.empty());
    analysis.poll(at(1600));
    ASSERT_EQ(analysis.openRequests.size(), 1u);
    EXPECT_TRUE(analysis.openRequests[0].retry);
    analysis.poll(at(2200));
    EXPECT_EQ(analysis.routes[0].faultMemory, "unread");
    EXPECT_EQ(analysis.routes[0].faultMemoryDetail, "no answer to 19 02 0C");
    EXPECT_EQ(analysis.retries, 1u);
}

// When 1A 81 goes unanswered on a planned route, every identifier of 0x80..0x9F that is not in
// kwpIdentifiersQueued is queued: 32 - 2 = 30, from 1A 82 to 1A 9F.
TEST(AnalysisScheduler, UnansweredKwpIdentificationQueuesTheDefaultOptions) {
    ScriptedCan run(oneRoute());
    auto& analysis = run.analysis;
    analysis.routes[0].queue.clear();
    analysis.routes[0].planned = true;
    analysis.routes[0].kwpIdentifiersQueued = {0x80, 0x81};
    VehicleAnalysis::Probe probe;
    probe.request = {0x1A, 0x81};
    analysis.enqueue(probe);
    analysis.poll(at(0));
    analysis.poll(at(600));
    ASSERT_EQ(analysis.routes[0].queue.size(), 30u);
    EXPECT_EQ(analysis.routes[0].queue.front().request, (Bytes{0x1A, 0x82}));
    EXPECT_EQ(analysis.routes[0].queue.back().request, (Bytes{0x1A, 0x9F}));
}

// Timeouts on two found routes in one poll halve parallelLimit from 8 to 4 and log one event. One
// route timing out twice, at 600 and again on its retry at 2200, leaves the limit at 8.
TEST(AnalysisScheduler, TimeoutsOnTwoFoundRoutesHalveTheParallelLimit) {
    ScriptedCan run(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x7E1}, {"replyId", 0x7E9}}}},
                         {"maxParallelEcus", 8}});
    auto& analysis = run.analysis;
    for (auto& route : analysis.routes) route.found = true;
    analysis.poll(at(0));
    EXPECT_EQ(analysis.openRequests.size(), 2u);
    analysis.poll(at(600));
    EXPECT_EQ(analysis.parallelLimit, 4u);
    EXPECT_EQ(analysis.backPressureEvents, 1u);
    bool logged = false;
    for (const auto& entry : analysis.requestLog) logged |= entry.outcome == "timeouts on several ECUs, fewer at once";
    EXPECT_TRUE(logged);

    ScriptedCan same(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"maxParallelEcus", 8}});
    same.analysis.routes[0].found = true;
    same.analysis.poll(at(0));
    same.analysis.poll(at(600));
    same.analysis.poll(at(1600));
    same.analysis.poll(at(2200));
    EXPECT_EQ(same.analysis.timeouts, 2u);
    EXPECT_EQ(same.analysis.parallelLimit, 8u);
}

// A 7F 10 21 answer is treated as busy: the limit halves, 10 01 returns to the front of the queue
// with busyCount 1, and the route is held for the 110 ms client wait.
TEST(AnalysisScheduler, BusyAnswerRequeuesAndHalves) {
    ScriptedCan run(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"maxParallelEcus", 8}});
    auto& analysis = run.analysis;
    analysis.poll(at(0));
    run.reply(0x7E8, {0x7F, 0x10, 0x21});
    EXPECT_EQ(analysis.parallelLimit, 4u);
    EXPECT_EQ(analysis.backPressureEvents, 1u);
    ASSERT_FALSE(analysis.routes[0].queue.empty());
    EXPECT_EQ(analysis.routes[0].queue.front().request, (Bytes{0x10, 0x01}));
    EXPECT_EQ(analysis.routes[0].queue.front().busyCount, 1u);
    EXPECT_EQ(analysis.routes[0].holdUntil, at(0) + std::chrono::milliseconds(110));
    EXPECT_EQ(analysis.requestLog.back().outcome, "busy");
}

// With two routes, one frame goes out at 0; after route 0 answers, its intervalMs pause lets route
// 1 send at 1 ms instead.
TEST(AnalysisScheduler, RouteOrderWithOneAtATime) {
    ScriptedCan run(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x7E1}, {"replyId", 0x7E9}}}},
                         {"intervalMs", 100}});
    auto& analysis = run.analysis;
    analysis.poll(at(0));
    ASSERT_EQ(run.ecu.received.size(), 1u);
    EXPECT_EQ(run.ecu.received[0].id, 0x7E0u);
    run.reply(0x7E8, {0x50, 0x01, 0x00, 0x32, 0x01, 0xF4});
    analysis.poll(at(1));
    ASSERT_EQ(run.ecu.received.size(), 2u);
    EXPECT_EQ(run.ecu.received[1].id, 0x7E1u);  // route 0 waits for its pause
}

// Functional discovery is on unless configured off. The 11-bit probe to 0x7DF is the only open
// request, and its answers do not release the next probe before the 600 ms expiry. Its three
// answers become one summary log entry, mark route 0 found and set obd2 on route 2.
TEST(AnalysisScheduler, FunctionalProbeGoesAloneAndSummarises) {
    ScriptedCan run(Json{{"passiveListenMs", 0}});
    auto& analysis = run.analysis;
    analysis.poll(at(0));
    ASSERT_EQ(analysis.openRequests.size(), 1u);
    EXPECT_TRUE(analysis.openRequests[0].functional);
    EXPECT_EQ(run.ecu.received[0].id, 0x7DFu);
    run.reply(0x7E8, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    run.reply(0x7E9, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    run.reply(0x7EA, {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11});
    analysis.poll(at(300));
    EXPECT_EQ(run.ecu.received.size(), 1u);
    analysis.poll(at(600));
    // The 29-bit functional probe follows once the first has expired.
    ASSERT_EQ(run.ecu.received.size(), 2u);
    EXPECT_EQ(run.ecu.received[1].id, 0x18DB33F1u);
    EXPECT_TRUE(run.ecu.received[1].extended);
    bool summary = false;
    for (const auto& entry : analysis.requestLog) {
        if (entry.outcome == "functional, 3 answers") summary = entry.id == 0x7DF && entry.elapsedMs == 600;
    }
    EXPECT_TRUE(summary);
    EXPECT_TRUE(analysis.routes[0].found);
    EXPECT_TRUE(analysis.routes[2].obd2);
}

// On a route known as uds, the queued 10 81 is dropped without a frame or log entry, so 3E goes
// out first.
TEST(AnalysisScheduler, UdsOnlyRouteDropsTheKwpSessionProbe) {
    ScriptedCan run(oneRoute());
    auto& analysis = run.analysis;
    analysis.routes[0].uds = true;
    analysis.routes[0].queue.clear();
    VehicleAnalysis::Probe probe;
    probe.request = {0x10, 0x81};
    analysis.enqueue(probe);
    probe.request = {0x3E, 0x00};
    analysis.enqueue(probe);
    analysis.poll(at(0));
    ASSERT_EQ(run.ecu.received.size(), 1u);
    EXPECT_EQ(run.ecu.received[0].payload()[1], 0x3E);
    EXPECT_TRUE(analysis.requestLog.empty());
}

// Each depth runs to completion in 10 ms steps; basic ends in discovery, and the others end in a
// phase named after the depth. The 100000 ms bound stops a run that never finishes.
TEST(AnalysisScheduler, PhasesEachDepthEndsIn) {
    for (const char* depth : {"basic", "standard", "deep"}) {
        ScriptedCan run(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"depth", depth}, {"timeoutMs", 50}});
        for (int64_t t = 0; t < 100000 && run.analysis.running(); t += 10) run.analysis.poll(at(t));
        EXPECT_EQ(run.analysis.state, "completed") << depth;
        EXPECT_EQ(run.analysis.phase, std::string(depth) == "basic" ? "discovery" : depth) << depth;
    }
}

// fail still overrides a cancelled run; on a completed run, cancel changes nothing and poll still
// advances now.
TEST(AnalysisScheduler, CancelAndFail) {
    ScriptedCan run(oneRoute());
    run.analysis.poll(at(0));
    run.analysis.cancel();
    EXPECT_EQ(run.analysis.state, "cancelled");
    EXPECT_TRUE(run.analysis.openRequests.empty());
    EXPECT_FALSE(run.analysis.running());
    run.analysis.fail("boom");
    EXPECT_EQ(run.analysis.state, "failed");
    EXPECT_EQ(run.analysis.error, "boom");

    ScriptedCan done(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"depth", "basic"}, {"timeoutMs", 50}});
    for (int64_t t = 0; t < 10000 && done.analysis.running(); t += 10) done.analysis.poll(at(t));
    done.analysis.cancel();
    EXPECT_EQ(done.analysis.state, "completed");
    done.analysis.poll(at(20000));
    EXPECT_EQ(done.analysis.now, at(20000));
}

// deltaP2Ms has a 60 ms floor that these latencies do not raise. p2ClientMs adds it to the route's
// p2ServerMs of 50 to get 110, is capped at timeoutMs (100 in the tight case), and equals the
// floor alone when p2ServerMs is 0.
TEST(AnalysisScheduler, AdaptiveFigures) {
    VehicleAnalysis analysis(oneRoute(), 1);
    auto& route = analysis.routes[0];
    EXPECT_EQ(analysis.deltaP2Ms(route), 60);
    route.latenciesMs = {10, 12, 40};
    EXPECT_EQ(analysis.deltaP2Ms(route), 60);
    EXPECT_EQ(analysis.p2ClientMs(route), 110);
    VehicleAnalysis tight({{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"timeoutMs", 100}}, 1);
    tight.routes[0].latenciesMs = {10, 12, 40};
    EXPECT_EQ(tight.p2ClientMs(tight.routes[0]), 100);
    route.latenciesMs.clear();
    route.p2ServerMs = 0;
    EXPECT_EQ(analysis.p2ClientMs(route), 60);
}

// An already found uds route is planned in the first poll while the other route is still in
// discovery; the phase member stays discovery, but status reports standard.
TEST(AnalysisScheduler, EarlyPlanningWithSeveralEcusAtOnce) {
    ScriptedCan run(Json{{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x7E1}, {"replyId", 0x7E9}}}},
                         {"maxParallelEcus", 2}});
    auto& analysis = run.analysis;
    analysis.routes[0].queue.clear();
    analysis.routes[0].found = true;
    analysis.routes[0].uds = true;
    analysis.poll(at(0));
    EXPECT_TRUE(analysis.routes[0].planned);
    EXPECT_FALSE(analysis.routes[1].planned);
    EXPECT_EQ(analysis.phase, "discovery");
    EXPECT_EQ(analysis.status()["phase"], "standard");
}

}  // namespace
}  // namespace karv
