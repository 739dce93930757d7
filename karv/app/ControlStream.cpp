/*
 * Runs the push side of a connection after a successful subscribe. Each pass renders a
 * status_light reply through the runtime and writes it only when its text differs from the last
 * line sent. With the delta option, each pass also asks for connection-log entries after the
 * remembered cursor and writes an event on new events, a session change or a flip of the active
 * flag. Between passes the loop waits on the runtime's state counter.
 */
#include "karv/app/ControlStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "karv/app/ControlTCPServer.h"

namespace karv::app {

using nlohmann::json;

namespace {

// The displayed connection-log session as the stream last wrote it.
struct LogCursor {
    // Sent as "after" in each delta request; it stays empty until a reply carries a non-negative
    // cursor.
    std::optional<uint64_t> cursor;
    // When a reply names another session id, the old cursor is dropped and a full reply is fetched
    // instead.
    std::optional<std::string> sessionId;
    // False until one log reply has been handled, so the first reply's active flag is compared
    // against false.
    bool primed = false;
    bool lastActive = false;
};

// A missing key, a negative value such as -3, a float or any other type gives nullopt.
std::optional<uint64_t> nonNegative(json const& object, char const* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// A missing key, the string "true" or the number 1 all count as false.
bool boolMember(json const& object, char const* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The "result" of an ok reply, or null.
json okResult(std::string const& reply) {
    // Parsed without exceptions, so text that is not JSON becomes a discarded value and yields
    // null.
    json const parsed = json::parse(reply, nullptr, false, false);
    if (!parsed.is_object() || !boolMember(parsed, "ok")) return nullptr;
    auto result = parsed.find("result");
    if (result == parsed.end() || !result->is_object()) return nullptr;
    return *result;
}

bool sendLine(int fd, std::string text, ControlServerShared const& shared) {
    text.push_back('\n');
    return sendControlText(fd, text, shared);
}

}  // namespace

bool streamDeltaOption(json const& request) {
    if (!request.is_object()) return false;
    auto params = request.find("params");
    if (params == request.end() || !params->is_object()) return false;
    // A non-boolean under "stream" falls back to the flat key.
    if (auto stream = params->find("stream"); stream != params->end() && stream->is_object()) {
        if (auto delta = stream->find("connection_log_delta"); delta != stream->end() && delta->is_boolean()) {
            return delta->get<bool>();
        }
    }
    if (auto delta = params->find("connection_log_delta"); delta != params->end() && delta->is_boolean()) {
        return delta->get<bool>();
    }
    return false;
}

json streamEventResponse(std::optional<json> const& id, json payload) {
    json reply{{"ok", true},
               {"result", {{"payload", std::move(payload)}, {"stream_event", "connection_log_active_delta"}}}};
    if (id) reply["id"] = *id;
    return reply;
}

void runControlStream(int fd, bool fromLoopback, StreamRequest const& request, std::string subscribeReply,
                      ControlServerShared const& shared) {
    ControlRuntime& runtime = shared.runtime;
    // Seeded with the subscribe reply, so the first pass writes a status line only if the status
    // has changed since subscribe answered.
    std::string lastStatus = std::move(subscribeReply);
    json statusRequest{{"method", "status_light"}, {"params", json::object()}};
    if (request.id) statusRequest["id"] = *request.id;
    std::string const statusText = statusRequest.dump();
    LogCursor log;
    // The replies are rendered over these from pass to pass: a status is tens
    // of kilobytes, and allocating and freeing one per pass has the allocator
    // hand memory back to the system (and every core flush its TLB) all the time.
    std::string status;
    std::string logReply;
    // Each call overwrites logReply, so the returned reference holds only until the next ask;
    // callers parse it at once.
    auto ask = [&](std::string_view line) -> std::string const& {
        runtime.handleStreamRequest(line, fromLoopback, logReply);
        return logReply;
    };

    auto writeEvent = [&](json payload) {
        return sendLine(fd, replyText(streamEventResponse(request.id, std::move(payload))), shared);
    };

    // Priming: the active log goes out whole first, and its cursor and session id seed the deltas
    // that follow.
    if (request.connectionLogDelta) {
        json const result =
            okResult(ask(R"({"method":"connection_log_active","params":{}})"));
        if (result.is_object()) {
            log.lastActive = boolMember(result, "active");
            if (auto session = result.find("session"); session != result.end() && session->is_object()) {
                log.cursor = nonNegative(*session, "cursor");
                if (auto id = session->find("id"); id != session->end() && id->is_string()) log.sessionId = *id;
            }
            if (!writeEvent(result)) return;
            log.primed = true;
        }
    }

    char scratch[512];
    for (;;) {
        if (shared.shouldEnd()) return;
        // Any input ends the stream; it is not answered.
        pollfd pfd{fd, POLLIN, 0};
        int const ready = ::poll(&pfd, 1, 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Readable also covers a closed peer, where recv returns 0.
        if (ready > 0) {
            [[maybe_unused]] ssize_t const ignored = ::recv(fd, scratch, sizeof scratch, 0);
            return;
        }

        runtime.handleStreamRequest(statusText, fromLoopback, status);
        if (status != lastStatus) {
            // The line goes out from the reply itself, written on every pass
            // while a vehicle runs.
            status.push_back('\n');
            if (!sendControlText(fd, status, shared)) return;
            status.pop_back();
            // Swapping keeps both buffers' capacity: lastStatus holds the line just sent, and
            // status holds the old text to be overwritten next pass.
            lastStatus.swap(status);
        }

        if (request.connectionLogDelta) {
            json delta{{"method", "connection_log_active_delta"}, {"params", json::object()}};
            if (log.cursor) delta["params"]["after"] = *log.cursor;
            json result = okResult(ask(delta.dump()));
            if (result.is_object() && log.sessionId) {
                auto session = result.find("session");
                if (session != result.end() && session->is_object()) {
                    auto id = session->find("id");
                    if (id != session->end() && id->is_string() && id->get_ref<std::string const&>() != *log.sessionId) {
                        // Another session is displayed now: the cursor of the old
                        // one means nothing there, so the new one goes out whole.
                        json whole = okResult(ask(R"({"method":"connection_log_active_delta","params":{}})"));
                        if (whole.is_object()) {
                            whole["reset"] = true;
                            result = std::move(whole);
                        }
                    }
                }
            }
            if (result.is_object()) {
                bool const active = boolMember(result, "active");
                bool reset = boolMember(result, "reset");
                auto const session = result.find("session");
                if (session != result.end() && session->is_object()) {
                    auto const events = session->find("events");
                    // New events force a write even when the active flag is unchanged.
                    if (events != session->end() && events->is_array() && !events->empty()) reset = true;
                    if (auto cursor = nonNegative(*session, "cursor")) log.cursor = cursor;
                    if (auto id = session->find("id"); id != session->end() && id->is_string()) {
                        log.sessionId = id->get<std::string>();
                    }
                } else if (auto cursor = nonNegative(result, "cursor")) {
                    log.cursor = cursor;
                }
                // Before priming, the flag is compared with false, so an active first reply is
                // written and an inactive one is not. After priming, without reset or events, only
                // a flip of active writes.
                if (reset || (log.primed && log.lastActive) != active) {
                    if (!writeEvent(result)) return;
                }
                log.primed = true;
                log.lastActive = active;
            }
        }

        // The counter is read after the pass's work, and the wait is bounded at 1000 ms, so idle
        // passes run about once a second.
        uint64_t const seen = runtime.stateSequenceValue();
        runtime.waitForStateChange(seen, std::chrono::milliseconds(1000));
    }
}

}  // namespace karv::app
