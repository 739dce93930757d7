#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// A digit or an upper-case letter other than I, O and Q.
bool isVinCharacter(char c);
// The VIN a diagnostic response carries (UDS 62 F1 90, KWP2000 5A 90, OBD-II 49 02).
std::optional<std::string> extractVinFromMessageData(const std::vector<uint8_t>& payload);
// Upper-cased VIN characters only; the first 17, or nothing when fewer remain.
std::optional<std::string> cleanVin(const std::optional<std::string>& text);
// Sets the result's VIN from the first message that carries one, when it has none.
void populateVinMetadataFromMessages(AnalysisResult& result);

}  // namespace karv::canlog
