#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Clock.h"
#include "model/VirtualBus.h"

namespace karv::app {

// ELM327 TCP mode: one listening socket, one client at a time and one
// ELM327/STN adapter on the bus, all on the calling thread. Returns when the
// stop flag is set, or when the duration has passed while no client is
// connected. Throws std::runtime_error when the socket cannot be set up.
void runELM327TCPServer(VirtualBus& bus, const Clock& clock, uint16_t port, const std::string& host,
                        std::optional<int> durationMs);

}  // namespace karv::app
