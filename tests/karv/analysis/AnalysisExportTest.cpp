/*
 * Exercises the JSON export of VehicleAnalysis. Naming helpers are checked directly, then routes
 * are filled by hand through sample() and the vehicle() and result() output is compared, with no
 * bus traffic involved. A last test runs a real CAN analysis over a fixture vehicle and reloads
 * its bundle through PresetLoader. It then asks the reloaded ECUs each observed request again with
 * ask() and expects the same answer bytes.
 */
#include <gtest/gtest.h>

#include "AnalysisEngineSupport.h"
#include "AnalysisTestSupport.h"
#include "model/ISOTP.h"

namespace karv {
namespace {

using Json = nlohmann::json;
using Bytes = VehicleAnalysis::Bytes;
using test::at;

// Appends the characters of value to the prefix bytes, so a response can be written as a service
// header plus readable text.
Bytes text(Bytes prefix, const std::string& value) {
    prefix.insert(prefix.end(), value.begin(), value.end());
    return prefix;
}

// Marks the route as found and stores the pair under the hex text of the request, so a second
// sample with the same request replaces the first.
void sample(VehicleAnalysis& analysis, size_t route, const Bytes& request, const Bytes& response) {
    analysis.routes[route].found = true;
    analysis.routes[route].samples[VehicleAnalysis::bytes(request)] = {request, response};
}

// The same identifier gets a name under one vendor and nullptr under another, and Vendor::None
// names nothing; the two KWP DTC request constants are pinned here too.
TEST(AnalysisIdentification, VendorIdentifierNames) {
    using analysis::Vendor;
    EXPECT_STREQ(analysis::vendorIdentifierName(Vendor::Bmw, 0xF101), "BMW SVK");
    EXPECT_EQ(analysis::vendorIdentifierName(Vendor::Vag, 0xF101), nullptr);
    EXPECT_EQ(analysis::vendorIdentifierName(Vendor::Bmw, 0x0174), nullptr);
    EXPECT_STREQ(analysis::vendorIdentifierName(Vendor::Vag, 0x0174), "SFD Protection Status");
    EXPECT_EQ(analysis::vendorIdentifierName(Vendor::Vag, 0xF190), nullptr);
    EXPECT_EQ(analysis::vendorIdentifierName(Vendor::None, 0xF100), nullptr);
    EXPECT_STREQ(analysis::vendorIdentifierName(Vendor::Vag, 0xF1F4), "Bootloader Identification");
    EXPECT_EQ(analysis::kKwpStoredDtcs, (Bytes{0x18, 0x02, 0xFF, 0xFF}));
    EXPECT_EQ(analysis::kKwpPendingDtcs, (Bytes{0x18, 0x11, 0xFF, 0xFF}));
}

// The id keeps four hex digits while the fallback name drops the leading zero, and a one-byte
// KWP-style identifier gives a two-digit id.
TEST(AnalysisIdentification, IdentifierEntries) {
    EXPECT_EQ(analysis::identifier({0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 0x41}, false),
              (Json{{"id", "0xF190"}, {"name", "Identifier 0xF190"}, {"type", "unspecified"}, {"bytes", "41"}}));
    EXPECT_EQ(analysis::identifier({0x22, 0x01, 0x74}, {0x62, 0x01, 0x74}, false),
              (Json{{"id", "0x0174"}, {"name", "Identifier 0x174"}, {"type", "unspecified"}, {"bytes", ""}}));
    EXPECT_EQ(analysis::identifier({0x21, 0x05}, {0x61, 0x05, 0x01}, false)["id"], "0x05");

    // A record that yields the two-entry SVK comment checked below.
    const Bytes svkRecord{0, 0, 0, 2, 0x08, 0x00, 0x00, 0x1A, 0x2B, 0x03, 0x0C, 0x07,
                          0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03};
    Bytes f101{0x62, 0xF1, 0x01};
    f101.reserve(3 + svkRecord.size());
    f101.insert(f101.end(), svkRecord.begin(), svkRecord.end());
    const Json svk = analysis::identifier({0x22, 0xF1, 0x01}, f101, false);
    EXPECT_EQ(svk["name"], "BMW SVK");
    EXPECT_EQ(svk["comment"], "swfl_00001a2b-003.012.007, cafd_00000001-001.002.003");
    // Same record under 0xF102: with the third argument true the comment is still attached under
    // the generic name; with false it is not.
    Bytes f102 = f101;
    f102[2] = 0x02;
    EXPECT_EQ(analysis::identifier({0x22, 0xF1, 0x02}, f102, true)["name"], "Identifier 0xF102");
    EXPECT_TRUE(analysis::identifier({0x22, 0xF1, 0x02}, f102, true).contains("comment"));
    EXPECT_FALSE(analysis::identifier({0x22, 0xF1, 0x02}, f102, false).contains("comment"));
    // An all-zero record gets neither the SVK name nor a comment.
    const Json empty = analysis::identifier({0x22, 0xF1, 0x01}, {0x62, 0xF1, 0x01, 0, 0, 0, 0}, false);
    EXPECT_EQ(empty["name"], "Identifier 0xF101");
    EXPECT_FALSE(empty.contains("comment"));

    // Without the optional third argument the type stays unspecified; 0x86 has no KWP name and
    // falls back to "Identifier 0x86".
    const Json plain = analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91, 0x41}, std::nullopt);
    EXPECT_EQ(plain["name"], "Vehicle manufacturer ECU hardware number");
    EXPECT_EQ(plain["type"], "unspecified");
    EXPECT_EQ(analysis::kwpEcuIdentifier({0x1A, 0x86}, {0x5A, 0x86}, std::nullopt)["name"], "Identifier 0x86");
    // The type becomes ascii only in this case, where the third argument is exactly {0x62} and
    // every content byte is printable. A 0x7F byte, a longer third argument or another byte gives
    // hex instead; empty content still counts as ascii-capable and gives "".
    const Json ascii = analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91, 'A', 'B'}, Bytes{0x62});
    EXPECT_EQ(ascii, (Json{{"id", "0x91"}, {"name", "Vehicle manufacturer ECU hardware number"}, {"type", "ascii"},
                           {"content", "AB"}}));
    EXPECT_EQ(analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91, 'A', 0x7F}, Bytes{0x62})["type"], "hex");
    EXPECT_EQ(analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91, 'A'}, Bytes{0x62, 0x12})["type"], "hex");
    EXPECT_EQ(analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91, 'A'}, Bytes{0xA0})["type"], "hex");
    EXPECT_EQ(analysis::kwpEcuIdentifier({0x1A, 0x91}, {0x5A, 0x91}, Bytes{0x62})["content"], "");
}

