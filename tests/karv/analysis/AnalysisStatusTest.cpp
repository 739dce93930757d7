/*
 * Tests for the JSON that status() builds: its key set, defaults for CAN and DoIP setups,
 * in-flight deadlines, request rate and remaining-time estimate, remaining planned requests with
 * sweeps, the reported phase, timeout and interval, warnings, and per-ECU entries. Most tests set
 * the members status reads (now, sendTimes, samples, fault-memory fields) directly instead of
 * driving traffic, so each expected figure follows from those members alone.
 */
#include <gtest/gtest.h>

#include "AnalysisEngineSupport.h"

namespace karv {
namespace {

using test::at;
using test::oneRoute;
using Bytes = VehicleAnalysis::Bytes;
using Json = nlohmann::json;

// Response header followed by the characters of value.
Bytes text(Bytes prefix, const std::string& value) {
    prefix.insert(prefix.end(), value.begin(), value.end());
    return prefix;
}

// nlohmann::json keeps object keys sorted by default, so this alphabetical list checks the names
// and their count together.
TEST(AnalysisStatus, MembersBeforeTheFirstPoll) {
    VehicleAnalysis can(Json::object(), 3);
    const Json status = can.status();
    EXPECT_EQ(status.size(), 37u);
    const std::vector<std::string> keys{"adaptiveFloorMs", "adaptiveTiming", "backPressure", "completedRequests",
                                        "currentRequest", "currentRequestId", "depth", "discardedAnswers",
                                        "discoveryTimeoutMs", "ecus", "elapsedMs", "error", "estimatedRemainingMs",
                                        "functionalAddress", "functionalSweep", "inFlight", "intervalMs",
                                        "linkRoundTripMs", "maxParallelEcus", "name", "negativeResponses",
                                        "parallelLimit", "passive", "phase", "positiveResponses",
                                        "remainingPlannedRequests", "requests", "requestsPerSecond", "retries",
                                        "runId", "state", "testerAddress", "timeoutMs", "timeouts", "transport", "vin",
                                        "warnings"};
    std::vector<std::string> actual;
    for (const auto& item : status.items()) actual.push_back(item.key());
    EXPECT_EQ(actual, keys);
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["phase"], "listening");
    EXPECT_EQ(status["elapsedMs"], 0);
    EXPECT_TRUE(status["currentRequestId"].is_null());
    EXPECT_EQ(status["currentRequest"], "");
    EXPECT_TRUE(status["requestsPerSecond"].is_null());
    EXPECT_TRUE(status["discoveryTimeoutMs"].is_null());
    EXPECT_TRUE(status["functionalAddress"].is_null());
    EXPECT_EQ(status["testerAddress"], 249);
    EXPECT_EQ(status["passive"].size(), 8u);
    EXPECT_EQ(status["passive"]["testerAddress"], "0xF9");
    EXPECT_EQ(status["remainingPlannedRequests"], 2);
    EXPECT_EQ(status["runId"], 3);
    EXPECT_EQ(status["timeoutMs"], 600);
    EXPECT_TRUE(status["linkRoundTripMs"].is_null());

