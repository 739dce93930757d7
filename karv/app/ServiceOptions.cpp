/*
 * Holds the helpers that read and check the "bus" and "services" option objects of the runtime
 * configuration. Services are named by the fixed serviceKeys list. A service is enabled by a
 * boolean or by an object with a boolean "enabled". Bus settings come from the vehicle JSON's
 * "bus" overlaid by the option's "bus", and the resolved transport profile limits which services
 * may be enabled. Further helpers parse unsigned and string or boolean parameters, lowercase
 * ASCII, report per-service capabilities and cut text at a UTF-8 boundary.
 */
#include "karv/app/ServiceOptions.h"

#include <cerrno>
#include <cstdlib>

namespace karv::app {

using nlohmann::json;

const std::vector<std::string>& serviceKeys() {
    static const std::vector<std::string> keys = {"canBus", "externalCan", "externalKLine", "logger", "nodalink",
                                                  "hsfz",   "doip",        "elm327",        "enetServiceBroker"};
    return keys;
}

// A non-object input becomes {}, and "bus" and "services" are replaced by {} when missing or not
// objects; other keys are kept.
json normalizeOptions(const json& value) {
    json result = value.is_object() ? value : json::object();
    if (!result.contains("bus") || !result["bus"].is_object()) result["bus"] = json::object();
    if (!result.contains("services") || !result["services"].is_object()) result["services"] = json::object();
    return result;
}

// Any other form, such as a number, an object without a boolean "enabled", or a missing key,
// counts as disabled.
bool serviceEnabled(const json& services, std::string_view key) {
    if (!services.is_object()) return false;
    const auto it = services.find(std::string(key));
    if (it == services.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_object()) {
        const auto enabled = it->find("enabled");
        return enabled != it->end() && enabled->is_boolean() && enabled->get<bool>();
    }
    return false;
}

bool isKnownService(std::string_view name) {
    for (const std::string& key : serviceKeys()) {
        if (key == name) return true;
    }
    return false;
}

// "externalKLine" depends on the adapter; every other known key is always available.
bool isServiceAvailable(std::string_view name, bool hasKLineAdapter) {
    if (name == "externalKLine") return hasKLineAdapter;
    return isKnownService(name);
}

json resolveRuntimeBusOptions(std::string_view vehicleText, const json& busOptions) {
    json result = json::object();
    if (!vehicleText.empty()) {
        // Parsed without exceptions, so malformed vehicle text gives a non-object value and
        // contributes nothing.
        const json vehicle = json::parse(vehicleText, nullptr, false, false);
        if (vehicle.is_object()) {
            const auto bus = vehicle.find("bus");
            if (bus != vehicle.end() && bus->is_object()) result = *bus;
        }
    }
    // merge_patch overlays the options; a null value there removes that key from the vehicle's bus
    // settings.
    if (busOptions.is_object()) result.merge_patch(busOptions);
    return result;
}

bool validateServicesForTransportProfile(const json& resolvedBus, const json& services, std::string& error) {
    std::string profile = "isotp";
    if (resolvedBus.is_object()) {
        const auto it = resolvedBus.find("transportProfile");
        // A null profile counts as absent and keeps the default "isotp".
        if (it != resolvedBus.end() && !it->is_null()) {
            const bool known = it->is_string() && (*it == "isotp" || *it == "isotp_fd" || *it == "sae_tp20");
            if (!known) {
                error = "bus.transportProfile must be one of: isotp, isotp_fd, sae_tp20";
                return false;
            }
            profile = it->get<std::string>();
        }
    }
    // Example: "sae_tp20" with "doip" enabled fails, and with only "elm327" enabled passes.
    if (profile != "isotp" && (serviceEnabled(services, "hsfz") || serviceEnabled(services, "doip"))) {
        error = "HSFZ and DoIP require bus.transportProfile to be isotp";
        return false;
    }
    if (profile == "isotp_fd" && serviceEnabled(services, "elm327")) {
        error = "ELM327 requires a classic CAN transport profile (isotp or sae_tp20)";
        return false;
    }
    return true;
}

// Returns true when it rejects, the opposite sense of the validators, so the caller negates it.
bool rejectUnavailableEnabledServices(const json& services, std::string& error, bool hasKLineAdapter) {
    if (hasKLineAdapter) return false;
    if (serviceEnabled(services, "externalKLine")) {
        error = "service 'externalKLine' is not available on this target";
        return true;
    }
    return false;
}

bool validateRequestedServiceConfiguration(std::string_view vehicleText, const json& options, bool hasKLineAdapter,
                                           std::string& error) {
    static const json empty = json::object();
    // options["bus"] on a const json needs the key to exist, which contains() checks first.
    const json& bus = options.is_object() && options.contains("bus") ? options["bus"] : empty;
    const json& services = options.is_object() && options.contains("services") ? options["services"] : empty;
    const json resolved = resolveRuntimeBusOptions(vehicleText, bus);
    if (!validateServicesForTransportProfile(resolved, services, error)) return false;
    return !rejectUnavailableEnabledServices(services, error, hasKLineAdapter);
}

// A flat key in `services` overrides the nested entry[nestedKey], which overrides the fallback;
// non-string values are skipped.
std::string serviceStringOption(const json& services, std::string_view key, const std::string& nestedKey,
                                const std::string& flatKey, std::string fallback) {
    std::string value = std::move(fallback);
    if (!services.is_object()) return value;
    const auto entry = services.find(std::string(key));
    if (entry != services.end() && entry->is_object()) {
        const auto nested = entry->find(nestedKey);
        if (nested != entry->end() && nested->is_string()) value = nested->get<std::string>();
    }
    const auto flat = services.find(flatKey);
    if (flat != services.end() && flat->is_string()) value = flat->get<std::string>();
    return value;
}

std::optional<uint32_t> parseUnsignedOption(const json& value) {
    constexpr uint64_t limit = 4294967295ull;
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > limit) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < 0 || static_cast<uint64_t>(v) > limit) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // Example: "0x1F" parses in base 16 to 31, "42" in base 10 to 42, and "4294967296" is above
    // the limit and rejected.
    const int base = (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    // Trailing characters, as in "12abc", reject the whole value.
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (parsed > limit) return std::nullopt;
    return static_cast<uint32_t>(parsed);
}

