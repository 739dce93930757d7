#include <gtest/gtest.h>

#include "karv/app/EcuSnapshot.h"
#include "karv/app/StatusDocument.h"
#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/LoadedRuntime.h"

using karv::app::CapturedService;
using karv::app::CapturedStatus;
using nlohmann::json;

namespace {

std::vector<CapturedService> nineServices() {
    std::vector<CapturedService> out;
    for (char const* key : karv::app::kStatusServiceOrder) {
        CapturedService s;
        s.key = key;
        s.isKLineService = std::string(key) == "externalKLine";
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

TEST(StatusReport, DocumentWithoutVehicle) {
    CapturedStatus status;
    status.options = std::make_shared<const json>(json{{"services", json::object()}});
    status.rev = 4;
    auto const doc = status.render();
    EXPECT_EQ(doc.size(), 16u);
    EXPECT_FALSE(doc.contains("snapshot"));
    EXPECT_EQ(doc["activePreset"], nullptr);
    EXPECT_EQ(doc["specPath"], "");
    EXPECT_EQ(doc["canTraceLog"], "");
    EXPECT_EQ(doc["recovery"].dump(), R"({"reason":"","required":false,"retry_method":"start"})");
    EXPECT_EQ(doc["alerts"], json::array());
    EXPECT_EQ(doc["connectionLog"].dump(), R"({"active":false,"historyCount":0})");
    EXPECT_EQ(doc["vehicleAnalysis"].dump(), R"({"state":"idle"})");
    EXPECT_EQ(doc["apiVersion"], 6);
    EXPECT_EQ(doc["api_version"], 1);
    EXPECT_EQ(doc["rev"], 4);
}

TEST(StatusReport, DocumentWithVehicleAndTrace) {
    CapturedStatus status;
    status.options = std::make_shared<const json>(json{{"services", {{"canBus", true}}}});
    status.running = true;
    status.timestamp = 1700000000.123456;
    status.activePreset = "bench";
    status.recoveryReason = "apply failed";
    status.connectionLogActive = true;
    status.connectionLogSessionId = "doip-1-1";
    status.connectionLogService = "DoIP";
    status.connectionLogPeer = "p";
    status.connectionLogStartedAt = 1.5;
    status.connectionLogEventCount = 3;
    status.services = nineServices();
    auto trace = std::make_shared<std::vector<karv::CANTraceEntry>>();
    trace->push_back({karv::TraceDirection::Tx, karv::CANFrame::classic(0x7E0, {0x02, 0x10, 0x03}), 1.25, 1});
    trace->push_back({karv::TraceDirection::Rx, karv::CANFrame::classic(0x7E8, {0x02, 0x50, 0x03}), 1.5, 2});
    status.trace = trace;
    auto const doc = status.render();
    EXPECT_EQ(doc.size(), 17u);
    EXPECT_EQ(doc["activePreset"], "bench");
    EXPECT_EQ(doc["recovery"]["required"], true);
    EXPECT_EQ(doc["connectionLog"].dump(),
              R"({"active":true,"eventCount":3,"historyCount":0,"peer":"p","service":"DoIP","sessionId":"doip-1-1","startedAt":1.5})");
    auto const& snap = doc["snapshot"];
    EXPECT_EQ(snap["last_activity"], snap["timestamp"]);
    EXPECT_EQ(snap["recent_frames"][0], "Tx 0x7E0 [3] 02 10 03");
    EXPECT_EQ(snap["recent_can_frames"][0].dump(),
              R"({"arbitrationId":2016,"data":[2,16,3],"direction":"rx","extended":false,"fd":false,"length":3,"sequence":1,"timestamp":1.25})");
    EXPECT_EQ(snap["recent_can_frames"][1]["direction"], "tx");
    ASSERT_EQ(snap["services"].size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(snap["services"][i]["key"], karv::app::kStatusServiceOrder[i]);

    status.trace = std::make_shared<std::vector<karv::CANTraceEntry>>();
    auto const empty = status.render();
    EXPECT_EQ(empty["snapshot"]["last_activity"].dump(), "0");
    EXPECT_EQ(empty["snapshot"]["recent_frames"], json::array());
}

TEST(StatusReport, ServiceStateRule) {
    struct Case {
        std::string key;
        json services;
        std::string error;
        bool active;
        bool kline;
        std::string state;
        bool enabled;
    };
    std::vector<Case> cases{
        {"hsfz", json{{"hsfz", true}}, "", false, false, "idle", true},
        {"hsfz", json{{"hsfz", {{"enabled", true}}}}, "", true, false, "active", true},
        {"hsfz", json{{"hsfz", "true"}}, "", true, false, "disabled", false},
        {"hsfz", json{{"hsfz", json::object()}}, "", true, false, "disabled", false},
        {"doip", json{{"doip", true}}, "bind failed", true, false, "error", true},
        {"doip", json{{"doip", false}}, "bind failed", true, false, "disabled", false},
        {"externalKLine", json{{"externalKLine", true}}, "", true, false, "unavailable", true},
        {"externalKLine", json{{"externalKLine", true}}, "", true, true, "active", true},
        {"elm327", json::object(), "", true, false, "disabled", false},
    };
    for (auto const& c : cases) {
        CapturedService s;
        s.key = c.key;
        s.error = c.error;
        s.active = c.active;
        s.isKLineService = c.key == "externalKLine";
        auto const e = s.render(c.services, c.kline);
        EXPECT_EQ(e["state"], c.state) << c.key << " " << c.services.dump();
        EXPECT_EQ(e["enabled"], c.enabled) << c.key << " " << c.services.dump();
        EXPECT_EQ(e["error"], c.error.empty() ? json(nullptr) : json(c.error));
    }
}

TEST(StatusReport, KLineEntryWithoutAdapter) {
    CapturedService s;
    s.key = "externalKLine";
    s.isKLineService = true;
    auto const e = s.render(json::object(), false);
    EXPECT_EQ(e["available"], false);
    EXPECT_EQ(e["state"], "unavailable");
    EXPECT_EQ(e["unavailable_reason"], "unsupported_on_target");
    EXPECT_EQ(e["name"], "K-Line");
    EXPECT_EQ(e["short_name"], "K-Line");
    EXPECT_EQ(e["connected"], false);
    EXPECT_EQ(e["clients"], 0);
    EXPECT_EQ(e["last_rx"], nullptr);

    // The adapter's status is merged, but cannot override the identity members.
    s.extraStatus = [] { return json{{"baud", 10400}, {"state", "x"}, {"unavailable_reason", "y"}}; };
    auto const withAdapter = s.render(json{{"externalKLine", true}}, true);
    EXPECT_EQ(withAdapter["baud"], 10400);
    EXPECT_EQ(withAdapter["state"], "idle");
    EXPECT_FALSE(withAdapter.contains("unavailable_reason"));

    s.extraStatus = [] { return json::array(); };
    try {
        (void)s.render(json::object(), true);
        FAIL() << "an array status must fail the render";
    } catch (json::type_error const& error) {
        EXPECT_EQ(error.id, 312);
        EXPECT_NE(std::string(error.what()).find("cannot use update() with array"), std::string::npos);
    }
}

TEST(StatusReport, ServiceSpecificMembers) {
    CapturedService can;
    can.key = "externalCan";
    can.showsCanSettings = true;
    can.busHealth = json{{"supported", false}};
    can.suppressedEchoFrames = 0;
    auto const c = can.render(json::object(), false);
    EXPECT_EQ(c["bitrate"], nullptr);
    EXPECT_EQ(c["data_bitrate"], nullptr);
    EXPECT_EQ(c["reconnecting"], false);
    EXPECT_EQ(c["suppressed_echo_frames"], 0);
    EXPECT_EQ(c["short_name"], "CAN");
    EXPECT_TRUE(c.contains("bus_health"));

    CapturedService enet;
    enet.key = "enetServiceBroker";
    enet.showsVehiclePort = true;
    enet.mode = "isotp";
    auto const e = enet.render(json::object(), false);
    EXPECT_EQ(e["vehicle_port"], nullptr);
    EXPECT_EQ(e["mode"], "isotp");
    EXPECT_EQ(e["short_name"], "ESB");
    EXPECT_FALSE(e.contains("udp_port"));

    CapturedService hsfz;
    hsfz.key = "hsfz";
    hsfz.showsUdpPort = true;
    hsfz.listenIsWildcard = true;
    auto const h = hsfz.render(json::object(), false);
    EXPECT_EQ(h["udp_port"], nullptr);
    EXPECT_EQ(h["listen_is_wildcard"], true);
    EXPECT_EQ(h["listen_host"], nullptr);

    CapturedService elm;
    elm.key = "elm327";
    elm.name = "Garage ELM";
    EXPECT_EQ(elm.render(json::object(), false)["name"], "Garage ELM");
    EXPECT_EQ(elm.render(json::object(), false)["short_name"], "ELM327");
    elm.name.clear();
    EXPECT_EQ(elm.render(json::object(), false)["name"], "ELM327/STN2xxx");
}

namespace {

karv::IdentifierSequence sequenceOf(size_t n) {
    karv::IdentifierSequence s;
    for (size_t i = 0; i < n; ++i) s.responses.push_back({static_cast<uint8_t>(i)});
    return s;
}

}  // namespace

TEST(EcuSnapshot, CapturesUdsKwpObd2) {
    karv::SystemClock clock;
    karv::VirtualBus bus;
    karv::LoadedRuntime runtime;

    karv::UDSSession uds;
    uds.request = 0x7E0;
    uds.reply = 0x7E8;
    uds.transportProfile = karv::TransportProfile::isotpFd;
    uds.identifiers[0xF190] = karv::UDSIdentifier{};
    uds.identifiers[0xF190].sequence = sequenceOf(3);
    uds.identifiers[0xF190].sequence.position = 1;
    uds.identifiers[0xF18C] = karv::UDSIdentifier{};
    uds.identifiers[0xF18C].sequence = sequenceOf(2);
    uds.identifiers[0xF18C].written = true;  // a written identifier no longer serves its sequence
    uds.identifiers[0x0100] = karv::UDSIdentifier{};  // no sequence
    auto udsEcu = std::make_unique<karv::UDSECU>("Engine", std::move(uds), &clock, 500, std::vector<uint8_t>{0x2E, 0x36});
    udsEcu->transport.fdReceiver.timingGuard.rejectedMessages = 2;

    karv::KWPSession kwp;
    kwp.requestId = 0x200;
    kwp.replyId = 0x208;
    kwp.ecuIdentifiers[0x90].sequence = sequenceOf(2);
    kwp.localIdentifiers[0x01].sequence = sequenceOf(1);
    kwp.commonIdentifiers[0xF190].sequence = sequenceOf(2);
    auto kwpEcu = std::make_unique<karv::KWPECU>("Gateway", std::move(kwp), &clock);

    karv::OBD2Session obd;
    obd.frames.resize(2);
    karv::PIDValue seq;
    seq.kind = karv::PIDValue::Kind::Sequence;
    seq.responses = {{1}, {2}};
    seq.position = 1;
    karv::PIDValue fixed;
    fixed.simple = {1, 2};
    obd.frames[0].pids[0x0C] = seq;
    obd.frames[0].pids[0x0D] = fixed;
    obd.frames[1].pids[0x05] = seq;
    obd.informational[0x02] = seq;
    obd.controlOperations[0x01] = seq;
    auto obdEcu = std::make_unique<karv::OBD2ECU>("OBD", std::move(obd), clock);

    runtime.participants.push_back(std::move(udsEcu));
    runtime.participants.push_back(std::move(kwpEcu));
    runtime.participants.push_back(std::move(obdEcu));

    auto const ecus = karv::app::runtimeEcus(&runtime);
    ASSERT_EQ(ecus.size(), 3u);
    EXPECT_EQ(ecus[0].protocol, "uds");
    EXPECT_EQ(ecus[1].protocol, "kwp");
    EXPECT_EQ(ecus[2].protocol, "obd2");
    EXPECT_TRUE(karv::app::runtimeEcus(nullptr).empty());

    // Not attached: armed both ways.
    auto const udsEntry = karv::app::captureEcu(ecus[0], bus).render(true);
    EXPECT_EQ(udsEntry["enabled"], true);
    EXPECT_EQ(udsEntry["request_id"], 2016);
    EXPECT_EQ(udsEntry["lock_status"], "unlocked");
    EXPECT_EQ(udsEntry["handlers"].dump(), R"([{"kind":"uds","security_level":null,"session_type":null}])");
    EXPECT_EQ(udsEntry["identifier_sequences"].dump(), R"([{"id":61840,"next":1,"service":"22"}])");
    EXPECT_EQ(udsEntry["isotp_ingress_timing"].dump(),
              R"({"minimum_consecutive_frame_spacing_service_ids":[46,54],"minimum_consecutive_frame_spacing_us":500,"rejected_messages":2,"smallest_observed_spacing_us":null})");
    EXPECT_FALSE(udsEntry.contains("obd2"));

    bus.attach(*runtime.participants[1]);
    bus.setParticipantArming(*runtime.participants[1], true, false);
    auto const kwpEntry = karv::app::captureEcu(ecus[1], bus).render(false);
    EXPECT_EQ(kwpEntry["enabled"], false);
    EXPECT_EQ(kwpEntry["rx_armed"], true);
    EXPECT_EQ(kwpEntry["tx_armed"], false);
    EXPECT_FALSE(kwpEntry.contains("lock_status"));
    EXPECT_FALSE(kwpEntry.contains("handlers"));
    EXPECT_EQ(kwpEntry["identifier_sequences"].dump(),
              R"([{"id":144,"next":0,"service":"1A"},{"id":1,"next":0,"service":"21"},{"id":61840,"next":0,"service":"22"}])");
    EXPECT_EQ(kwpEntry["isotp_ingress_timing"]["minimum_consecutive_frame_spacing_service_ids"], json::array());

    auto const obdEntry = karv::app::captureEcu(ecus[2], bus).render(true);
    EXPECT_FALSE(obdEntry.contains("identifier_sequences"));
    EXPECT_FALSE(obdEntry.contains("isotp_ingress_timing"));
    EXPECT_EQ(obdEntry["obd2"]["sequences"].dump(),
              R"([{"id":12,"next":1,"slot":"frame:0"},{"id":5,"next":1,"slot":"frame:1"},{"id":2,"next":1,"slot":"informational"},{"id":1,"next":1,"slot":"controlOperations"}])");
    EXPECT_TRUE(obdEntry["obd2"]["clock_seconds"].is_number());
}

TEST(EcuSnapshot, ReplyBuilderStacksOverTheStatusBuilder) {
    karv::app::CapturedEcu ecu;
    ecu.name = "Engine";
    ecu.protocol = "uds";
    auto builder = karv::app::ecuReplyBuilder([] { return json{{"rev", 3}, {"ecu", "old"}}; }, ecu);
    auto const out = builder();
    EXPECT_EQ(out["rev"], 3);
    EXPECT_EQ(out["ecu"]["name"], "Engine");
    EXPECT_FALSE(out["ecu"].contains("handlers"));
}
