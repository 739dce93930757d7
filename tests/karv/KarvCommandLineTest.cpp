// Runs the built karv program as a user would and checks its answers to the
// command line.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "karv/CommandLine.h"
#include "support/RunProgram.h"

using karv::testing::ProgramResult;
using karv::testing::runProgram;

namespace {

// Every run of the built program goes through here with the same 30.0 bound handed to runProgram,
// so a program that hangs ends the test case instead of stalling the whole suite.
ProgramResult runKarv(const std::vector<std::string>& args) { return runProgram(KARV_PROGRAM, args, 30.0); }

// Console lines without their time stamp: "E karvelopp  message".
std::vector<std::string> logLines(const std::string& out) {
    // Static so the pattern is compiled once for all calls; the ^ anchor means only a leading
    // date, time and three-digit fraction followed by one space is removed, and a line without
    // that stamp passes through unchanged.
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string& line : karv::testing::splitLines(out)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

// True only when the very first console line is the usage header; when an error line comes first,
// the usage starts on the second line and this returns false, which ErrorsAndTheirExitStatus
// checks separately.
bool showsUsage(const ProgramResult& r) {
    const auto lines = logLines(r.out);
    // Eleven is the number of lines in the usage text that UsageTextWordForWord expects, so a
    // cut-short usage does not count.
    return !lines.empty() && lines[0] == "I karvelopp  Usage:" && lines.size() >= 11;
}

}  // namespace

// --version must stand alone: by itself it prints one exact line with status 0, but with any other
// argument it is a usage error with status 2.
TEST(KarvCommandLine, VersionAloneAndOnlyAlone) {
    ProgramResult r = runKarv({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "karv 1.7.1025\n");

    r = runKarv({"--version", "--vehicle", "x.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(showsUsage(r)) << r.out;
}

// The help flag wins wherever it stands, even as the value of --control-name or after an unknown
// option, and always ends with status 0.
TEST(KarvCommandLine, HelpAnywhereEvenAsAValue) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--control-port", "1", "--control-name", "-h"}, {"--bogus", "--help"}}) {
        const ProgramResult r = runKarv(args);
        EXPECT_EQ(r.status, 0);
        // ASSERT rather than EXPECT, because showsUsage guarantees at least 11 lines, which makes
        // the lines[1] index below valid.
        ASSERT_TRUE(showsUsage(r)) << r.out;
        const auto lines = logLines(r.out);
        EXPECT_EQ(lines.size(), 11u);
        // The program path, exactly as the test passes it to runProgram, appears verbatim in the
        // first usage form.
        EXPECT_EQ(lines[1], std::string("I karvelopp    ") + KARV_PROGRAM +
                                " --vehicle <vehicle.json> --request <ID#DATA> [--request <ID#DATA> ...]");
    }
}

TEST(KarvCommandLine, UsageTextWordForWord) {
    const std::string p = KARV_PROGRAM;
    const std::vector<std::string> expected = {
        "Usage:",
        "  " + p + " --vehicle <vehicle.json> --request <ID#DATA> [--request <ID#DATA> ...]",
        "  " + p + " --vehicle <vehicle.json> --socketcan <selector> [--duration-ms <ms>]",
        "    CAN selectors: gs_usb, toucan, openport, peak_usb_fd, socketcan (Linux), or a concrete adapter ID.",
        "  " + p + " --vehicle <vehicle.json> --elm327-tcp <port> [--elm327-host <address>] [--duration-ms <ms>]",
        "  " + p + " --vehicle <vehicle.json> --nodalink-tcp <port> [--nodalink-host <address>] "
                   "[--nodalink-serial <serial>] [--duration-ms <ms>]",
        "  " + p + " [--vehicle <vehicle.json>] --control-port <port> [--control-host <address>] "
                   "[--control-name <name>] [--owner-pid <pid>] [--duration-ms <ms>]",
        "  Add --nodalink-logger or --nodalink-logger-tcp <port> to mirror virtual bus frames to "
        "Framekeep/Nodalink logger clients.",
        "  Add --can-log <file|directory> to append every virtual bus frame to a candump -L trace. Given a",
        "  directory, the file is named from the session and the current date/time. Tune with",
        "  --can-log-channel <name> (default karv; written as <name>rx / <name>tx) and --can-log-capacity <frames>.",
    };
    std::vector<std::string> got;
    // Strips the level and tag prefix by its length rather than by matching it, so a line with a
    // different prefix still yields text that fails the comparison instead of being skipped.
    for (const std::string& line : logLines(runKarv({"-h"}).out)) got.push_back(line.substr(std::string("I karvelopp  ").size()));
    EXPECT_EQ(got, expected);
}

TEST(KarvCommandLine, ValuesDefaultsAndLaterOccurrences) {
    // Calls the parser in-process rather than running the program; "karv" is put in front to take
    // the argv[0] slot, so the real options start at index 1.
    auto parse = [](std::vector<const char*> args) {
        args.insert(args.begin(), "karv");
        return karv::app::parseCommandLine(static_cast<int>(args.size()), args.data());
    };
    const auto defaults = parse({"--vehicle", "v.json", "--request", "7E0#00"});
    // An unset exitStatus means the parse asks for no early exit, so the options below are the
    // ones a run would use.
    ASSERT_FALSE(defaults.exitStatus);
    const CommandLineOptions& d = defaults.options;
    EXPECT_EQ(d.elm327Host, "127.0.0.1");
    EXPECT_EQ(d.nodalinkHost, "0.0.0.0");
    EXPECT_EQ(d.controlHost, "127.0.0.1");
    EXPECT_EQ(d.loggerHost, "0.0.0.0");
    EXPECT_EQ(d.canLogChannel, "karv");
    EXPECT_EQ(d.canLogCapacity, 65536u);
    EXPECT_TRUE(d.controlZeroconf && d.loggerZeroconf);
    // Owner pid and duration are unset by default, and the logger stays off until one of its flags
    // is given.
    EXPECT_FALSE(d.ownerPid || d.durationMs || d.loggerEnabled);

    // A value is taken whatever it looks like; numbers stop at the first non-digit.
    const auto control = parse({"--vehicle", "--request", "--control-port", "35000x", "--owner-pid", "4294967295",
                                "--can-log-capacity", "1000x", "--duration-ms", " 12", "--no-control-zeroconf",
                                "--host", "10.0.0.1", "--nodalink-logger", "--nodalink-logger-tcp", "9"});
    // Worked through: --vehicle swallows "--request" as its path, so no request is recorded;
    // "35000x" and "1000x" stop at the x; 4294967295 is the largest 32-bit value and is accepted;
    // " 12" with a leading space still reads as 12; --host sets the ELM327 host.
    ASSERT_FALSE(control.exitStatus);
    const CommandLineOptions& c = control.options;
    EXPECT_EQ(c.vehiclePath, "--request");
    EXPECT_TRUE(c.requests.empty());
    EXPECT_TRUE(c.controlEnabled);
    EXPECT_EQ(c.controlPort, 35000);
    EXPECT_EQ(c.ownerPid, 4294967295u);
    EXPECT_EQ(c.canLogCapacity, 1000u);
    EXPECT_EQ(c.durationMs, 12);
    EXPECT_FALSE(c.controlZeroconf);
    EXPECT_EQ(c.elm327Host, "10.0.0.1");
    EXPECT_TRUE(c.loggerEnabled);
    EXPECT_EQ(c.loggerPort, 9);

    // "--nodalink" then "--nodalink-tcp" is one mode; the later port wins.
    const auto nodalink = parse({"--vehicle", "v", "--nodalink", "--nodalink-tcp", "9000"});
    ASSERT_FALSE(nodalink.exitStatus);
    EXPECT_EQ(nodalink.options.nodalinkPort, 9000);
    // Two --elm327-tcp flags give port 2, not an error; --nodalink-logger without a port falls
    // back to 2518.
    const auto elm = parse({"--vehicle", "v", "--elm327-tcp", "1", "--elm327-tcp", "2", "--nodalink-logger"});
    ASSERT_FALSE(elm.exitStatus);
    EXPECT_EQ(elm.options.elm327Port, 2);
    EXPECT_EQ(elm.options.loggerPort, 2518);
}

// The front-end modes check their ports once the vehicle is loaded, then end
// with a clear error while this build carries no such front end.
TEST(KarvCommandLine, ModePortChecksAndModesThisBuildDoesNotServe) {
    const std::string vehicle = std::string(KARV_SOURCE_DIR) + "/tests/karv/fixtures/bench-ecu.json";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Ports for the listening modes must be 1..65535, while --control-port also accepts 0; a range
    // error ends with status 2, but an unknown CAN adapter ends with status 1.
    const Case cases[] = {
        {{"--elm327-tcp", "0"}, 2, "E karvelopp  --elm327-tcp must be in range 1..65535"},
        {{"--nodalink-tcp", "70000"}, 2, "E karvelopp  --nodalink-tcp must be in range 1..65535"},
        {{"--request", "7E0#00", "--nodalink-logger-tcp", "0"}, 2,
         "E karvelopp  --nodalink-logger-tcp must be in range 1..65535"},
        {{"--control-port", "-1"}, 2, "E karvelopp  --control-port must be in range 0..65535"},
        {{"--socketcan", "gs_usb"}, 1, "E karvelopp  No CAN adapter matches 'gs_usb'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--vehicle", vehicle};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = runKarv(args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.out;
        // An exact one-element match: these failures print the single error line and no usage text
        // after it.
        EXPECT_EQ(logLines(r.out), std::vector<std::string>{c.message});
    }
}

// Every case here must end with status 2; the case table decides whether usage text is also shown.
TEST(KarvCommandLine, ErrorsAndTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: usage text only
        bool usage;
    };
    const std::string modes =
        "E karvelopp  use exactly one of --request, --socketcan, --elm327-tcp, --nodalink-tcp, or --control-port";
    // Cases include a trailing --vehicle with no value, two modes at once, an empty --socketcan
    // selector, and owner pids of 0, -5 and 4294967296, which is one above the 4294967295 accepted
    // in ValuesDefaultsAndLaterOccurrences.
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
        // Usage counts when it either starts the output or follows directly after the expected
        // error line; for example, a missing --vehicle prints its error first and the usage header
        // on the second line.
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
    // Only the final line is checked, so other lines may come before the error as long as the run
    // ends on one.
    EXPECT_TRUE(lines.back().starts_with("E karvelopp  ")) << r.out;
}
