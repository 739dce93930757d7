#pragma once

#include <nlohmann/json.hpp>

#include "spec/LoadedRuntime.h"

namespace karv {

// Checks the vehicle document's "kline" object and binds each of its ECU
// addresses to the OBD-II and KWP2000 ECUs of that name among the runtime's
// (complete) participants. On success the runtime's `kline` holds the new
// endpoint; without a "kline" member nothing changes; on failure it throws and
// leaves `kline` untouched.
void bindKLine(LoadedRuntime& runtime, const nlohmann::json& vehicle);

}  // namespace karv
