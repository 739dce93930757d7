#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace karv::client {

// One line naming what a node is configured with, from a "get_config" result.
std::string config_summary(const nlohmann::json& config);

}  // namespace karv::client
