/*
 * Turns a node's CAN interface list and its stored configuration into entries and one-line labels
 * for choosing and describing an external CAN bus. can_interfaces asks the client for
 * "list_can_interfaces" and keeps the usable entries, which can_fd and can_label then read one at
 * a time. external_can_config reduces a "get_config" result to six settings, starting from a fixed
 * default table. can_selection_label combines those settings with one interface entry and falls
 * back to the same defaults for any setting the caller left out.
 */
#include "kctl/client/CanInterfaces.h"

#include <stdexcept>

#include "kctl/client/Files.h"

namespace karv::client {

using nlohmann::json;

namespace {

// Returns the member only if it is an object; a missing member or one of another type becomes an
// empty object, so later find and value calls on it need no type check.
json objectMember(const json& object, const char* key) {
    const json value = object.value(key, json::object());
    return value.is_object() ? value : json::object();
}

// Only a JSON boolean true counts; the string "true" or the number 1 do not.
bool isTrue(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Accepts unsigned and signed JSON integers above zero; zero, negatives, floats and strings are
// all rejected.
bool positiveInteger(const json& value) {
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>()) > 0;
    if (value.is_number_integer()) return value.get<int64_t>() > 0;
    return false;
}

// The settings table's defaults stand in for members a caller left out.
const json& settingOrDefault(const json& settings, const char* key) {
    // Built once, with the same six members and values as the starting table of
    // external_can_config; callers pass only keys that exist in this table.
    static const json defaults = {{"interface", ""},   {"canFd", false},     {"bitrate", 500000},
                                  {"dataBitrate", 2000000}, {"listenOnly", false}, {"termination", nullptr}};
    const auto found = settings.find(key);
    // A present member is returned even when it is null or of another type; only an absent one
    // falls back.
    return found == settings.end() ? defaults[key] : *found;
}

}  // namespace

// Goes through ControlClient::request, so this throws when the node does not advertise the method.
// A non-array result throws; entries that are not objects or whose name is missing, not a string
// or empty are dropped, and the rest are kept unchanged and in order.
json can_interfaces(ControlClient& client) {
    const json result = client.request("list_can_interfaces", json::object());
    if (!result.is_array()) throw std::runtime_error("list_can_interfaces did not return an array");
    json entries = json::array();
    for (const json& entry : result) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) continue;
        entries.push_back(entry);
    }
    return entries;
}

// A boolean capabilities.canFd decides, even when it is false; only without it does a top-level
// supportsCanFd of true count. For example, {"capabilities":{"canFd":false},"supportsCanFd":true}
// gives false.
bool can_fd(const json& entry) {
    const json caps = entry.value("capabilities", json::object());
    if (caps.is_object()) {
        const auto fd = caps.find("canFd");
        if (fd != caps.end() && fd->is_boolean()) return fd->get<bool>();
    }
    return isTrue(entry.value("supportsCanFd", json()));
}

std::string can_label(const json& entry) {
    // The title is displayName, with name passed as text's fallback, and name in turn has "?" as
    // its fallback.
    const std::string name = text(entry.value("name", json()), "?");
    const std::string title = text(entry.value("displayName", json()), name);
    std::string label = title + " [" + (can_fd(entry) ? "CAN-FD" : "Classic CAN") + "] " +
                        text(entry.value("state", json())) + " " + text(entry.value("detail", json()));
    // Any currentConfiguration member is appended as its compact JSON dump, whatever its type,
    // null included.
    if (entry.contains("currentConfiguration")) label += " current=" + entry["currentConfiguration"].dump();
    return label;
}

