/*
 * Turns a node's status JSON into display rows and text for its services and ECUs. service_rows
 * prefers the snapshot's own service objects and otherwise builds one row per key in the fixed
 * order of keys from service_capabilities and options, while ecu_rows takes the snapshot's ECU
 * objects with no fallback. The name, detail and cell helpers then render single fields, returning
 * "-" or an empty array for members that are missing or of the wrong type. keys and both name maps
 * must list the same keys, because service_rows reads short_names with at().
 */
#include "kctl/client/Services.h"

#include <cctype>
#include <map>
#include <vector>

#include "kctl/client/Files.h"
#include "kctl/client/Health.h"
#include "model/CANBusHealth.h"

namespace karv::client {

using nlohmann::json;

namespace {

// The nine services of a control node in row order, with display and short names.
const std::vector<std::string> keys = {"canBus", "externalCan", "externalKLine", "logger", "nodalink",
                                       "hsfz",   "doip",        "elm327",        "enetServiceBroker"};
// names also serves as the set of known keys for normalize_service and service_name.
const std::map<std::string, std::string> names = {
    {"canBus", "Internal Bus"}, {"externalCan", "External CAN"}, {"externalKLine", "K-Line"},
    {"logger", "Logger"},       {"nodalink", "Nodalink"},        {"hsfz", "HSFZ"},
    {"doip", "DoIP"},           {"elm327", "ELM327/STN2xxx"},    {"enetServiceBroker", "ENET Service Broker"}};
// service_rows reads this map with at(), so each entry of keys needs a match here or that call
// throws.
const std::map<std::string, std::string> short_names = {
    {"canBus", "Intern"}, {"externalCan", "CAN"}, {"externalKLine", "K-Line"},
    {"logger", "Logger"}, {"nodalink", "Nodalink"}, {"hsfz", "HSFZ"},
    {"doip", "DoIP"},     {"elm327", "ELM327"},    {"enetServiceBroker", "ESB"}};

// Keeps only the object elements, so callers can read members of every row; a non-array gives an
// empty array rather than an error.
json objects(const json& value) {
    json result = json::array();
    if (!value.is_array()) return result;
    for (const json& element : value)
        if (element.is_object()) result.push_back(element);
    return result;
}

// Formats an integer as upper-case hex with a 0x prefix, e.g. 2016 becomes "0x7E0"; floats,
// strings and null give "-". Signed values are cast to 64-bit unsigned, and 24 bytes hold "0x", 16
// digits and the terminator.
std::string hex_id(const json& value) {
    if (!value.is_number_integer()) return "-";
    const uint64_t id = value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(id));
    return buffer;
}

// True only for a numeric zero of some JSON number type; null, booleans and strings never count as
// zero.
bool isZeroNumber(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() == 0;
    if (value.is_number_integer()) return value.get<int64_t>() == 0;
    if (value.is_number_float()) return value.get<double>() == 0.0;
    return false;
}

}  // namespace

std::string boolean_cell(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    return "-";
}

std::string service_name(const std::string& key) {
    const auto found = names.find(key);
    return found == names.end() ? key : found->second;
}

// An exact key is returned as is. Otherwise the name is lower-cased and stripped to letters and
// digits, e.g. "K-Line" becomes "kline" and maps to "externalKLine", while "DoIP" becomes "doip",
// itself a key. A name matching nothing comes back as typed, not compacted.
std::string normalize_service(const std::string& name) {
    if (names.count(name)) return name;
    std::string compactName;
    for (char c : name) {
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::isalnum(static_cast<unsigned char>(l))) compactName += l;
    }
    // Lists only the spellings whose compacted form differs from a key; all-lowercase keys such as
    // "hsfz" or "logger" are matched by the names lookup below.
    const std::map<std::string, std::string> aliases = {
        {"canbus", "canBus"},       {"internalbus", "canBus"},          {"internalcan", "canBus"},
        {"externalcan", "externalCan"}, {"externalkline", "externalKLine"}, {"kline", "externalKLine"},
        {"enetservicebroker", "enetServiceBroker"}, {"stn", "elm327"},  {"stn2xxx", "elm327"}};
    const auto alias = aliases.find(compactName);
    if (alias != aliases.end()) return alias->second;
    if (names.count(compactName)) return compactName;
    return name;
}