    // DoIP setups report their own discovery timeout, functional address and tester address, and
    // they have no passive block.
    VehicleAnalysis doip({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    const Json d = doip.status();
    EXPECT_EQ(d["discoveryTimeoutMs"], 1500);
    EXPECT_EQ(d["functionalAddress"], 0xE400);
    EXPECT_EQ(d["testerAddress"], 0x0E80);
    EXPECT_TRUE(d["passive"].is_null());
    // linkRoundTrip is a (median, max) pair, shown under those names.
    doip.linkRoundTrip = std::make_pair(1.5, 4.0);
    EXPECT_EQ(doip.status()["linkRoundTripMs"], (Json{{"max", 4.0}, {"median", 1.5}}));
}

TEST(AnalysisStatus, InFlightRateAndEstimate) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}, {"functionalDiscovery", true}}, 1);
    // A no-op sender lets poll send the first request.
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.poll(at(0));
    analysis.now = at(1500 - 3);  // deadline at 1500
    Json status = analysis.status();
    EXPECT_EQ(status["currentRequestId"], 0xE400);
    EXPECT_EQ(status["currentRequest"], "3E 00");
    // deadlineMs is the time left before the 1500 ms deadline, truncated to whole milliseconds and
    // never negative: 3 ms left gives 3, 2.9 ms gives 2, and 3 ms past gives 0.
    EXPECT_EQ(status["inFlight"][0]["deadlineMs"], 3);
    analysis.now = at(1503);
    EXPECT_EQ(analysis.status()["inFlight"][0]["deadlineMs"], 0);
    analysis.now = at(0) + std::chrono::microseconds(1500 * 1000 - 2900);
    EXPECT_EQ(analysis.status()["inFlight"][0]["deadlineMs"], 2);

    VehicleAnalysis rate(oneRoute(), 1);
    rate.routes[0].queue.clear();
    // Fifteen send times give no rate. A sixteenth at 1500 makes 15 intervals over 1.5 s, or 10
    // per second, and 42 queued probes at that rate give 4200 ms. Equal send times give no
    // estimate.
    for (int i = 0; i < 15; ++i) rate.sendTimes.push_back(at(i * 100));
    EXPECT_TRUE(rate.status()["requestsPerSecond"].is_null());
    rate.sendTimes.push_back(at(1500));
    for (int i = 0; i < 42; ++i) rate.routes[0].queue.push_back(VehicleAnalysis::Probe{});
    status = rate.status();
    EXPECT_DOUBLE_EQ(status["requestsPerSecond"].get<double>(), 10.0);
    EXPECT_EQ(status["estimatedRemainingMs"], 4200);
    rate.sendTimes.assign(20, at(7));
    EXPECT_TRUE(rate.status()["estimatedRemainingMs"].is_null());
}

TEST(AnalysisStatus, RemainingRequestsWithSweeps) {
    VehicleAnalysis analysis(oneRoute(), 1);
    auto& route = analysis.routes[0];
    route.queue.clear();
    route.sweeps.push_back({0, 0x22, 0xF180, 0xF1FF});
    // The F180..F1FF sweep adds nothing because sweepSkips drops F1xx, 0x01..0x10 on service 21
    // adds 16, and a sweep whose start 0x11 is past its end adds none.
    EXPECT_EQ(analysis.status()["remainingPlannedRequests"], 0);
    route.sweeps.push_back({0, 0x21, 0x01, 0x10});
    EXPECT_EQ(analysis.status()["remainingPlannedRequests"], 16);
    route.sweeps.push_back({0, 0x21, 0x11, 0x10});
    EXPECT_EQ(analysis.status()["remainingPlannedRequests"], 16);
    route.sweeps.push_back({0, 0x1A, 0x00, 0xFF});  // 0x80 is queued already
    EXPECT_EQ(analysis.status()["remainingPlannedRequests"], 16 + 255);
}

TEST(AnalysisStatus, PhaseTimeoutAndInterval) {
    VehicleAnalysis analysis({{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}, {"intervalMs", 200}}, 1);
    // The reported phase becomes standard once a route is planned, while the phase member stays
    // discovery. With an answer counted, the interval follows the slowest answer: 60 ms gives 35,
    // while 1000 ms keeps the configured 200. currentTimeoutMs replaces the reported timeout.
    EXPECT_EQ(analysis.status()["phase"], "discovery");
    analysis.routes[0].planned = true;
    EXPECT_EQ(analysis.status()["phase"], "standard");
    EXPECT_EQ(analysis.phase, "discovery");
    EXPECT_EQ(analysis.status()["intervalMs"], 200);
    analysis.answerCount = 1;
    analysis.slowestAnswerMs = 60;
    EXPECT_EQ(analysis.status()["intervalMs"], 35);
    analysis.slowestAnswerMs = 1000;
    EXPECT_EQ(analysis.status()["intervalMs"], 200);
    analysis.currentTimeoutMs = 123;
    EXPECT_EQ(analysis.status()["timeoutMs"], 123);
}

