#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv {

struct CANBusHealth;

// "CAN=<state> (stale) TEC=.. REC=.. errors=.. ... [status error]"
std::string canBusHealthText(const CANBusHealth& health);

}  // namespace karv

namespace karv::client {

// The lines of the health panel for a "health" result (never empty).
std::vector<std::string> health_lines(const nlohmann::json& health);

}  // namespace karv::client
