// Runs the built karv program in CAN bridge mode against adapters on
// loopback: a scripted OpenPort 2.0 behind a socat pty pair. Every wait is
// bounded; a program still running at the end is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "devices/OpenPortTestSupport.h"
#include "support/RunProgram.h"

using karv::testing::FakeOpenPort;
using karv::testing::runProgram;
using karv::testing::SocatPtyPair;
using namespace std::chrono_literals;

namespace {

const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

// Console lines without their time stamp: "E karvelopp  message".
std::vector<std::string> logLines(const std::string& out) {
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string& line : karv::testing::splitLines(out)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

// karv in bridge mode as a child process; its output goes to a file.
class BridgeKarv {
public:
    explicit BridgeKarv(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const std::string out = (dir.path() / "out.txt").string();
        pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(devNull, 0);
            ::dup2(file, 1);
            ::dup2(file, 2);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(KARV_PROGRAM)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(KARV_PROGRAM, argv.data());
            ::_exit(127);
        }
    }
    ~BridgeKarv() {
        if (!status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }
    std::string output() const { return karv::testing::readFile(dir.path() / "out.txt"); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            if (wait(0ms)) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool wait(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (status) return true;
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    pid_t pid = -1;
    std::optional<int> status;

private:
    karv::testing::TempDir dir;
};

void expectRefused(const std::string& selector, const std::string& message) {
    const auto r = runProgram(KARV_PROGRAM, {"--vehicle", kDemoVehicle, "--socketcan", selector}, 30.0);
    EXPECT_EQ(r.status, 1) << selector << "\n" << r.out << r.err;
    const auto lines = logLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << selector << "\n" << r.out;
    EXPECT_EQ(lines[0], "E karvelopp  " + message) << selector;
}

}  // namespace

TEST(KarvCANBridge, RefusedSelectors) {
    expectRefused("socketcan:can0", "no desktop CAN backend matched interface 'can0'");
    expectRefused("socketcan", "No CAN adapter matches 'socketcan'");
    expectRefused("gs_usb", "No CAN adapter matches 'gs_usb'");
    expectRefused("peak_usb_fd", "No CAN adapter matches 'peak_usb_fd'");
    expectRefused("toucan", "No CAN adapter matches 'toucan'");
    expectRefused("/dev/null", "no desktop CAN backend matched interface '/dev/null'");
    expectRefused("openport:/dev/null", "tcgetattr(/dev/null): Inappropriate ioctl for device");
    karv::testing::TempDir dir;
    const std::string file = (dir.path() / "plain.txt").string();
    { std::ofstream(file) << "unchanged"; }
    expectRefused("openport:" + file, "tcgetattr(" + file + "): Inappropriate ioctl for device");
    EXPECT_EQ(karv::testing::readFile(file), "unchanged");
}

TEST(KarvCANBridge, OpenPortEndToEnd) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    const std::string selector = "openport:" + pty.devicePath();
    BridgeKarv karv({"--vehicle", kDemoVehicle, "--socketcan", selector});
    ASSERT_TRUE(karv.waitForLog("Karvelo++ desktop CAN bridge listening on " + selector, 20s)) << karv.output();
    EXPECT_EQ(fake.received(), std::string("\r\n\r\nati\r\nata\r\nato5 2048 500000 0\r\nats5 23 87\r\nats5 24 1\r\n"
                                           "atf5 1 0 4\r\n") +
                                   std::string(8, '\0'));
    fake.clearReceived();
    // A tester's request to the engine arrives from the bus; the engine answers through the adapter.
    fake.write(FakeOpenPort::record('5', 0, 1000, 0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(fake.waitFor(std::string("att5 12 0\r\n\x00\x00\x07\xE8", 15), 10s)) << karv.output();
    const std::string rx = fake.received();
    const size_t at = rx.find(std::string("att5 12 0\r\n\x00\x00\x07\xE8", 15));
    ASSERT_GE(rx.size(), at + 23);
    EXPECT_EQ(static_cast<uint8_t>(rx[at + 16]), 0x50);  // positive answer to session control
    EXPECT_EQ(static_cast<uint8_t>(rx[at + 17]), 0x03);
    fake.clearReceived();
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s));
    EXPECT_EQ(*karv.status, 0) << karv.output();
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
}

TEST(KarvCANBridge, DurationEndsTheBridge) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    const auto r = runProgram(KARV_PROGRAM,
                              {"--vehicle", kDemoVehicle, "--socketcan", "openport:" + pty.devicePath(), "--duration-ms", "0"},
                              30.0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Karvelo++ desktop CAN bridge listening on openport:"), std::string::npos);
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
}
