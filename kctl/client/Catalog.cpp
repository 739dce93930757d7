/*
 * Scans a directory tree for vehicle and ECU specification JSON files and builds sortable,
 * searchable catalog entries from them. catalog reads every .json file below the root and
 * classifies each one as a vehicle or an ECU. It records the paths, name, VIN, protocol and group
 * of each, then sorts the entries. filter_catalog narrows a list of entries by a query, and
 * catalog_label renders one entry. protocols is also used by config_summary for the loaded
 * vehicle.
 */
#include "kctl/client/Catalog.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "kctl/client/Files.h"

namespace karv::client {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Lowercases and keeps only letters and digits, so "ECU-01 Motor" becomes "ecu01motor"; this lets
// a query match across spaces and punctuation.
std::string compact(const std::string& s) {
    std::string out;
    for (char c : lower(s))
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
}

// Only these three protocol words mark a JSON file without an "ecus" array as an ECU
// specification.
bool isEcuWord(const std::string& word) { return word == "uds" || word == "kwp" || word == "obd2"; }

}  // namespace

// Non-object vehicles and a missing or non-array "ecus" give an empty string. The set removes
// duplicates and sorts, so ECUs reporting uds, kwp and uds give "kwp+uds"; empty protocol words
// are skipped.
std::string protocols(const json& vehicle) {
    if (!vehicle.is_object()) return {};
    const auto ecus = vehicle.find("ecus");
    if (ecus == vehicle.end() || !ecus->is_array()) return {};
    std::set<std::string> words;
    for (const json& ecu : *ecus) {
        std::string word = protocol(ecu);
        if (!word.empty()) words.insert(word);
    }
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : "+") + w;
    return joined;
}

json catalog(const fs::path& rootArgument) {
    const fs::path root = expand_user(rootArgument);
    // skip_permission_denied makes the walk pass over unreadable subdirectories instead of failing
    // there.
    if (!fs::is_directory(root)) throw std::runtime_error("Vehicle directory does not exist: " + root.string());
    json entries = json::array();
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& entry = *it;
        if (!entry.is_regular_file()) continue;
        if (entry.path().extension() != ".json") continue;
        json document;
        try {
            // Files that cannot be read or parsed are skipped without a message, because every
            // std::exception is caught.
            document = json::parse(read_file(entry.path()));
        } catch (const std::exception&) {
            continue;
        }
        if (!document.is_object()) continue;
        const auto ecus = document.find("ecus");
        const bool vehicle = ecus != document.end() && ecus->is_array();
        // An "ecus" array makes a file a vehicle whatever its protocol; any other file needs an
        // ECU protocol word.
        if (!vehicle && !isEcuWord(protocol(document))) continue;
        const fs::path display = entry.path().lexically_relative(root);
        const auto name = document.find("name");
        // The group is the parent directory relative to the root, using forward slashes. For
        // example, root/trucks/a.json gets group "trucks", and a file directly in the root gets
        // ".".
        std::string group = display.parent_path().generic_string();
        if (group.empty()) group = ".";
        json item = json::object();
        item["path"] = fs::absolute(entry.path()).lexically_normal().string();
        item["display_path"] = display.generic_string();
        // The name falls back to the file stem when it is missing or null; other types go through
        // text.
        item["name"] = name != document.end() && !name->is_null() ? text(*name) : entry.path().stem().string();
        item["vin"] = vehicle ? text(document.value("vin", json())) : vin(document);
        item["kind"] = vehicle ? "vehicle" : "ecu";
        item["protocol"] = vehicle ? protocols(document) : protocol(document);
        item["group"] = group;
        // Counts every element of "ecus", including those whose protocol was empty and was skipped
        // by protocols.
        item["ecu_count"] = vehicle ? static_cast<uint64_t>(ecus->size()) : uint64_t{1};
        item["loadable"] = true;
        item["loader"] = "apply_bundle";
        item["source_root"] = root.string();
        entries.push_back(std::move(item));
    }
    // Vehicles sort before ECUs, then by group, protocol, name and display path. Every field
    // except protocol is compared case-insensitively.
    auto key = [](const json& e) {
        return std::make_tuple(e["kind"] == "vehicle" ? 0 : 1, lower(e["group"].get<std::string>()),
                               e["protocol"].get<std::string>(), lower(e["name"].get<std::string>()),
                               lower(e["display_path"].get<std::string>()));
    };
    std::sort(entries.begin(), entries.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
    return entries;
}

// The query is lowercased and split on whitespace, and an entry matches when every word occurs in
// its joined fields; an empty query matches every entry. Otherwise the compact form is tried, so
// "VW-Golf" matches a name "VW Golf" through "vwgolf".
json filter_catalog(const json& entries, const std::string& query) {
    std::vector<std::string> words;
    std::istringstream in(lower(query));
    for (std::string w; in >> w;) words.push_back(w);
    const std::string compactQuery = compact(query);
    json result = json::array();
    for (const json& entry : entries) {
        std::string search;
        // Fields are joined with spaces, so a query word cannot span two fields. The compact form
        // drops those spaces and can span them.
        for (const char* member : {"name", "vin", "display_path", "kind", "protocol", "group"})
            search += text(entry.value(member, json())) + " ";
        search = lower(search);
        bool match = std::all_of(words.begin(), words.end(),
                                 [&](const std::string& w) { return search.find(w) != std::string::npos; });
        if (!match && !compactQuery.empty()) match = compact(search).find(compactQuery) != std::string::npos;
        if (match) result.push_back(entry);
    }
    return result;
}

std::string catalog_label(const json& entry) {
    auto t = [&](const char* member) { return text(entry.value(member, json())); };
    return "[" + t("kind") + "] " + t("group") + "  " + t("name") + " [" + t("protocol") + " " + t("vin") + " " +
           t("ecu_count") + " ECUs] " + t("display_path");
}

}  // namespace karv::client
