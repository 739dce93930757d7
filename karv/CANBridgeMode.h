#pragma once

#include <optional>
#include <string>

#include "model/Clock.h"
#include "model/VirtualBus.h"

namespace karv::app {

// CAN bridge mode: opens the adapter the selector names at 500 kbit/s, joins
// it to the bus and polls it until the stop flag is set or the duration has
// passed (0 or less: one poll). Returns the exit status: 1 when no adapter
// could be opened, else 0.
int runCANBridge(VirtualBus& bus, const Clock& clock, const std::string& selector, std::optional<int> durationMs);

}  // namespace karv::app
