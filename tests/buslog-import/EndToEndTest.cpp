// buslog-import against real inputs: karv's own trace file, python-can's
// writer, scapy's ISO-TP fragmenter and pcapng writer, and the Wireshark tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BuslogTestSupport.h"
#include "buslog-import/InputAnalysis.h"
#include "buslog-import/IsoTpReassembly.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

using namespace karv::canlog;
using karv::canlog::testing::runImport;
using karv::canlog::testing::slurp;
using karv::canlog::testing::TempDir;
using karv::testing::runProgram;

namespace {

// The Python peer scripts live in the source tree, located through KARV_SOURCE_DIR from the build.
const std::string kPeers = std::string(KARV_SOURCE_DIR) + "/tests/buslog-import/peers/";
const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";
const std::string kVin = "WKVZZZ1KZPW123456";
// Python and the Wireshark tools start slowly on a loaded machine.
constexpr double kPeerTimeout = 240.0;

// Fails the test on a nonzero exit or any stderr output; parse throws on output that is not JSON,
// which also fails the test.
nlohmann::json importJson(const std::vector<std::string>& args) {
    const auto r = runImport(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return nlohmann::json::parse(r.out);
}

// Records the requests to a vehicle with karv's --can-log trace.
std::string recordTrace(const TempDir& dir, const std::string& vehicle, const std::vector<std::string>& requests) {
    const std::string trace = dir.file("trace.log");
    // Each request becomes its own --request argument, in list order.
    std::vector<std::string> args = {"--vehicle", vehicle, "--can-log", trace};
    for (const std::string& r : requests) {
        args.push_back("--request");
        args.push_back(r);
    }
    const auto r = runProgram(KARV_PROGRAM, args, 120.0);
    // Only an expectation, so the trace path is returned even after a failed run and later checks
    // report what is missing.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return trace;
}

// The pointer points into report and stays valid only while report lives; nullptr means no
// candidate has that key.
const nlohmann::json* candidate(const nlohmann::json& report, const std::string& key) {
    for (const auto& c : report["candidates"]) {
        if (c["key"] == key) return &c;
    }
    return nullptr;
}

std::vector<uint8_t> bytes(const nlohmann::json& array) { return array.get<std::vector<uint8_t>>(); }

bool haveTool(const std::string& name) {
    // Looks only in /usr/bin, the same place the tests later run the tools from.
    return access(("/usr/bin/" + name).c_str(), X_OK) == 0;
}

// The demo vehicle, asked UDS (multi-frame answers with flow control), KWP2000
// (multi-frame with flow control) and OBD-II over 0x7DF.
const std::vector<std::string> kDemoRequests = {
    "7E0#0322F19000000000", "7E0#3000000000000000",  // VIN, three frames
    "7E0#0210030000000000",                          // extended session
    "7E0#0322F40C00000000", "7E0#0322F40C00000000",  // a live value read twice
    "7E0#023E000000000000",                          // tester present
    "7E1#021A900000000000", "7E1#3000000000000000",  // KWP2000 VIN
    "7E1#0221010000000000", "7E1#3000000000000000",  // KWP2000 local identifier
    "7DF#0201000000000000",                          // OBD-II on the functional identifier
    "7DF#0209020000000000", "7E0#3000000000000000",  // OBD-II VIN with flow control
};

}  // namespace

TEST(EndToEnd, KarvTraceOfTheDemoVehicle) {
    TempDir dir;
    const std::string trace = recordTrace(dir, kDemoVehicle, kDemoRequests);
    const std::string text = slurp(trace);
    size_t frameLines = 0;
    // Counts the trace lines that are neither blank nor '#' comments; these are what the importer
    // must report as frames.
    for (const std::string_view line : splitLines(text)) {
        if (!trimView(line).empty() && trimView(line).front() != '#') ++frameLines;
    }
    const auto report = importJson({trace});
    EXPECT_EQ(report["sourceType"], "candump");
    EXPECT_EQ(report["frames"], frameLines);
    EXPECT_EQ(report["lines_skipped"], 0);
    EXPECT_EQ(report["warnings"], 0);
    EXPECT_EQ(report["addressing"], "normal");
    EXPECT_EQ(report["vin"], kVin);
    EXPECT_EQ(report["metadata"]["vin"], kVin);

    // The frames equal the trace's frame lines.
    const AnalysisResult analysis = analyzeCandump(text);
    std::vector<std::string> fromTrace;
    for (const std::string_view line : splitLines(text)) {
        const auto tokens = splitWhitespace(line);
        // A frame line has three tokens: the "(time)" stamp, the interface and the id#data frame,
        // which is the third token.
        if (tokens.size() == 3 && tokens[0].front() == '(') fromTrace.push_back(tokens[2]);
    }
    ASSERT_EQ(analysis.frames.size(), fromTrace.size());
    for (size_t i = 0; i < fromTrace.size(); ++i) {
        EXPECT_EQ(analysis.frames[i].frame, karv::CANFrame::parse(fromTrace[i])) << fromTrace[i];
    }

    const auto* uds = candidate(report, "7E0-7E8");
    ASSERT_NE(uds, nullptr) << report.dump(2);
    EXPECT_EQ((*uds)["vin"], kVin);
    EXPECT_EQ((*uds)["auxiliary_request_ids"], nlohmann::json::array({"0x7DF"}));
    const std::vector<uint8_t> vinAnswer = bytes((*uds)["request_response_samples"]["22 F1 90"][0]);
    // 20 bytes are the 62 F1 90 prefix plus the 17 VIN characters.
    ASSERT_EQ(vinAnswer.size(), 20u);
    EXPECT_EQ(std::string(vinAnswer.begin() + 3, vinAnswer.end()), kVin);
    // The live value was read twice, so there are two samples under the same request.
    EXPECT_EQ((*uds)["request_response_samples"]["22 F4 0C"].size(), 2u);

    const auto* kwp = candidate(report, "7E1-7E9");
    ASSERT_NE(kwp, nullptr);
    EXPECT_EQ((*kwp)["protocol_hint"], "kwp");
    const std::vector<uint8_t> kwpVin = bytes((*kwp)["request_response_samples"]["1A 90"][0]);
    // The KWP answer starts with 0x5A, the positive response to 0x1A, and is 19 bytes long.
    EXPECT_EQ(kwpVin.size(), 19u);
    EXPECT_EQ(kwpVin[0], 0x5A);

    const auto* obd = candidate(report, "7DF-7E8");
    ASSERT_NE(obd, nullptr);
    EXPECT_EQ((*obd)["protocol_hint"], "obd2");
    const std::vector<uint8_t> obdVin = bytes((*obd)["request_response_samples"]["09 02"][0]);
    // 0x49 is the positive response to OBD service 0x09.
    EXPECT_EQ(obdVin[0], 0x49);
    EXPECT_EQ(obdVin.size(), 20u);
}

// python-can reads karv's trace and writes it again with its own writer: the
// import of both gives the same report.
TEST(EndToEnd, PythonCanWrittenLogGivesTheSameReport) {
    TempDir dir;
    const std::string trace = recordTrace(dir, kDemoVehicle, kDemoRequests);
    const std::string rewritten = dir.file("python-can.log");
    // The script writes the rewritten log and prints its frame count, which is compared with the
    // importer's count below.
    const auto py = runProgram("/usr/bin/python3", {kPeers + "candump_rewrite.py", trace, rewritten}, kPeerTimeout);
    ASSERT_EQ(py.status, 0) << py.err;
    auto a = importJson({trace});
    auto b = importJson({rewritten});
    EXPECT_EQ(std::to_string(a["frames"].get<int>()) + "\n", py.out);
    for (auto* j : {&a, &b}) {
        // These fields depend on the file itself, not on the frames, so they are removed before
        // the reports are compared.
        j->erase("source");
        j->erase("sources");
        j->erase("lines_seen");  // karv writes a two-line header
    }
    EXPECT_EQ(a, b);
}

TEST(EndToEnd, ScapyFragmentedPayloadsComeBackWholeAndInOrder) {
    for (const std::string mode : {"normal", "extended"}) {
        TempDir dir;
        const std::string log = dir.file("frames.log");
        const auto py = runProgram("/usr/bin/python3", {kPeers + "isotp_fragments.py", log, mode, "7", "40"}, kPeerTimeout);
        ASSERT_EQ(py.status, 0) << py.err;
        // The script prints the expected payloads as a JSON array of uppercase hex strings, in
        // order.
        const auto expected = nlohmann::json::parse(py.out).get<std::vector<std::string>>();
        const AnalysisResult parsed = analyzeCandump(slurp(log));
        EXPECT_TRUE(parsed.warnings.empty());
        const auto addressing = mode == "extended" ? IsoTpAddressing::Extended : IsoTpAddressing::Normal;
        const DecodeResult decoded = decodeIsoTpMessages(parsed.frames, addressing);
        ASSERT_EQ(decoded.messages.size(), expected.size()) << mode;
        for (size_t i = 0; i < expected.size(); ++i) {
            std::string hex;
            for (uint8_t b : decoded.messages[i].payload) {
                // Two uppercase hex digits per byte, to match the script's strings.
                static constexpr char d[] = "0123456789ABCDEF";
                hex += d[b >> 4];
                hex += d[b & 15];
            }
            EXPECT_EQ(hex, expected[i]) << mode << " message " << i;
            if (mode == "extended") {
                // In extended mode every reassembled message must carry the address byte 0xF1.
                EXPECT_EQ(decoded.messages[i].extendedAddress, 0xF1);
            }
        }
    }
}

TEST(EndToEnd, ScapyCaptureCountedByTshark) {
    TempDir dir;
    const std::string capture = dir.file("doip.pcapng");
    const auto py = runProgram("/usr/bin/python3", {kPeers + "doip_capture.py", capture, kVin}, kPeerTimeout);
    ASSERT_EQ(py.status, 0) << py.err;
    const auto report = importJson({capture});
    EXPECT_EQ(report["sourceType"], "pcapng");
    EXPECT_EQ(report["metadata"]["protocol"], "mixed");
    EXPECT_EQ(report["vin"], kVin);
    EXPECT_EQ(report["messages"], 14);
    EXPECT_EQ(report["lines_seen"], 20);
    const auto* doip = candidate(report, "E00-1001");
    ASSERT_NE(doip, nullptr);
    // DoIP and HSFZ traffic in the same capture each give their own candidate.
    EXPECT_EQ((*doip)["message_count"], 10);
    EXPECT_EQ((*doip)["confidence"], "high");
    const auto* hsfz = candidate(report, "12-F4");
    ASSERT_NE(hsfz, nullptr);
    EXPECT_EQ((*hsfz)["request_id"], "0xF4");
    // The importer checks above run even without tshark; only the cross-check with tshark is
    // skipped.
    if (!haveTool("tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    const auto tshark = runProgram("/usr/bin/tshark", {"-r", capture, "-Y", "doip.type == 0x8001"}, kPeerTimeout);
    ASSERT_EQ(tshark.status, 0) << tshark.err;
    // The number of DoIP diagnostic messages that tshark finds must equal the importer's message
    // count for the candidate.
    EXPECT_EQ(splitLines(tshark.out).size() - 1, (*doip)["message_count"].get<size_t>());
}

TEST(EndToEnd, NanosecondAndTwoInterfaceCapturesFromTheWiresharkTools) {
    if (!haveTool("editcap") || !haveTool("mergecap")) GTEST_SKIP() << "editcap and mergecap come with tshark";
    TempDir dir;
    const std::string capture = dir.file("doip.pcapng");
    ASSERT_EQ(runProgram("/usr/bin/python3", {kPeers + "doip_capture.py", capture, kVin}, kPeerTimeout).status, 0);
    const std::string nsPcap = dir.file("ns.pcap");
    const std::string nsPcapng = dir.file("ns.pcapng");
    const std::string merged = dir.file("merged.pcapng");
    // Converts the capture to nanosecond pcap, then back to pcapng, so the same packets arrive
    // with nanosecond timestamps.
    ASSERT_EQ(runProgram("/usr/bin/editcap", {"-F", "nsecpcap", capture, nsPcap}, kPeerTimeout).status, 0);
    ASSERT_EQ(runProgram("/usr/bin/editcap", {"-F", "pcapng", nsPcap, nsPcapng}, kPeerTimeout).status, 0);
    // The merged file holds both captures, so every count doubles and the timestamps interleave.
    ASSERT_EQ(runProgram("/usr/bin/mergecap", {"-w", merged, capture, nsPcapng}, kPeerTimeout).status, 0);
    const AnalysisResult micro = analyzePcapng(slurp(capture));
    const AnalysisResult nano = analyzePcapng(slurp(nsPcapng));
    ASSERT_EQ(micro.messages.size(), 14u);
    ASSERT_EQ(nano.messages.size(), 14u);
    for (size_t i = 0; i < micro.messages.size(); ++i) {
        // Nanosecond timestamps must reduce to the same microsecond values as the original
        // capture.
        EXPECT_EQ(messageTimeMicros(micro.messages[i]), messageTimeMicros(nano.messages[i])) << i;
    }
    const auto report = importJson({merged});
    EXPECT_EQ(report["messages"], 28);
    EXPECT_EQ(report["warnings"], 0);
    EXPECT_EQ(report["lines_seen"], 40);
}

TEST(EndToEnd, SameFileTwiceAndMixedTypes) {
    TempDir dir;
    const std::string trace = recordTrace(dir, kDemoVehicle, kDemoRequests);
    const auto once = importJson({trace});
    // Reading the same file twice doubles frames and messages, and no duplicate warnings appear.
    const auto twice = importJson({trace, trace});
    EXPECT_EQ(twice["sourceType"], "candump");
    EXPECT_EQ(twice["frames"], 2 * once["frames"].get<int>());
    EXPECT_EQ(twice["messages"], 2 * once["messages"].get<int>());
    EXPECT_EQ(twice["warnings"], 0);
    EXPECT_EQ(twice["vin"], kVin);
    const std::string capture = dir.file("doip.pcapng");
    ASSERT_EQ(runProgram("/usr/bin/python3", {kPeers + "doip_capture.py", capture, kVin}, kPeerTimeout).status, 0);
    const auto mixed = importJson({trace, capture});
    // A candump trace and a pcapng capture together give sourceType "mixed", and candidates from
    // both stay present.
    EXPECT_EQ(mixed["sourceType"], "mixed");
    EXPECT_EQ(mixed["metadata"]["protocol"], "mixed");
    EXPECT_EQ(mixed["vin"], kVin);
    EXPECT_NE(candidate(mixed, "E00-1001"), nullptr);
    EXPECT_NE(candidate(mixed, "7E0-7E8"), nullptr);
}