// With no options the export uses these bus defaults and an empty ECU list.
TEST(AnalysisExport, EmptyAnalysis) {
    VehicleAnalysis analysis(Json::object(), 1);
    EXPECT_EQ(analysis.vehicle(),
              (Json{{"bus",
                     {{"bitrate", 500000}, {"dataBitrate", 2000000}, {"mode", "virtual"}, {"timingFactor", 0},
                      {"transportProfile", "isotp"}}},
                    {"ecus", Json::array()},
                    {"formatVersion", 2},
                    {"name", "Analyzed vehicle"},
                    {"vin", ""}}));
}

// Four routes give five ECUs because route 0 is both UDS and OBD2 and is exported once per
// protocol.
TEST(AnalysisExport, SectionsAndNames) {
    VehicleAnalysis analysis(
        {{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x18DA10F1}, {"replyId", 0x18DAF110}},
                     {{"requestId", 0x7A0}, {"replyId", 0x7A8}}, {{"requestId", 0x200}, {"replyId", 0x208}}}}},
        1);
    auto& engine = analysis.routes[0];
    engine.uds = true;
    engine.obd2 = true;
    // The session reply carries 00 32 and 01 F4: 0x0032 = 50 ms gives p2ServerMax 0.05, and 0x01F4
    // = 500 in 10 ms units gives p2extServerMax 5.0.
    sample(analysis, 0, {0x10, 0x01}, {0x50, 0x01, 0x00, 0x32, 0x01, 0xF4});
    sample(analysis, 0, {0x01, 0x00}, {0x41, 0x00, 0x00, 0x18, 0x00, 0x00});
    sample(analysis, 0, {0x01, 0x0C}, {0x41, 0x0C, 0x1A, 0xF8});
    sample(analysis, 0, {0x02, 0x0C, 0x02}, {0x42, 0x0C, 0x02, 0x11});
    sample(analysis, 0, {0x03}, {0x43, 0x02, 0x01, 0x23, 0x04, 0x56});
    sample(analysis, 0, {0x07}, {0x47, 0x01, 0x23, 0x00, 0x00});
    sample(analysis, 0, {0x0A}, {0x4A, 0x01, 0x01, 0x23});
    sample(analysis, 0, {0x19, 0x02, 0x08}, {0x59, 0x02, 0xFF, 0x11, 0x22, 0x33, 0x08});
    // The first byte after the subfunction here, 0x7F, is the exported availability mask; status
    // 0x09 sets bits 0 and 3, hence testFailed and confirmedDTC.
    sample(analysis, 0, {0x19, 0x02, 0xFF}, {0x59, 0x02, 0x7F, 0x12, 0x34, 0x56, 0x09});
    sample(analysis, 0, {0x19, 0x01, 0x0C}, {0x59, 0x01, 0xFF, 0x01, 0x00, 0x01});
    sample(analysis, 0, {0x22, 0xF1, 0x87}, text({0x62, 0xF1, 0x87}, "PART"));
    sample(analysis, 0, {0x22, 0xF1, 0xA0}, text({0x62, 0xF1, 0xA0}, "X"));
    // F190 holds an O, so it is not taken as the VIN; the VIN comes from the OBD 09 02 answer
    // instead.
    sample(analysis, 0, {0x22, 0xF1, 0x90}, text({0x62, 0xF1, 0x90}, "WOVZZZ1KZ6W000001"));  // an O: not a VIN
    sample(analysis, 0, {0x09, 0x02}, text({0x49, 0x02, 0x01}, "1FTZZZ1KZ6W000001"));
    // Route 1 is only inferred to speak UDS and still exports as a UDS ECU with a 29-bit
    // functional auxiliary address.
    analysis.routes[1].udsInferred = true;
    sample(analysis, 1, {0x22, 0xF1, 0x8C}, text({0x62, 0xF1, 0x8C}, "SN"));
    // Route 2 is both inferred UDS and KWP; it exports as kind kwp, with its 22 F1 8C answer under
    // commonIdentifiers.
    analysis.routes[2].udsInferred = true;
    analysis.routes[2].kwp = true;
    sample(analysis, 2, {0x22, 0xF1, 0x8C}, text({0x62, 0xF1, 0x8C}, "SN"));
    sample(analysis, 2, {0x1A, 0x9B}, text({0x5A, 0x9B}, "HW"));
    auto& gearbox = analysis.routes[3];
    gearbox.kwp = true;
    // Service 18 answers: the 18 02 entry is exported as confirmed and the 18 11 entries as
    // pending.
    sample(analysis, 3, {0x18, 0x02, 0xFF, 0xFF}, {0x58, 0x01, 0x12, 0x34, 0x08});
    sample(analysis, 3, {0x18, 0x11, 0xFF, 0xFF}, {0x58, 0x02, 0x12, 0x34, 0x01, 0x56, 0x78, 0x04});
    sample(analysis, 3, {0x10, 0x81}, {0x50, 0x81});
    // The 1A 81 reply describes how the 1A 80 data splits; the checks below expect 0x91 to get the
    // first 12 data bytes and 0x92 the next 6.
    sample(analysis, 3, {0x1A, 0x81}, {0x5A, 0x81, 0x04, 0x91, 0x08, 0x04, 0x03, 0x92, 0x06});
    sample(analysis, 3, {0x1A, 0x80}, Bytes{0x5A, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});

    const Json vehicle = analysis.vehicle();
    EXPECT_EQ(vehicle["vin"], "1FTZZZ1KZ6W000001");
    const Json& ecus = vehicle["ecus"];
    ASSERT_EQ(ecus.size(), 5u) << vehicle.dump(1);
    EXPECT_EQ(ecus[0]["name"], "ECU 0x7E0");
    EXPECT_EQ(ecus[0]["kind"], "uds");
    EXPECT_EQ(ecus[0]["uds"]["arbitrationInfo"],
              (Json{{"auxiliary", {"0x7DF"}}, {"reply", "0x7E8"}, {"request", "0x7E0"}}));
    const Json& uds = ecus[0]["uds"];
    EXPECT_DOUBLE_EQ(uds["p2ServerMax"].get<double>(), 0.05);
    EXPECT_DOUBLE_EQ(uds["p2extServerMax"].get<double>(), 5.0);
    EXPECT_EQ(uds["dtcStatusAvailabilityMask"], "0x7F");
    EXPECT_EQ(uds["dtcFormatIdentifier"], "0x01");
    EXPECT_EQ(uds["dtcs"], (Json{{{"bytes", "12 34 56"}, {"status", {"testFailed", "confirmedDTC"}}}}));
    EXPECT_EQ(uds["identifiers"][0]["name"], "Vehicle Manufacturer Spare Part Number");
    EXPECT_EQ(uds["identifiers"][1]["name"], "VIN");
    EXPECT_EQ(uds["identifiers"][2]["name"], "Identifier 0xF1A0");
    EXPECT_EQ(ecus[1]["kind"], "obd2");
    const Json& obd = ecus[1]["obd2"];
    ASSERT_EQ(obd["frames"].size(), 4u);
    EXPECT_EQ(obd["frames"][0]["pids"], (Json{{{"id", "0x0C"}, {"simple", "1A F8"}}}));
    EXPECT_TRUE(obd["frames"][2]["pids"].empty());
    EXPECT_EQ(obd["frames"][3]["pids"], (Json{{{"id", "0x0C"}, {"simple", "11"}}}));
    // DTC 01 23 also appears in the pending (07) answer, so it gains pendingDTC; 04 56 only
    // appears in 03.
    EXPECT_EQ(obd["dtcs"], (Json{{{"bytes", "01 23"}, {"status", {"confirmedDTC", "pendingDTC"}}},
                                 {{"bytes", "04 56"}, {"status", {"confirmedDTC"}}}}));
    EXPECT_EQ(obd["permanentDtcs"], (Json{{{"bytes", "01 23"}, {"status", {"confirmedDTC"}}}}));
    EXPECT_EQ(obd["informational"][0]["id"], "0x02");

    EXPECT_EQ(ecus[2]["name"], "ECU 0x18DA10F1");
    EXPECT_EQ(ecus[2]["uds"]["arbitrationInfo"]["auxiliary"], (Json{"0x18DB33F1"}));
    EXPECT_EQ(ecus[3]["name"], "ECU 0x7A0");
    EXPECT_EQ(ecus[3]["kind"], "kwp");
    EXPECT_EQ(ecus[3]["kwp"]["arbitration"]["auxiliary"], Json::array());
    EXPECT_EQ(ecus[3]["kwp"]["commonIdentifiers"][0]["id"], "0xF18C");

    const Json& kwp = ecus[4]["kwp"];
    EXPECT_EQ(kwp["dtcs"], (Json{{{"bytes", "12 34 08"}, {"status", {"confirmedDTC"}}},
                                 {{"bytes", "56 78 04"}, {"status", {"pendingDTC"}}}}));
    EXPECT_EQ(kwp["sessionProfiles"], (Json{{{"responseData", ""}, {"session", "0x81"}}}));
    ASSERT_EQ(kwp["ecuIdentifiers"].size(), 2u);
    EXPECT_EQ(kwp["ecuIdentifiers"][0]["id"], "0x91");
    EXPECT_EQ(kwp["ecuIdentifiers"][0]["bytes"], "01 02 03 04 05 06 07 08 09 0A 0B 0C");
    EXPECT_EQ(kwp["ecuIdentifiers"][1]["id"], "0x92");
    EXPECT_EQ(kwp["ecuIdentifiers"][1]["bytes"], "0D 0E 0F 10 11 12");
    EXPECT_FALSE(kwp.contains("transport"));
}

