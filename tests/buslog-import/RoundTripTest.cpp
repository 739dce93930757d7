// The strongest proof of the generator: karv records requests to a vehicle,
// buslog-import --bundle turns the trace into a vehicle, karv loads that
// vehicle and answers the same requests with the same frames.
#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BuslogTestSupport.h"
#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/LogText.h"

using karv::canlog::isSafeGeneratedFileName;
using karv::canlog::testing::runImport;
using karv::canlog::testing::TempDir;
using karv::testing::runProgram;
using json = nlohmann::json;

namespace {

const std::string kExamples = std::string(KARV_SOURCE_DIR) + "/examples/";
const std::string kFixtures = std::string(KARV_SOURCE_DIR) + "/tests/buslog-import/fixtures/";

std::vector<std::string> traceLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string_view line : karv::canlog::splitLines(out)) {
        if (line.starts_with("Tx ") || line.starts_with("Rx ")) lines.emplace_back(line);
    }
    return lines;
}

karv::testing::ProgramResult runKarv(const std::string& vehicle, const std::vector<std::string>& requests,
                                     const std::string& canLog = "") {
    std::vector<std::string> args = {"--vehicle", vehicle};
    if (!canLog.empty()) {
        args.push_back("--can-log");
        args.push_back(canLog);
    }
    for (const std::string& r : requests) {
        args.push_back("--request");
        args.push_back(r);
    }
    return runProgram(KARV_PROGRAM, args, 60.0);
}

// Writes the generated vehicle of a report into a directory; refuses any name
// outside the generated shapes.
std::string writeVehicle(const TempDir& dir, const json& report) {
    for (const auto& file : report["ecuFiles"]) {
        const std::string path = file["path"];
        if (!isSafeGeneratedFileName(path)) throw std::runtime_error("unsafe generated path: " + path);
        dir.write("generated/" + path, file["content"].dump(2));
    }
    for (const auto& artifact : report["artifacts"]) {
        const std::string path = artifact["path"];
        if (!isSafeGeneratedFileName(path)) throw std::runtime_error("unsafe generated path: " + path);
    }
    return dir.write("generated/vehicle.json", report["vehicle"].dump(2));
}

struct RoundTrip {
    std::vector<std::string> recorded;
    std::vector<std::string> replayed;
    json report;
};

RoundTrip roundTrip(const std::string& vehicle, const std::vector<std::string>& requests,
                    const std::vector<std::string>& importArgs = {}) {
    TempDir dir;
    RoundTrip result;
    const std::string trace = dir.file("trace.log");
    const auto recorded = runKarv(vehicle, requests, trace);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    result.recorded = traceLines(recorded.out);
    std::vector<std::string> args = {"--bundle", trace};
    args.insert(args.end(), importArgs.begin(), importArgs.end());
    const auto imported = runImport(args);
    EXPECT_EQ(imported.status, 0) << imported.err;
    if (imported.status != 0) return result;
    result.report = json::parse(imported.out);
    EXPECT_EQ(result.report["bundleValid"], true) << result.report.value("bundleValidationError", "");
    const std::string generated = writeVehicle(dir, result.report);
    const auto replayed = runKarv(generated, requests);
    EXPECT_EQ(replayed.status, 0) << replayed.err << replayed.out;
    result.replayed = traceLines(replayed.out);
    return result;
}

}  // namespace

TEST(RoundTrip, DemoVehicleOnPhysicalIdentifiers) {
    const std::vector<std::string> requests = {
        "7E0#0322F19000000000", "7E0#3000000000000000",  // VIN with flow control
        "7E0#0322F18C00000000", "7E0#3000000000000000",  // serial number
        "7E0#0322F40C00000000",                          // a live value, read once
        "7E0#023E000000000000",                          // tester present
        "7E0#0210030000000000",                          // extended session
        "7E0#0227010000000000",                          // seed
        "7E0#062702C583EE1B00",                          // key
        "7E0#0431010203000000",                          // routine
        "7E0#02010C0000000000",                          // OBD-II current data
        "7E0#0209020000000000", "7E0#3000000000000000",  // OBD-II VIN with flow control
        "7E1#021A870000000000", "7E1#3000000000000000",  // KWP2000 identification
        "7E1#0221020000000000",                          // KWP2000 local identifier
        "7E1#0210890000000000",                          // KWP2000 session
        "7E1#041802FFFF000000",                          // KWP2000 fault memory
    };
    const RoundTrip r = roundTrip(kExamples + "demo-vehicle/vehicle.json", requests);
    ASSERT_FALSE(r.recorded.empty());
    EXPECT_EQ(r.replayed, r.recorded);
    EXPECT_EQ(r.report["vehicle"]["vin"], "WKVZZZ1KZPW123456");
}

