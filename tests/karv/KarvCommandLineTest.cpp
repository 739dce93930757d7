// Runs the built karv program as a user would and checks its answers to the
// command line.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunProgram.h"

using karv::testing::ProgramResult;
using karv::testing::runProgram;

namespace {

ProgramResult runKarv(const std::vector<std::string>& args) { return runProgram(KARV_PROGRAM, args, 30.0); }

// Console lines without their time stamp: "E karvelopp  message".
std::vector<std::string> logLines(const std::string& out) {
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    std::stringstream s(out);
    std::string line;
    while (std::getline(s, line)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

bool showsUsage(const ProgramResult& r) {
    const auto lines = logLines(r.out);
    return !lines.empty() && lines[0] == "I karvelopp  Usage:" && lines.size() >= 11;
}

}  // namespace

TEST(KarvCommandLine, VersionAloneAndOnlyAlone) {
    ProgramResult r = runKarv({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "karv 1.7.1025\n");

    r = runKarv({"--version", "--vehicle", "x.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(showsUsage(r)) << r.out;
}

TEST(KarvCommandLine, HelpAnywhereEvenAsAValue) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--control-port", "1", "--control-name", "-h"}, {"--bogus", "--help"}}) {
        const ProgramResult r = runKarv(args);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(showsUsage(r)) << r.out;
        const auto lines = logLines(r.out);
        EXPECT_EQ(lines.size(), 11u);
        EXPECT_EQ(lines[1], std::string("I karvelopp    ") + KARV_PROGRAM +
                                " --vehicle <vehicle.json> --request <ID#DATA> [--request <ID#DATA> ...]");
    }
}

TEST(KarvCommandLine, ErrorsAndTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: usage text only
        bool usage;
    };
    const std::string modes =
        "E karvelopp  use exactly one of --request, --socketcan, --elm327-tcp, --nodalink-tcp, or --control-port";
    const Case cases[] = {
        {{}, "", true},
        {{"--bogus"}, "", true},
        {{"--request", "7E0#00", "--vehicle"}, "", true},
        {{"--vehicle", "v.json", "--request", "7E0#00", "--request", "7DF#00", "--elm327-tcp", "1"}, modes, false},
        {{"--vehicle", "v.json", "--request", "7E0#00", "--control-port", "0"}, modes, false},
        {{"--request", "7E0#00"}, "E karvelopp  --vehicle is required unless --control-port is used", true},
        {{"--vehicle", "v.json", "--socketcan", ""}, "", true},
        {{"--control-port", "1", "--owner-pid", "0"}, "E karvelopp  --owner-pid must be a positive 32-bit process id", false},
        {{"--control-port", "1", "--owner-pid", "-5"}, "E karvelopp  --owner-pid must be a positive 32-bit process id", false},
        {{"--control-port", "1", "--owner-pid", "4294967296"}, "E karvelopp  --owner-pid must be a positive 32-bit process id", false},
        {{"--control-port", "1", "--can-log-capacity", "x"}, "E karvelopp  --can-log-capacity must be a frame count", false},
        {{"--control-port", "x"}, "E karvelopp  --control-port must be a number", false},
        {{"--control-port", "70000"}, "E karvelopp  --control-port must be in range 0..65535", false},
    };
    for (const Case& c : cases) {
        const ProgramResult r = runKarv(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined << "\n" << r.out;
        EXPECT_EQ(showsUsage(r) || (!c.message.empty() && logLines(r.out).size() > 1 &&
                                    logLines(r.out)[1] == "I karvelopp  Usage:"),
                  c.usage)
            << joined << "\n" << r.out;
        if (!c.message.empty()) {
            const auto lines = logLines(r.out);
            ASSERT_FALSE(lines.empty()) << joined;
            EXPECT_EQ(lines[0], c.message) << joined;
        }
    }
}

TEST(KarvCommandLine, MissingVehicleFileEndsWithStatusOne) {
    const ProgramResult r = runKarv({"--vehicle", "/nonexistent/vehicle.json", "--request", "7DF#0201000000000000"});
    EXPECT_EQ(r.status, 1);
    const auto lines = logLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("E karvelopp  ")) << r.out;
}
