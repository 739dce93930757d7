#pragma once

#include <string>
#include <vector>

namespace karv::canlog {

inline constexpr const char* kProgramName = "buslog-import";
inline constexpr const char* kProgramVersion = "1.7.1025";
inline constexpr const char* kUsageText =
    "usage: buslog-import [--bundle] [--all-candidates] [--select-requests-json JSON] "
    "[--select-requests-json-file PATH] [--select-candidates-json JSON] <can-log> [can-log...]\n";

// The parsed command line; the selection texts are stored unexamined.
struct ImportCommandLine {
    bool bundle = false;
    bool allCandidates = false;
    std::string selectRequestsJson;
    std::string selectRequestsJsonFile;
    std::string selectCandidatesJson;
    std::vector<std::string> inputs;
};

// What the arguments ask for before any input is read.
struct CommandLineOutcome {
    enum class Action { Run, Version, Help, UsageError };
    Action action = Action::Run;
    ImportCommandLine commandLine;
};

CommandLineOutcome parseImportCommandLine(const std::vector<std::string>& args);

}  // namespace karv::canlog