TEST(RoundTrip, SingleObd2EcuOverTheFunctionalIdentifier) {
    const std::vector<std::string> requests = {
        "7DF#0201000000000000",                          // supported PIDs
        "7DF#0201050000000000", "7DF#02010C0000000000", "7DF#02010D0000000000",
        "7DF#02010D0000000000",                          // read twice: a sequence
        "7DF#0209020000000000", "7E0#3000000000000000",  // VIN with flow control
        "7DF#0103000000000000",                          // stored codes
    };
    const RoundTrip r = roundTrip(kExamples + "single-ecu-obd2.json", requests);
    ASSERT_FALSE(r.recorded.empty());
    EXPECT_EQ(r.replayed, r.recorded);
}

// A KWP2000 gearbox that speaks only VW TP2.0; every TP2.0 and timing setting the
// generated files do not carry stays at the loader's defaults in the source
// vehicle. The tester opens a channel, agrees parameters, sends single-frame and
// acknowledged multi-frame requests, acknowledges the ECU's blocks (once with the
// ECU's block size, once with a block size of 2, so answers stop mid-message for
// an acknowledgement), tests the channel and disconnects twice.
TEST(RoundTrip, Kwp2000GearboxOverTp20) {
    const std::vector<std::string> requests = {
        "200#01C00010000301",                         // channel set-up to address 01, answers on 0x300
        "740#A00F8AFF32FF",                           // parameters
        "740#1000021A9B", "740#B5",                   // identification: a five-frame answer, acknowledged
        "740#1100022101", "740#B7",                   // local identifier 01
        "740#1200021089", "740#B8",                   // session 89
        "740#A3",                                     // channel test
        "740#0300083B01112233", "740#14445566",       // two-frame request, first frame acknowledged
        "740#1500041802FFFF", "740#B1",               // fault memory with a stored code
        "740#A8",                                     // disconnect
        "200#01C00010000301", "740#A0028AFF32FF",     // again, block size 2
        "740#1000021A9B", "740#B2", "740#B4", "740#B5",  // answer stops for an acknowledgement twice
        "740#1100022102", "740#B7", "740#B9",         // local identifier 02 in two blocks
        "740#A8",
    };
    const RoundTrip r = roundTrip(kFixtures + "tp20-gearbox/vehicle.json", requests);
    ASSERT_FALSE(r.recorded.empty());
    EXPECT_EQ(r.replayed, r.recorded);

    // The recording itself is the conversation asked for: set-up answer,
    // parameters, a block that waits for its acknowledgement, the last frame
    // of a long answer, the recorded fault code.
    const auto has = [&](const std::string& line) {
        return std::find(r.recorded.begin(), r.recorded.end(), line) != r.recorded.end();
    };
    EXPECT_TRUE(has("Rx 0x201 [7] 00 D0 00 03 40 07 01"));
    EXPECT_TRUE(has("Rx 0x300 [6] A1 0F 8A FF 0A FF"));
    EXPECT_TRUE(has("Rx 0x300 [8] 01 33 30 30 30 34 32 44"));
    EXPECT_TRUE(has("Rx 0x300 [5] 14 30 35 31 33"));
    EXPECT_TRUE(has("Rx 0x300 [7] 19 00 04 58 01 07 15"));
    EXPECT_TRUE(has("Rx 0x300 [1] A8"));

    ASSERT_EQ(r.report["candidates"].size(), 1u);
    EXPECT_EQ(r.report["candidates"][0]["key"], "300-740");
    EXPECT_EQ(r.report["vehicle"]["bus"]["transportProfile"], "sae_tp20");
    ASSERT_EQ(r.report["ecuFiles"].size(), 1u);
    const json& ecu = r.report["ecuFiles"][0]["content"];
    EXPECT_EQ(ecu["kind"], "kwp");
    EXPECT_EQ(ecu["transport"]["tp20"],
              (json{{"fixedCanId", "0x201"}, {"targetAddress", "0x01"}, {"rxIdP", "0x740"}}));
}

