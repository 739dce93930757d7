// Runs the built karv program in ELM327 TCP mode and talks to it over
// loopback as a scan tool would: through its own socket client and through
// socat. Every wait is bounded; a program still running at the end is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TestHelpers.h"

using karv::testing::ProgramResult;
using karv::testing::readFile;
using karv::testing::runProgram;
using karv::testing::splitLines;
using karv::testing::TempDir;
using namespace std::chrono_literals;

namespace {

using karv::testing::freePort;

using Clock = std::chrono::steady_clock;

const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

// Console lines without their time stamp: "I karvelopp  message".
std::vector<std::string> logLines(const std::string& out) {
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(out)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

// karv in ELM327 TCP mode as a child process; its output goes to a file.
class RunningKarv : public karv::testing::ChildProcess {
public:
    // Starts karv on a free port, retrying when another process took the port.
    explicit RunningKarv(std::vector<std::string> extraArgs) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            std::vector<std::string> args = {"--vehicle", kDemoVehicle, "--elm327-tcp", std::to_string(port),
                                             "--elm327-host", "127.0.0.1"};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            start(KARV_PROGRAM, args);
            if (waitForOut("TCP listening on", 20s)) return;
            if (wait(5s) && out().find("bind failed") != std::string::npos) continue;
            throw std::runtime_error("karv did not start listening:\n" + out());
        }
        throw std::runtime_error("karv found no free port");
    }

    uint16_t port = 0;
};

// A scan tool's socket to the program.
class ScanTool {
public:
    explicit ScanTool(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
    }
    ~ScanTool() { ::close(fd); }
    ScanTool(const ScanTool&) = delete;
    ScanTool& operator=(const ScanTool&) = delete;

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // What arrives until `count` prompts were read, the peer closed or the bound passed.
    std::string readPrompts(int count = 1, std::chrono::milliseconds bound = 5s) {
        std::string text;
        const auto end = Clock::now() + bound;
        int prompts = 0;
        while (prompts < count && Clock::now() < end) {
            pollfd waitFor{fd, POLLIN, 0};
            if (::poll(&waitFor, 1, 20) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) prompts += buffer[i] == '>';
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    std::string exchange(const std::string& line, int prompts = 1) {
        send(line);
        return readPrompts(prompts);
    }

    // True when the program closed the connection within the bound.
    bool closedWithin(std::chrono::milliseconds bound) {
        readPrompts(1000, bound);
        return closed;
    }

    int fd = -1;
    bool closed = false;
};

}  // namespace

TEST(KarvELM327Mode, ScanToolSessionThenExitWhenTheClientLeaves) {
    // The duration passes during the session: the mode ends only once the client is gone.
    RunningKarv karv({"--duration-ms", "300"});
    ScanTool tool(karv.port);
    EXPECT_EQ(tool.readPrompts(), ">");
    // A line feed after CR ends no line; a line feed alone hands the adapter an empty line.
    EXPECT_EQ(tool.exchange("ATI\r\n\n", 2), "ATI\rELM327 v1.4b\r\r>?\r\r>");
    EXPECT_EQ(tool.exchange("ATZ\r\n"), "ATZ\r\r\rELM327 v1.4b\r\r\r>");
    EXPECT_EQ(tool.exchange("ATE0\r"), "ATE0\rOK\r\r>");
    EXPECT_EQ(tool.exchange("ATH1\r"), "OK\r\r>");
    EXPECT_EQ(tool.exchange("01 00\r"), "SEARCHING...\r7E8 06 41 00 98 1A 80 13\r\r>");
    EXPECT_EQ(tool.exchange("0902\r"),
              "7E8 10 14 49 02 01 57 4B 56\r7E8 21 5A 5A 5A 31 4B 5A 50\r7E8 22 57 31 32 33 34 35 36\r\r>");
    EXPECT_EQ(tool.exchange("ATCFC1\r"), "OK\r\r>");
    EXPECT_EQ(tool.exchange("0902\r"), "7E8 49 02 01 57 4B 56 5A 5A 5A 31 4B 5A 50 57 31 32 33 34 35 36\r\r>");
    EXPECT_EQ(tool.exchange("ATSH7E0\r"), "OK\r\r>");
    EXPECT_EQ(tool.exchange("22D100\r"), "7E8 7F 22 78\r7E8 62 D1 00 03 00 01 00\r\r>");
    EXPECT_EQ(tool.exchange("ATSH7E5\r"), "OK\r\r>");
    EXPECT_EQ(tool.exchange("22F190\r"), "NO DATA\r\r>");
    EXPECT_EQ(tool.exchange("Q\r"), "?\r\r>");  // upper case is a command, not a quit
    EXPECT_FALSE(karv.wait(0ms));
    tool.send("-quit\r");
    EXPECT_TRUE(tool.closedWithin(5s));
    ASSERT_TRUE(karv.wait(10s)) << karv.out();
    EXPECT_EQ(*karv.status, 0);
    EXPECT_EQ(logLines(karv.out()),
              (std::vector<std::string>{
                  "I karvelopp  Karvelo++ ELM327/STN TCP listening on 127.0.0.1:" + std::to_string(karv.port),
                  "I karvelopp  ELM327 client connected", "I karvelopp  ELM327 client disconnected"}));
}

TEST(KarvELM327Mode, OverlongLineIsCutAndAnsweredWithAQuestionMark) {
    RunningKarv karv({});
    ScanTool tool(karv.port);
    EXPECT_EQ(tool.readPrompts(), ">");
    EXPECT_EQ(tool.exchange("ATE0\r"), "ATE0\rOK\r\r>");
    // A quit word at the start does not make a cut line a quit.
    EXPECT_EQ(tool.exchange("q" + std::string(64 * 1024, ' ') + "\r", 1), "?\r\r>");
    EXPECT_EQ(tool.exchange("ATI\r"), "ELM327 v1.4b\r\r>");
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s)) << karv.out();
    EXPECT_EQ(*karv.status, 0);
}

