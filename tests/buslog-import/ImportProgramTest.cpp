// The buslog-import program as built: arguments, statuses, recognition,
// merging and the report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BuslogTestSupport.h"
#include "buslog-import/ImportCommandLine.h"
#include "buslog-import/InputAnalysis.h"

using namespace karv::canlog;
using karv::canlog::testing::runImport;
using karv::canlog::testing::runPython;
using karv::canlog::testing::TempDir;

namespace {

// Expected standard error text for usage errors and for help alike.
const std::string kUsage = kUsageText;

// Two request/answer pairs between 0x7E0 and 0x7E8 as a candump log.
const std::string kSmallLog =
    "(0.000000) can0 7E0#0322F18C00000000\n"
    "(0.010000) can0 7E8#0762F18C01020304\n"
    "(0.100000) can0 7E0#0210030000000000\n"
    "(0.110000) can0 7E8#065003003201F400\n";

}  // namespace

TEST(ImportProgram, ArgumentTable) {
    TempDir dir;
    const std::string log = dir.write("a.log", kSmallLog);
    const std::string missing = dir.file("missing.log");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool output;
        std::string err;
    };
    // Status 0 is a run or help, 2 a usage error, 1 an unreadable input or a bad candidate index.
    // Help wins wherever it appears, even beside a missing file. "--version" works only alone;
    // after it, and like "--foo", a word is taken as an input path.
    const std::vector<Case> cases = {
        {{"--version"}, 0, true, ""},
        {{}, 2, false, kUsage},
        {{"--bundle"}, 2, false, kUsage},
        {{"--all-candidates", "--bundle"}, 2, false, kUsage},
        {{log, "--select-candidates-json"}, 2, false, kUsage},
        {{log, "-h"}, 0, false, kUsage},
        {{"-h", missing}, 0, false, kUsage},
        {{"--help"}, 0, false, kUsage},
        {{"--version", log}, 1, false, "buslog-import: failed to open input file: --version\n"},
        {{"--foo", log}, 1, false, "buslog-import: failed to open input file: --foo\n"},
        {{log, missing}, 1, false, "buslog-import: failed to open input file: " + missing + "\n"},
        {{dir.path().string()}, 1, false, "buslog-import: failed to open input file: " + dir.path().string() + "\n"},
        {{"--select-requests-json", "--help", log}, 0, true, ""},
        {{"--select-requests-json", "{", "--select-requests-json-file", missing, log}, 0, true, ""},
        {{log}, 0, true, ""},
        {{log, "--all-candidates", log}, 0, true, ""},
        {{"--bundle", log}, 0, true, ""},
        {{"--bundle", log, "--select-candidates-json", "[9]"}, 1, false,
         "buslog-import: --select-candidates-json contains an invalid candidate index\n"},
    };
    // The joined arguments label a failing row; output is checked only for being empty or not.
    for (const Case& c : cases) {
        const auto r = runImport(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        EXPECT_EQ(!r.out.empty(), c.output) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
    // The version line is the only output of a lone --version.
    EXPECT_EQ(runImport({"--version"}).out, "buslog-import 1.7.1025\n");
}

TEST(ImportProgram, CommandLineValues) {
    // Repeated options keep their last value, a repeated --bundle is accepted, an empty value is
    // kept, and inputs keep their order and duplicates, with "-" as an ordinary input.
    const auto o = parseImportCommandLine({"--select-requests-json", "a", "x", "--select-requests-json", "b", "--bundle",
                                           "--bundle", "-", "--select-candidates-json", "", "x"});
    EXPECT_EQ(o.action, CommandLineOutcome::Action::Run);
    EXPECT_EQ(o.commandLine.selectRequestsJson, "b");
    EXPECT_EQ(o.commandLine.selectCandidatesJson, "");
    EXPECT_TRUE(o.commandLine.bundle);
    EXPECT_EQ(o.commandLine.inputs, (std::vector<std::string>{"x", "-", "x"}));
    // Only the exact option word is recognized; "--bundle=1" becomes an input.
    EXPECT_EQ(parseImportCommandLine({"--bundle=1"}).commandLine.inputs, (std::vector<std::string>{"--bundle=1"}));
}

TEST(InputRecognition, Table) {
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "nothing here\n";
    std::string fiftyCsv = "7E0,01\n7E8,02\n";
    for (int i = 0; i < 48; ++i) fiftyCsv += "nothing\n";
    // The pcapng magic needs all four bytes; three, empty or blank input give candump. "#META"
    // after spaces means nodalink, but not after other text. An "Id,Data" header with one data row
    // stays candump, with two becomes candump_csv.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x0A\x0D\x0D\x0A", 4), "pcapng"},
        {std::string("\n\r\r\nhello", 9), "pcapng"},
        {std::string("\x0A\x0D\x0D", 3), "candump"},
        {"", "candump"},
        {"\n  \n\t\n", "candump"},
        {"   #META,vin,x", "nodalink"},
        {"x #META,vin,x", "candump"},
        {"7E0,01\n7E8,02\nTimestamp;Type;ID;Data", "cl1000"},
        {"# Logger type: CL1000", "cl1000"},
        {"(1.0) can0 123#11", "candump"},
        {"(1.0) can0 123 [1] 11\nid,data", "candump_csv"},
        {"ID,Data Bytes", "candump_csv"},
        {"Id,Data\n7E0,01\n7E8,02", "candump_csv"},
        {"Id,Data\n7E0,01", "candump"},
        {"Time,ID,DLC,D0,D1", "generic_can_csv"},
        {"timestamp,id,data 0", "generic_can_csv"},
        {"Timestamp,ID,Data\n0.001,7E0,02 10 01\n0.002,7E8,02 50 01", "candump"},
        {"7E0,02 10 01\n0x7E8,06 50 01", "candump_csv"},
        {"7E0,02 10 01", "candump"},
        {fifty + "Timestamp;Type;ID;Data", "candump"},
        {fiftyCsv + "Timestamp;Type;ID;Data", "candump_csv"},
    };
    for (const auto& [content, type] : cases) EXPECT_EQ(recognizeSourceType(content), type) << content;
}

