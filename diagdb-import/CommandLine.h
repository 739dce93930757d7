#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagdb-import/DiagdbImportResult.h"

namespace karv::odx {

inline constexpr const char* kDiagdbImportVersion = "1.7.1025";

// Runs the program with the arguments after its name; returns the exit status.
int runDiagdbImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The variant list document of --list-json.
nlohmann::json summarizeForUi(const DiagdbImportResult& result);

// "0x"/"0X" hexadecimal or decimal, whole text, 32 bits; throws
// "invalid arbitration id: <text>".
uint32_t parseId(const std::string& text);

// The argument after `index` (advancing it); throws "missing value for <option>".
const std::string& requireValue(const std::vector<std::string>& args, size_t& index, const std::string& option);

void printUsage(std::ostream& err);

}  // namespace karv::odx