TEST(RoundTrip, BundleKeysAndSelection) {
    TempDir dir;
    const std::string trace = dir.file("trace.log");
    ASSERT_EQ(runKarv(kExamples + "demo-vehicle/vehicle.json",
                      {"7E0#023E000000000000", "7E0#0210030000000000", "7E0#023E000000000000",
                       "7E1#021A870000000000", "7E1#3000000000000000", "7E1#0221020000000000"},
                      trace)
                  .status,
              0);
    const json all = json::parse(runImport({"--bundle", trace}).out);
    ASSERT_GE(all["candidateCount"].get<int>(), 2);
    EXPECT_EQ(all["bundleValid"], true);
    EXPECT_FALSE(all.contains("bundleValidationError"));
    EXPECT_EQ(all["artifacts"], json::array());
    EXPECT_EQ(all["ecuFiles"].size(), 2u);
    EXPECT_EQ(all["vehicle"]["vin"], "UNKNOWN00000000000");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string file = dir.write("selection.json", R"({"0": ["3E 00"]})");
    const std::vector<Case> errors = {
        {{"--select-requests-json", "[1]"}, "--select-requests-json expects an object keyed by candidate index"},
        {{"--select-requests-json", R"({"-1": []})"}, "selected request candidate index is not a non-negative integer: -1"},
        {{"--select-requests-json", R"({"1x": []})"}, "selected request candidate index is not a non-negative integer: 1x"},
        {{"--select-requests-json", R"({"99999999999999999999": []})"},
         "selected request candidate index is not a non-negative integer: 99999999999999999999"},
        {{"--select-requests-json", R"({"1": "x"})"}, "selected requests for candidate 1 must be an array"},
        {{"--select-requests-json", R"({"1": [1]})"}, "selected request entries must be strings"},
        {{"--select-candidates-json", "[]"}, "--select-candidates-json expects a non-empty array of candidate indices"},
        {{"--select-candidates-json", "{}"}, "--select-candidates-json expects a non-empty array of candidate indices"},
        {{"--select-candidates-json", "[1.0]"}, "--select-candidates-json contains an invalid candidate index"},
        {{"--select-candidates-json", "[-1]"}, "--select-candidates-json contains an invalid candidate index"},
        {{"--select-candidates-json", "[\"1\"]"}, "--select-candidates-json contains an invalid candidate index"},
        {{"--select-candidates-json", "[30]"}, "--select-candidates-json contains an invalid candidate index"},
        {{"--select-requests-json-file", dir.file("missing.json")}, "failed to open input file: " + dir.file("missing.json")},
        {{"--select-requests-json", "[1]", "--select-candidates-json", "[]"},
         "--select-requests-json expects an object keyed by candidate index"},
    };
    for (const Case& c : errors) {
        std::vector<std::string> args = {"--bundle", trace};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runImport(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, "buslog-import: " + c.err + "\n");
    }
    // Without --bundle none of it is read.
    EXPECT_EQ(runImport({trace, "--select-candidates-json", "[]", "--select-requests-json-file", "/nonexistent"}).status, 0);

    const auto first = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--bundle", trace};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = runImport(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    };
    const json picked = first({"--select-candidates-json", "[1, 0, 1]"});
    ASSERT_EQ(picked["ecuFiles"].size(), 2u);
    EXPECT_EQ(picked["ecuFiles"][0]["content"]["name"], all["ecuFiles"][1]["content"]["name"]);
    EXPECT_EQ(picked["ecuFiles"][1]["content"]["name"], all["ecuFiles"][0]["content"]["name"]);
    EXPECT_EQ(picked["candidates"], all["candidates"]);
    // "1" and "01" name the same candidate; texts match exactly; index 30 is ignored.
    const json narrowed = first({"--select-requests-json", R"({"0": ["3E 00"], "00": ["10 03"], "30": ["x"], "1": []})"});
    EXPECT_EQ(narrowed["candidates"], all["candidates"]);
    EXPECT_EQ(narrowed["bundleValid"], true);
    // The file wins over the inline text.
    const json fromFile = first({"--select-requests-json", "{", "--select-requests-json-file", file});
    EXPECT_EQ(fromFile["bundleValid"], true);
    const json lower = first({"--select-requests-json", R"({"0": ["3e 00"]})"});
    EXPECT_EQ(lower["bundleValid"], true);
}

