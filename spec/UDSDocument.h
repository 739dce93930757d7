#pragma once

// Reader of a UDS ECU document (the per-ECU JSON object whose "kind" is "uds").

#include <optional>

#include <nlohmann/json.hpp>

#include "model/uds/UDSSession.h"

namespace karv {

// The configured session of one UDS ECU from its whole per-ECU document.
UDSSession parseUDSSession(const nlohmann::json& document);

// One action object; nothing for non-objects, unknown kinds and block actions
// without an "id".
std::optional<UDSAction> parseUDSAction(const nlohmann::json& value);

}  // namespace karv
