#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/InputAnalysis.h"

namespace karv::canlog {

// "0x" and upper-case hexadecimal digits without leading zeros; 0 is "0x0".
std::string hexId(uint32_t id);
// The first blank-separated token of a request text.
std::string serviceIdOfRequestText(const std::string& text);

nlohmann::json candidateJson(const ConversationCandidate& candidate);
// The import report of the merged analysis.
nlohmann::json buildImportReport(const std::vector<std::string>& inputs, const MergedAnalysis& merged,
                                 bool allCandidates);
// Two blanks per level, raw UTF-8, invalid bytes replaced by U+FFFD, one line feed.
std::string dumpReport(const nlohmann::json& report);

}  // namespace karv::canlog
