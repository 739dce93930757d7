/*
 * Builds and checks the JSON envelope a vehicle bundle travels in. makeBundleJson writes format,
 * version 1, the vehicle text, the ECU file list and any metadata. On the way in,
 * validateBundleEnvelope rejects a present but wrong format or version, and parseBundleFiles turns
 * ecu_files into BundleFile values with normalized, unique names. normalizedBundleMetadata and
 * sameBundleFiles help compare a parsed bundle with what is held.
 */
#include "karv/app/BundleEnvelope.h"

#include <exception>
#include <unordered_set>

namespace karv::app {

using nlohmann::json;

json makeBundleJson(std::string_view vehicleText, const std::vector<BundleFile>& files, const json& metadata) {
    json bundle = {{"format", "karvelo.vehicle_bundle"},
                   {"version", 1u},
                   {"vehicle_json", std::string(vehicleText)},
                   {"ecu_files", json::array()}};
    for (const BundleFile& file : files) {
        bundle["ecu_files"].push_back({{"name", file.name}, {"contents", file.content}});
    }
    // ecu_files is always present, even when empty, but metadata is written only as a non-empty
    // object.
    if (metadata.is_object() && !metadata.empty()) bundle["metadata"] = metadata;
    return bundle;
}

bool validateBundleEnvelope(const json& bundle, std::string& error) {
    // Lenient by design: a non-object, or a missing format or version, passes. Only a field that
    // is present and wrong is rejected.
    if (!bundle.is_object()) return true;
    if (const auto format = bundle.find("format"); format != bundle.end()) {
        if (!format->is_string()) {
            error = "bundle.format must be a string";
            return false;
        }
        if (*format != "karvelo.vehicle_bundle") {
            error = "bundle.format unsupported";
            return false;
        }
    }
    if (const auto version = bundle.find("version"); version != bundle.end()) {
        if (!version->is_number_integer()) {
            error = "bundle.version must be an integer";
            return false;
        }
        // Any integer other than 1 is unsupported.
        if (version->get<uint32_t>() != 1) {
            error = "bundle.version unsupported";
            return false;
        }
    }
    return true;
}

bool parseBundleFiles(const json& bundle, std::vector<BundleFile>& files, std::string& error) {
    // Cleared up front. On failure, files keep the entries accepted before the bad one.
    files.clear();
    if (!bundle.is_object()) return true;
    const auto list = bundle.find("ecu_files");
    // A missing or null list is an empty bundle, not an error.
    if (list == bundle.end() || list->is_null()) return true;
    if (!list->is_array()) {
        error = "bundle.ecu_files must be an array";
        return false;
    }
    files.reserve(list->size());
    std::unordered_set<std::string> taken;
    taken.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        const std::string at = "bundle.ecu_files[" + std::to_string(i) + "]";
        if (!entry.is_object()) {
            error = at + " must be an object";
            return false;
        }
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) {
            error = at + ".name must be a string";
            return false;
        }
        const auto contents = entry.find("contents");
        if (contents == entry.end() || !contents->is_string()) {
            error = at + ".contents must be a string";
            return false;
        }
        std::string normalized;
        try {
            // The normalizer reports invalid names by throwing; its message is prefixed with the
            // entry's position, for example "bundle.ecu_files[2].name invalid: ...".
            normalized = normalizeBundleFileName(name->get_ref<const std::string&>());
        } catch (const std::exception& e) {
            error = at + ".name invalid: " + e.what();
            return false;
        }
        // Uniqueness is tested after normalization, so two spellings that normalize alike collide
        // and fail the whole parse.
        if (!taken.insert(normalized).second) {
            error = "bundle.ecu_files contains duplicate name '" + normalized + "'";
            return false;
        }
        files.push_back(BundleFile{normalized, contents->get<std::string>()});
    }
    return true;
}

json normalizedBundleMetadata(const json& bundle) {
    if (bundle.is_object()) {
        const auto metadata = bundle.find("metadata");
        // Metadata that is not an object is dropped, as is a non-object bundle; both yield an
        // empty object.
        if (metadata != bundle.end() && metadata->is_object()) return *metadata;
    }
    return json::object();
}

bool sameBundleFiles(const std::vector<BundleFile>& a, const std::vector<BundleFile>& b) {
    if (a.size() != b.size()) return false;
    // Order matters: the same files in another order compare unequal.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].content != b[i].content) return false;
    }
    return true;
}

}  // namespace karv::app
