#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Clock.h"
#include "model/VirtualBus.h"

namespace karv::app {

// Nodalink TCP mode: the emulated Nodalink adapter on the bus. Its client
// thread serves the tester and runs the bus timers during a session while the
// calling thread sleeps in 20 ms steps until the stop flag is set or the
// duration has passed. Throws what the server's start throws.
void runNodalinkTCPServer(VirtualBus& bus, const Clock& clock, uint16_t port, const std::string& host,
                          const std::string& serial, std::optional<int> durationMs);

}  // namespace karv::app
