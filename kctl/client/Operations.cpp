/*
 * Builds configuration changes and sends them through ControlClient. enable_ops and patch_service
 * produce op lists in which canBus is enabled ahead of any other service, and disabling canBus is
 * preceded by disabling every other enabled service. apply_ops reads the current revision with
 * get_config and sends the ops against it. set_ecu and load_bundle each send one request after
 * assembling parameters, and service_options parses the embedded service option description.
 */
#include "kctl/client/Operations.h"

#include <stdexcept>

#include "kctl/client/Services.h"

namespace karv::client {

using nlohmann::json;

namespace {

json setEnabled(const std::string& service, bool enabled) {
    return json{{"kind", "service.set_enabled"}, {"service", service}, {"enabled", enabled}};
}

// One entry for externalCan: its interface is chosen from the JSON output of the kctl
// can-interfaces command, applying it patches externalCan enabled and also enables canBus, and a
// rule sets canFd false when the selected interface lacks CAN FD.
const char* const kServiceOptions =
    R"([{"service":"externalCan","name":"External CAN","short_name":"CAN","trigger":"enable",)"
    R"("options":[{"key":"interface","label":"CAN interface","kind":"choice","required":true,)"
    R"("source":{"kind":"kctl-command","command":"can-interfaces","json":true},)"
    R"("value_field":"id","fallback_value_field":"name","title_field":"displayName",)"
    R"("fallback_title_field":"name","subtitle_fields":["capabilities.canFd","state"],)"
    R"("detail_field":"detail","patch_field":"interface"}],)"
    R"("apply":{"kind":"service.patch","service":"externalCan","patch":{"enabled":true},)"
    R"("also_enable":["canBus"],"selection_patch_fields":{"interface":"interface"},)"
    R"("rules":[{"when":"selected.capabilities.canFd == false or selected.supportsCanFd == false",)"
    R"("patch":{"canFd":false}}]}}])";

}  // namespace

// Examples: enabling a service X gives [canBus on, X on]; enabling canBus gives [canBus on];
// disabling canBus while externalCan is on gives [externalCan off, canBus off]. Only the
// canBus-off case sends a status_light request.
json enable_ops(ControlClient& client, const std::string& service, bool enabled) {
    const std::string key = normalize_service(service);
    json ops = json::array();
    if (key == "canBus" && !enabled) {
        const json rows = service_rows(client.request("status_light", json::object()));
        for (const json& row : rows) {
            const json rowKey = row.value("key", json());
            const json rowEnabled = row.value("enabled", json());
            // Rows count only with a string key and a boolean true enabled; canBus itself is
            // skipped because its op is appended last.
            if (rowKey.is_string() && rowKey != "canBus" && rowEnabled.is_boolean() && rowEnabled.get<bool>())
                ops.push_back(setEnabled(rowKey.get<std::string>(), false));
        }
    }
    if (enabled && key != "canBus") ops.push_back(setEnabled("canBus", true));
    ops.push_back(setEnabled(key, enabled));
    return ops;
}

json apply_ops(ControlClient& client, const json& ops, bool dry_run) {
    const json config = client.request("get_config", json::object());
    const auto rev = config.find("rev");
    // A missing or non-integer rev throws before apply_ops is sent.
    if (rev == config.end() || !rev->is_number_integer())
        throw std::runtime_error("get_config did not return an integer rev");
    return client.request("apply_ops", json{{"base_rev", *rev}, {"dry_run", dry_run}, {"ops", ops}});
}

json patch_service(ControlClient& client, const std::string& service, const json& patch, bool dry_run) {
    if (!patch.is_object()) throw std::runtime_error("Patch must be a JSON object");
    const std::string key = normalize_service(service);
    json ops = json::array();
    const json enabled = patch.value("enabled", json());
    if (key != "canBus" && enabled.is_boolean() && enabled.get<bool>()) ops.push_back(setEnabled("canBus", true));
    if (key == "canBus" && enabled.is_boolean() && !enabled.get<bool>()) {
        // Reuses the canBus-off list and drops its final canBus set_enabled op, because the
        // service.patch appended below already carries enabled false.
        ops = enable_ops(client, key, false);
        ops.erase(ops.size() - 1);
    }
    // The patch goes last, so the canBus enable or the other services' disable ops come before it.
    ops.push_back(json{{"kind", "service.patch"}, {"service", key}, {"patch", patch}});
    return apply_ops(client, ops, dry_run);
}

json set_ecu(ControlClient& client, const std::string& ecu, bool enabled, const std::string& protocol,
             const json& request_id) {
    json params = {{"ecu", ecu}, {"enabled", enabled}};
    // An empty protocol and a null request_id are left out of the request.
    if (!protocol.empty()) params["protocol"] = protocol;
    if (!request_id.is_null()) params["request_id"] = request_id;
    return client.request("set_ecu_enabled", params);
}

json load_bundle(ControlClient& client, const json& bundle, bool reset_options) {
    json options = {{"bus", json::object()}, {"services", json::object()}};
    // With reset_options the bundle is uploaded with empty bus and services options; otherwise
    // both are copied from the current config, and a missing or non-object part stays empty.
    if (!reset_options) {
        const json result = client.request("get_config", json::object());
        const json config = result.value("config", json::object());
        const json source = config.is_object() ? config.value("options", json::object()) : json::object();
        if (source.is_object()) {
            for (const char* key : {"bus", "services"}) {
                const auto found = source.find(key);
                if (found != source.end() && found->is_object()) options[key] = *found;
            }
        }
    }
    return client.upload_bundle(bundle, options);
}

// The constant is parsed on every call, so each caller gets its own copy.
json service_options() { return json::parse(kServiceOptions); }

}  // namespace karv::client
