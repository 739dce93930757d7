/*
 * Turns the argument list into one action and the parsed options in a single left-to-right pass,
 * with no file access. "--version" is honoured only as the sole argument; anywhere else it becomes
 * an input path. "-h" or "--help" stops parsing at once, even after other words. An option that
 * needs a value takes the next argument verbatim, even one starting with "--". Every unrecognised
 * word is an input, and no inputs at all is a usage error.
 */
#include "buslog-import/ImportCommandLine.h"

namespace karv::canlog {

CommandLineOutcome parseImportCommandLine(const std::vector<std::string>& args) {
    CommandLineOutcome outcome;
    using Action = CommandLineOutcome::Action;
    if (args.size() == 1 && args[0] == "--version") {
        outcome.action = Action::Version;
        return outcome;
    }
    if (args.empty()) {
        outcome.action = Action::UsageError;
        return outcome;
    }
    ImportCommandLine& c = outcome.commandLine;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* value = nullptr;
        if (a == "--bundle") {
            c.bundle = true;
        } else if (a == "--all-candidates") {
            c.allCandidates = true;
        } else if (a == "--select-requests-json") {
            value = &c.selectRequestsJson;
        } else if (a == "--select-requests-json-file") {
            value = &c.selectRequestsJsonFile;
        } else if (a == "--select-candidates-json") {
            value = &c.selectCandidatesJson;
        } else if (a == "-h" || a == "--help") {
            outcome.action = Action::Help;
            return outcome;
        } else {
            c.inputs.push_back(a);
        }
        if (value) {
            // A value option as the last argument has nothing to take, so it ends as a usage
            // error.
            if (i + 1 >= args.size()) {
                outcome.action = Action::UsageError;
                return outcome;
            }
            *value = args[++i];
        }
    }
    if (c.inputs.empty()) outcome.action = Action::UsageError;
    return outcome;
}

}  // namespace karv::canlog