// For a diagnostic transport the target address serves as both request and reply, with 0xDF as the
// functional auxiliary. The bus profile stays isotp.
TEST(AnalysisExport, DiagnosticTransportsUseTheFunctionalAddress) {
    VehicleAnalysis analysis({{"transport", "hsfz"}, {"targets", {0x12}}}, 1);
    analysis.routes[0].uds = true;
    sample(analysis, 0, {0x10, 0x01}, {0x50, 0x01});
    const Json vehicle = analysis.vehicle();
    EXPECT_EQ(vehicle["bus"]["transportProfile"], "isotp");
    EXPECT_EQ(vehicle["ecus"][0]["name"], "ECU 0x012");
    EXPECT_EQ(vehicle["ecus"][0]["uds"]["arbitrationInfo"],
              (Json{{"auxiliary", {"0xDF"}}, {"reply", "0x12"}, {"request", "0x12"}}));
    // The 50 01 reply has no timing bytes, so no p2 values are exported.
    EXPECT_FALSE(vehicle["ecus"][0]["uds"].contains("p2ServerMax"));
}

// No-op sender and a poll at time 0, so every log entry below has atMs 0.
TEST(AnalysisResult, Members) {
    VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10, 0x11}}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    analysis.poll(at(0));
    Json result = analysis.result();
    EXPECT_EQ(result.size(), 3u);
    EXPECT_TRUE(result["report"]["requestLog"].is_array());
    EXPECT_TRUE(result["report"]["observations"].empty());
    EXPECT_EQ(result["report"]["requestLogDropped"], 0);
    EXPECT_EQ(result["report"]["limitations"].size(), 7u);
    EXPECT_EQ(result["report"]["limitations"][3],
              "Functional discovery finds responding ECUs only; gateway routing and functional addresses are "
              "manufacturer-specific");
    EXPECT_EQ(result["bundle"]["ecu_files"], Json::array());
    EXPECT_EQ(result["bundle"]["vehicle_json"], result["vehicle"].dump());
    EXPECT_EQ(result["bundle"]["metadata"]["source"], (Json{{"kind", "vehicle-analysis"}}));
    EXPECT_FALSE(result["bundle"]["metadata"]["analysis"].contains("requestLog"));
    EXPECT_EQ(result["bundle"]["metadata"]["analysis"]["limitations"], result["report"]["limitations"]);

    // Latency -1 leaves latencyMs out, and an empty request leaves the request key out; both are
    // visible in log[0].
    analysis.log(5, {}, "discarded 62 F1", -1);
    analysis.log(5, {0x22, 0xF1, 0x90}, "positive", 0);
    // Observations list route 0 first, in key order ("10 01" before "22 F1 90"), then route 1,
    // whose requestId is the second target, 0x11.
    sample(analysis, 1, {0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 1});
    sample(analysis, 0, {0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 2});
    sample(analysis, 0, {0x10, 0x01}, {0x50, 0x01});
    result = analysis.result();
    const Json& log = result["report"]["requestLog"];
    EXPECT_EQ(log[0], (Json{{"atMs", 0}, {"id", 5}, {"outcome", "discarded 62 F1"}}));
    EXPECT_EQ(log[1], (Json{{"atMs", 0}, {"id", 5}, {"latencyMs", 0}, {"outcome", "positive"}, {"request", "22 F1 90"}}));
    const Json& observations = result["report"]["observations"];
    ASSERT_EQ(observations.size(), 3u);
    EXPECT_EQ(observations[0]["request"], "10 01");
    EXPECT_EQ(observations[1]["response"], "62 F1 90 02");
    EXPECT_EQ(observations[2]["requestId"], 0x11);

    VehicleAnalysis can(Json::object(), 1);
    EXPECT_EQ(can.result()["report"]["limitations"][4],
              "29-bit ECUs are found by the J1939 source addresses they broadcast while the analysis listens; an ECU "
              "that stays silent needs an explicit route");
    // kMaxLogEntries + 1 entries: the log is capped at kMaxLogEntries and the extra one is counted
    // as dropped.
    for (size_t i = 0; i <= VehicleAnalysis::kMaxLogEntries; ++i) can.log(1, {}, "x", -1);
    const Json full = can.result();
    EXPECT_EQ(full["report"]["requestLog"].size(), VehicleAnalysis::kMaxLogEntries);
    EXPECT_EQ(full["report"]["requestLogDropped"], 1);
}

