// One control request line in, one reply line out.
#include <exception>
#include <stdexcept>

#include "karv/app/ControlRuntime.h"
#include "karv/app/ControlStream.h"
#include "karv/app/StatusDocument.h"
#include "spec/DocumentValues.h"

namespace karv::app {

using nlohmann::json;

namespace {

// The text an ok reply ends with while its "result" is still the empty
// placeholder of a deferred builder: "result" is its last member, "ok" the
// one before.
constexpr std::string_view placeholderResultTail = R"("ok":true,"result":{}})";

// Puts into `out` the reply with its placeholder result replaced by the
// rendered text, the same bytes as parsing the reply, merging and dumping it
// again; false (and `out` untouched) when the reply's result holds members of
// its own.
bool renderWithResult(std::string& out, std::string const& reply, StatusRenderer const& status) {
    // The reply must end exactly with the placeholder tail and have at least one byte before it. A
    // reply that is only the tail has no preceding byte to inspect.
    if (!reply.ends_with(placeholderResultTail) || reply.size() == placeholderResultTail.size()) return false;
    // The byte before "ok" must open the object or separate members, so "ok" is a whole key. For
    // {"id":7,"ok":true,"result":{}} that byte is ','.
    char const before = reply[reply.size() - placeholderResultTail.size() - 1];
    if (before != '{' && before != ',') return false;
    // Example: {"id":7,"ok":true,"result":{}} becomes {"id":7,"ok":true,"result": , then the
    // rendered text is appended and '}' closes the reply.
    out.assign(reply, 0, reply.size() - 3);  // without the placeholder "{}" and the closing brace
    status.appendText(out);
    out += '}';
    return true;
}

}  // namespace

// Only string and integer ids are echoed. A float, boolean, null or absent id gives no id, so the
// reply omits "id".
std::optional<json> readId(const json& request) {
    if (!request.is_object()) return std::nullopt;
    const auto id = request.find("id");
    if (id == request.end()) return std::nullopt;
    if (id->is_string() || id->is_number_integer()) return *id;
    return std::nullopt;
}

json okResponse(const std::optional<json>& id, json result) {
    // nlohmann::json's default object type keeps keys sorted, so an ok reply dumps "id", "ok",
    // "result" in that order. renderWithResult's tail check relies on this order.
    json reply = {{"ok", true}, {"result", std::move(result)}};
    if (id) reply["id"] = *id;
    return reply;
}

json errorResponse(const std::optional<json>& id, std::string_view code, std::string_view message,
                   const json& details) {
    json error = {{"code", std::string(code)}, {"message", std::string(message)}};
    // A null details value, which is the default, leaves "details" out of the error object.
    if (!details.is_null()) error["details"] = details;
    json reply = {{"ok", false}, {"error", std::move(error)}};
    if (id) reply["id"] = *id;
    return reply;
}

std::string replyText(const json& reply) { return reply.dump(); }

const std::vector<std::string>& controlMethodNames() {
    // This list and methodTable are separate, so adding a method means adding it to both.
    static const std::vector<std::string> names = {
        "hello",
        "status",
        "status_light",
        "subscribe",
        "health",
        "get_config",
        "validate_bundle",
        "apply_bundle",
        "apply_ops",
        "list_presets",
        "save_preset",
        "activate_preset",
        "delete_preset",
        "get_active_preset",
        "clear_config",
        "start",
        "stop",
        "shutdown",
        "clear_recent_frames",
        "reset_status_counters",
        "mark_can_trace",
        "list_can_interfaces",
        "can_self_test",
        "set_owner_pid",
        "set_ecu_enabled",
        "set_ecu_arming",
        "connection_log_active",
        "connection_log_active_delta",
        "connection_log_clear_active",
        "dismiss_alert",
        "discover_enet_broker",
        "analysis_start",
        "analysis_status",
        "analysis_cancel",
        "analysis_result",
        "list_ethernet_interfaces",
        "analysis_discover",
        "analysis_discovery_status",
        "analysis_discovery_cancel",
    };
    return names;
}

// The 39 control methods by name.
const std::unordered_map<std::string, ControlRuntime::Handler>& ControlRuntime::methodTable() {
    // Four names map to handleStatus. Handlers receive only id and params, so that handler is
    // never given the method name.
    static const std::unordered_map<std::string, Handler> table = {
        {"hello", &ControlRuntime::handleHello},
        {"get_config", &ControlRuntime::handleGetConfig},
        {"validate_bundle", &ControlRuntime::handleValidateBundle},
        {"apply_bundle", &ControlRuntime::handleApplyBundle},
        {"apply_ops", &ControlRuntime::handleApplyOps},
        {"start", &ControlRuntime::handleStart},
        {"stop", &ControlRuntime::handleStop},
        {"shutdown", &ControlRuntime::handleShutdown},
        {"clear_config", &ControlRuntime::handleClearConfig},
        {"list_presets", &ControlRuntime::handleListPresets},
        {"get_active_preset", &ControlRuntime::handleGetActivePreset},
        {"save_preset", &ControlRuntime::handleSavePreset},
        {"delete_preset", &ControlRuntime::handleDeletePreset},
        {"activate_preset", &ControlRuntime::handleActivatePreset},
        {"status", &ControlRuntime::handleStatus},
        {"status_light", &ControlRuntime::handleStatus},
        {"subscribe", &ControlRuntime::handleStatus},
        {"dismiss_alert", &ControlRuntime::handleStatus},
        {"health", &ControlRuntime::handleHealth},
        {"connection_log_active", &ControlRuntime::handleConnectionLogActive},
        {"connection_log_active_delta", &ControlRuntime::handleConnectionLogActiveDelta},
        {"connection_log_clear_active", &ControlRuntime::handleConnectionLogClearActive},
        {"clear_recent_frames", &ControlRuntime::handleClearRecentFrames},
        {"reset_status_counters", &ControlRuntime::handleResetStatusCounters},
        {"mark_can_trace", &ControlRuntime::handleMarkCanTrace},
        {"set_ecu_enabled", &ControlRuntime::handleSetEcuEnabled},
        {"set_ecu_arming", &ControlRuntime::handleSetEcuArming},
        {"list_can_interfaces", &ControlRuntime::handleListCanInterfaces},
        {"can_self_test", &ControlRuntime::handleCanSelfTest},
        {"set_owner_pid", &ControlRuntime::handleSetOwnerPid},
        {"discover_enet_broker", &ControlRuntime::handleDiscoverEnetBroker},
        {"analysis_start", &ControlRuntime::handleAnalysisStart},
        {"analysis_status", &ControlRuntime::handleAnalysisStatus},
        {"analysis_cancel", &ControlRuntime::handleAnalysisCancel},
        {"analysis_result", &ControlRuntime::handleAnalysisResult},
        {"list_ethernet_interfaces", &ControlRuntime::handleListEthernetInterfaces},
        {"analysis_discover", &ControlRuntime::handleAnalysisDiscover},
        {"analysis_discovery_status", &ControlRuntime::handleAnalysisDiscoveryStatus},
        {"analysis_discovery_cancel", &ControlRuntime::handleAnalysisDiscoveryCancel},
    };
    return table;
}

std::string ControlRuntime::processRequest(std::string_view line) {
    json request;
    try {
        // Too deep a line is refused before anything copies or walks it.
        request = parseDocumentText(line);
    } catch (const std::exception& e) {
        // A line that fails to parse has no id to echo, so the error reply carries none.
        return replyText(errorResponse(std::nullopt, "E_PARSE_JSON", e.what()));
    }
    if (!request.is_object()) {
        return replyText(errorResponse(std::nullopt, "E_REQUEST_SHAPE", "request must be a JSON object"));
    }
    const std::optional<json> id = readId(request);
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        return replyText(errorResponse(id, "E_REQUEST_SHAPE", "method is required and must be a string"));
    }
    const std::string& name = method->get_ref<const std::string&>();
    // This runs before params is validated, so a "subscribe" with malformed params still fills the
    // caller's slot even though its reply is an error.
    if (currentSubscription != nullptr && name == "subscribe") {
        *currentSubscription = StreamRequest{id, streamDeltaOption(request)};
    }
    json params = json::object();
    // An absent or null params becomes an empty object; any other non-object value is refused.
    if (const auto it = request.find("params"); it != request.end() && !it->is_null()) {
        if (!it->is_object()) {
            return replyText(errorResponse(id, "E_REQUEST_SHAPE", "params must be an object when present"));
        }
        // Moving empties only the "params" member, and name still refers to the untouched "method"
        // member.
        params = std::move(*it);
    }
    // Queued service events become connection-log entries before any check or handler runs, so
    // every request sees the events reported so far.
    pollServiceConnectionLogsLocked();
    const bool changesConfiguration = name == "start" || name == "apply_bundle" || name == "apply_ops" ||
                                      name == "activate_preset" || name == "clear_config";
    // Only these five methods are refused during an analysis, and the check comes before the
    // method lookup.
    if (changesConfiguration && analysisRunning()) {
        return replyText(errorResponse(id, "E_ANALYSIS_ACTIVE",
                                       "Cancel the vehicle analysis before changing runtime configuration"));
    }
    const auto& table = methodTable();
    const auto handler = table.find(name);
    if (handler == table.end()) return replyText(errorResponse(id, "E_METHOD_UNKNOWN", "unknown method"));
    // Calls the member-function pointer on this runtime and returns the handler's reply text
    // unchanged.
    return (this->*(handler->second))(id, params);
}

