#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace karv::client {

// "yes", "no" or "-".
std::string boolean_cell(const nlohmann::json& value);
// The display name of a service key; an unknown key unchanged.
std::string service_name(const std::string& key);
// The service key for a name typed in any case or spelling; unknown names unchanged.
std::string normalize_service(const std::string& name);
// The service rows of a status result: the node's own rows, else rows built
// from its capabilities and options.
nlohmann::json service_rows(const nlohmann::json& status);
// The ECU objects of a status result's snapshot.
nlohmann::json ecu_rows(const nlohmann::json& status);
std::string ecu_name(const nlohmann::json& ecu);
// "<protocol> 0x7E0->0x7E8 lock=unlocked handlers=3"
std::string ecu_detail(const nlohmann::json& ecu);
// The detail items of a service row, each followed by a blank.
std::string service_detail(const nlohmann::json& service);

}  // namespace karv::client
