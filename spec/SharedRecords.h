#pragma once

// Readers of the record forms that the UDS, KWP2000 and OBD-II documents share.

#include <vector>

#include <nlohmann/json.hpp>

#include "model/DTC.h"
#include "model/IdentifierSequence.h"
#include "model/ResponseReplay.h"
#include "model/SessionRules.h"

namespace karv {

// "rejectUnlistedSessions" and "sessions" of an ECU's protocol object.
SessionRules parseSessionRules(const nlohmann::json& protocolObject);

// "replayLoop" and "responseReplay" of one custom-service object.
ResponseReplay parseResponseReplay(const nlohmann::json& serviceObject);

// "sequence" of one identifier object.
IdentifierSequence parseIdentifierSequence(const nlohmann::json& identifierObject);

// A list of trouble-code objects; anything but an array gives no codes.
std::vector<DTC> parseDtcs(const nlohmann::json& list);

}  // namespace karv