// Asks a loaded vehicle one request on a bus and returns the final answer.
std::optional<Bytes> ask(VirtualBus& bus, TestClock& clock, uint32_t requestId, uint32_t replyId, const Bytes& request) {
    // Each reply frame goes through the ISO-TP receiver, and any flow control it asks for is sent
    // back on requestId.
    RecordingParticipant tester("tester");
    ISOTPReceiver receiver;
    std::optional<Bytes> answer;
    tester.onFeed = [&](const CANFrame& frame, VirtualBus& onBus) {
        if (frame.id != replyId) return;
        auto result = receiver.handleFrame(frame.payload());
        for (const auto& fc : result.frames) onBus.receiveFrom(tester, CANFrame::classic(requestId, fc));
        // A three-byte 7F xx 78 is a pending answer and is skipped, so answer only takes the final
        // response.
        if (result.payload && !(result.payload->size() == 3 && (*result.payload)[0] == 0x7F &&
                                (*result.payload)[2] == 0x78)) {
            answer = result.payload;
        }
    };
    bus.attach(tester);
    ISOTPSender sender;
    // The request is segmented by ISOTPSender and fed from the tester on requestId.
    for (const auto& frame : sender.start(request)) bus.receiveFrom(tester, CANFrame::classic(requestId, frame));
    // Simulated time advances 1 ms per step, at most 20000 steps, and the loop stops as soon as an
    // answer arrives; nullopt means nothing final came in that time.
    for (int i = 0; i < 20000 && !answer; ++i) {
        clock.advance(0.001);
        bus.serviceDue(clock.seconds());
    }
    bus.detach(tester);
    return answer;
}

