// The built karv in control mode, driven through its JSON-lines port.
#include <gtest/gtest.h>

#include <signal.h>

#include "karv/app/ControlTestSupport.h"

namespace karv::app {
namespace {

namespace fs = std::filesystem;
using karv::testing::ControlClient;
using karv::testing::demoBundle;
using karv::testing::KarvControlProcess;
using karv::testing::TempDir;
using nlohmann::json;

// The two requests go out in one write, the first ending in CRLF and the second in LF, so the
// server has to split lines on both endings and answer them in the order they were sent.
TEST(KarvControlMode, ServesTheApiAndEndsOnSigterm) {
    KarvControlProcess karv({"--vehicle", (karv::testing::demoVehicleDir() / "vehicle.json").string()});
    ControlClient client(karv.port());
    client.send("{\"id\":1,\"method\":\"get_config\"}\r\n{\"id\":2,\"method\":\"stop\"}\n");
    const json config = json::parse(client.readLine());
    EXPECT_EQ(config["id"], 1);
    // The demo vehicle bundle loaded through --vehicle carries three ECU files.
    EXPECT_EQ(config["result"]["config"]["bundle"]["ecu_files"].size(), 3u);
    // Compared as exact text, so the reply must be one compact line with its keys in this order.
    EXPECT_EQ(client.readLine(), R"({"id":2,"ok":true,"result":{"rev":1,"stopped":true}})");
    // A "shutdown" request is answered but does not end the process; the "hello" on the next line
    // still gets an answer on the same connection.
    EXPECT_EQ(client.request({{"method", "shutdown"}})["result"]["shutdown"], true) << "shutdown keeps serving";
    EXPECT_EQ(client.request({{"method", "hello"}})["ok"], true);
    // Only SIGTERM ends this run, and it must end it with exit status 0.
    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(20), 0) << karv.output();
    const std::string& out = karv.output();
    EXPECT_NE(out.find("W karvelopp  control Zeroconf disabled for loopback bind host 127.0.0.1 (use --control-host "
                       "0.0.0.0 for discovery)"),
              std::string::npos)
        << out;
}

// A run limited by --duration-ms ends by itself with no signal; with --no-control-zeroconf no line
// mentions Zeroconf at all, not even the loopback warning.
TEST(KarvControlMode, DurationEndsTheRunAndNoZeroconfIsQuiet) {
    KarvControlProcess karv({"--duration-ms", "300", "--no-control-zeroconf"});
    EXPECT_EQ(karv.wait(30), 0);
    EXPECT_EQ(karv.output().find("Zeroconf"), std::string::npos) << karv.output();
}

TEST(KarvControlMode, BadVehicleAndBadHost) {
    // Started through runProgram rather than KarvControlProcess, so the exit status and the full
    // output of a run that fails at startup can be checked.
    const testing::ProgramResult missing =
        testing::runProgram(KARV_PROGRAM, {"--control-port", "0", "--vehicle", "/nonexistent.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("control runtime init failed: failed to open JSON file: /nonexistent.json"),
              std::string::npos)
        << missing.out;
    // The host must be a numeric IPv4 address; a name such as "localhost" is refused with status 1
    // and is not resolved.
    const testing::ProgramResult host = testing::runProgram(KARV_PROGRAM, {"--control-port", "0", "--control-host", "localhost"});
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.out.find("invalid --control-host IPv4 address: localhost"), std::string::npos) << host.out;
}

TEST(KarvControlMode, TraceRotatesIntoAFileNamedAfterTheAppliedVehicle) {
    TempDir traces;
    KarvControlProcess karv({"--can-log", traces.path().string()});
    ControlClient client(karv.port());
    const auto before = traces.files();
    // A trace file already exists before any bundle is applied.
    ASSERT_EQ(before.size(), 1u);
    // Applying a bundle rotates the trace: a second file appears, and its name contains the
    // vehicle name "Golf".
    json reply = client.request({{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle("Golf")}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const auto after = traces.files();
    ASSERT_EQ(after.size(), 2u);
    bool named = false;
    for (const fs::path& file : after) {
        if (file.filename().string().find("Golf") != std::string::npos) named = true;
    }
    EXPECT_TRUE(named);
    // An unwritable directory: the rotation fails, the bundle is applied all the same.
    ::chmod(traces.path().c_str(), 0500);
    reply = client.request({{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle("Polo")}}}});
    ::chmod(traces.path().c_str(), 0700);
    // Root ignores directory permissions, so there the rotation may succeed and the checks below
    // are skipped.
    if (::geteuid() != 0) {
        EXPECT_EQ(reply["ok"], true) << reply;
        EXPECT_NE(karv.output().find("W runtime  CAN trace rotation failed"), std::string::npos) << karv.output();
    }
    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(20), 0) << karv.output();
    EXPECT_NE(karv.output().find("CAN trace log continues in "), std::string::npos);
    for (const fs::path& file : traces.files()) {
        // rfind with start position 0 equals 0 only when the text begins with the header, so each
        // file, including the first one, must open with the candump header line.
        EXPECT_EQ(karv::testing::readText(file).rfind("# Karvelo++ CAN trace, candump -L format", 0), 0u) << file;
    }
}

}  // namespace
}  // namespace karv::app
