#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/ImportCommandLine.h"
#include "buslog-import/InputAnalysis.h"

namespace karv::canlog {

// The whole run of buslog-import: arguments in, exit status out; the report
// (or the version line) goes to `out`, usage and errors to `err`.
int runBuslogImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// With --bundle: selection, generation and validation, added to the report.
void addGeneratedVehicle(nlohmann::json& report, const ImportCommandLine& commandLine,
                         const MergedAnalysis& merged);

}  // namespace karv::canlog
