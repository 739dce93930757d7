// Runs the built karv program in request mode against small vehicles and checks
// the printed bus trace and the candump trace file.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "support/RunProgram.h"

using karv::testing::ProgramResult;
using karv::testing::readFile;
using karv::testing::runProgram;
using karv::testing::TempDir;
using karv::testing::splitLines;
namespace fs = std::filesystem;

namespace {

// Fixture paths are anchored at the source tree, so the tests do not depend on the working
// directory.
const std::string kFixtures = std::string(KARV_SOURCE_DIR) + "/tests/karv/fixtures/";
const std::string kBenchEcu = kFixtures + "bench-ecu.json";
const std::string kFdVehicle = kFixtures + "fd-extended.json";
const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

ProgramResult runKarv(std::vector<std::string> args) { return runProgram(KARV_PROGRAM, args, 60.0); }

// The trace lines of standard output (console log lines left out).
std::vector<std::string> traceLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(out)) {
        if (line.starts_with("Tx ") || line.starts_with("Rx ")) lines.push_back(line);
    }
    return lines;
}

// Takes args by value and appends one --request pair per entry, keeping the request order.
std::vector<std::string> withRequests(std::vector<std::string> args, const std::vector<std::string>& requests) {
    for (const std::string& r : requests) {
        args.push_back("--request");
        args.push_back(r);
    }
    return args;
}

}  // namespace

