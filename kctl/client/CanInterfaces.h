#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kctl/client/ControlClient.h"

namespace karv::client {

// The node's CAN interfaces that carry a non-empty name.
nlohmann::json can_interfaces(ControlClient& client);
bool can_fd(const nlohmann::json& entry);
std::string can_label(const nlohmann::json& entry);
// The six external CAN settings from a "get_config" result; the last valid candidate wins.
nlohmann::json external_can_config(const nlohmann::json& result);
// "CAN-FD 500000 bps / 2000000 normal read/write termination on"
std::string can_selection_label(const nlohmann::json& settings, const nlohmann::json& entry);

}  // namespace karv::client
