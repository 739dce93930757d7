#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The parsed command line of karv, read by every run mode.
struct CommandLineOptions {
    std::string vehiclePath;
    std::vector<std::string> requests;
    std::string socketcanSelector;
    bool elm327Enabled = false;
    int elm327Port = 0;
    std::string elm327Host = "127.0.0.1";
    bool nodalinkEnabled = false;
    int nodalinkPort = 0;
    std::string nodalinkHost = "0.0.0.0";
    std::string nodalinkSerial;
    bool controlEnabled = false;
    int controlPort = 0;
    std::string controlHost = "127.0.0.1";
    std::string controlName;
    bool controlZeroconf = true;
    std::optional<uint32_t> ownerPid;
    bool loggerEnabled = false;
    int loggerPort = 0;
    std::string loggerHost = "0.0.0.0";
    std::string loggerName;
    bool loggerZeroconf = true;
    std::string canLogPath;
    std::string canLogChannel = "karv";
    uint64_t canLogCapacity = 65536;
    std::optional<int> durationMs;
};

// Set by SIGINT/SIGTERM; the long-running modes poll it. Never reset.
extern std::atomic<bool> g_should_stop;

void handleSignal(int signal);

namespace karv::app {

// Writes the usage text as console log lines.
void usage(const char* program);

// Outcome of reading the command line: either a parsed options record to run
// with, or an exit status (help, version and command-line errors have already
// written their output).
struct CommandLineResult {
    std::optional<int> exitStatus;
    CommandLineOptions options;
};

CommandLineResult parseCommandLine(int argc, const char* const* argv);

// The session label the trace file name is made from.
std::string traceLabel(const CommandLineOptions& options);

}  // namespace karv::app
