/*
 * Carries out the terminal UI's actions against a control node. Each action opens its own
 * ControlClient from the Target, calls one client operation and returns an Action made of a tag
 * such as "loaded" or "choose_can" (empty for some actions), a status message and the node's
 * reply. Missing input, such as an unnamed CAN interface or an empty interface list, is reported
 * by throwing std::runtime_error before any change is sent.
 */
#include "kctl/client/Bundle.h"
#include "kctl/client/CanInterfaces.h"
#include "kctl/client/ControlClient.h"
#include "kctl/client/Files.h"
#include "kctl/client/Operations.h"
#include "kctl/client/Services.h"
#include "kctl/tui/Shared.h"

namespace kctl {

using nlohmann::json;
using karv::client::ControlClient;
using karv::client::text;

namespace {

// Every action builds a fresh client, so no connection state is shared between actions.
ControlClient clientFor(const Target& target) { return ControlClient(target.host, target.port, target.timeout); }

// Unlike json::value, this gives null instead of throwing when the reply is not an object.
json member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? json() : *found;
}

}  // namespace

Action refresh_can_action(const Target& target) {
    ControlClient client = clientFor(target);
    return {"refresh_can", "CAN interfaces updated", karv::client::can_interfaces(client)};
}

Action load_vehicle_action(const Target& target, const json& entry) {
    ControlClient client = clientFor(target);
    const json bundle = karv::client::build_bundle(text(entry.value("path", json())));
    const json reply = karv::client::load_bundle(client, bundle, false);
    return {"loaded", "Loaded " + text(entry.value("display_path", json())) + " rev=" + text(member(reply, "rev")), reply};
}

// The entry's id is preferred over its name. canFd is written, as false, only when can_fd reports
// no FD support for the entry.
Action enable_external_can_action(const Target& target, const json& entry) {
    const json id = entry.value("id", json());
    const std::string interface = id.is_null() ? text(entry.value("name", json())) : text(id);
    if (interface.empty()) throw std::runtime_error("CAN interface has no name");
    json patch = {{"enabled", true}, {"interface", interface}};
    if (!karv::client::can_fd(entry)) patch["canFd"] = false;
    ControlClient client = clientFor(target);
    const json reply = karv::client::patch_service(client, "externalCan", patch, false);
    return {"services", "External CAN enabled on " + interface + " rev=" + text(member(reply, "rev")), reply};
}

Action reset_counters_action(const Target& target) {
    ControlClient client = clientFor(target);
    return {"", "Status counters reset", client.request("reset_status_counters", json::object())};
}

// An ECU whose enabled is anything but true gets switched on; its protocol and request ID go along
// with the name, which may itself be the hex request ID.
Action toggle_ecu_action(const Target& target, const json& ecu) {
    const std::string name = karv::client::ecu_name(ecu);
    const json enabled = ecu.value("enabled", json());
    const bool next = !(enabled.is_boolean() && enabled.get<bool>());
    ControlClient client = clientFor(target);
    const json reply = karv::client::set_ecu(client, name, next, text(ecu.value("protocol", json())),
                                             ecu.value("request_id", json()));
    return {"", "ECU state changed: " + name, reply};
}

Action toggle_service_action(const Target& target, const std::string& key, bool enabled) {
    ControlClient client = clientFor(target);
    // Enabling external CAN sends no change here: it returns the available interfaces and the
    // current external CAN config so an interface can be chosen first. Disabling it takes the
    // ordinary path below.
    if (key == "externalCan" && enabled) {
        const json list = karv::client::can_interfaces(client);
        if (list.is_null() || list.empty()) throw std::runtime_error("No CAN interfaces available");
        const json settings = karv::client::external_can_config(client.request("get_config", json::object()));
        return {"choose_can", "Select external CAN interface", json{{"interfaces", list}, {"config", settings}}};
    }
    // The operations are applied for real, not as a dry run.
    const json ops = karv::client::enable_ops(client, key, enabled);
    const json reply = karv::client::apply_ops(client, ops, false);
    return {"", karv::client::service_name(key) + (enabled ? " enabled" : " disabled"), reply};
}

}  // namespace kctl