TEST(InputMerge, ConflictsOffsetsAndTypes) {
    // Builds one analysis with a single "w" warning and one 0x7E0 message per given timestamp.
    auto input = [](std::string type, std::optional<std::string> vin, std::map<std::string, std::string> meta,
                    std::optional<std::string> protocol, std::vector<double> times,
                    IsoTpAddressing addressing = IsoTpAddressing::Normal) {
        InputAnalysis in;
        in.path = "p";
        in.sourceType = std::move(type);
        in.result.vin = std::move(vin);
        in.result.metadata = std::move(meta);
        in.result.protocol = std::move(protocol);
        in.result.addressing = addressing;
        in.result.warnings = {"w"};
        for (double t : times) {
            IsoTpMessage m;
            m.timestamp = t;
            m.canId = 0x7E0;
            m.payload = {0x10, 0x01};
            in.result.messages.push_back(m);
        }
        return in;
    };
    const std::string A = "WKVZZZ1KZPW123456", B = "WKVZZZ1KZPW654321";
    const auto merged = mergeAnalyses({input("nodalink", A, {{"vin", A}}, std::nullopt, {0.0, 2.5}),
                                       input("nodalink", B, {{"vin", B}, {"x", "1"}}, "doip", {0.5},
                                             IsoTpAddressing::Extended),
                                       input("pcapng", std::nullopt, {}, "hsfz", {}),
                                       input("pcapng", std::nullopt, {{"x", "1"}}, "doip", {0.0})});
    EXPECT_EQ(merged.sourceType, "mixed");
    // The first VIN and the first metadata value win, and differing protocols give "mixed".
    EXPECT_EQ(merged.result.vin, A);
    EXPECT_EQ(merged.result.protocol, "mixed");
    EXPECT_EQ(merged.result.metadata.at("vin"), A);
    // The first two inputs' warnings come first, then the merge warnings for addressing, the
    // metadata field and the VIN, then the other two inputs' warnings.
    EXPECT_EQ(merged.result.warnings,
              (std::vector<std::string>{"w", "w", "merged logs use mixed ISO-TP addressing heuristics",
                                        "metadata field vin has conflicting values across inputs",
                                        "metadata VIN has conflicting values across inputs", "w", "w"}));
    // Each input starts one second after the previous input's last shifted time, and an empty
    // input still moves the offset by a second: 0.5 becomes 4.0, and the fourth input's 0.0
    // becomes 6.0.
    ASSERT_EQ(merged.result.messages.size(), 4u);
    EXPECT_EQ(*merged.result.messages[2].timestamp, 4.0);  // 2.5 + 1
    EXPECT_EQ(*merged.result.messages[3].timestamp, 6.0);  // (4.0 + 1), + 1 for the empty input
    const auto same = mergeAnalyses({input("candump", std::nullopt, {}, std::nullopt, {1.0}),
                                     input("candump", std::nullopt, {}, std::nullopt, {1.0})});
    // Equal types keep their name, the second 1.0 becomes 1.0 + 1 + 1.0 = 3.0, and no conflict
    // warning is added.
    EXPECT_EQ(same.sourceType, "candump");
    EXPECT_EQ(*same.result.messages[1].timestamp, 3.0);
    EXPECT_EQ(same.result.warnings.size(), 2u);
}