// The snapshot's own rows win whenever there is at least one service object.
json service_rows(const json& status) {
    const json snapshot = status.value("snapshot", json::object());
    if (snapshot.is_object()) {
        json own = objects(snapshot.value("services", json()));
        if (!own.empty()) return own;
    }
    const json capabilities = status.value("service_capabilities", json());
    if (!capabilities.is_object()) return json::array();
    json options = status.value("options", json::object());
    // json::value throws on a non-object, so a missing or wrongly typed services member is
    // replaced by an empty object before the per-key lookups.
    json serviceOptions = options.is_object() ? options.value("services", json::object()) : json::object();
    if (!serviceOptions.is_object()) serviceOptions = json::object();
    json rows = json::array();
    for (const std::string& key : keys) {
        json capability = capabilities.value(key, json::object());
        if (!capability.is_object()) capability = json::object();
        const json availableValue = capability.value("available", json());
        const bool available = availableValue.is_boolean() && availableValue.get<bool>();
        // An option may be a bare boolean or an object with an enabled member; any other form
        // counts as disabled.
        const json option = serviceOptions.value(key, json());
        bool enabled = option.is_boolean() && option.get<bool>();
        if (option.is_object()) {
            const json e = option.value("enabled", json());
            enabled = e.is_boolean() && e.get<bool>();
        }
        const json reasonValue = capability.value("reason", json());
        const std::string reason = text(reasonValue);
        // Rows built here never report connected, and their state is only "enabled" or "idle".
        json row = {{"key", key},
                    {"name", service_name(key)},
                    {"short_name", short_names.at(key)},
                    {"available", available},
                    {"enabled", enabled},
                    {"connected", false},
                    {"state", enabled ? "enabled" : "idle"}};
        // The capability's own reason wins; an unavailable service without one gets "no runtime".
        if (!reason.empty()) {
            row["unavailable_reason"] = reason;
        } else if (!available) {
            row["unavailable_reason"] = "no runtime";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

json ecu_rows(const json& status) {
    const json snapshot = status.value("snapshot", json::object());
    if (!snapshot.is_object()) return json::array();
    return objects(snapshot.value("ecus", json()));
}

// With no name, the request ID in hex names the ECU, e.g. request_id 2016 gives "0x7E0".
std::string ecu_name(const json& ecu) {
    const std::string name = text(ecu.value("name", json()));
    if (!name.empty()) return name;
    return hex_id(ecu.value("request_id", json()));
}

std::string ecu_detail(const json& ecu) {
    std::string detail = text(ecu.value("protocol", json())) + " " + hex_id(ecu.value("request_id", json())) + "->" +
                         hex_id(ecu.value("reply_id", json()));
    // lock is added whenever the member exists, even when it is null; handlers are counted only
    // when they form an array.
    if (ecu.contains("lock_status")) detail += " lock=" + text(ecu["lock_status"]);
    const json handlers = ecu.value("handlers", json());
    if (handlers.is_array()) detail += " handlers=" + std::to_string(handlers.size());
    return detail;
}

std::string service_detail(const json& service) {
    std::string detail;
    const json reconnecting = service.value("reconnecting", json());
    if (reconnecting.is_boolean() && reconnecting.get<bool>()) detail += "reconnecting to original adapter; ";
    const json busHealth = service.value("bus_health", json());
    if (busHealth.is_object()) detail += karv::canBusHealthText(karv::canBusHealthFromJson(busHealth)) + " ";
    // Flags an external CAN that is connected yet has received zero messages.
    if (service.contains("key") && service["key"].get<std::string>() == "externalCan") {
        const bool connected = service.contains("connected") && service["connected"].get<bool>();
        const json rx = service.value("rx_messages", json());
        if (connected && rx.is_number_integer() && isZeroNumber(rx)) detail += "CAN RX unconfirmed; ";
    }
    // Each member is written as name=value with a trailing blank, skipping absent, null, numeric
    // zero and empty string values; with listen_port set and clients 0, only the listen_port item
    // appears.
    for (const char* member : {"listen_port", "udp_port", "clients", "rx_messages", "rx_bytes", "tx_messages",
                               "tx_bytes", "error", "unavailable_reason"}) {
        const auto found = service.find(member);
        if (found == service.end() || found->is_null() || isZeroNumber(*found)) continue;
        if (found->is_string() && found->get<std::string>().empty()) continue;
        detail += std::string(member) + "=" + text(*found) + " ";
    }
    return detail;
}

}  // namespace karv::client
