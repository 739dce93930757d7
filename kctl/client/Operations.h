#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kctl/client/ControlClient.h"

namespace karv::client {

// The operation list that switches a service on or off (the internal bus goes
// on first, and off last after every other enabled service).
nlohmann::json enable_ops(ControlClient& client, const std::string& service, bool enabled);
// Sends an operation list against the node's current revision.
nlohmann::json apply_ops(ControlClient& client, const nlohmann::json& ops, bool dry_run);
nlohmann::json patch_service(ControlClient& client, const std::string& service, const nlohmann::json& patch,
                             bool dry_run);
nlohmann::json set_ecu(ControlClient& client, const std::string& ecu, bool enabled, const std::string& protocol,
                       const nlohmann::json& request_id);
// Uploads a bundle, keeping the node's bus and service options unless reset.
nlohmann::json load_bundle(ControlClient& client, const nlohmann::json& bundle, bool reset_options);
// The built-in service option catalogue.
nlohmann::json service_options();

}  // namespace karv::client