// The report's text is the document as Python's json module writes it with
// indent 2 and sorted keys, plus one line feed.
TEST(ImportReport, TextFormMatchesPythonJson) {
    TempDir dir;
    // The log is given twice, and each copy ends with an unparsable line.
    const std::string log = dir.write("a.log", kSmallLog + "garbage 12G#00\n");
    const auto r = runImport({log, log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script =
        "import json,sys\n"
        "d=json.loads(sys.argv[1])\n"
        "sys.stdout.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False) + '\\n')\n";
    // Python re-serializes the parsed report; byte equality checks indentation, key order,
    // non-ASCII output and the final line feed.
    const auto py = runPython(script, {r.out});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(r.out, py.out);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["sources"], nlohmann::json::array({log, log}));
    EXPECT_EQ(j["source"], log);
    EXPECT_EQ(j["sourceType"], "candump");
    // Counts cover both copies: 8 frames from four CAN lines each, the 2 garbage lines skipped,
    // and 12 lines seen, six per copy, which fits counting a final empty line as the empty file
    // below shows.
    EXPECT_EQ(j["warnings"], 2);
    EXPECT_EQ(j["frames"], 8);
    EXPECT_EQ(j["lines_seen"], 12);
    EXPECT_EQ(j["lines_skipped"], 2);
    // Candump input carries no VIN, so there is no vin key and metadata is an empty object.
    EXPECT_FALSE(j.contains("vin"));
    EXPECT_EQ(j["metadata"], nlohmann::json::object());
}

TEST(ImportReport, TwentyOfTwentySevenCandidatesUnlessAll) {
    TempDir dir;
    std::string log;
    // 27 ECUs on 0x600 + i (no diagnostic request identifiers), each with two
    // answered requests and one more for the first ones, so scores differ.
    double t = 0.0;
    // ECU i sends two session requests on 0x600 + i and answers on 0x680 + i, 0.1 s apart.
    for (int i = 0; i < 27; ++i) {
        char req[16], resp[16];
        std::snprintf(req, sizeof req, "%03X", 0x600 + i);
        std::snprintf(resp, sizeof resp, "%03X", 0x680 + i);
        for (int k = 0; k < 2; ++k) {
            char lines[128];
            std::snprintf(lines, sizeof lines, "(%f) can0 %s#0210030000000000\n(%f) can0 %s#0650030032000000\n", t,
                          req, t + 0.01, resp);
            log += lines;
            t += 0.1;
        }
    }
    const std::string path = dir.write("many.log", log);
    // The count covers all 27, but the list stops at 20, the last being 0x600 + 19 = 0x613.
    // --all-candidates lists all 27, ending at 0x600 + 26 = 0x61A.
    const auto few = nlohmann::json::parse(runImport({path}).out);
    EXPECT_EQ(few["candidateCount"], 27);
    EXPECT_EQ(few["candidates"].size(), 20u);
    EXPECT_EQ(few["candidates"][0]["key"], "600-680");
    EXPECT_EQ(few["candidates"][19]["key"], "613-693");
    const auto all = nlohmann::json::parse(runImport({"--all-candidates", path}).out);
    EXPECT_EQ(all["candidates"].size(), 27u);
    EXPECT_EQ(all["candidates"][26]["key"], "61A-69A");
}

TEST(ImportReport, CandidateFieldsSamplesAndMetadata) {
    TempDir dir;
    // Nodalink form: #META lines, then time, id and data per line, with requests on 0xF1 and
    // answers on 0x10.
    std::string log = "#META,vin,WKVZZZ1KZPW123456\n#META,protocol,uds-on-can\n";
    for (int i = 0; i < 7; ++i) {
        const std::string id = std::to_string(i);
        log += "10:00:0" + id + ".000,F1,22 F1 8" + id + "\n";
        log += "10:00:0" + id + ".010,10,62 F1 8" + id + " 01\n";
        // Only 22 F1 80 is asked three times, answered 01, 02 and 03.
        if (i == 0) {
            log += "10:00:0" + id + ".020,F1,22 F1 8" + id + "\n";
            log += "10:00:0" + id + ".030,10,62 F1 8" + id + " 02\n";
            log += "10:00:0" + id + ".040,F1,22 F1 8" + id + "\n";
            log += "10:00:0" + id + ".050,10,62 F1 8" + id + " 03\n";
        }
    }
    const std::string path = dir.write("n.log", log);
    const auto r = runImport({path});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["sourceType"], "nodalink");
    EXPECT_EQ(j["vin"], "WKVZZZ1KZPW123456");
    EXPECT_EQ(j["metadata"], (nlohmann::json{{"vin", "WKVZZZ1KZPW123456"}, {"protocol", "uds-on-can"}}));
    ASSERT_EQ(j["candidates"].size(), 1u);
    const auto& c = j["candidates"][0];
    // The key puts the response id first, "10-F1", and ids are written without padding.
    EXPECT_EQ(c["key"], "10-F1");
    EXPECT_EQ(c["request_id"], "0xF1");
    EXPECT_EQ(c["response_id"], "0x10");
    EXPECT_EQ(c["requests"].size(), 7u);
    EXPECT_EQ(c["requests"][0], (nlohmann::json{{"request", "22 F1 80"}, {"response_count", 3}, {"service_id", "22"}}));
    // Samples cover only the first five requests, and 22 F1 80 keeps two of its three answers, as
    // decimal bytes: 98, 241, 128 are 0x62, 0xF1, 0x80.
    EXPECT_EQ(c["request_response_samples"].size(), 5u);
    EXPECT_EQ(c["request_response_samples"]["22 F1 80"],
              nlohmann::json::parse("[[98,241,128,1],[98,241,128,2]]"));
    EXPECT_FALSE(c["request_response_samples"].contains("22 F1 85"));
    EXPECT_EQ(c["auxiliary_request_ids"], nlohmann::json::array());
    EXPECT_FALSE(c.contains("extended_addr"));
}

