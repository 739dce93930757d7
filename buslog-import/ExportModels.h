/*
 * These are the per-protocol models that the UDS and KWP2000 exporters fill from one candidate,
 * plus the OBD-II spec builders. Every JSON list starts as an empty array, so an ECU with nothing
 * recorded still writes each list. After building, handledRequests holds the request texts the
 * model already covers; customServicesJson skips these so that no request is emitted twice. The
 * bundle writer takes the UDS p2 timing values from the model, while it writes fixed KWP2000
 * timing values itself.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/MemoryLayout.h"
#include "buslog-import/SpecText.h"

namespace karv::canlog {

struct UdsExportModel {
    nlohmann::json identifiers = nlohmann::json::array();
    nlohmann::json routines = nlohmann::json::array();
    nlohmann::json securityLevels = nlohmann::json::array();
    nlohmann::json memoryLayout = nlohmann::json::array();
    nlohmann::json dtcs = nlohmann::json::array();
    // These are recorded request texts, compared as strings against the candidate's request keys
    // by customServicesJson.
    std::set<std::string> handledRequests;
    std::string vin;
    // The bundle writer uses these values unchanged when the builder does not set them.
    double p2ServerMax = 0.05;
    double p2extServerMax = 5.0;
};

struct KwpExportModel {
    nlohmann::json commonIdentifiers = nlohmann::json::array();
    nlohmann::json ecuIdentifiers = nlohmann::json::array();
    nlohmann::json localIdentifiers = nlohmann::json::array();
    nlohmann::json routines = nlohmann::json::array();
    nlohmann::json sessionProfiles = nlohmann::json::array();
    nlohmann::json securityLevels = nlohmann::json::array();
    nlohmann::json memoryLayout = nlohmann::json::array();
    nlohmann::json dtcs = nlohmann::json::array();
    std::set<std::string> handledRequests;
    std::string vin;
};

// `messages` (may be null) only pairs security keys with the seeds they answered.
UdsExportModel buildUdsExportModel(const ConversationCandidate& candidate, const std::string& fallbackVin,
                                   const std::vector<TransferUpload>& uploads,
                                   const std::vector<IsoTpMessage>* messages = nullptr);
KwpExportModel buildKwpExportModel(const ConversationCandidate& candidate, const std::string& vehicleVin,
                                   const std::vector<TransferUpload>& uploads,
                                   const std::vector<IsoTpMessage>* messages = nullptr);

using PidRegistry = std::map<uint8_t, std::vector<Bytes>>;
nlohmann::json pidRegistryJson(const PidRegistry& registry);
nlohmann::json buildObd2EcuSpec(const ConversationCandidate& candidate, const std::string& ecuName,
                                const std::string& fallbackVin);

// Printable bytes (0x20-0x7E) of a payload as text.
std::string printableText(const Bytes& bytes);

}  // namespace karv::canlog