namespace {

// The first key that `params` holds with a non-null value.
const json* decidingValue(const json& params, const std::vector<std::string>& keys, std::string& key) {
    // The first non-null key decides, even if its type is wrong; later keys are then never
    // consulted.
    if (!params.is_object()) return nullptr;
    for (const std::string& candidate : keys) {
        const auto it = params.find(candidate);
        if (it != params.end() && !it->is_null()) {
            key = candidate;
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

// An absent value gives nullopt with badKey empty; a value of the wrong type gives nullopt with
// badKey naming it.
std::optional<std::string> stringOption(const json& params, const std::vector<std::string>& keys,
                                        std::string& badKey) {
    badKey.clear();
    std::string key;
    const json* value = decidingValue(params, keys, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    badKey = key;
    return std::nullopt;
}

std::optional<bool> boolOption(const json& params, const std::vector<std::string>& keys, std::string& badKey) {
    badKey.clear();
    std::string key;
    const json* value = decidingValue(params, keys, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    badKey = key;
    return std::nullopt;
}

// Only A-Z change; bytes of non-ASCII text are left as they are.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return text;
}

json serviceCapabilities(bool hasKLineAdapter) {
    json result = json::object();
    for (const std::string& key : serviceKeys()) {
        const bool available = isServiceAvailable(key, hasKLineAdapter);
        // Both supports flags simply follow availability.
        json entry = {{"available", available}, {"supports_set_enabled", available}, {"supports_patch", available}};
        if (key == "externalKLine" && available) {
            entry["ecu_responder"] = true;
            entry["init_modes"] = json::array({"fast", "slow"});
            entry["max_payload_bytes"] = 63;
            entry["max_ecus"] = 16;
            entry["timed_responses"] = true;
            entry["interfaces"] = json::array({"onboard"});
        }
        if (key == "hsfz" || key == "doip" || key == "enetServiceBroker") entry["protocol_implemented"] = true;
        // Only "externalKLine" can be unavailable, when no adapter is present.
        if (!available) entry["reason"] = "unsupported_on_target";
        result[key] = std::move(entry);
    }
    return result;
}

// Cuts to at most `limit` bytes. If the byte at the cut is a UTF-8 continuation byte, the cut
// moves back to the start of its character: "aé" (61 C3 A9) with limit 2 gives "a".
std::string cutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace karv::app
