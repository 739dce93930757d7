#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "karv/app/ControlRuntime.h"

namespace karv::app {

// Limits that keep a hostile or broken client from exhausting the server.
inline constexpr size_t kMaxPendingLineBytes = 32u * 1024u * 1024u;
inline constexpr size_t kMaxControlConnections = 64;
// With every connection slot taken, a new client displaces the request
// connection that has completed no request line for at least this long.
inline constexpr std::chrono::milliseconds kIdleConnectionLimit{60000};
// A client that takes no byte of a reply for this long is dropped.
inline constexpr std::chrono::seconds kSendStallLimit{10};
// The owner watchdog's check interval and grace period.
inline constexpr std::chrono::milliseconds kOwnerCheckIntervalMs{500};
inline constexpr std::chrono::milliseconds kOwnerGraceMs{5000};

// What the server loop shares with its connection threads.
struct ControlServerShared {
    ControlRuntime& runtime;
    std::chrono::steady_clock::time_point start;
    std::optional<int> durationMs;
    const std::atomic<bool>* stopFlag = nullptr;
    // Set by the server itself when it shuts down after a failed turn.
    std::atomic<bool> serverStop{false};

    bool durationElapsed() const;
    // The stop flag, the server's flag or the run duration says to end.
    bool shouldEnd() const;
};

// Sends all of `text`; waits in slices of at most 100 ms while the client
// does not read, and gives up on the stop flag, the server's flag, the run
// duration, a socket error or kSendStallLimit without progress.
bool sendControlText(int fd, std::string_view text, ControlServerShared const& shared);

// The JSON-lines control server and the runtime's scheduler: listens on
// host:port (0 lets the system choose), calls `onListening` with the bound
// port, serves every connection on a thread of its own and runs the runtime's
// periodic work every turn, until the stop flag is set, the duration has
// passed or the owning process has exited. Throws std::runtime_error when the
// listener cannot be set up, and after an orderly shutdown when a turn failed.
// A client that finds all kMaxControlConnections slots taken is served in
// place of the request connection idle longest, when that has been idle for
// `idleLimit` (tests shorten it); otherwise it is refused.
void runControlTCPServer(ControlRuntime& runtime, uint16_t port, const std::string& host,
                         std::optional<int> durationMs, const std::atomic<bool>* stopFlag,
                         std::function<void(uint16_t)> onListening,
                         std::chrono::milliseconds idleLimit = kIdleConnectionLimit);

}  // namespace karv::app
