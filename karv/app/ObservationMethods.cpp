// Observation and maintenance methods: the status, health and connection-log
// reports, and what clears or marks what they show.
#include "karv/app/ConnectionLogPayload.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using nlohmann::json;

// Each handler here wraps its result in an ok response carrying the request id and returns the
// reply text.
std::string ControlRuntime::handleStatus(const std::optional<json>& id, const json&) {
    return replyText(okResponse(id, buildStatusResult(true)));
}

std::string ControlRuntime::handleHealth(const std::optional<json>& id, const json&) {
    return replyText(okResponse(id, buildHealthResult()));
}

std::string ControlRuntime::handleConnectionLogActive(const std::optional<json>& id, const json&) {
    return replyText(okResponse(id, captureConnectionLogPayload(false, false, std::nullopt)));
}

// The delta variant passes the cursor read from params, so the payload is captured relative to
// that cursor.
std::string ControlRuntime::handleConnectionLogActiveDelta(const std::optional<json>& id, const json& params) {
    return replyText(okResponse(id, captureConnectionLogPayload(true, false, readAfterCursor(params))));
}

// Clears first and notifies listeners, then returns the payload captured after the clear.
std::string ControlRuntime::handleConnectionLogClearActive(const std::optional<json>& id, const json&) {
    clearConnectionLogActiveLocked();
    notifyStateChanged();
    return replyText(okResponse(id, captureConnectionLogPayload(true, true, std::nullopt)));
}

// Clearing the trace and resetting counters both notify listeners and answer with the full status.
std::string ControlRuntime::handleClearRecentFrames(const std::optional<json>& id, const json&) {
    bus.clearTrace();
    notifyStateChanged();
    return replyText(okResponse(id, buildStatusResult(true)));
}

std::string ControlRuntime::handleResetStatusCounters(const std::optional<json>& id, const json&) {
    resetStatusCountersLocked();
    notifyStateChanged();
    return replyText(okResponse(id, buildStatusResult(true)));
}

std::string ControlRuntime::handleMarkCanTrace(const std::optional<json>& id, const json& params) {
    // Marking needs both a hook and a trace path. The text must be a non-empty string, and the
    // reply names the trace file.
    if (!markHook || tracePath.empty()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "no CAN trace is being written"));
    }
    auto const text = params.find("text");
    if (text == params.end() || !text->is_string() || text->get_ref<std::string const&>().empty()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "marker text must not be empty"));
    }
    markHook(text->get<std::string>());
    return replyText(okResponse(id, json{{"canTraceLog", tracePath}}));
}

}  // namespace karv::app
