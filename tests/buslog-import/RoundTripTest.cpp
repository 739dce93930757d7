// The strongest proof of the generator: karv records requests to a vehicle,
// buslog-import --bundle turns the trace into a vehicle, karv loads that
// vehicle and answers the same requests with the same frames.
#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BuslogTestSupport.h"
#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/LogText.h"
#include "buslog-import/SpecText.h"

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

// A candump log written exchange by exchange between one tester and one ECU
// (frames padded to 8 bytes, as testers send them), keeping what the ECU
// answered to every request so that a replay can be held against the log.
class WrittenLog {
public:
    WrittenLog(uint32_t tester, uint32_t ecu) : tester_(tester), ecu_(ecu) {}

    // A request and its answers; each answer comes `after` seconds after the
    // one before it (the first after the request).
    void exchange(const std::string& request, const std::vector<std::pair<double, std::string>>& answers) {
        const karv::canlog::Bytes payload = karv::canlog::parseRequestHex(request);
        double at = time_;
        if (payload.size() <= 7) {
            karv::canlog::Bytes single = {static_cast<uint8_t>(payload.size())};
            single.insert(single.end(), payload.begin(), payload.end());
            frame(at, tester_, single);
        } else {
            frame(at, tester_, {static_cast<uint8_t>(0x10 | (payload.size() >> 8)), static_cast<uint8_t>(payload.size())},
                  payload, 0, 6);
            at += 0.005;
            if (answers.empty()) {
                // The ECU never accepts the first frame: no flow control, no rest.
                requests_.push_back({request, ""});
                time_ = at + 0.5;
                return;
            }
            frame(at, ecu_, {0x30, 0x00, 0x00});
            uint8_t sequence = 1;
            for (size_t from = 6; from < payload.size(); from += 7, ++sequence) {
                at += 0.002;
                frame(at, tester_, {static_cast<uint8_t>(0x20 | (sequence & 0x0F))}, payload, from, 7);
            }
        }
        std::string last;
        for (const auto& [after, answer] : answers) {
            at += after;
            const karv::canlog::Bytes bytes = karv::canlog::parseRequestHex(answer);
            karv::canlog::Bytes single = {static_cast<uint8_t>(bytes.size())};
            single.insert(single.end(), bytes.begin(), bytes.end());
            frame(at, ecu_, single);
            if (!isPending(bytes)) last = answer;
        }
        requests_.push_back({request, last});
        time_ = at + 0.1;
    }
    void exchange(const std::string& request, const std::string& answer) { exchange(request, {{0.01, answer}}); }

    std::string text() const { return text_; }
    const std::vector<std::string>& testerFrames() const { return testerFrames_; }
    // Each request with the last answer the ECU gave that was not "response
    // pending" (empty when it gave none).
    const std::vector<std::pair<std::string, std::string>>& requests() const { return requests_; }

    static bool isPending(const karv::canlog::Bytes& answer) {
        return answer.size() >= 3 && answer[0] == 0x7F && answer[2] == 0x78;
    }

private:
    void frame(double at, uint32_t id, karv::canlog::Bytes head, const karv::canlog::Bytes& from = {},
               size_t start = 0, size_t count = 0) {
        for (size_t i = start; i < from.size() && i < start + count; ++i) head.push_back(from[i]);
        head.resize(8, 0x00);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "(%.6f) can0 ", at);
        std::string frame = karv::canlog::plainHexText(id) + "#" + karv::canlog::bytesToHex(head);
        std::erase(frame, ' ');
        text_ += stamp + frame + "\n";
        if (id == tester_) testerFrames_.push_back(frame);
    }

    uint32_t tester_;
    uint32_t ecu_;
    double time_ = 0.0;
    std::string text_;
    std::vector<std::string> testerFrames_;
    std::vector<std::pair<std::string, std::string>> requests_;
};