// 03 is an ISO-TP single frame of three bytes. The F190 answer starts with first frame 10 14 (20
// bytes in total), and its two consecutive frames 21 and 22 appear only after the 30 flow control
// request.
TEST(KarvRequestMode, SingleAndMultiFrameAnswersWithFlowControl) {
    const ProgramResult r = runKarv(withRequests(
        {"--vehicle", kBenchEcu}, {"7E0#0322010000000000", "7E0#0322F19000000000", "7E0#3000000000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> expected = {
        "Tx 0x7E0 [8] 03 22 01 00 00 00 00 00",
        "Rx 0x7E8 [8] 04 62 01 00 2A 00 00 00",
        "Tx 0x7E0 [8] 03 22 F1 90 00 00 00 00",
        "Rx 0x7E8 [8] 10 14 62 F1 90 57 4B 56",
        "Tx 0x7E0 [8] 30 00 00 00 00 00 00 00",
        "Rx 0x7E8 [8] 21 5A 5A 5A 31 4B 5A 50",
        "Rx 0x7E8 [8] 22 57 31 32 33 34 35 36",
    };
    EXPECT_EQ(traceLines(r.out), expected);
}

// The pending answer 7F 22 78 comes first and the final 62 D2 00 answer later. Even with a 1 ms
// duration the run must last at least 0.2 s, so the program waits for the delayed answer.
TEST(KarvRequestMode, DelayedAnswerTakesItsTimeAndComesAfterThePendingAnswer) {
    const ProgramResult r = runKarv(withRequests({"--vehicle", kBenchEcu, "--duration-ms", "1"},
                                                 {"7E0#0322D20000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(r.seconds, 0.2);
    const std::vector<std::string> expected = {
        "Tx 0x7E0 [8] 03 22 D2 00 00 00 00 00",
        "Rx 0x7E8 [8] 03 7F 22 78 00 00 00 00",
        "Rx 0x7E8 [8] 05 62 D2 00 01 02 00 00",
    };
    EXPECT_EQ(traceLines(r.out), expected);
}

// 0x7E5 has no ECU in the bench vehicle, so the trace holds just the request.
TEST(KarvRequestMode, UnansweredRequestPrintsOnlyItself) {
    const ProgramResult r = runKarv(withRequests({"--vehicle", kBenchEcu}, {"7E5#0322010000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(traceLines(r.out), std::vector<std::string>{"Tx 0x7E5 [8] 03 22 01 00 00 00 00 00"});
}

// 140 requests with one reply each give 280 frames. Keeping the newest 256 drops 24, so the first
// kept frame is frame 24, a Tx because Tx and Rx alternate. The last request is replaced by tester
// present (3E 00) so the final pair can be told apart.
TEST(KarvRequestMode, PrintsOnlyTheNewest256Frames) {
    std::vector<std::string> requests(140, "7E0#0322010000000000");
    requests.back() = "7E0#023E000000000000";
    const ProgramResult r = runKarv(withRequests({"--vehicle", kBenchEcu}, requests));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = traceLines(r.out);
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.front(), "Tx 0x7E0 [8] 03 22 01 00 00 00 00 00");
    EXPECT_EQ(lines[lines.size() - 2], "Tx 0x7E0 [8] 02 3E 00 00 00 00 00 00");
    EXPECT_EQ(lines.back(), "Rx 0x7E8 [8] 02 7E 00 00 00 00 00 00");
}

// The second request has bytes that do not parse; the run must report the invalid byte and end
// with status 1.
TEST(KarvRequestMode, RejectedRequestTextEndsWithStatusOneAfterEarlierFrames) {
    const ProgramResult r = runKarv(withRequests({"--vehicle", kBenchEcu}, {"7E0#0322010000000000", "7E0#zz"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" E karvelopp  invalid CAN byte"), std::string::npos) << r.out;
}

// The trace positions hold only if the 7E0 answer stops at its first frame 10 0F. No flow control
// is sent on 7E0, so lines[4] is the 7E1 request and lines[5] its first frame 10 0D.
TEST(KarvRequestMode, ExampleVehicleAnswersEveryProtocol) {
    const ProgramResult r = runKarv(withRequests(
        {"--vehicle", kDemoVehicle},
        {"7DF#0201000000000000", "7E0#0322F18C00000000", "7E1#021A970000000000", "7E1#3000000000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = traceLines(r.out);
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_TRUE(lines[1].starts_with("Rx 0x7E8 [8] 06 41 00")) << lines[1];
    EXPECT_TRUE(lines[3].starts_with("Rx 0x7E8 [8] 10 0F 62 F1 8C")) << lines[3];
    EXPECT_TRUE(lines[5].starts_with("Rx 0x7E9 [8] 10 0D 5A 97")) << lines[5];
}

// The single-ECU example answers the functional 7DF request from 7E8, giving exactly one request
// and one answer line.
TEST(KarvRequestMode, SingleEcuExampleAnswersOnTheFunctionalIdentifier) {
    const ProgramResult r = runKarv(withRequests(
        {"--vehicle", std::string(KARV_SOURCE_DIR) + "/examples/single-ecu-obd2.json"}, {"7DF#0201000000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = traceLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(lines[1].starts_with("Rx 0x7E8 [8] 06 41 00")) << lines[1];
}

// The file name is built from the vehicle file stem plus two digit groups of eight and six. The
// channel "bench" becomes benchrx and benchtx. The 20-byte answer fits one FD frame: 00 14 then 20
// bytes, padded from 22 to 24, written with "##" and a flags digit.
TEST(KarvTraceFile, DirectoryNameHeaderAndFrameLinesReadBackByPythonCan) {
    TempDir dir;
    const std::vector<std::string> requests = {"18DA10F1#0322F19000000000"};
    const ProgramResult first = runKarv(withRequests({"--vehicle", kFdVehicle, "--can-log", dir.path().string(),
                                                      "--can-log-channel", "bench"},
                                                     requests));
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    const std::vector<fs::path> files = dir.files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(karv-fd-extended-\d{8}-\d{6}\.log)"))) << name;
    // The program prints the trace path when it opens the file and again in the summary with the
    // frame count.
    EXPECT_NE(first.out.find("CAN trace log appending to " + files[0].string()), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("CAN trace log wrote 2 frame(s) to " + files[0].string()), std::string::npos)
        << first.out;

    const auto lines = splitLines(readFile(files[0]));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "# Karvelo++ CAN trace, candump -L format");
    EXPECT_EQ(lines[1], "# channel benchrx = into the emulation, benchtx = out of it");
    const std::regex frameLine(R"(\(\d+\.\d{6}\) (benchrx|benchtx) [0-9A-F]+#.*)");
    EXPECT_TRUE(std::regex_match(lines[2], frameLine)) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" benchrx 18DA10F1#0322F19000000000")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" benchtx 18DAF110##0001462F190574B565A5A5A314B5A50573132333435360000"))
        << lines[3];

    // An independent reader: python-can's candump log reader.
    const ProgramResult read = runProgram(
        "/usr/bin/python3", {std::string(KARV_SOURCE_DIR) + "/tests/karv/read_candump.py", files[0].string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "benchrx 18DA10F1 1 0 0322F19000000000\n"
              "benchtx 18DAF110 1 1 001462F190574B565A5A5A314B5A50573132333435360000\n");
}

// With the default channel the frames are written as karvrx and karvtx. Both runs send the same
// two requests, so either file gives the same read-back.
TEST(KarvTraceFile, StandardFramesReadBackAndASecondRunInTheSameDirectoryGetsItsOwnFile) {
    TempDir dir;
    const std::vector<std::string> requests = {"7E0#0322F19000000000", "7E0#3000000000000000"};
    for (int run = 0; run < 2; ++run) {
        const ProgramResult r = runKarv(withRequests({"--vehicle", kBenchEcu, "--can-log", dir.path().string()},
                                                     requests));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::vector<std::string> names;
    for (const fs::path& file : dir.files()) names.push_back(file.filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    // Either the two runs fell in the same second (the second file ends in "-2",
    // which sorts first) or in two seconds.
    const std::regex plain(R"(karv-bench-ecu-\d{8}-\d{6}\.log)");
    // "-2.log" sorts before ".log" because '-' comes before '.', so a same-second pair puts the
    // suffixed file first.
    if (names[0].ends_with("-2.log")) {
        EXPECT_TRUE(std::regex_match(names[1], plain)) << names[1];
        EXPECT_EQ(names[0], names[1].substr(0, names[1].size() - 4) + "-2.log");
    } else {
        EXPECT_TRUE(std::regex_match(names[0], plain) && std::regex_match(names[1], plain))
            << names[0] << " " << names[1];
    }

    const ProgramResult read = runProgram(
        "/usr/bin/python3", {std::string(KARV_SOURCE_DIR) + "/tests/karv/read_candump.py", (dir.path() / names[0]).string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "karvrx 7E0 0 0 0322F19000000000\n"
              "karvtx 7E8 0 0 101462F190574B56\n"
              "karvrx 7E0 0 0 3000000000000000\n"
              "karvtx 7E8 0 0 215A5A5A314B5A50\n"
              "karvtx 7E8 0 0 2257313233343536\n");
}

// Port 70000 is out of range: the run ends with status 2, yet the trace file is already open and
// the summary is written with 0 frames. With no vehicle the label is "control".
TEST(KarvTraceFile, PortErrorAfterTheTraceOpensStillWritesTheSummary) {
    TempDir dir;
    const ProgramResult r = runKarv({"--control-port", "70000", "--can-log", dir.path().string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("--control-port must be in range 0..65535"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CAN trace log wrote 0 frame(s) to "), std::string::npos) << r.out;
    const std::vector<fs::path> files = dir.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("karv-control-"));
}

// The label takes the vehicle file name with its last extension removed and handles backslash
// paths. A name that starts with a dot stays whole, and the socketcan selector is appended with
// ':' replaced by '-'.
TEST(KarvTraceFile, LabelComesFromTheVehicleFileAndTheSelector) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string prefix;
    };
    const Case cases[] = {
        {{"--vehicle", "/nonexistent/golf7.json", "--socketcan", "gs_usb:0"}, 1, "karv-golf7-gs_usb-0-"},
        {{"--vehicle", "C:\\cars\\golf.v2.json", "--request", "7E0#00"}, 1, "karv-golf.v2-"},
        {{"--vehicle", "/nonexistent/.hidden", "--request", "7E0#00"}, 1, "karv-.hidden-"},
        {{"--vehicle", "/nonexistent/car.json", "--control-port", "70000"}, 2, "karv-car-"},
    };
    // Each case gets its own directory, so exactly one trace file is expected per run, and the
    // summary line must name that file.
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = c.args;
        args.push_back("--can-log");
        args.push_back(dir.path().string());
        const ProgramResult r = runKarv(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::vector<fs::path> files = dir.files();
        ASSERT_EQ(files.size(), 1u) << r.out;
        EXPECT_TRUE(files[0].filename().string().starts_with(c.prefix)) << files[0];
        EXPECT_NE(r.out.find("I karvelopp  CAN trace log wrote 0 frame(s) to " + files[0].string() + "\n"),
                  std::string::npos)
            << r.out;
    }
}

// The request and its tester-present answer make two frames, both lost to failed writes, so the
// summary turns into a warning.
TEST(KarvTraceFile, FramesLostToWriteErrorsAreReportedAsAWarning) {
    // /dev/full takes the open and fails every write, like a full disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    const ProgramResult r =
        runKarv(withRequests({"--vehicle", kBenchEcu, "--can-log", "/dev/full"}, {"7E0#023E000000000000"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" W karvelopp  CAN trace log wrote 0 frame(s) to /dev/full; lost 2 frame(s) to write errors\n"),
              std::string::npos)
        << r.out;
}

// 1099511627776 is 2^40 entries; the ring allocation fails with status 1, and the trace file is
// never created.
TEST(KarvTraceFile, CapacityBeyondMemoryEndsWithAMessage) {
    TempDir dir;
    const std::string path = (dir.path() / "t.log").string();
    const ProgramResult r = runKarv(withRequests(
        {"--vehicle", kBenchEcu, "--can-log", path, "--can-log-capacity", "1099511627776"}, {"7E0#023E000000000000"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" E karvelopp  Cannot allocate a CAN trace ring of 1099511627776 entries\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(path));
}

// libcurl is loaded only when the ENET client asks a broker for ports: the
// program itself does not need it, nor the libraries it pulls in, to start.
TEST(KarvRequestMode, StartsWithoutLibcurl) {
    // LD_TRACE_LOADED_OBJECTS=1 makes the glibc dynamic loader print the libraries it would load
    // instead of running the program. libc in the list shows the listing worked, and libcurl must
    // not be in it.
    const ProgramResult r = runProgram(KARV_PROGRAM, {"--help"}, 60.0, {"LD_TRACE_LOADED_OBJECTS=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << "the loader listed the libraries:\n" << r.out;
    EXPECT_EQ(r.out.find("libcurl"), std::string::npos) << r.out;
}
