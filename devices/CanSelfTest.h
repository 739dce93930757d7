#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace karv::desktop {

// {"state": "ready"|"unsupported", "modes": [...]} for an adapter selector:
// "controller_loopback" for GS-USB and TouCAN, "tx_echo" for OpenPort and PEAK.
nlohmann::json canSelfTestModes(const std::string& interface);

// Opens the adapter in the self-test mode, sends four marked frames and waits
// up to 300 ms for each to come back. Never throws: failures are in the report.
nlohmann::json runCanSelfTest(const std::string& interface, const std::string& mode, uint32_t bitrate);

}  // namespace karv::desktop
