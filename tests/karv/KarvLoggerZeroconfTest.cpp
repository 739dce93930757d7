// The Nodalink logger record that karv publishes in its standalone modes,
// seen through fake dns-sd programs on PATH (no mDNS daemon needed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "net/FakePrograms.h"
#include "net/zeroconf/ServiceNames.h"
#include "support/RunProgram.h"
#include "support/TestHelpers.h"

namespace {

using karv::testing::freePort;

using karv::nettest::FakePrograms;
using karv::testing::ProgramResult;
using karv::testing::runProgram;
using karv::testing::splitLines;

const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

// Keeps only lines that mention Zeroconf, with their stamp removed, so the listening and client
// lines of the ELM327 mode do not affect the comparisons.
std::vector<std::string> zeroconfLines(const std::string& out) {
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(out)) {
        if (line.find("Zeroconf") != std::string::npos) lines.push_back(std::regex_replace(line, prefix, ""));
    }
    return lines;
}

// ELM327 mode for half a second with the logger service on loopback.
ProgramResult runWithLogger(uint16_t loggerPort, const std::vector<std::string>& extra) {
    // The ELM327 port comes from freePort and the logger listens on loopback; the 500 duration
    // lets the run end without a client.
    std::vector<std::string> args = {"--vehicle", kDemoVehicle, "--elm327-tcp", std::to_string(freePort()),
                                     "--elm327-host", "127.0.0.1", "--nodalink-logger-tcp",
                                     std::to_string(loggerPort), "--nodalink-logger-host", "127.0.0.1",
                                     "--duration-ms", "500"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(KARV_PROGRAM, args, 30.0);
}

TEST(KarvLoggerZeroconf, PublishesTheLoggerRecordAndWithdrawsItAtExit) {
    struct Case {
        std::vector<std::string> extra;
        bool customName;
    };
    for (const Case& c : {Case{{}, false}, Case{{"--nodalink-logger-name", "Bench Logger 1"}, true}}) {
        FakePrograms fakes;
        // The fake dns-sd stays running, so karv still has it as a child when the run ends.
        fakes.addLongRunning("dns-sd", false);
        const uint16_t port = freePort();
        const ProgramResult r = runWithLogger(port, c.extra);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Without a name flag, the published name comes from defaultLoggerServiceName for the
        // logger port.
        const std::string name = c.customName ? "Bench Logger 1" : karv::desktop::defaultLoggerServiceName(port);
        EXPECT_EQ(zeroconfLines(r.out),
                  std::vector<std::string>{"I karvelopp  Karvelo++ Nodalink logger Zeroconf publishing as \"" + name + "\""});
        // The fake records its argv: -R with the name, the service type, the "local" domain, the
        // logger port, and four key=value entries.
        EXPECT_EQ(fakes.lines("dns-sd.argv"),
                  (std::vector<std::string>{"dns-sd", "-R", name, "_nodalink-log._tcp", "local", std::to_string(port),
                                            "process=karvelo", "interface=virtual", "channel=virtual", "bitrate=0"}));
        // Exactly one TERM is recorded, showing that karv stopped the long-running dns-sd once at
        // exit.
        EXPECT_EQ(fakes.lines("dns-sd.signals"), std::vector<std::string>{"TERM"});
    }
}

TEST(KarvLoggerZeroconf, FailureIsAWarningAndTheRunGoesOn) {
    FakePrograms fakes;
    // A dns-sd that cannot even be run: the child ends without running
    // anything, well within the 100 ms karv watches it. A machine under
    // heavy load may still be slower than that, hence a few tries.
    fakes.add("dns-sd", "");
    {
        // Overwrites the fake with a script whose interpreter does not exist, so starting dns-sd
        // fails at once.
        std::ofstream broken(fakes.dir + "/dns-sd");
        broken << "#!/nonexistent/interpreter\n";
    }
    const std::vector<std::string> warning = {
        "W karvelopp  Nodalink logger Zeroconf disabled: dns-sd exited while starting"};
    ProgramResult r;
    // Up to three tries; r keeps the last run, so the checks below fail if none of the tries
    // showed the warning.
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = runWithLogger(freePort(), {});
        if (zeroconfLines(r.out) == warning) break;
    }
    // Failure to publish is only a warning, and the run still ends with status 0.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(zeroconfLines(r.out), warning);
}

TEST(KarvLoggerZeroconf, SwitchedOff) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    const ProgramResult r = runWithLogger(freePort(), {"--no-nodalink-logger-zeroconf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(zeroconfLines(r.out).empty());
    // No argv file means the fake dns-sd was never started.
    EXPECT_FALSE(fakes.exists("dns-sd.argv"));
}

}  // namespace
