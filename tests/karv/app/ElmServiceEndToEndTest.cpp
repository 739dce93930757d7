// The ELM327 service of control mode through the built karv: what one ELM327
// client sends cannot hold the control API nor grow the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include "karv/app/ControlTestSupport.h"

namespace karv::app {
namespace {

using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using nlohmann::json;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

std::string demoVehicle() { return (karv::testing::demoVehicleDir() / "vehicle.json").string(); }

// karv with the demo vehicle and its ELM327 service on a free loopback port.
// Without the sanitizer's quarantine of freed memory, the resident set of
// an idle karv stays flat, so that growth shows (no effect in other builds).
std::vector<std::string> flatMemoryEnvironment() {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string();
    return {"ASAN_OPTIONS=" + value + "quarantine_size_mb=0"};
}

struct ElmKarv {
    explicit ElmKarv(std::vector<std::string> env = {})
        : karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()}, std::move(env)), control(karv.port()) {
        const json applied = control.request(
            {{"method", "apply_ops"},
             {"params",
              {{"base_rev", 0},
               {"ops", {karv::testing::patchOp("elm327", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", elmPort}})}}}}});
        if (applied["ok"] != true) throw std::runtime_error("cannot enable the ELM327 service: " + applied.dump());
    }

    // Seconds one "health" request takes on the control connection.
    double healthSeconds() {
        const auto start = Clock::now();
        const json health = control.request({{"method", "health"}});
        EXPECT_EQ(health["ok"], true) << health;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    uint16_t elmPort = karv::testing::freePort();
    KarvControlProcess karv;
    ControlClient control;
};

// Reads from the ELM327 connection until `prompts` prompts arrived (or the bound passed).
std::string readPrompts(ControlClient& elm, int prompts, double seconds = 20.0) {
    std::string text;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int seen = 0;
    while (seen < prompts && Clock::now() < end) {
        const std::string more = elm.readRaw(0.1);
        for (char c : more) seen += c == '>';
        text += more;
    }
    return text;
}

// The resident set once it has stopped changing (a fresh process still
// grows for a while); the last reading when it never settles.
uint64_t steadyResidentKb(pid_t pid) {
    uint64_t last = karv::testing::processStatusKb(pid, "VmRSS:");
    const auto end = Clock::now() + 20s;
    int unchanged = 0;
    while (unchanged < 3 && Clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        const uint64_t now = karv::testing::processStatusKb(pid, "VmRSS:");
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
    return last;
}

TEST(ElmServiceEndToEnd, UnansweredLinesLeaveTheControlApiResponsive) {
    ElmKarv node;
    ControlClient elm(node.elmPort);
    ASSERT_EQ(readPrompts(elm, 1), ">");
    // A header no ECU listens on: every request waits out the response timeout.
    elm.send("ATSH7A5\r");
    ASSERT_EQ(readPrompts(elm, 1), "ATSH7A5\rOK\r\r>");
    elm.send("0100\r");
    ASSERT_NE(readPrompts(elm, 1).find("NO DATA"), std::string::npos);
    // Each empty line repeats that request: 200 of them are 40 s of waiting
    // for the bus, which must not come in one piece.
    elm.send(std::string(200, '\r'));
    ASSERT_NE(readPrompts(elm, 1).find("NO DATA"), std::string::npos);
    double slowest = 0;
    for (int i = 0; i < 5; ++i) slowest = std::max(slowest, node.healthSeconds());
    // One line's wait is 0.2 s; a generous bound for a busy machine.
    EXPECT_LT(slowest, 2.0);
    // The lines were still being answered meanwhile.
    const std::string meanwhile = elm.readRaw(0.0);
    size_t answered = 1;
    for (size_t at = meanwhile.find('>'); at != std::string::npos; at = meanwhile.find('>', at + 1)) ++answered;
    EXPECT_LT(answered, 200u);
}

TEST(ElmServiceEndToEnd, EndlessLineKeepsMemoryFlatAndIsAnsweredWithAQuestionMark) {
    ElmKarv node(flatMemoryEnvironment());
    ControlClient elm(node.elmPort);
    ASSERT_EQ(readPrompts(elm, 1), ">");
    elm.send("ATE0\r");
    ASSERT_EQ(readPrompts(elm, 1), "ATE0\rOK\r\r>");
    // Warm up what a line's handling allocates, then measure.
    elm.send(std::string(64 * 1024, 'X') + "\r");
    ASSERT_EQ(readPrompts(elm, 1), "?\r\r>");
    const uint64_t before = steadyResidentKb(node.karv.pid());
    elm.send(std::string(1 << 20, 'X'));
    elm.send("\r");
    EXPECT_EQ(readPrompts(elm, 1, 60.0), "?\r\r>");
    const uint64_t after = karv::testing::processStatusKb(node.karv.pid(), "VmRSS:");
    // Less than the line itself (an uncapped line grows it by about twice that).
    EXPECT_LT(after, before + 1024) << "resident set grew from " << before << " kB to " << after << " kB";
    elm.send("ATI\r");
    EXPECT_EQ(readPrompts(elm, 1), "ELM327 v1.4b\r\r>");
    EXPECT_LT(node.healthSeconds(), 10.0);
}

}  // namespace
}  // namespace karv::app