std::string ControlRuntime::handleJsonRequest(std::string_view line, bool fromLoopback,
                                              std::optional<StreamRequest>* subscription) {
    std::string reply;
    // Locks runtimeMutex directly, whereas handleStreamRequest locks through FairMutex::Yielding.
    handleRequestUnder(runtimeMutex, line, fromLoopback, subscription, reply);
    return reply;
}

void ControlRuntime::handleStreamRequest(std::string_view line, bool fromLoopback, std::string& reply) {
    FairMutex::Yielding yielding(runtimeMutex);
    handleRequestUnder(yielding, line, fromLoopback, nullptr, reply);
}

template <class Lockable>
void ControlRuntime::handleRequestUnder(Lockable& mutex, std::string_view line, bool fromLoopback,
                                        std::optional<StreamRequest>* subscription, std::string& reply) {
    // The slot starts empty and stays empty unless processRequest decodes "subscribe"; a line that
    // fails to parse leaves it reset.
    if (subscription != nullptr) subscription->reset();
    PreparedResponse prepared;
    {
        std::lock_guard<Lockable> lock(mutex);
        // These slots let handlers reach the prepared response, the subscription and the peer kind
        // without extra parameters. ClearSlot is declared after the lock, so it restores them on
        // every exit, including a thrown exception, before the mutex is released.
        currentResponse = &prepared;
        currentSubscription = subscription;
        currentRequestFromLoopback = fromLoopback;
        struct ClearSlot {
            ControlRuntime& runtime;
            ~ClearSlot() {
                runtime.currentResponse = nullptr;
                runtime.currentSubscription = nullptr;
                // True is the value the member holds while no request is in progress.
                runtime.currentRequestFromLoopback = true;
            }
        } clearSlot{*this};
        try {
            prepared.text = processRequest(line);
        } catch (const std::exception& e) {
            // Replacing the whole response discards any builder or keepAlive the handler had
            // installed, so the error is never merged with a deferred result.
            prepared = PreparedResponse();
            prepared.text = replyText(errorResponse(std::nullopt, "E_INTERNAL", e.what()));
        }
    }
    // Without a builder, the reply text is complete. Otherwise the result is rendered below, after
    // the lock has been released.
    if (!prepared.deferredBuilder) {
        reply = std::move(prepared.text);
        return;
    }
    // The render runs outside the mutex; a builder, merge or dump that fails
    // (or a builder that yields no object) is answered like a failing request.
    try {
        // A StatusRenderer appends its text straight into the reply, skipping the parse and the
        // re-dump. Any other builder, or a result that is not the bare placeholder, takes the
        // general path below.
        if (auto const* status = prepared.deferredBuilder.target<StatusRenderer>()) {
            if (renderWithResult(reply, prepared.text, *status)) return;
        }
        json full = json::parse(prepared.text);
        json merged = prepared.deferredBuilder();
        prepared.deferredBuilder = nullptr;
        if (!merged.is_object()) throw std::runtime_error("deferred reply builder did not produce an object");
        // The handler's own result members overwrite the builder's members of the same name. For
        // example, builder {"a":1,"b":2} with result {"b":3} gives {"a":1,"b":3}.
        if (auto result = full.find("result"); result != full.end() && result->is_object()) {
            for (auto& [key, value] : result->items()) merged[key] = value;
        }
        full["result"] = std::move(merged);
        reply = replyText(full);
    } catch (const std::exception& e) {
        // Only the reply text was kept, so this error carries no id.
        reply = replyText(errorResponse(std::nullopt, "E_INTERNAL", e.what()));
    }
}

}  // namespace karv::app
