/*
 * Runs one import: it parses the arguments, then either prints the version or usage, or analyses
 * every input in command-line order, merges the analyses, builds the report, optionally adds the
 * generated vehicle, and prints it. Exit status is 0 on success or help, 2 on a usage error and 1
 * when any std::exception escapes.
 */
#include "buslog-import/ImportProgram.h"

#include <exception>
#include <utility>

#include "buslog-import/ImportReport.h"

namespace karv::canlog {

int runBuslogImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const CommandLineOutcome parsed = parseImportCommandLine(args);
    using Action = CommandLineOutcome::Action;
    switch (parsed.action) {
        case Action::Version:
            out << kProgramName << ' ' << kProgramVersion << '\n';
            return 0;
        case Action::Help:
            err << kUsageText;
            return 0;
        case Action::UsageError:
            err << kUsageText;
            return 2;
        case Action::Run:
            break;
    }
    const ImportCommandLine& commandLine = parsed.commandLine;
    try {
        std::vector<InputAnalysis> inputs;
        inputs.reserve(commandLine.inputs.size());
        for (const std::string& path : commandLine.inputs) inputs.push_back(analyzeInput(path));
        const MergedAnalysis merged = mergeAnalyses(std::move(inputs));
        nlohmann::json report = buildImportReport(commandLine.inputs, merged, commandLine.allCandidates);
        if (commandLine.bundle) addGeneratedVehicle(report, commandLine, merged);
        // The report text is built completely before anything is written, so a failure anywhere
        // earlier leaves `out` empty.
        const std::string text = dumpReport(report);
        out << text;
        out.flush();
        return 0;
    } catch (const std::exception& error) {
        err << kProgramName << ": " << error.what() << '\n';
        return 1;
    }
}

}  // namespace karv::canlog