TEST(KarvELM327Mode, SocatAsClient) {
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    // Long enough that a slow start of socat on a loaded machine still finds
    // karv listening; the duration only ends the mode once socat has left.
    RunningKarv karv({"--duration-ms", "5000"});
    const std::string script = "printf 'ATE0\\r0100\\rSTI\\r 01 0F 1\\r q\\r' | /usr/bin/socat -t 5 - TCP:127.0.0.1:" +
                               std::to_string(karv.port);
    const ProgramResult r = runProgram("/bin/sh", {"-c", script}, 30.0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ">ATE0\rOK\r\r>SEARCHING...\r41 00 98 1A 80 13\r\r>STN2200 2.2.0\r\r>41 0F 3F\r\r>");
    ASSERT_TRUE(karv.wait(10s)) << karv.out();
    EXPECT_EQ(*karv.status, 0);
}

TEST(KarvELM327Mode, SecondClientWaitsUntilTheFirstLeaves) {
    // No duration: it would end the mode as soon as the first client leaves.
    RunningKarv karv({});
    ScanTool first(karv.port);
    EXPECT_EQ(first.readPrompts(), ">");
    ScanTool second(karv.port);  // accepted into the backlog only
    EXPECT_EQ(second.readPrompts(1, 300ms), "");
    EXPECT_EQ(first.exchange("ATI\r"), "ATI\rELM327 v1.4b\r\r>");
    first.send("q\r");
    EXPECT_TRUE(first.closedWithin(5s));
    EXPECT_EQ(second.readPrompts(), ">");
    EXPECT_EQ(second.exchange("ATI\r"), "ATI\rELM327 v1.4b\r\r>");
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s)) << karv.out();
    EXPECT_EQ(*karv.status, 0);
}

TEST(KarvELM327Mode, SignalEndsTheModeWithOrWithoutClient) {
    {
        RunningKarv karv({});
        ScanTool tool(karv.port);
        EXPECT_EQ(tool.readPrompts(), ">");
        ::kill(karv.pid, SIGTERM);
        ASSERT_TRUE(karv.wait(5s)) << karv.out();
        EXPECT_EQ(*karv.status, 0);
        EXPECT_TRUE(tool.closedWithin(1s));
        const auto lines = logLines(karv.out());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "I karvelopp  ELM327 client disconnected");
    }
    {
        RunningKarv karv({});
        ::kill(karv.pid, SIGINT);
        ASSERT_TRUE(karv.wait(5s)) << karv.out();
        EXPECT_EQ(*karv.status, 0);
    }
}

TEST(KarvELM327Mode, SetUpFailuresAndZeroDuration) {
    // No client: a duration of 0 ends the mode after the first idle pass.
    const uint16_t port = freePort();
    ProgramResult r = runProgram(KARV_PROGRAM,
                                 {"--vehicle", kDemoVehicle, "--elm327-tcp", std::to_string(port), "--duration-ms", "0"},
                                 30.0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(logLines(r.out), std::vector<std::string>{"I karvelopp  Karvelo++ ELM327/STN TCP listening on 127.0.0.1:" +
                                                        std::to_string(port)});

    r = runProgram(KARV_PROGRAM, {"--vehicle", kDemoVehicle, "--elm327-tcp", "35000", "--elm327-host", "1.2.3"}, 30.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logLines(r.out), std::vector<std::string>{"E karvelopp  invalid --host IPv4 address: 1.2.3"});

    // A port another listener holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    r = runProgram(KARV_PROGRAM,
                   {"--vehicle", kDemoVehicle, "--elm327-tcp", std::to_string(ntohs(address.sin_port)),
                    "--duration-ms", "0"},
                   30.0);
    ::close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logLines(r.out), std::vector<std::string>{"E karvelopp  bind failed for ELM327 TCP server"});
}
