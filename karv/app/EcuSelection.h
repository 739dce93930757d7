#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "karv/app/EcuSnapshot.h"

namespace karv::app {

// Resolves the ECU selector of a request ("ecu"/"name"/"ecu_name"/"ecu_id",
// "protocol"/"kind", "request_id"/"requestId") to exactly one loaded ECU, or
// fills the error code, message and (for not-found and ambiguous) details.
std::optional<RuntimeEcuInfo> selectRuntimeEcu(const LoadedRuntime* runtime, const nlohmann::json& params,
                                               std::string& code, std::string& message, nlohmann::json& details);

// An owner process id: null, 0, "0" and "" clear it (nothing); 1..4294967295
// as a number or as text the unsigned reader accepts set it. False (and no
// change) for anything else.
bool parseOwnerPid(const nlohmann::json& value, std::optional<uint32_t>& ownerPid);

}  // namespace karv::app