// The generated vehicle's last answer (not "response pending") to each
// request of a karv trace: a tester frame that is a single or first frame
// starts a request; single-frame answers belong to the request before them.
std::vector<std::string> finalAnswers(const std::vector<std::string>& trace) {
    std::vector<std::string> answers;
    for (const std::string& line : trace) {
        const size_t data = line.find(']');
        if (data == std::string::npos) continue;
        const karv::canlog::Bytes bytes = karv::canlog::parseRequestHex(line.substr(data + 1));
        if (bytes.empty()) continue;
        const uint8_t kind = bytes[0] >> 4;
        if (line.starts_with("Tx ")) {
            if (kind == 0 || kind == 1) answers.emplace_back();
            continue;
        }
        if (kind != 0 || answers.empty()) continue;
        const karv::canlog::Bytes answer(bytes.begin() + 1, bytes.begin() + 1 + std::min<size_t>(bytes[0], bytes.size() - 1));
        if (!WrittenLog::isPending(answer)) answers.back() = karv::canlog::bytesToHex(answer);
    }
    return answers;
}

struct Replay {
    json report;
    // (request, the log's answer, the generated vehicle's answer)
    std::vector<std::tuple<std::string, std::string, std::string>> answers;

    std::string replayed(const std::string& request, size_t nth = 0) const {
        for (const auto& [r, logged, got] : answers) {
            if (r == request && nth-- == 0) return got;
        }
        return "(not sent)";
    }
};

// Imports the log, writes the generated vehicle and sends it the tester's
// frames of the log.
Replay replayAgainstLog(const WrittenLog& log) {
    TempDir dir;
    Replay result;
    const auto imported = runImport({"--bundle", dir.write("written.log", log.text())});
    EXPECT_EQ(imported.status, 0) << imported.err;
    if (imported.status != 0) return result;
    result.report = json::parse(imported.out);
    EXPECT_EQ(result.report["bundleValid"], true) << result.report.value("bundleValidationError", "");
    const auto replayed = runKarv(writeVehicle(dir, result.report), log.testerFrames());
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    const std::vector<std::string> got = finalAnswers(traceLines(replayed.out));
    EXPECT_EQ(got.size(), log.requests().size()) << replayed.out;
    for (size_t i = 0; i < log.requests().size() && i < got.size(); ++i) {
        result.answers.emplace_back(log.requests()[i].first, log.requests()[i].second, got[i]);
    }
    return result;
}

