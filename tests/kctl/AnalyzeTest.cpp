/*
 * Runs the kctl program's analyze command against a scripted node and checks the parameters kctl
 * sends, its stderr messages, exit statuses and written files. AnalysisNode answers each JSON
 * request by method name, and params() reads back what kctl actually sent. A run goes through
 * hello, an optional analysis_discover and analysis_discovery_status pair for DoIP/HSFZ,
 * analysis_start, then analysis_status polls until a final state, and finally analysis_result.
 * SIGINT inserts analysis_cancel. The progress formatter (AnalysisProgress, time_left) is also
 * checked directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "kctl/Analysis.h"
#include "tests/kctl/Program.h"
#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/Support.h"

namespace karv::testing {
namespace {

using nlohmann::json;

// These are the methods advertised in the hello reply, so kctl sees the analysis API as available.
const std::vector<std::string> kAnalysis = {"analysis_discover", "analysis_discovery_status", "analysis_discovery_cancel",
                                            "analysis_start",    "analysis_status",           "analysis_cancel",
                                            "analysis_result"};

// A scripted analysis: `polls` status answers while running, then `final`.
// The node starts listening when a test first asks for its arguments, so the
// script the test sets before that is in place before the node's threads,
// which read it, exist.
struct AnalysisNode {
    // This is the number of status answers that report "running" before `final` is returned.
    // `seen` counts status requests over the node's whole life.
    int polls = 1;
    json final = {{"state", "completed"}, {"phase", "deep"}};
    json vehicle = json::parse(R"({"name":"Car","ecus":[{"name":"Engine"}]})");
    // The single discovered vehicle supplies vehicleHost, ethernetInterface and
    // vehicleLocalAddress for the DoIP start request.
    json vehicles = json::parse(R"([{"host":"169.254.1.2","interface":"eth1","localAddress":"169.254.1.1","vin":"W1"}])");
    // When this is set, analysis_cancel is held unanswered, so only a second Ctrl-C can end the
    // program.
    bool hangCancel = false;
    // It is atomic because the node's connection threads increment it while the test thread polls
    // it.
    std::atomic<int> seen{0};
    std::optional<ScriptedNode> node;

    void answer(const json& request, NodeConnection& c) {
        const std::string method = request["method"];
        const json id = request["id"];
        if (method == "hello") {
            std::vector<std::string> methods = kAnalysis;
            c.reply(id, helloResult(methods));
        } else if (method == "analysis_discover") {
            c.reply(id, {{"runId", 3}, {"state", "running"}});
        } else if (method == "analysis_discovery_status") {
            c.reply(id, {{"runId", 3}, {"state", "completed"}, {"warnings", {"slow link"}}, {"vehicles", vehicles}});
        } else if (method == "analysis_start") {
            c.reply(id, {{"runId", 9}, {"state", "running"}, {"phase", "discovery"}});
        } else if (method == "analysis_status") {
            // The counter is incremented before the comparison, so with polls=1 the first status
            // is running with completedRequests 10 and the second gets `final`.
            const int n = ++seen;
            if (n <= polls)
                c.reply(id, {{"runId", 9}, {"state", "running"}, {"phase", "standard"}, {"completedRequests", n * 10},
                             {"remainingPlannedRequests", 100}, {"requestsPerSecond", 12.5},
                             {"estimatedRemainingMs", 187000}, {"ecus", {1, 2}}});
            else c.reply(id, final);
        } else if (method == "analysis_cancel") {
            if (hangCancel) c.hold();
            else c.reply(id, {{"runId", 9}, {"state", "cancelled"}});
        } else if (method == "analysis_result") {
            c.reply(id, {{"report", {{"coverage", 1}}}, {"vehicle", vehicle}, {"bundle", {{"x", 1}}}});
        } else {
            // Any other method is refused with E_UNKNOWN.
            c.refuse(id, {{"code", "E_UNKNOWN"}});
        }
    }
    std::vector<std::string> args(std::vector<std::string> more) {
        // The node is created on the first call only, so several kctl runs against one
        // AnalysisNode share a node, a request log and the `seen` count.
        if (!node) node.emplace([this](const json& request, NodeConnection& c) { answer(request, c); });
        std::vector<std::string> all = {"--port", std::to_string(node->port())};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    // Returns the params of the first logged request with this method, or null if the node was
    // never started or the method was never sent.
    json params(const std::string& method) {
        if (!node) return nullptr;
        for (const std::string& line : node->lines()) {
            const json request = json::parse(line);
            if (request["method"] == method) return request["params"];
        }
        return nullptr;
    }
};

TEST(Analyze, OptionsObjectsForCanAndDoip) {
    AnalysisNode a;
    // A bare CAN run shows the defaults kctl fills in, such as bitrate 500000, timeoutMs 250 and
    // depth "standard". With -q, stderr stays empty and stdout holds only the vehicle JSON.
    ProgramRun r = kctl(a.args({"analyze", "--interface", "can0", "-q"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.params("analysis_start"),
              json::parse(R"({"bitrate":500000,"canFd":false,"dataBitrate":2000000,"depth":"standard","interface":"can0",
                              "intervalMs":0,"name":"Analyzed vehicle","timeoutMs":250,"transport":"can"})"));
    EXPECT_EQ(json::parse(r.out), a.vehicle);
    EXPECT_EQ(r.err, "");

    AnalysisNode d;
    // --route is a CAN option, so combining it with doip is rejected with the usage message.
    r = kctl(d.args({"analyze", "--transport", "doip", "--max-parallel-ecus", "64", "--deep", "--route", "1:2"}));
    EXPECT_EQ(r.err, "kctl: Use --target for DoIP/HSFZ; --interface, --route and --can-fd are CAN options\n");
    r = kctl(d.args({"analyze", "--transport", "doip", "--max-parallel-ecus", "64", "--deep", "--target", "0x10",
                     "--functional-address", "0xE400", "--functional-sweep"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Without --ethernet-interface, discovery is sent with an empty interface, which kctl reports
    // as searching all Ethernet interfaces.
    EXPECT_EQ(d.params("analysis_discover"), json({{"transport", "doip"}, {"ethernetInterface", ""}}));
    // DoIP uses vehiclePort 13400, while the HSFZ run below gets 6801. --target values are passed
    // through as text.
    EXPECT_EQ(d.params("analysis_start"),
              json::parse(R"({"activationType":0,"bitrate":500000,"canFd":false,"dataBitrate":2000000,"depth":"deep",
                "discoveryTimeoutMs":1500,"ethernetInterface":"eth1","functionalAddress":"0xE400","functionalSweep":true,
                "interface":"","intervalMs":0,"maxParallelEcus":64,"name":"Analyzed vehicle","targets":["0x10"],
                "timeoutMs":250,"transport":"doip","vehicleHost":"169.254.1.2","vehicleLocalAddress":"169.254.1.1",
                "vehiclePort":13400})"));
    EXPECT_NE(r.err.find("Searching for vehicles on all Ethernet interfaces...\nwarning: slow link\n"
                         "Analyzing vehicle on 169.254.1.2. Ctrl-C keeps a partial result.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Analysis completed; vehicle spec written to stdout. Diagnostic connection closed.\n"),
              std::string::npos);

    AnalysisNode h;
    // With two vehicles found and no selection, kctl lists them and exits 1 without starting. The
    // first vehicle has no vin, so its column is blank.
    h.vehicles = json::parse(R"([{"host":"10.0.0.2","interface":"en5","localAddress":"10.0.0.1"},
                                 {"host":"10.0.0.3","interface":"en6","localAddress":"10.0.0.1","vin":"W2"}])");
    r = kctl(h.args({"analyze", "--transport", "hsfz"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Multiple vehicles found:\n    10.0.0.2  en5\n  W2  10.0.0.3  en6\n"
                         "kctl: Select a vehicle with --vehicle-host and --ethernet-interface.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(h.params("analysis_start").is_null());
    // An empty discovery result is a "No vehicle found" error.
    AnalysisNode none;
    none.vehicles = json::array();
    r = kctl(none.args({"analyze", "--transport", "hsfz", "--ethernet-interface", "en5"}));
    EXPECT_NE(r.err.find("Searching for vehicles on en5...\n"), std::string::npos);
    EXPECT_NE(r.err.find("kctl: No vehicle found. Check the Ethernet connection and ignition, or use --vehicle-host.\n"),
              std::string::npos);
    AnalysisNode direct;
    // An explicit --vehicle-host skips discovery entirely.
    r = kctl(direct.args({"analyze", "--transport", "hsfz", "--vehicle-host", "10.0.0.5", "-q"}));
    EXPECT_TRUE(direct.params("analysis_discover").is_null());
    EXPECT_EQ(direct.params("analysis_start")["vehiclePort"], 6801);
}

TEST(Analyze, RunsWithoutAndWithEcusAndTheirFiles) {
    AnalysisNode empty;
    empty.vehicle = json::parse(R"({"ecus":[]})");
    ProgramRun r = kctl(empty.args({"--json", "analyze", "--interface", "can0"}));
    // A result with no ECUs exits with status 2, but --json still prints the full result, bundle
    // included.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(json::parse(r.out)["bundle"], json({{"x", 1}}));
    EXPECT_NE(r.err.find("No identifiable ECU was captured. Check the adapter, bitrate and physical CAN addresses.\n"),
              std::string::npos);

    TempDir dir;
    const std::string out = (dir.path() / "v.json").string();
    const std::string report = (dir.path() / "r.json").string();
    AnalysisNode a;
    r = kctl(a.args({"--json", "analyze", "--interface", "can0", "-o", out, "--report", report}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Output files hold the JSON dumped with two-space indentation plus a trailing newline.
    EXPECT_EQ(read_all(out), a.vehicle.dump(2) + "\n");
    EXPECT_EQ(read_all(report), json({{"coverage", 1}}).dump(2) + "\n");
    EXPECT_EQ(json::parse(r.out)["report"], json({{"coverage", 1}}));
    EXPECT_NE(r.err.find("Analysis completed; vehicle spec saved to " + out +
                         ". External CAN remains disconnected from the simulator.\n"),
              std::string::npos);
    AnalysisNode again;
    r = kctl(again.args({"analyze", "--interface", "can0", "-o", out}));
    EXPECT_EQ(r.status, 1);
    // An existing output file is refused before any connection is made, so the node counts zero
    // connections. -f then allows replacing it.
    EXPECT_EQ(r.err, "kctl: Output already exists: " + out + "; use --force to replace it\n");
    EXPECT_EQ(again.node->connections(), 0);
    r = kctl(again.args({"analyze", "--interface", "can0", "-o", out, "-f", "-q"}));
    EXPECT_EQ(r.status, 0);

    AnalysisNode failed;
    failed.final = {{"state", "failed"}, {"error", "adapter lost"}};
    r = kctl(failed.args({"analyze", "--interface", "can0", "-q"}));
    EXPECT_EQ(r.status, 1);
    // A failed final state prints its error text verbatim and exits 1.
    EXPECT_EQ(r.err, "adapter lost\n");
}

TEST(Analyze, ProgressLinesOfALongRun) {
    AnalysisNode a;
    a.polls = 14;  // about 2.8 s of polling
    const ProgramRun r = kctl(a.args({"analyze", "--interface", "can0"}));
    EXPECT_EQ(r.status, 0);
    // This is the separator the progress line puts between its fields.
    const std::string dot = " \xC2\xB7 ";
    EXPECT_NE(r.err.find("standard: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" %" + dot), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" requests" + dot + "12.5/s" + dot + "about 3 min 07 s left" + dot + "2 ECU addresses\n"),
              std::string::npos)
        << r.err;
}

// Feeds status snapshots to AnalysisProgress and checks the derived fraction and formatted lines.
TEST(Analyze, ProgressArithmetic) {
    kctl::AnalysisProgress p;
    p.observe(json{{"phase", "standard"}, {"completedRequests", 10}, {"remainingPlannedRequests", 10}});
    // The first completedRequests seen in a phase becomes that phase's base.
    EXPECT_EQ(p.phase_base, 10u);
    p.observe(json{{"phase", "standard"}, {"completedRequests", 20}, {"remainingPlannedRequests", 10}});
    // (20 − 10) done of 10 + 10 planned gives 0.5.
    EXPECT_DOUBLE_EQ(p.fraction, 0.5);
    p.observe(json{{"phase", "standard"}, {"completedRequests", 21}, {"remainingPlannedRequests", 100}});
    // The plan grows to 11 done of 111, about 0.1, yet the fraction stays at 0.5.
    EXPECT_DOUBLE_EQ(p.fraction, 0.5);
    // The request counts still show 11/111. A non-numeric estimatedRemainingMs is left out, and
    // missing ecus counts as 0.
    EXPECT_EQ(p.line(json{{"phase", "standard"}, {"completedRequests", 21}, {"remainingPlannedRequests", 100},
                          {"estimatedRemainingMs", "x"}}),
              "standard: 50.0 % \xC2\xB7 11/111 requests \xC2\xB7 0 ECU addresses");
    p.observe(json{{"phase", "deep"}, {"completedRequests", 30}});
    // A new phase without remainingPlannedRequests restarts the fraction at 0.
    EXPECT_DOUBLE_EQ(p.fraction, 0.0);
    // The listening phase has its own format, with null ecus counted as 0.
    EXPECT_EQ(p.line(json{{"phase", "listening"}, {"requests", 4}, {"ecus", nullptr}}),
              "listening: 4 requests, 0 responses, 0 ECU addresses");
    // 3900000 ms is 65 min, printed as "1 h 05 min". 187000 ms is 3 min 7 s. Negative values clamp
    // to "0 s".
    EXPECT_EQ(kctl::time_left(3900000), "1 h 05 min");
    EXPECT_EQ(kctl::time_left(187000), "3 min 07 s");
    EXPECT_EQ(kctl::time_left(45000), "45 s");
    EXPECT_EQ(kctl::time_left(-5), "0 s");
}

// Runs kctl in the background, interrupts it mid-poll and expects exit 130, a single stop message,
// a cancel carrying the runId, and the partial vehicle still saved to -o.
TEST(Analyze, InterruptStopsCleanlyAndSavesThePartialResult) {
    TempDir dir;
    const std::string out = (dir.path() / "v.json").string();
    AnalysisNode a;
    a.polls = 1000;
    Spawned run(KCTL_PROGRAM, a.args({"analyze", "--interface", "can0", "-o", out}));
    ASSERT_TRUE(run.waitForError("Ctrl-C keeps a partial result."));
    // Interrupt while the run is being polled.
    for (int i = 0; i < 400 && a.seen.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.signal(SIGINT);
    const ProgramRun r = run.finish();
    EXPECT_EQ(r.status, 130) << r.err;
    const std::string stop = "Stopping analysis and saving partial results (Ctrl-C again to force)...\n";
    EXPECT_NE(r.err.find(stop), std::string::npos);
    // The first and last match being equal means the stop message is printed exactly once.
    EXPECT_EQ(r.err.find(stop), r.err.rfind(stop));
    EXPECT_NE(r.err.find("Analysis cancelled; vehicle spec saved to"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(out), a.vehicle.dump(2) + "\n");
    EXPECT_EQ(a.params("analysis_cancel"), json({{"runId", 9}}));

    // Here the cancel is never answered. The first SIGINT only starts the stop, and the second
    // forces exit 130 without any kctl error line.
    AnalysisNode hanging;
    hanging.polls = 1000;
    hanging.hangCancel = true;
    Spawned second(KCTL_PROGRAM, hanging.args({"analyze", "--interface", "can0", "-q"}));
    for (int i = 0; i < 400 && hanging.seen.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second.signal(SIGINT);
    ASSERT_TRUE(second.waitForError(stop));
    second.signal(SIGINT);
    // Without the second signal the hanging cancel would end in its own error (status 1).
    const ProgramRun r2 = second.finish();
    EXPECT_EQ(r2.status, 130);
    EXPECT_EQ(r2.err.find("kctl: "), std::string::npos) << r2.err;
}

}  // namespace
}  // namespace karv::testing
