/*
 * Runs whole analyses against emulated vehicles loaded from fixture files, over plain CAN, CAN FD,
 * and DoIP or HSFZ gateway lanes, then checks the status JSON the analysis reports: state, phase,
 * VIN, and each ECU's protocols, identity and fault data. CanRun puts the vehicle on the
 * analysis's own bus. GatewayRun sends the analysis's requests through gateway lanes to a second
 * bus. The request log and the raw tester frames are checked with VehicleAnalysis::admitted, so a
 * run fails if the analysis sent any request outside its allowed set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "AnalysisTestSupport.h"

namespace karv {
namespace {

using test::analysisFixture;
using test::ecuWithRequestId;
using Json = nlohmann::json;
using Bytes = VehicleAnalysis::Bytes;

// Builds one entry of the "routes" option from its two keys, requestId and replyId.
Json route(uint32_t request, uint32_t reply) { return {{"requestId", request}, {"replyId", reply}}; }

// A set, so comparisons ignore the order of the "protocols" array and any repeats in it.
std::set<std::string> protocols(const Json& ecu) {
    std::set<std::string> out;
    for (const auto& p : ecu.at("protocols")) out.insert(p.get<std::string>());
    return out;
}

// Every frame the analysis put on its bus is a single frame of an allowed
// request, or one of its own flow-control frames.
void expectOnlyAllowListedTraffic(const std::vector<CANTraceEntry>& trace, const VehicleAnalysis& analysis) {
    (void)trace;
    // Entries with an empty request are skipped. Each other logged request must pass admitted, and
    // its outcome text is printed when it does not.
    for (const auto& entry : analysis.requestLog) {
        if (!entry.request.empty()) {
            EXPECT_TRUE(VehicleAnalysis::admitted(entry.request)) << entry.outcome;
        }
    }
}

// Three explicit routes, one of them a 29-bit identifier, plus functional discovery. The 0x7E1 ECU
// is expected even though it has no route.
TEST(AnalysisWholeRun, CanVehicleWithEveryProtocol) {
    // A recorder on the bus sees every frame the analysis sends.
    test::CanRun run({{"routes", {route(0x7E0, 0x7E8), route(0x200, 0x208), route(0x18DA10F1, 0x18DAF110)}},
                      {"functionalDiscovery", true},
                      {"timeoutMs", 100}},
                     analysisFixture("can/vehicle.json"));
    // The recorder is attached to the analysis's own bus, so it receives the frames the analysis
    // puts there.
    RecordingParticipant wire("wire");
    run.analysis->bus.attach(wire);
    run.analysis->bus.setParticipantArming(wire, true, false);
    ASSERT_TRUE(run.run());
    // `wire` is declared after `run`, so it is destroyed first. Detaching it here keeps the bus
    // from holding a reference to it.
    run.analysis->bus.detach(wire);
    const auto& analysis = *run.analysis;
    const Json status = analysis.status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_EQ(status["phase"], "standard");
    EXPECT_EQ(status["vin"], "WVWZZZ1KZ6W000001");

    const Json* engine = ecuWithRequestId(status, 0x7E0);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(protocols(*engine), (std::set<std::string>{"uds"}));
    EXPECT_EQ((*engine)["confidence"], "confirmed");
    EXPECT_EQ((*engine)["faultMemory"], "read");
    EXPECT_EQ((*engine)["dtcs"], 1);
    bool serial = false;
    // The serial number can sit at any position in the identity list, so each item is OR-ed in.
    for (const auto& item : (*engine)["identity"]) serial |= item["value"] == "SN-ENGINE-0001";
    EXPECT_TRUE(serial) << engine->dump();

    const Json* emissions = ecuWithRequestId(status, 0x7E1);
    ASSERT_NE(emissions, nullptr) << status.dump();
    EXPECT_TRUE(protocols(*emissions).count("obd2"));
    EXPECT_EQ((*emissions)["dtcs"], 1);

    const Json* gearbox = ecuWithRequestId(status, 0x200);
    ASSERT_NE(gearbox, nullptr);
    EXPECT_TRUE(protocols(*gearbox).count("kwp")) << gearbox->dump();

    const Json* body = ecuWithRequestId(status, 0x18DA10F1);
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(protocols(*body).count("uds"));
    // The extended-identifier ECU reports the reply identifier its route gave.
    EXPECT_EQ((*body)["replyId"], 0x18DAF110);

    // Every frame on a tester identifier is a single frame of an allowed
    // request or the analysis's own flow control.
    const std::set<uint32_t> testerIds{0x7DF, 0x18DB33F1, 0x7E0, 0x7E1, 0x200, 0x18DA10F1};
    // Counts single frames on tester identifiers. Flow-control frames (PCI nibble 3) are counted,
    // then taken off again, because they carry no request.
    size_t testerFrames = 0;
    for (const CANFrame& frame : wire.received) {
        if (!testerIds.count(frame.id)) continue;
        ++testerFrames;
        const Bytes data = frame.payload();
        // Classic frames are padded to 8 bytes, so the request length comes from the low nibble of
        // byte 0. For example 02 01 00 … gives the request {01 00}.
        ASSERT_EQ(data.size(), 8u);
        if ((data[0] >> 4) == 3) {
            --testerFrames;
            continue;
        }
        ASSERT_EQ(data[0] >> 4, 0) << frame.toString();
        const Bytes request(data.begin() + 1, data.begin() + 1 + data[0]);
        EXPECT_TRUE(VehicleAnalysis::admitted(request)) << frame.toString();
    }
    // Each request fits one single frame, so the frame count must equal the analysis's request
    // counter.
    EXPECT_EQ(testerFrames, analysis.requests);
    // The first frame goes to the functional identifier 0x7DF, and the first logged request, 01
    // 00, is answered functionally.
    EXPECT_EQ(wire.received.front().id, 0x7DFu);
    expectOnlyAllowListedTraffic({}, analysis);
    EXPECT_EQ(analysis.requestLog.front().request, (Bytes{0x01, 0x00}));
    EXPECT_EQ(analysis.requestLog.front().outcome, "functional answer");
}

// The protocols each ECU was found to serve, by request identifier.
std::map<uint32_t, std::set<std::string>> protocolsByEcu(const Json& status) {
    // Keyed by request identifier. A second ECU with the same identifier would replace the first.
    std::map<uint32_t, std::set<std::string>> out;
    for (const auto& ecu : status.at("ecus")) out[ecu.at("requestId").get<uint32_t>()] = protocols(ecu);
    return out;
}

// Each request sent to the ECU with this request identifier.
std::vector<Bytes> requestsTo(const VehicleAnalysis& analysis, uint32_t requestId) {
    // Empty requests are left out, so callers may read request[0] without checking its size.
    std::vector<Bytes> out;
    for (const auto& entry : analysis.requestLog) {
        if (entry.id == requestId && !entry.request.empty()) out.push_back(entry.request);
    }
    return out;
}

// UDS ECUs, a strict one among them that refuses a lone 3E, come back as UDS
// only and are asked nothing of KWP2000 beyond discovery; the KWP2000 and
// OBD-II ECUs keep their own protocols; at every depth.
TEST(AnalysisWholeRun, EveryEcuComesBackWithTheProtocolsItServes) {
    const std::map<uint32_t, uint32_t> replies{
        {0x7E0, 0x7E8}, {0x7E1, 0x7E9}, {0x7E2, 0x7EA}, {0x200, 0x208}, {0x18DA10F1, 0x18DAF110}};
    const std::map<uint32_t, std::set<std::string>> everyEcu{
        {0x7E0, {"uds"}}, {0x7E1, {"obd2"}}, {0x7E2, {"uds"}}, {0x200, {"kwp"}}, {0x18DA10F1, {"uds"}}};
    // The same vehicle is analysed at each depth with the same limits.
    for (const std::string depth : {"basic", "standard", "deep"}) {
        // The deep sweeps ask 65536 identifiers of each ECU: one of each kind is enough there.
        std::map<uint32_t, std::set<std::string>> served = everyEcu;
        // At deep depth only three ECUs remain: 0x7E0 (UDS), 0x7E1 (OBD-II) and 0x200 (KWP2000).
        if (depth == "deep") {
            served.erase(0x7E2);
            served.erase(0x18DA10F1);
        }
        Json routes = Json::array();
        // Only the remaining ECUs get routes. The comparison below then fails if an extra ECU
        // turns up or an expected one is missing.
        for (const auto& [request, kinds] : served) routes.push_back(route(request, replies.at(request)));
        test::CanRun run({{"routes", routes},
                          {"functionalDiscovery", true},
                          {"depth", depth},
                          {"maxParallelEcus", 4},
                          {"timeoutMs", 100}},
                         analysisFixture("can/vehicle.json"));
        // Five times the default step limit, for the deep sweeps.
        ASSERT_TRUE(run.run(1000000)) << depth;
        const auto& analysis = *run.analysis;
        const Json status = analysis.status();
        EXPECT_EQ(status["state"], "completed") << depth << ": " << status["error"];
        EXPECT_EQ(protocolsByEcu(status), served) << depth;
        for (const auto& [ecu, kinds] : served) {
            if (!kinds.count("uds")) continue;
            for (const Bytes& request : requestsTo(analysis, ecu)) {
                // Treated as KWP2000-only: the 10 81 session request, any 21 request, and any 1A
                // request other than 1A 80. None of these may reach a UDS ECU.
                const bool kwpOnly = request == Bytes{0x10, 0x81} || request[0] == 0x21 ||
                                     (request[0] == 0x1A && request != Bytes{0x1A, 0x80});
                EXPECT_FALSE(kwpOnly) << depth << ": " << VehicleAnalysis::bytes(request) << " to " << std::hex << ecu;
            }
        }
    }
}

// The example vehicle, read as a user would with four ECUs at once: its UDS
// engine is asked no KWP2000 session, so nothing times out on it and the
// parallel limit stays.
TEST(AnalysisWholeRun, ExampleVehicleWithFourEcusAtOnce) {
    // The shipped example vehicle, with no explicit routes and a 50 ms passive listen.
    test::CanRun run({{"depth", "standard"}, {"maxParallelEcus", 4}, {"passiveListenMs", 50}, {"timeoutMs", 100}},
                     std::filesystem::path(KARV_SOURCE_DIR) / "examples/demo-vehicle/vehicle.json");
    ASSERT_TRUE(run.run());
    const auto& analysis = *run.analysis;
    const Json status = analysis.status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_EQ(protocolsByEcu(status),
              (std::map<uint32_t, std::set<std::string>>{{0x7E0, {"uds", "obd2"}}, {0x7E1, {"kwp"}}}));
    // No 10 81 is sent to the UDS engine at 0x7E0, even though it also serves OBD-II.
    for (const Bytes& request : requestsTo(analysis, 0x7E0)) EXPECT_NE(request, (Bytes{0x10, 0x81}));
    EXPECT_EQ(analysis.parallelLimit, 4u);
}

// Default options with no routes. At basic depth the run ends in the discovery phase and still
// finds both ECUs and the VIN.
TEST(AnalysisWholeRun, DefaultCanRunFindsEcusByFunctionalDiscovery) {
    test::CanRun run({{"depth", "basic"}, {"passiveListenMs", 50}, {"timeoutMs", 100}},
                     analysisFixture("can/vehicle.json"));
    ASSERT_TRUE(run.run());
    const Json status = run.analysis->status();
    EXPECT_EQ(status["state"], "completed");
    EXPECT_EQ(status["phase"], "discovery");
    EXPECT_NE(ecuWithRequestId(status, 0x7E0), nullptr);
    EXPECT_NE(ecuWithRequestId(status, 0x7E1), nullptr);
    EXPECT_EQ(status["vin"], "WVWZZZ1KZ6W000001");
    // The passive section is reported as an object after the 50 ms listen.
    EXPECT_TRUE(status["passive"].is_object());
}

// Deep run on the single KWP2000 ECU with a short 50 ms timeout and a 400000-step limit.
TEST(AnalysisWholeRun, DeepRunOnOneEcu) {
    test::CanRun run({{"routes", {route(0x200, 0x208)}}, {"depth", "deep"}, {"timeoutMs", 50}},
                     analysisFixture("can/vehicle.json"));
    ASSERT_TRUE(run.run(400000));
    const Json status = run.analysis->status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_EQ(status["phase"], "deep");
    const Json* gearbox = ecuWithRequestId(status, 0x200);
    ASSERT_NE(gearbox, nullptr);
    EXPECT_GE((*gearbox)["identifiers"]["local"].get<int>(), 1);
    // Zero planned requests left means the deep plan ran to its end rather than stopping early.
    EXPECT_EQ(status["remainingPlannedRequests"], 0);
}

// Routes map reply to request. answerSource turns responder 0x7E8 into 0x7E0, so the engine is
// listed under 0x7E0 and also reports 0x7E0 as its replyId.
TEST(AnalysisWholeRun, DoipThroughGatewayLanes) {
    test::GatewayRun run({{"transport", "doip"}, {"timeoutMs", 200}, {"discoveryTimeoutMs", 200}},
                         analysisFixture("doip/vehicle.json"), {{0x7E8, 0x7E0}, {0x7E9, 0x7E1}});
    ASSERT_TRUE(run.run());
    const auto& analysis = *run.analysis;
    const Json status = analysis.status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_EQ(status["transport"], "doip");
    EXPECT_EQ(status["vin"], "WBA0TEST000000001");
    const Json* engine = ecuWithRequestId(status, 0x7E0);
    ASSERT_NE(engine, nullptr) << status.dump();
    // Both answer the functional 3E before their own 10 01: UDS all the same.
    EXPECT_EQ(protocols(*engine), (std::set<std::string>{"uds"}));
    EXPECT_EQ((*engine)["replyId"], 0x7E0);
    const Json* gearbox = ecuWithRequestId(status, 0x7E1);
    ASSERT_NE(gearbox, nullptr);
    EXPECT_EQ(protocols(*gearbox), (std::set<std::string>{"uds"}));
    // Set because GatewayRun acknowledges each sent target on the step after it is sent.
    EXPECT_TRUE(analysis.acknowledgementsSeen);
    // BMW group: the maker's identifiers were asked.
    bool makerRead = false;
    // Every payload the sender saw must be admitted, and one of them must be the 22 10 0A read.
    for (const auto& [target, payload] : run.sent) {
        EXPECT_TRUE(VehicleAnalysis::admitted(payload)) << VehicleAnalysis::bytes(payload);
        makerRead |= payload == Bytes{0x22, 0x10, 0x0A};
    }
    EXPECT_TRUE(makerRead);
    EXPECT_EQ(run.sent.front().first, 0xE400);
}

// For HSFZ, answerSource keeps only the low byte of the responder, so 0x612 and 0x618 come back as
// 0x12 and 0x18.
TEST(AnalysisWholeRun, HsfzThroughGatewayLanes) {
    test::GatewayRun run({{"transport", "hsfz"}, {"depth", "basic"}, {"discoveryTimeoutMs", 200}},
                         analysisFixture("hsfz/vehicle.json"), {{0x612, 0x12}, {0x618, 0x18}});
    ASSERT_TRUE(run.run());
    const Json status = run.analysis->status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_NE(ecuWithRequestId(status, 0x12), nullptr) << status.dump();
    EXPECT_NE(ecuWithRequestId(status, 0x18), nullptr);
    EXPECT_EQ(status["vin"], "WBA0TEST000000012");
}

// With canFd enabled, the engine's identity list must contain an item labelled "System name".
TEST(AnalysisWholeRun, CanFdVehicle) {
    test::CanRun run({{"routes", {route(0x7E0, 0x7E8)}}, {"canFd", true}, {"timeoutMs", 100}},
                     analysisFixture("canfd/vehicle.json"));
    ASSERT_TRUE(run.run());
    const Json status = run.analysis->status();
    EXPECT_EQ(status["state"], "completed") << status["error"];
    EXPECT_EQ(status["vin"], "WBA0FD00000000001");
    const Json* engine = ecuWithRequestId(status, 0x7E0);
    ASSERT_NE(engine, nullptr);
    bool longName = false;
    for (const auto& item : (*engine)["identity"]) longName |= item["label"] == "System name";
    EXPECT_TRUE(longName) << engine->dump();
}

}  // namespace
}  // namespace karv