// Every request is answered as the log answered it, except those named.
void expectSameAnswers(const Replay& replay, const std::set<std::string>& except = {}) {
    for (const auto& [request, logged, got] : replay.answers) {
        if (except.count(request)) continue;
        EXPECT_EQ(got, logged) << request;
    }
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
        "7E1#041802FFFF000000", "7E1#3000000000000000",  // KWP2000 fault memory: two codes with their status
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
    EXPECT_TRUE(has("Rx 0x300 [8] 19 00 05 58 01 07 15 09"));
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
    const auto picked = runImport({"--bundle", path, "--select-candidates-json", json::array({tp20Index}).dump()});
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

// An ECU on identifiers without a conventional partner answers a routine
// "response pending" for 12 s: every pending answer gives the routine another
// 5 s, so its final answer is the one the vehicle replays.
TEST(RoundTrip, FinalAnswerAfterLongResponsePending) {
    WrittenLog log(0x710, 0x77A);
    log.exchange("3E 00", "7E 00");
    log.exchange("31 01 FF 00", {{0.01, "7F 31 78"}, {4.0, "7F 31 78"}, {4.0, "7F 31 78"}, {4.0, "71 01 FF 00 00"}});
    log.exchange("3E 00", "7E 00");
    const Replay r = replayAgainstLog(log);
    EXPECT_EQ(r.replayed("31 01 FF 00"), "71 01 FF 00 00");
    expectSameAnswers(r);
    ASSERT_EQ(r.report["candidates"].size(), 1u);
    EXPECT_EQ(r.report["candidates"][0]["matched_pairs"], 3);
    EXPECT_EQ(r.report["candidates"][0]["unmatched_requests"], 0);
}

// A programming session whose download the ECU accepted: the emulated ECU
// takes the same download, blocks and exit without asking for an erase.
TEST(RoundTrip, AcceptedDownloadReplays) {
    WrittenLog log(0x7E0, 0x7E8);
    log.exchange("10 02", "50 02 00 32 01 F4");
    log.exchange("34 00 22 10 00 00 20", "74 20 00 12");
    log.exchange("36 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "76 01");
    log.exchange("36 02 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F", "76 02");
    log.exchange("37", "77");
    const Replay r = replayAgainstLog(log);
    EXPECT_EQ(r.replayed("34 00 22 10 00 00 20"), "74 20 00 12");
    EXPECT_EQ(r.replayed("37"), "77");
    expectSameAnswers(r);
    const json block = r.report.at("ecuFiles").at(0).at("content").at("uds").at("memoryLayout").at(0);
    EXPECT_TRUE(block.value("skipEraseCheck", false));
    EXPECT_EQ(r.report["artifacts"].size(), 1u);
}

// An older ECU answers the session change with a bare 50: the session changes
// all the same, so the security access that needs it is granted. The emulated
// ECU answers the change with its timing bytes.
TEST(RoundTrip, ShortSessionAnswerChangesTheSession) {
    WrittenLog log(0x7E0, 0x7E8);
    log.exchange("10 03", "50");
    log.exchange("27 01", "67 01 11 22 33 44");
    log.exchange("27 02 AA BB CC DD", "67 02");
    const Replay r = replayAgainstLog(log);
    EXPECT_EQ(r.replayed("27 01"), "67 01 11 22 33 44");
    EXPECT_EQ(r.replayed("10 03"), "50 03 00 32 01 F4");
    expectSameAnswers(r, {"10 03"});
}

// The vehicle refused the OBD-II services it was asked for: no OBD-II ECU is
// made, and the ECU replays the refusals instead of answering them.
TEST(RoundTrip, RefusedObd2ServicesStayRefused) {
    WrittenLog log(0x7E0, 0x7E8);
    for (const char* s : {"03", "04", "07", "0A"}) log.exchange(s, "7F " + std::string(s) + " 11");
    log.exchange("22 F1 8C", "62 F1 8C 31 32");
    const Replay r = replayAgainstLog(log);
    EXPECT_EQ(r.replayed("04"), "7F 04 11");
    expectSameAnswers(r);
    ASSERT_EQ(r.report["ecuFiles"].size(), 1u);
    EXPECT_EQ(r.report["ecuFiles"][0]["content"]["kind"], "uds");
}

// One request answered differently over time replays its answers in the
// order the ECU gave them.
TEST(RoundTrip, DifferingAnswersReplayInLogOrder) {
    WrittenLog log(0x7E0, 0x7E8);
    for (const char* code : {"22", "22", "31", "22"}) log.exchange("22 F1 00", "7F 22 " + std::string(code));
    log.exchange("22 F1 00", {{0.01, "7F 22 78"}, {0.05, "7F 22 31"}});
    const Replay r = replayAgainstLog(log);
    EXPECT_EQ(r.replayed("22 F1 00", 2), "7F 22 31");
    expectSameAnswers(r);
    const json service = r.report.at("ecuFiles").at(0).at("content").at("uds").at("customServices").at(0);
    EXPECT_EQ(service.value("replay", json()), json::parse(R"([{"count":2,"response":"7F 22 22"},{"count":1,"response":"7F 22 31"},
                                                 {"count":1,"response":"7F 22 22"},{"count":1,"response":"7F 22 31"}])"));
}

// A request without any answer and a first frame the ECU never accepted count
// among the conversation's unmatched requests; the rest of the report stays.
TEST(RoundTrip, UnansweredRequestsAreCounted) {
    WrittenLog log(0x710, 0x77A);
    log.exchange("3E 00", "7E 00");
    log.exchange("22 F1 90", std::vector<std::pair<double, std::string>>{});
    log.exchange("2E F1 98 01 02 03 04 05 06 07 08", std::vector<std::pair<double, std::string>>{});
    log.exchange("22 F1 8C", "62 F1 8C 31 32");
    log.exchange("3E 00", "7E 00");
    const Replay r = replayAgainstLog(log);
    ASSERT_EQ(r.report["candidates"].size(), 1u);
    const json& c = r.report["candidates"][0];
    EXPECT_EQ(c["unmatched_requests"], 2);
    EXPECT_EQ(c["request_count"], 3);
    EXPECT_EQ(c["matched_pairs"], 3);
    EXPECT_EQ(c["score"], 3 + 3 + 30 + 2 * 2);
    EXPECT_EQ(r.report["messages"], 7);  // the unaccepted first frame is no message
    EXPECT_EQ(r.replayed("22 F1 8C"), "62 F1 8C 31 32");
}
