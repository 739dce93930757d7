#pragma once

// The two short forms a vehicle may take: a single-ECU document (wrapped into a
// vehicle with one inline entry) and inline ECU entries (turned into per-ECU
// documents with a default CAN arbitration block when they have none).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace karv {

// A vehicle document unchanged, a single-ECU document ("kind" or "protocol"
// "uds", "kwp" or "obd2") wrapped into a vehicle, anything else unchanged.
// `fallbackName` names the ECU when the document has no text "name".
nlohmann::json vehicleFromMaybeSingleEcuSpec(nlohmann::json document, std::string_view fallbackName);

nlohmann::json inlineUDSSpec(const nlohmann::json& entry);
nlohmann::json inlineKWPSpec(const nlohmann::json& entry);
// `vin` is the vehicle's identification number, given to a body that has none.
nlohmann::json inlineOBD2Spec(const nlohmann::json& entry, const std::string& vin);

}  // namespace karv
