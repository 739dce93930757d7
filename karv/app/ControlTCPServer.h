#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "karv/app/ControlRuntime.h"

namespace karv::app {

// Limits that keep a hostile or broken client from exhausting the server.
inline constexpr size_t kMaxPendingLineBytes = 32u * 1024u * 1024u;
inline constexpr size_t kMaxControlConnections = 64;

// The JSON-lines control server and the runtime's scheduler: listens on
// host:port (0 lets the system choose), calls `onListening` with the bound
// port, serves every connection on a thread of its own and runs the runtime's
// periodic work every turn, until the stop flag is set or the duration has
// passed. Throws std::runtime_error when the listener cannot be set up.
void runControlTCPServer(ControlRuntime& runtime, uint16_t port, const std::string& host,
                         std::optional<int> durationMs, const std::atomic<bool>* stopFlag,
                         std::function<void(uint16_t)> onListening);

}  // namespace karv::app
