#pragma once

// Reader of an OBD-II ECU document (the per-ECU JSON object whose "kind" is
// "obd2").

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "model/obd2/OBD2Session.h"

namespace karv {

// The configured session of one OBD-II ECU from its whole per-ECU document.
// The transport profile and the suppressed identifiers are left to the loader.
OBD2Session parseOBD2Session(const nlohmann::json& document);

// One list of PID entries; the first entry of an id wins. Anything but an
// array gives an empty map.
PIDMap parsePidArray(const nlohmann::json& value);

// Chooses, across the OBD-II ECUs of one vehicle, which ECU answers multi-frame
// on each functional identifier: the first that lists it. Fills the session's
// suppressed identifiers and records its identifiers in `seen`.
void markFunctionalMultiframeResponder(OBD2Session& session, std::set<uint32_t>& seen);

}  // namespace karv