// Starts from the defaults and returns them unchanged when config, or config.options, is missing
// or not an object.
json external_can_config(const json& result) {
    json settings = {{"interface", ""},   {"canFd", false},     {"bitrate", 500000},
                     {"dataBitrate", 2000000}, {"listenOnly", false}, {"termination", nullptr}};
    const json config = result.value("config", json::object());
    if (!config.is_object()) return settings;
    const json options = config.value("options", json::object());
    if (!options.is_object()) return settings;
    const json services = objectMember(options, "services");
    const json ext = objectMember(services, "externalCan");
    const json bus = objectMember(options, "bus");
    // The starting canFd value comes from bus.transportProfile being exactly "isotp_fd"; explicit
    // candidates below may still override it.
    settings["canFd"] = bus.value("transportProfile", json()) == "isotp_fd";

    // Visits every candidate in order and overwrites the setting on each valid one, so the last
    // valid candidate wins. For example, ext.interface "can0" with services.externalCanInterface
    // "can1" gives "can1".
    auto take = [&](const char* setting, std::initializer_list<std::pair<const json*, const char*>> candidates,
                    auto valid, auto convert) {
        for (const auto& [object, key] : candidates) {
            const auto found = object->find(key);
            if (found != object->end() && valid(*found)) settings[setting] = convert(*found);
        }
    };
    auto same = [](const json& v) { return v; };
    take("interface", {{&ext, "interface"}, {&ext, "externalCanInterface"}, {&services, "externalCanInterface"}},
         [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }, same);
    take("canFd", {{&ext, "canFd"}, {&services, "externalCanCanFd"}}, [](const json& v) { return v.is_boolean(); },
         same);
    take("termination", {{&ext, "termination"}, {&services, "externalCanTermination"}},
         [](const json& v) { return v.is_boolean(); }, same);
    // bus.bitrate is tried first, so a positive ext or services bitrate replaces it. For example,
    // bus 250000 with services.externalCanBitrate 1000000 gives 1000000.
    take("bitrate", {{&bus, "bitrate"}, {&ext, "bitrate"}, {&services, "externalCanBitrate"}}, positiveInteger, same);
    take("dataBitrate", {{&ext, "dataBitrate"}, {&services, "externalCanDataBitrate"}}, positiveInteger, same);
    // Strings map to true only for the three listen-only spellings. Any other string, such as
    // "normal", gives false and still overrides an earlier true candidate.
    take("listenOnly",
         {{&ext, "accessMode"}, {&ext, "listenOnly"}, {&services, "externalCanAccessMode"},
          {&services, "externalCanListenOnly"}},
         [](const json& v) { return v.is_string() || v.is_boolean(); },
         [](const json& v) {
             if (v.is_boolean()) return json(v.get<bool>());
             const std::string s = v.get<std::string>();
             return json(s == "listen_only" || s == "listen-only" || s == "listenOnly");
         });
    return settings;
}

std::string can_selection_label(const json& settings, const json& entry) {
    // Validates the argument the way the JSON library does for every reader here.
    (void)settings.value("canFd", json());
    // FD is shown only when the settings ask for it with boolean true and the entry supports it.
    // Otherwise the label is classic and leaves out the data bitrate.
    const bool fd = isTrue(settingOrDefault(settings, "canFd")) && can_fd(entry);
    // With an empty settings object every value comes from the defaults. An entry without
    // termination support then gives "Classic CAN 500000 bps normal read/write".
    std::string label = std::string(fd ? "CAN-FD " : "Classic CAN ") + text(settingOrDefault(settings, "bitrate")) + " bps";
    if (fd) label += " / " + text(settingOrDefault(settings, "dataBitrate"));
    label += isTrue(settingOrDefault(settings, "listenOnly")) ? " listen-only" : " normal read/write";
    const json caps = entry.value("capabilities", json::object());
    bool supported = false;
    // Termination support comes from capabilities.termination being true or, failing that, from
    // supportsTermination being true.
    if (caps.is_object() && isTrue(caps.value("termination", json()))) supported = true;
    if (!supported) supported = isTrue(entry.value("supportsTermination", json()));
    const bool on = isTrue(settingOrDefault(settings, "termination"));
    // A supporting interface always states on or off; an unsupported one mentions termination only
    // when it was requested.
    if (supported) {
        label += on ? " termination on" : " termination off";
    } else if (on) {
        label += " termination unsupported";
    }
    return label;
}

}  // namespace karv::client
