/*
 * Condenses a "get_config" result into one status line. A non-empty active preset wins. Otherwise
 * the loaded vehicle bundle is described by its vehicle name, VIN and protocols, its source path,
 * a short hash of the bundle contents and the config revision. Each missing level of the result
 * returns its own fixed message.
 */
#include "kctl/client/ConfigSummary.h"

#include <algorithm>

#include "kctl/client/Catalog.h"
#include "kctl/client/Files.h"

namespace karv::client {

using nlohmann::json;

namespace {

// Returns a present member even when it is null; on a non-object, find finds nothing and the
// fallback is returned.
json member(const json& object, const char* key, const json& fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

}  // namespace

std::string config_summary(const json& result) {
    if (!result.is_object()) return "No configuration";
    const auto preset = result.find("activePreset");
    // A preset counts only when its text is non-empty; otherwise the bundle is described.
    if (preset != result.end() && !text(*preset).empty()) return "preset " + text(*preset);
    const auto config = result.find("config");
    if (config == result.end() || !config->is_object()) return "No configuration";
    const json bundle = member(*config, "bundle", json::object());
    if (!bundle.is_object()) return "No vehicle bundle";
    const std::string vehicleText = text(member(bundle, "vehicle_json", json()));
    if (vehicleText.empty()) return "No vehicle bundle loaded";

    // The fingerprint is the vehicle text followed by each ECU file's name and contents, separated
    // by NUL characters. Files are sorted by name first, so their order in ecu_files does not
    // change the hash. Entries that are not objects are skipped.
    std::string fingerprint = vehicleText;
    json files = member(bundle, "ecu_files", json::array());
    if (files.is_array()) {
        auto nameOf = [](const json& f) { return f.is_object() ? text(member(f, "name", json())) : std::string(); };
        std::vector<json> sorted(files.begin(), files.end());
        std::sort(sorted.begin(), sorted.end(), [&](const json& a, const json& b) { return nameOf(a) < nameOf(b); });
        for (const json& f : sorted) {
            if (!f.is_object()) continue;
            fingerprint += '\0';
            fingerprint += text(member(f, "name", json()));
            fingerprint += '\0';
            fingerprint += text(member(f, "contents", json()));
        }
    }

    std::string line;
    // Parses without exceptions; invalid vehicle text yields a non-object, and the line then reads
    // "vehicle bundle".
    const json vehicle = json::parse(vehicleText, nullptr, false);
    if (vehicle.is_object()) {
        line = text(member(vehicle, "name", json()), "vehicle") + " " + text(member(vehicle, "vin", json())) + " " +
               protocols(vehicle);
    } else {
        line = "vehicle bundle";
    }
    const json metadata = member(bundle, "metadata", json::object());
    if (metadata.is_object()) {
        const json source = member(metadata, "source", json::object());
        if (source.is_object()) {
            // Appends only the first non-empty one of display_path, path and name, after two
            // spaces.
            for (const char* key : {"display_path", "path", "name"}) {
                const std::string value = text(member(source, key, json()));
                if (!value.empty()) {
                    line += "  " + value;
                    break;
                }
            }
        }
    }
    // Keeps the first 12 hex digits of the SHA-256, giving for example "Demo  demo.json sha256:<12
    // hex digits> rev=?" when rev is absent.
    line += " sha256:" + sha256_hex(fingerprint).substr(0, 12);
    line += " rev=" + text(member(result, "rev", json()), "?");
    return line;
}

}  // namespace karv::client