// Invalid UTF-8 in a path or a metadata value no longer loses the report.
TEST(ImportReport, InvalidUtf8IsReplaced) {
    TempDir dir;
    // 0xFF in the file name and 0xE9 in the metadata value are not valid UTF-8.
    const std::string path = dir.write("bad\xFFname.log", "#META,adapterinfo,caf\xE9\n");
    const auto r = runImport({path});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // Each bad byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the metadata key adapterinfo
    // is reported as adapterInfo.
    EXPECT_EQ(j["metadata"]["adapterInfo"], "caf\xEF\xBF\xBD");
    EXPECT_EQ(j["source"], dir.path().string() + "/bad\xEF\xBF\xBDname.log");
}

TEST(ImportReport, EmptyFileAndTinyCapture) {
    TempDir dir;
    const auto empty = nlohmann::json::parse(runImport({dir.write("e.log", "")}).out);
    // An empty file still counts one line seen and reports normal addressing.
    EXPECT_EQ(empty["lines_seen"], 1);
    EXPECT_EQ(empty["candidateCount"], 0);
    EXPECT_EQ(empty["addressing"], "normal");
    // Only the four pcapng magic bytes: still pcapng, with metadata protocol "unknown" and no
    // messages.
    const auto tiny = runImport({dir.write("t.pcapng", std::string("\x0A\x0D\x0D\x0A", 4))});
    ASSERT_EQ(tiny.status, 0);
    const auto j = nlohmann::json::parse(tiny.out);
    EXPECT_EQ(j["sourceType"], "pcapng");
    EXPECT_EQ(j["metadata"], (nlohmann::json{{"protocol", "unknown"}}));
    EXPECT_EQ(j["messages"], 0);
}
