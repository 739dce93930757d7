/*
 * Checks the status document built from a CapturedStatus snapshot: its top-level members with and
 * without a trace, the per-service entries and the rule that picks each service's state, and the
 * ECU entries captured from UDS, KWP and OBD2 participants. Most tests compare renderText(), the
 * direct text rendering, with render().dump() of the tree for the same snapshot. expectSameText
 * demands equal bytes, or the same exception message from both. Snapshots come from hand-built
 * fixtures (nineServices, variedStatus) or from a ControlRuntime running the example vehicle. They
 * are varied case by case, across threads and across successive passes, so that trace texts one
 * render takes over from another must still match the snapshot being rendered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "ControlTestSupport.h"
#include "karv/app/EcuSnapshot.h"
#include "karv/app/StatusDocument.h"
#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/LoadedRuntime.h"

using karv::app::CapturedService;
using karv::testing::applyOps;
using karv::testing::call;
using karv::testing::demoVehicleDir;
using karv::testing::freePort;
using karv::testing::patchOp;
using karv::app::CapturedStatus;
using nlohmann::json;

namespace {

// Builds one entry per key of kStatusServiceOrder, in that order, so tests can address entries by
// index. Only the externalKLine entry is flagged as the K-Line service, which is the flag the
// unavailable rule depends on.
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

// Without a trace the document has 16 members and no snapshot. Unset strings render as empty
// strings, the preset as null, and recovery, connection log and analysis fall back to fixed
// default objects. apiVersion and api_version are separate members with different values.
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
    // The dump is compared byte for byte, and nlohmann::json objects dump their keys in sorted
    // order, so both the key order and the exact spelling are part of the expectation.
    EXPECT_EQ(doc["recovery"].dump(), R"({"reason":"","required":false,"retry_method":"start"})");
    EXPECT_EQ(doc["alerts"], json::array());
    EXPECT_EQ(doc["connectionLog"].dump(), R"({"active":false,"historyCount":0})");
    EXPECT_EQ(doc["vehicleAnalysis"].dump(), R"({"state":"idle"})");
    EXPECT_EQ(doc["apiVersion"], 6);
    EXPECT_EQ(doc["api_version"], 1);
    EXPECT_EQ(doc["rev"], 4);
}

// Adding a trace adds the snapshot member, for 17 in all. An active connection log lists its
// session members, while the inactive one in the previous test keeps only active and historyCount.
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
    // Here recoveryReason is set and required is true; with an empty reason in the previous test
    // it was false.
    EXPECT_EQ(doc["recovery"]["required"], true);
    EXPECT_EQ(doc["connectionLog"].dump(),
              R"({"active":true,"eventCount":3,"historyCount":0,"peer":"p","service":"DoIP","sessionId":"doip-1-1","startedAt":1.5})");
    auto const& snap = doc["snapshot"];
    EXPECT_EQ(snap["last_activity"], snap["timestamp"]);
    // recent_frames holds text lines: direction, hex id, length in brackets, then the data bytes
    // as two-digit hex. The first line comes from the first trace entry.
    EXPECT_EQ(snap["recent_frames"][0], "Tx 0x7E0 [3] 02 10 03");
    // recent_can_frames reports each entry from the opposite side. The Tx entry to 0x7E0 (2016)
    // shows as "rx", and the following Rx entry shows as "tx". Data bytes are plain numbers here,
    // so 0x10 appears as 16.
    EXPECT_EQ(snap["recent_can_frames"][0].dump(),
              R"({"arbitrationId":2016,"data":[2,16,3],"direction":"rx","extended":false,"fd":false,"length":3,"sequence":1,"timestamp":1.25})");
    EXPECT_EQ(snap["recent_can_frames"][1]["direction"], "tx");
    ASSERT_EQ(snap["services"].size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(snap["services"][i]["key"], karv::app::kStatusServiceOrder[i]);

    // An empty but present trace keeps the snapshot member. last_activity then dumps as the
    // integer 0 and recent_frames as an empty array.
    status.trace = std::make_shared<std::vector<karv::CANTraceEntry>>();
    auto const empty = status.render();
    EXPECT_EQ(empty["snapshot"]["last_activity"].dump(), "0");
    EXPECT_EQ(empty["snapshot"]["recent_frames"], json::array());
}

// Read together, the cases give the state rule. Only a boolean true, or an object whose enabled is
// true, enables a service; the string "true", an empty object and a missing key all disable it. An
// enabled service is idle when inactive, active when active, and error when it has an error text.
// A disabled service stays disabled even with an error. externalKLine is unavailable without an
// adapter, even when active.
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
        // error is null for an empty text and the text itself otherwise, whether or not the
        // service is enabled.
        EXPECT_EQ(e["error"], c.error.empty() ? json(nullptr) : json(c.error));
    }
}

// Without the adapter, the K-Line entry is unavailable with a fixed reason, fixed names and zeroed
// connection members.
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
    // With the adapter present and the service enabled but inactive, the state is idle and the
    // unavailable reason is dropped, even though the extra status tried to set both.
    auto const withAdapter = s.render(json{{"externalKLine", true}}, true);
    EXPECT_EQ(withAdapter["baud"], 10400);
    EXPECT_EQ(withAdapter["state"], "idle");
    EXPECT_FALSE(withAdapter.contains("unavailable_reason"));

    s.extraStatus = [] { return json::array(); };
    // The extra status is merged with json update(), which throws type_error 312 for an array.
    // render lets that exception escape instead of skipping the extra status.
    try {
        (void)s.render(json::object(), true);
        FAIL() << "an array status must fail the render";
    } catch (json::type_error const& error) {
        EXPECT_EQ(error.id, 312);
        EXPECT_NE(std::string(error.what()).find("cannot use update() with array"), std::string::npos);
    }
}

TEST(StatusReport, ServiceSpecificMembers) {
    // Each shows flag adds its group of members even when the values are unset, and those render
    // as null. Members of other groups stay absent, such as udp_port on the broker entry. Short
    // names are fixed per key.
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
    // An empty name falls back to the key's default display name, while short_name never changes.
    elm.name.clear();
    EXPECT_EQ(elm.render(json::object(), false)["name"], "ELM327/STN2xxx");
}

namespace {

// Returns n one-byte responses holding 0, 1, 2 and so on. The uint8_t cast wraps beyond 255.
karv::IdentifierSequence sequenceOf(size_t n) {
    karv::IdentifierSequence s;
    for (size_t i = 0; i < n; ++i) s.responses.push_back({static_cast<uint8_t>(i)});
    return s;
}

}  // namespace

// Builds one ECU per protocol inside a LoadedRuntime. Checks that runtimeEcus keeps participant
// order and that captureEcu reads sequence positions, ISO-TP ingress timing and bus arming for
// each protocol.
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
    // position shows up as next. 0xF190 (61840) is the only UDS identifier listed: 0xF18C is
    // written and 0x0100 has no sequence.
    uds.identifiers[0xF190].sequence.position = 1;
    uds.identifiers[0xF18C] = karv::UDSIdentifier{};
    uds.identifiers[0xF18C].sequence = sequenceOf(2);
    uds.identifiers[0xF18C].written = true;  // a written identifier no longer serves its sequence
    uds.identifiers[0x0100] = karv::UDSIdentifier{};  // no sequence
    // The 500 and the bytes 0x2E and 0x36 come back as minimum_consecutive_frame_spacing_us 500
    // and service ids [46,54].
    auto udsEcu = std::make_unique<karv::UDSECU>("Engine", std::move(uds), &clock, 500, std::vector<uint8_t>{0x2E, 0x36});
    // Set directly on the FD receiver so that rejected_messages shows a nonzero count.
    udsEcu->transport.fdReceiver.timingGuard.rejectedMessages = 2;

    karv::KWPSession kwp;
    kwp.requestId = 0x200;
    kwp.replyId = 0x208;
    // The three KWP tables are listed in this order, with services 1A, 21 and 22. 0x90 is 144 and
    // 0xF190 is 61840. Each next is 0 because positions were left at their default.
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
    // Only Sequence-kind values are listed, so the fixed PID 0x0D is left out. The slot names the
    // frame index or the table the value sits in.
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
    // A null runtime yields an empty list rather than an error.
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

    // Attaching the KWP participant and arming only receive shows up in rx_armed and tx_armed.
    // enabled simply follows render's argument, false here.
    bus.attach(*runtime.participants[1]);
    bus.setParticipantArming(*runtime.participants[1], true, false);
    auto const kwpEntry = karv::app::captureEcu(ecus[1], bus).render(false);
    EXPECT_EQ(kwpEntry["enabled"], false);
    EXPECT_EQ(kwpEntry["rx_armed"], true);
    EXPECT_EQ(kwpEntry["tx_armed"], false);
    // In this test lock_status and handlers appear only on the UDS entry.
    EXPECT_FALSE(kwpEntry.contains("lock_status"));
    EXPECT_FALSE(kwpEntry.contains("handlers"));
    EXPECT_EQ(kwpEntry["identifier_sequences"].dump(),
              R"([{"id":144,"next":0,"service":"1A"},{"id":1,"next":0,"service":"21"},{"id":61840,"next":0,"service":"22"}])");
    // The KWP ECU has no spacing configured, yet the timing member is present with an empty
    // service-id list.
    EXPECT_EQ(kwpEntry["isotp_ingress_timing"]["minimum_consecutive_frame_spacing_service_ids"], json::array());

    auto const obdEntry = karv::app::captureEcu(ecus[2], bus).render(true);
    // The OBD2 entry carries its sequences under obd2 instead of identifier_sequences, and has no
    // timing member.
    EXPECT_FALSE(obdEntry.contains("identifier_sequences"));
    EXPECT_FALSE(obdEntry.contains("isotp_ingress_timing"));
    EXPECT_EQ(obdEntry["obd2"]["sequences"].dump(),
              R"([{"id":12,"next":1,"slot":"frame:0"},{"id":5,"next":1,"slot":"frame:1"},{"id":2,"next":1,"slot":"informational"},{"id":1,"next":1,"slot":"controlOperations"}])");
    EXPECT_TRUE(obdEntry["obd2"]["clock_seconds"].is_number());
}

// ecuReplyBuilder wraps another builder. The result keeps the inner builder's rev and has its ecu
// member replaced by the captured ECU's entry. This hand-built entry has no handlers member.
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

namespace {

// The text rendering against the tree dumped, for the same snapshot: equal
// bytes, or the same error (returned).
std::string expectSameText(CapturedStatus const& status, std::string const& label) {
    std::string tree;
    std::string treeError;
    try {
        // Either rendering may throw. Each error text is caught instead of failing the test, so a
        // case can demand the same exception from both.
        tree = status.render().dump();
    } catch (std::exception const& error) {
        treeError = error.what();
    }
    std::string text;
    std::string textError;
    try {
        text = status.renderText();
    } catch (std::exception const& error) {
        textError = error.what();
    }
    EXPECT_EQ(textError, treeError) << label;
    EXPECT_EQ(text, tree) << label;
    // Returns the text rendering's error, or an empty string on success, so callers can check that
    // a case fails as expected.
    return textError;
}

karv::CANTraceEntry traced(karv::TraceDirection direction, karv::CANFrame frame, double timestamp, uint64_t sequence) {
    return {direction, frame, timestamp, sequence};
}

}  // namespace

// Runs the example vehicle with DoIP and HSFZ on free loopback ports and fills the bus trace past
// its capacity. It then checks the text rendering of captured statuses over three passes and
// inside whole JSON-line replies.
TEST(StatusReport, TextRenderingIsTheDumpedTreeOnTheExampleVehicle) {
    karv::app::ControlRuntime runtime((demoVehicleDir() / "vehicle.json").string());
    json const applied = applyOps(
        runtime, {patchOp("doip", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", freePort()}, {"udpPort", freePort(SOCK_DGRAM)}}),
                  patchOp("hsfz", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", freePort()}, {"udpPort", freePort(SOCK_DGRAM)}})});
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    // Traffic of every kind in the ring, more than it keeps.
    ASSERT_EQ(call(runtime, {{"method", "status"}})["ok"], true);
    {
        // The trace is written under runtimeMutex. captureStatusResult below is also called under
        // it, and rendering runs on the captured snapshot after the lock is released.
        std::lock_guard lock(runtime.runtimeMutex);
        // Appends 300 classic frames of 0 to 8 bytes with alternating direction and a 29-bit id
        // every third frame, then one 64-byte FD frame. The ring keeps only the latest 256, as
        // asserted below.
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> bytes;
            for (int b = 0; b < i % 9; ++b) bytes.push_back(static_cast<uint8_t>(i * 37 + b * 11));
            runtime.bus.appendTrace(i % 2 == 0 ? karv::TraceDirection::Tx : karv::TraceDirection::Rx,
                                    karv::CANFrame::classic(i % 3 == 0 ? 0x18DAF110u : 0x7E0u + (i % 8), bytes));
        }
        runtime.bus.appendTrace(karv::TraceDirection::Rx, karv::CANFrame::fd(0x7E8, std::vector<uint8_t>(64, 0xA5)));
    }
    // Three captures of the same ring, so later passes render entries that an earlier pass already
    // turned into text.
    for (int pass = 0; pass < 3; ++pass) {
        std::function<json()> builder;
        {
            std::lock_guard lock(runtime.runtimeMutex);
            builder = runtime.captureStatusResult();
        }
        // target<>() returns null unless the std::function holds exactly a StatusRenderer, so this
        // also checks the builder's type.
        auto const* renderer = builder.target<karv::app::StatusRenderer>();
        ASSERT_NE(renderer, nullptr);
        ASSERT_TRUE(renderer->status->running);
        ASSERT_EQ(renderer->status->trace->size(), 256u);
        expectSameText(*renderer->status, "example vehicle, pass " + std::to_string(pass));
        // The size floor confirms that the full trace went into the text.
        EXPECT_GT(renderer->status->renderText().size(), 40000u);
    }

    // Whole replies: the rendered text takes the placeholder's place, and the
    // reply is what parsing, merging and dumping it would give.
    for (std::string const& line : {std::string(R"({"method":"status"})"), std::string(R"({"id":7,"method":"status_light"})"),
                                    std::string(R"({"id":-3,"method":"subscribe"})"),
                                    std::string(R"({"id":18446744073709551615,"method":"status"})"),
                                    std::string(R"({"id":"a\"b\\c\u00e9\n","method":"status"})"),
                                    std::string(R"({"id":"x","method":"clear_recent_frames"})")}) {
        // The reply must already be in canonical dump form. It must also echo the id in every
        // shape: absent, negative, the largest uint64 and a string with escapes.
        std::string const reply = runtime.handleJsonRequest(line);
        json const parsed = json::parse(reply);
        EXPECT_EQ(parsed.dump(), reply) << line;
        EXPECT_EQ(parsed["ok"], true) << line;
        // value() with a null default lets a missing id on both sides compare equal.
        EXPECT_EQ(parsed.value("id", json()), json::parse(line).value("id", json())) << line;
        EXPECT_TRUE(parsed["result"].contains("running")) << line;
    }
    // Replies whose result carries members of their own still get them.
    json const armed = call(runtime, {{"id", 2}, {"method", "set_ecu_enabled"}, {"params", {{"ecu", "uds:Engine"}, {"enabled", true}}}});
    EXPECT_EQ(armed["ok"], true) << armed.dump();
    EXPECT_TRUE(armed["result"].contains("ecu"));
    EXPECT_TRUE(armed["result"].contains("snapshot"));
}

namespace {

// Builds a running snapshot whose values stress number and text formatting: an FD frame with a
// 29-bit id at 1e-7 seconds, an empty frame at 0.0, an ECU name with quotes, and ingress service
// ids given out of order.
CapturedStatus variedStatus() {
    CapturedStatus status;
    status.options = std::make_shared<const json>(json{{"services", {{"canBus", true}, {"doip", {{"enabled", true}}}}}});
    status.running = true;
    status.timestamp = 1700000000.123456;
    status.services = nineServices();
    auto trace = std::make_shared<std::vector<karv::CANTraceEntry>>();
    trace->push_back(traced(karv::TraceDirection::Tx, karv::CANFrame::classic(0x7E0, {0x02, 0x10, 0x03}), 1.25, 1));
    trace->push_back(traced(karv::TraceDirection::Rx, karv::CANFrame::fd(0x18DAF110, std::vector<uint8_t>(12, 0xFF)),
                            1e-7, 2));
    trace->push_back(traced(karv::TraceDirection::Rx, karv::CANFrame::classic(0x7E8, {}), 0.0, 3));
    status.trace = trace;
    karv::app::CapturedEcu uds;
    uds.name = "Engine";
    uds.protocol = "uds";
    uds.requestId = 0x7E0;
    uds.replyId = 0x7E8;
    uds.sequences.push_back({"22", 0xF190, 2});
    uds.ingressTiming = karv::app::CapturedEcu::IngressTiming{500, {0x36, 0x2E}, 120, 4};
    karv::app::CapturedEcu obd;
    obd.name = "Motor \"OBD\"";
    obd.protocol = "obd2";
    obd.isObd2 = true;
    obd.obd2ClockSeconds = 12.5;
    obd.rxArmed = false;
    obd.sequences.push_back({"frame:0", 0x0C, 1});
    status.ecus = {uds, obd};
    return status;
}

}  // namespace

TEST(StatusReport, TextRenderingIsTheDumpedTreeInEveryState) {
    // base is the fixture function itself, called once per case so each change starts from the
    // unchanged snapshot.
    auto base = variedStatus;
    struct Case {
        std::string label;
        std::function<void(CapturedStatus&)> change;
    };
    // Cases cover null and malformed options, missing and empty traces, text that needs escapes,
    // non-ASCII UTF-8, UINT64_MAX, 1e21, minus zero, NaN and infinity. For each, both renderings
    // must agree and neither may throw.
    std::vector<Case> const cases = {
        {"as built", [](CapturedStatus&) {}},
        {"stopped", [](CapturedStatus& s) { s.running = false; }},
        {"stopped without options", [](CapturedStatus& s) { s.running = false; s.options.reset(); }},
        {"no trace", [](CapturedStatus& s) { s.trace.reset(); }},
        {"empty trace", [](CapturedStatus& s) { s.trace = std::make_shared<std::vector<karv::CANTraceEntry>>(); }},
        {"options not an object", [](CapturedStatus& s) { s.options = std::make_shared<const json>(json::array({1, 2})); }},
        {"services option not an object",
         [](CapturedStatus& s) { s.options = std::make_shared<const json>(json{{"services", "off"}, {"z", {1.5, nullptr}}}); }},
        {"texts to escape",
         [](CapturedStatus& s) {
             // The embedded NUL survives because it is added as a one-character std::string rather
             // than inside the literal.
             s.activePreset = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " del \x7f";
             s.specPath = "/tmp/v\xc3\xa9hicule \xf0\x9f\x9a\x97.json";
             s.canTraceLog = "\x01\x1f\b\f\n\r";
             s.recoveryReason = "apply failed";
         }},
        {"connection log active",
         [](CapturedStatus& s) {
             s.connectionLogActive = true;
             s.connectionLogSessionId = "doip-1-1";
             s.connectionLogService = "DoIP";
             s.connectionLogPeer = "127.0.0.1:5000";
             s.connectionLogStartedAt = 1700000000.5;
             s.connectionLogEventCount = 12;
             s.connectionLogHistoryCount = 3;
         }},
        {"numbers at their edges",
         [](CapturedStatus& s) {
             // UINT64_MAX must come out as an unsigned integer. 1e21 and -0.0 must take the same
             // exponent and sign forms the dump gives them.
             s.rev = UINT64_MAX;
             s.participants = 0;
             s.traceEntries = 256;
             s.traceTotal = 123456789012345ULL;
             s.canInterfacesRevision = 7;
             s.timestamp = 1e21;
             s.connectionLogActive = true;
             s.connectionLogStartedAt = -0.0;
         }},
        {"times that are not finite",
         [](CapturedStatus& s) {
             // nlohmann::json dumps non-finite doubles as null, so the text rendering has to write
             // null for NaN and infinity as well.
             s.timestamp = std::numeric_limits<double>::quiet_NaN();
             s.connectionLogActive = true;
             s.connectionLogStartedAt = std::numeric_limits<double>::infinity();
         }},
        {"analysis document", [](CapturedStatus& s) {
             s.vehicleAnalysis = json{{"state", "running"}, {"progress", 0.25}, {"ecus", {{{"id", 2016}}}}};
         }},
        {"service entries of every kind",
         [](CapturedStatus& s) {
             s.kLineAdapterPresent = true;
             s.services[1].busHealth = json{{"state", "error_active"}, {"rx_errors", 3}};
             s.services[1].suppressedEchoFrames = 5;
             s.services[1].showsCanSettings = true;
             s.services[1].bitrate = 500000;
             // The extra status at index 2 tries to override name, so both renderings must merge
             // it the same way.
             s.services[2].extraStatus = [] { return json{{"adapter", "ok"}, {"name", "override"}}; };
             s.services[5].error = "bind failed";
             s.services[5].lastRx = 1.5;
             s.services[5].listenHost = "127.0.0.2";
             s.services[6].mode = "raw";
         }},
        {"service entries with every member set",
         [](CapturedStatus& s) {
             s.kLineAdapterPresent = true;
             for (CapturedService& service : s.services) {
                 service.name = "Nom \u00e9 " + service.key;
                 service.active = service.connected = true;
                 service.clients = 2;
                 service.rxBytes = service.txBytes = 1ULL << 40;
                 service.rxMessages = service.txMessages = 7;
                 service.lastRx = 1700000000.25;
                 service.lastTx = 0.1;
                 service.listenHost = "127.0.0.1";
                 service.brokerHost = "broker.local";
                 service.brokerName = "Broker \"A\"";
                 service.listenPort = 6801;
                 service.udpPort = 6811;
                 service.testerPort = 6802;
                 service.vehiclePort = 6803;
                 service.showsVehiclePort = service.showsUdpPort = service.showsCanSettings = true;
                 service.reconnecting = true;
                 service.bitrate = 500000;
                 service.dataBitrate = 2000000;
                 service.suppressedEchoFrames = 0;
             }
             s.services[4].error = "bind: Address in use";
             // hsfz is disabled by a boolean false and doip enabled through an object, while every
             // entry is set active.
             s.options = std::make_shared<const json>(json{{"services", {{"hsfz", false}, {"doip", {{"enabled", true}}}}}});
         }},
    };
    for (Case const& c : cases) {
        CapturedStatus status = base();
        c.change(status);
        EXPECT_EQ(expectSameText(status, c.label), "") << c.label;
    }

    struct Failing {
        std::string label;
        std::function<void(CapturedStatus&)> change;
        std::string error;  // what both renderings fail with
    };
    // Each failing case injects invalid UTF-8 or a non-object extra status. The expected message
    // is nlohmann's own, and the text rendering must throw exactly the same one.
    std::vector<Failing> const failing = {
        {"invalid UTF-8 in a text", [](CapturedStatus& s) { s.specPath = "bad \xff byte"; },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF"},
        {"invalid UTF-8 in two texts",
         [](CapturedStatus& s) {
             // Built as strings first: assigning these short literals makes
             // GCC 12 report a bogus overlapping copy.
             s.ecus[0].name = std::string(1, '\xc3');
             // With two bad texts, the reported error is the incomplete sequence in canTraceLog.
             // The text rendering must therefore reach the bad texts in the same order the dump
             // does.
             s.canTraceLog = std::string{'\xe2', '\x82'};
         },
         "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82"},
        {"invalid UTF-8 and a failing service entry",
         [](CapturedStatus& s) {
             s.activePreset = std::string(1, '\xfe');
             // The update() failure happens while the tree is being built, before any dump reaches
             // the bad preset, so it is the error both renderings report.
             s.services[2].extraStatus = [] { return json::array({1}); };
         },
         "[json.exception.type_error.312] cannot use update() with array"},
    };
    for (Failing const& c : failing) {
        CapturedStatus status = base();
        c.change(status);
        EXPECT_EQ(expectSameText(status, c.label), c.error) << c.label;
    }
}

// Streams on different threads take over each other's trace texts: each
// render is still the dumped tree of its own snapshot, also when another
// thread rendered a newer trace, or an entry of the same sequence number
// with other contents (the trace was cleared in between).
TEST(StatusReport, TextRenderingTakesOverOtherThreadsTracesOnlyForEqualEntries) {
    using karv::TraceDirection;
    // Each status is the varied fixture with only its trace replaced, so the three snapshots
    // differ only in their traces.
    auto withTrace = [](std::vector<karv::CANTraceEntry> entries) {
        CapturedStatus status = variedStatus();
        status.trace = std::make_shared<std::vector<karv::CANTraceEntry>>(std::move(entries));
        return status;
    };
    auto frame = [](uint8_t first) { return karv::CANFrame::classic(0x7E8, {0x03, first, 0xF1, 0x90}); };
    CapturedStatus const older = withTrace({traced(TraceDirection::Tx, frame(0x22), 10.5, 7),
                                            traced(TraceDirection::Rx, frame(0x62), 10.75, 8),
                                            traced(TraceDirection::Rx, frame(0x62), 11.0, 9)});
    // Sequence 8 matches the older trace exactly. Sequence 9 holds the 0x7F frame where the older
    // trace has 0x62, and sequence 10 is new.
    CapturedStatus const newer = withTrace({traced(TraceDirection::Rx, frame(0x62), 10.75, 8),
                                            traced(TraceDirection::Rx, frame(0x7F), 11.0, 9),  // other contents
                                            traced(TraceDirection::Tx, frame(0x22), 11.25, 10)});
    // Numbering restarts at 1 with new contents, as after a clear.
    CapturedStatus const cleared = withTrace({traced(TraceDirection::Tx, frame(0x10), 12.0, 1),
                                              traced(TraceDirection::Rx, frame(0x50), 12.5, 2)});
    auto renderOnOwnThread = [](CapturedStatus const& status, std::string const& label) {
        // Joining right away keeps the renders in a fixed order, while each still runs on a fresh
        // thread.
        std::thread([&] { expectSameText(status, label); }).join();
    };
    // All renders happen in sequence, alternating between one long-lived thread and short-lived
    // ones, so each thread renders traces that another thread rendered before it.
    std::thread first([&] {
        expectSameText(older, "older trace, first thread");
        renderOnOwnThread(newer, "newer trace with a changed entry, second thread");
        expectSameText(older, "older trace again, first thread");
        renderOnOwnThread(cleared, "cleared trace, third thread");
        renderOnOwnThread(older, "older trace, fourth thread");
        expectSameText(newer, "newer trace, first thread");
    });
    first.join();
}

// One thread renders one changing status again and again, as a subscribed
// connection does: every text stays the dumped tree of its own snapshot, also
// where a change keeps a trace entry's sequence or only flips a sign.
TEST(StatusReport, TextRenderingOfSuccessivePassesFollowsEveryChange) {
    CapturedStatus status = variedStatus();
    // Copies the current trace into a new shared vector before each edit. The vector rendered
    // before keeps its contents, and every edit shows up as a different trace object.
    auto trace = [&]() -> std::vector<karv::CANTraceEntry>& {
        auto copy = std::make_shared<std::vector<karv::CANTraceEntry>>(*status.trace);
        status.trace = copy;
        return *copy;
    };
    // Changes accumulate, since each pass edits the status left by the previous one. Several
    // passes keep an entry's sequence number but change its timestamp sign, a data byte, its
    // direction or its length, and the render must not treat such an entry as the one it already
    // rendered.
    std::vector<std::pair<std::string, std::function<void()>>> const passes = {
        {"first", [] {}},
        {"unchanged", [] {}},
        {"timestamp of an entry", [&] { trace()[1].timestamp = 2e-7; }},
        {"zero becomes minus zero", [&] { trace()[2].timestamp = -0.0; }},
        {"a data byte under the same sequence", [&] { trace()[0].frame.data[1] = 0x11; }},
        {"direction under the same sequence", [&] { trace()[0].direction = karv::TraceDirection::Rx; }},
        {"length under the same sequence", [&] { trace()[0].frame.length = 2; }},
        {"ring moves on",
         [&] {
             auto& entries = trace();
             entries.erase(entries.begin());
             entries.push_back(traced(karv::TraceDirection::Tx, karv::CANFrame::classic(0x7E0, {0x01}), 3.5, 4));
         }},
        {"cleared and numbered anew",
         [&] {
             auto& entries = trace();
             entries.clear();
             entries.push_back(traced(karv::TraceDirection::Rx, karv::CANFrame::classic(0x7E8, {0x7F}), 4.5, 1));
         }},
        {"no trace", [&] { status.trace.reset(); }},
        {"trace again",
         [&] {
             status.trace = std::make_shared<std::vector<karv::CANTraceEntry>>(std::vector<karv::CANTraceEntry>{
                 traced(karv::TraceDirection::Tx, karv::CANFrame::classic(0x7E0, {0x02, 0x3E, 0x00}), 5.0, 7)});
         }},
        {"service counters", [&] { status.services[5].rxBytes += 100; status.services[5].lastRx = 9.5; }},
        {"service time becomes minus zero", [&] { status.services[5].lastRx = -0.0; }},
        {"bus health changes", [&] { status.services[1].busHealth = json{{"rx_error_counter", 0.0}}; }},
        {"bus health sign", [&] { status.services[1].busHealth = json{{"rx_error_counter", -0.0}}; }},
        {"service error", [&] { status.services[3].error = "port in use"; }},
        {"K-Line adapter present", [&] { status.kLineAdapterPresent = true; }},
        {"K-Line status", [&] { status.services[2].extraStatus = [] { return json{{"link", "up"}}; }; }},
        {"K-Line status changes", [&] { status.services[2].extraStatus = [] { return json{{"link", "down"}}; }; }},
        {"options edited in place of a new snapshot",
         [&] { status.options = std::make_shared<const json>(json{{"services", {{"canBus", false}}}}); }},
        {"same options object again", [] {}},
        {"ECU sequence moves", [&] { status.ecus[0].sequences[0].next = 3; }},
        {"OBD clock", [&] { status.ecus[1].obd2ClockSeconds = 13.25; }},
        {"stopped", [&] { status.running = false; }},
        {"running again", [&] { status.running = true; }},
    };
    for (auto const& [label, change] : passes) {
        change();
        expectSameText(status, label);
    }
}
