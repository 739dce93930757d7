// "hello": who answers, which protocol versions and what it can do.
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using nlohmann::json;

// The request params are ignored. The method list follows the order of controlMethodNames(), and
// the service capabilities depend on whether a K-Line adapter is present, so the reply changes
// with the hardware.
std::string ControlRuntime::handleHello(const std::optional<json>& id, const json&) {
    json methods = json::array();
    for (const std::string& name : controlMethodNames()) methods.push_back(name);
    const json capabilities = {
        {"analysis_transports", json::array({"can", "doip", "hsfz"})},
        {"ecu_control",
         {{"selector_keys", json::array({"ecu", "name", "ecu_name", "ecu_id", "protocol", "request_id"})},
          {"supports_set_enabled", true},
          {"supports_tx_rx_arming", true}}},
        {"methods", std::move(methods)},
        {"op_kinds", json::array({"service.set_enabled", "service.patch", "bus.patch"})},
        {"preset_store", {{"available", true}, {"name_max_length", 64}}},
        {"service_capabilities", serviceCapabilities(hasKLineAdapter())},
        {"transport",
         {{"streaming_subscribe", true},
          {"streaming_subscribe_delta", true},
          {"subscribe_delta_param", "params.stream.connection_log_delta"}}},
    };
    const json identification = {{"git_revision", "1025"},
                                 {"name", "karvelopp"},
                                 {"version", "1.7.1025"},
                                 {"version_major", 1},
                                 {"version_minor", 7}};
    // The reply's "apiVersion" and "api_version" keys are separate fields with different values,
    // and both are always sent.
    return replyText(okResponse(
        id, {{"apiVersion", 6}, {"api_version", 1}, {"capabilities", capabilities}, {"identification", identification}}));
}

}  // namespace karv::app