TEST(AnalysisRoundTrip, CanVehicleIsServedAgain) {
    test::CanRun run({{"routes", {{{"requestId", 0x7E0}, {"replyId", 0x7E8}}, {{"requestId", 0x7E1}, {"replyId", 0x7E9}},
                                  {{"requestId", 0x200}, {"replyId", 0x208}},
                                  {{"requestId", 0x18DA10F1}, {"replyId", 0x18DAF110}}}},
                      {"timeoutMs", 100}},
                     test::analysisFixture("can/vehicle.json"));
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.analysis->state, "completed") << run.analysis->error;
    const Json result = run.analysis->result();
    const Json& bundle = result["bundle"];

    TestClock clock;
    LoadedRuntime reloaded = PresetLoader::loadVehicleBundle(bundle["vehicle_json"].get<std::string>(), {}, clock);
    VirtualBus bus;
    for (auto& participant : reloaded.participants) bus.attach(*participant);
    size_t asked = 0;
    for (const Json& observation : result["report"]["observations"]) {
        // Parses the space-separated hex text of the observation back into bytes.
        const Bytes request = [&] {
            Bytes out;
            std::istringstream in(observation["request"].get<std::string>());
            std::string byte;
            while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
            return out;
        }();
        const uint8_t service = request[0];
        // An OBD support-list request has a PID whose low five bits are zero, such as 0x00 or
        // 0x20; these, tester present (0x3E), 1A 80 and 1A 81 are not re-asked.
        const bool supportList = (service == 0x01 || service == 0x02 || service == 0x05 || service == 0x06 ||
                                  service == 0x09) && request.size() >= 2 && (request[1] & 0x1F) == 0;
        if (supportList || service == 0x3E || request == Bytes{0x1A, 0x80} || request == Bytes{0x1A, 0x81}) continue;
        const auto answer = ask(bus, clock, observation["requestId"], observation["replyId"], request);
        ++asked;
        ASSERT_TRUE(answer.has_value()) << observation.dump();
        EXPECT_EQ(VehicleAnalysis::bytes(*answer), observation["response"].get<std::string>()) << observation.dump();
    }
    // Guards against the loop passing after skipping nearly every observation.
    EXPECT_GT(asked, 10u);
    for (auto& participant : reloaded.participants) bus.detach(*participant);
}

}  // namespace
}  // namespace karv