TEST(AnalysisStatus, WarningsInRouteOrder) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10, 0x11, 0x12}}}, 1);
    analysis.routes[0].faultMemory = "partial";
    analysis.routes[0].faultMemoryDetail = "pending DTCs only; the stored ones were not read";
    analysis.routes[1].unreachable = true;
    analysis.routes[1].faultMemory = "unread";
    analysis.routes[1].faultMemoryDetail = "no answer to 19 02 0C";
    analysis.routes[2].faultMemory = "read";
    // Warnings follow route order, with unreachable before the fault-memory note within a route,
    // and a fault memory marked read adds none. Warnings cover routes not found, while ecus lists
    // only found ones.
    const Json warnings = analysis.status()["warnings"];
    EXPECT_EQ(warnings, (Json{"ECU 0x10: fault memory read with pending DTCs only; the stored ones were not read",
                              "ECU 0x11: the gateway reported it unreachable; its remaining requests were skipped",
                              "ECU 0x11: fault memory not read (no answer to 19 02 0C); the spec replays it as empty"}));
    EXPECT_TRUE(analysis.status()["ecus"].empty());  // none found, warnings all the same
}

TEST(AnalysisStatus, EcuEntries) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10, 0x11, 0x12, 0x13}}}, 1);
    // Each sample marks its route found and stores the pair under the request's byte text.
    auto sample = [&](size_t route, Bytes request, Bytes response) {
        analysis.routes[route].found = true;
        analysis.routes[route].samples[VehicleAnalysis::bytes(request)] = {request, response};
    };
    // ECU 0: UDS inferred only; identity cleaning; VIN; DTCs.
    analysis.routes[0].udsInferred = true;
    sample(0, {0x22, 0xF1, 0x90}, text({0x62, 0xF1, 0x90}, "WVWZZZ1KZ6W000001"));
    // Of these five reads, only the serial number and the VIN reach identity; the serial loses the
    // 00 FF bytes and the surrounding spaces.
    sample(0, {0x22, 0xF1, 0x8C}, text({0x62, 0xF1, 0x8C, 0x00, 0xFF, ' '}, "SN 1 "));
    sample(0, {0x22, 0xF1, 0x97}, text({0x62, 0xF1, 0x97}, "A\nB"));
    sample(0, {0x22, 0xF1, 0x95}, text({0x62, 0xF1, 0x95}, " AB "));
    sample(0, {0x22, 0xF1, 0x93}, text({0x62, 0xF1, 0x93}, "ANY"));
    sample(0, {0x19, 0x02, 0x08}, {0x59, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x08});
    sample(0, {0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x08, 0xAB, 0xCD, 0xEF});
    analysis.routes[0].negativeResponses["0x22:0x31"] = 2;
    analysis.routes[0].faultMemory = "read";
    // ECU 1: kwp with inferred UDS; KWP codes; second VIN ignored.
    analysis.routes[1].kwp = true;
    analysis.routes[1].udsInferred = true;
    sample(1, {0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x02, 0x12, 0x34, 0x08, 0x56, 0x78, 0x08});
    sample(1, {0x1A, 0x90}, text({0x5A, 0x90}, "WBA00000000000009"));
    sample(1, {0x21, 0x01}, {0x61, 0x01, 0x00});
    // ECU 2: OBD-II codes; VIN answer too short.
    analysis.routes[2].obd2 = true;
    sample(2, {0x03}, {0x43, 0x02, 0x00, 0x00, 0x01, 0x23});
    sample(2, {0x07}, {0x47, 0x01, 0x23});
    sample(2, {0x09, 0x02}, {0x49, 0x02, 0x01});
    // ECU 3: no protocol; an SVK; a DTC answer too short.
    sample(3, {0x22, 0xF1, 0x01}, {0x62, 0xF1, 0x01, 0, 0, 0, 1, 0x08, 0x00, 0x00, 0x1A, 0x2B, 0x03, 0x0C, 0x07});
    sample(3, {0x18, 0x11, 0xFF, 0xFF}, {0x58, 0x01, 0x12, 0x34});

    const Json status = analysis.status();
    ASSERT_EQ(status["ecus"].size(), 4u);
    const Json& e0 = status["ecus"][0];
    EXPECT_EQ(e0.size(), 11u);
    EXPECT_EQ(e0["protocols"], (Json{"uds"}));
    EXPECT_EQ(e0["confidence"], "inferred");
    EXPECT_EQ(e0["dtcs"], 1);  // the same code twice; AB CD EF has no status byte
    EXPECT_EQ(e0["faultMemory"], "read");
    // identifiers counts reads by service: data for 22, ecu for 1A and local for 21, as route 1's
    // single 1A 90 and 21 01 show; responses counts all seven samples.
    EXPECT_EQ(e0["identifiers"], (Json{{"data", 5}, {"ecu", 0}, {"local", 0}}));
    EXPECT_EQ(e0["identity"], (Json{{{"label", "Serial number"}, {"value", "SN 1"}},
                                    {{"label", "VIN"}, {"value", "WVWZZZ1KZ6W000001"}}}));
    EXPECT_EQ(e0["negativeResponses"], (Json{{"0x22:0x31", 2}}));
    EXPECT_EQ(e0["responses"], 7);
    EXPECT_EQ(e0["requestId"], 0x10);
    EXPECT_EQ(status["vin"], "WVWZZZ1KZ6W000001");

    // Inferred UDS alone gives inferred, kwp gives confirmed with protocols listing kwp only, and
    // no protocol gives unresolved; the status VIN comes from route 0.
    const Json& e1 = status["ecus"][1];
    EXPECT_EQ(e1["protocols"], (Json{"kwp"}));
    EXPECT_EQ(e1["confidence"], "confirmed");
    // The 58 answer has count 02 followed by three bytes per code: 12 34 08 and 56 78 08.
    EXPECT_EQ(e1["dtcs"], 2);
    EXPECT_TRUE(e1["faultMemory"].is_null());
    EXPECT_EQ(e1["identifiers"], (Json{{"data", 0}, {"ecu", 1}, {"local", 1}}));

    const Json& e2 = status["ecus"][2];
    EXPECT_EQ(e2["protocols"], (Json{"obd2"}));
    // The zero code 00 00 is not counted, and 01 23 from both 03 and 07 counts once.
    EXPECT_EQ(e2["dtcs"], 1);
    EXPECT_TRUE(e2["identity"].empty());

    const Json& e3 = status["ecus"][3];
    EXPECT_EQ(e3["protocols"], Json::array());
    EXPECT_EQ(e3["confidence"], "unresolved");
    // The 18 11 answer claims one code but holds only two bytes, so it counts zero; the SVK from
    // 22 F1 01 is still listed in identity.
    EXPECT_EQ(e3["dtcs"], 0);
    EXPECT_EQ(e3["identity"], (Json{{{"label", "BMW SVK"}, {"value", "swfl_00001a2b-003.012.007"}}}));
}