// A vehicle that does not load is reported, not a failure of the run.
TEST(RoundTrip, Tp20AndIsoTpKwp2000MixedAndPickedApart) {
    TempDir dir;
    // A hand-written TP2.0 exchange beside an ISO-TP KWP2000 conversation.
    std::string log;
    double t = 0.0;
    auto line = [&](const std::string& frame) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "(%.6f)", t);
        log += std::string(stamp) + " can0 " + frame + "\n";
        t += 0.01;
    };
    line("200#01C00010000301");
    line("201#00D00003400701");
    line("740#A00F8AFF32FF");
    line("300#A10F8AFF4AFF");
    for (int i = 0; i < 3; ++i) {
        const std::string seq = std::to_string(i);
        line("740#1" + seq + "00021A9B");
        line("300#B" + std::to_string(i + 1));
        line("300#1" + seq + "00045A9B0102");
        line("740#B" + std::to_string(i + 1));
    }
    for (int i = 0; i < 3; ++i) {
        line("7E1#021A870000000000");
        line("7E9#045A873132000000");
    }
    const std::string path = dir.write("mixed.log", log);
    const auto r = runImport({"--bundle", "--all-candidates", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_EQ(report["bundleValid"], false);
    EXPECT_EQ(report["bundleValidationError"],
              "generated vehicle mixes TP2.0 and ISO-TP KWP2000 ECUs on one bus; select one kind with "
              "--select-candidates-json");
    EXPECT_EQ(report["vehicle"]["bus"]["transportProfile"], "sae_tp20");
    int tp20Index = -1;
    for (size_t i = 0; i < report["candidates"].size(); ++i) {
        if (report["candidates"][i]["key"] == "300-740") tp20Index = static_cast<int>(i);
    }
    ASSERT_GE(tp20Index, 0) << report["candidates"].dump(2);
    const auto picked = runImport({"--bundle", path, "--select-candidates-json", "[" + std::to_string(tp20Index) + "]"});
    ASSERT_EQ(picked.status, 0) << picked.err;
    const json alone = json::parse(picked.out);
    EXPECT_EQ(alone["bundleValid"], true) << alone.value("bundleValidationError", "");
    EXPECT_EQ(alone["ecuFiles"][0]["content"]["transport"]["tp20"]["rxIdP"], "0x740");
}

TEST(RoundTrip, HostileVinTextsStayOutOfFileNames) {
    TempDir dir;
    const std::string nodalink = dir.write("n.log",
        "#META,vin,../../WKVZZZ1KZPW12345/../6\n"
        "10:00:00.000,7E0,3E 00\n10:00:00.010,7E8,7E 00\n10:00:00.100,7E0,3E 00\n10:00:00.110,7E8,7E 00\n");
    const auto r = runImport({"--bundle", nodalink});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_EQ(report["vin"], "WKVZZZ1KZPW123456");
    for (const auto& f : report["ecuFiles"]) EXPECT_TRUE(isSafeGeneratedFileName(f["path"].get<std::string>()));
    EXPECT_EQ(report["ecuFiles"][0]["path"], "ecus/imported-WKVZZZ1KZPW123456-ecu-1.json");
}
