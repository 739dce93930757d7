#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// "UNKNOWN" and eleven zeros: one character more than a VIN, so never a VIN.
inline constexpr const char* kPlaceholderVin = "UNKNOWN00000000000";

// The ECU name of a candidate ("ECU_7E0_7E8", "_EXT_12", "_TP20_1").
std::string importedEcuName(const ConversationCandidate& candidate);
// One entry per ECU name and protocol; OBD-II requests form their own ECU.
std::vector<ConversationCandidate> groupCandidatesByEcu(const std::vector<ConversationCandidate>& candidates);

// "-" and the upper-cased letters and digits of a VIN text; empty for none or
// the placeholder.
std::string vinFileSuffix(std::string_view text);
// True for "ecus/" or "artifacts/", then letters, digits and "-", then ".json"
// or ".bin": the only names a generated bundle may carry.
bool isSafeGeneratedFileName(std::string_view name);

GeneratedBundle buildGeneratedBundle(const std::vector<ConversationCandidate>& candidates, std::string_view vehicleName,
                                     std::string_view vin, const std::vector<IsoTpMessage>* messages);
// Loads the vehicle text and ECU files with the vehicle loader (clock fixed at
// 0.0); false with the loader's message when it refuses them. Never throws a
// std::exception.
bool validateGeneratedBundle(const GeneratedBundle& bundle, std::string& error);

}  // namespace karv::canlog