// Short KWP and UDS records count nothing; OBD 43 answers give one code with or without the count
// byte, and the zero slot in the 4A answer is skipped.
TEST(AnalysisStatus, KwpAndObdCodeCounting) {
    struct Case {
        Bytes request;
        Bytes answer;
        int codes;
    };
    const Case cases[] = {
        {{0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x00}, 0},
        {{0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x01, 0x12, 0x34}, 0},
        {{0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x02, 0x12, 0x34, 0x08, 0x56, 0x78, 0x08}, 2},
        {{0x03}, {0x43, 0x01, 0x01, 0x23}, 1},
        {{0x03}, {0x43, 0x01, 0x23}, 1},
        {{0x0A}, {0x4A, 0x02, 0x00, 0x00, 0x01, 0x23}, 1},
        {{0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x08}, 1},
        {{0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF, 0x12, 0x34, 0x56}, 0},
    };
    for (const Case& c : cases) {
        VehicleAnalysis analysis(oneRoute(), 1);
        analysis.routes[0].found = true;
        analysis.routes[0].samples[VehicleAnalysis::bytes(c.request)] = {c.request, c.answer};
        EXPECT_EQ(analysis.status()["ecus"][0]["dtcs"], c.codes) << VehicleAnalysis::bytes(c.answer);
    }
}

}  // namespace
}  // namespace karv
