#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace karv::app {

struct ControlServerShared;

// What a "subscribe" line asks of its stream.
struct StreamRequest {
    std::optional<nlohmann::json> id;
    bool connectionLogDelta = false;
};

// "params"."stream"."connection_log_delta", else "params"."connection_log_delta";
// only a boolean counts.
bool streamDeltaOption(nlohmann::json const& request);

// {"id" (when present), "ok": true, "result": {"payload", "stream_event": "connection_log_active_delta"}}.
nlohmann::json streamEventResponse(std::optional<nlohmann::json> const& id, nlohmann::json payload);

// The one-way stream a connection turns into after a successful "subscribe":
// a status line whenever the status text changes and, with the delta option,
// connection-log lines; woken by the state counter, at least once a second.
// Returns when the client writes or closes, on a failed send, the stop flag,
// the server's flag or the run duration.
void runControlStream(int fd, bool fromLoopback, StreamRequest const& request, std::string subscribeReply,
                      ControlServerShared const& shared);

}  // namespace karv::app
