/*
 * Finds the directory of loadable vehicle and ECU specifications and prints its catalog.
 * catalog_directory tries an explicit directory first, then configured_catalog (the
 * KCTL_VEHICLE_DIR variable, then a top-level vehicle_dir key in a TOML configuration file). After
 * that it takes a shared specs directory when that exists, and finally a per-user directory
 * whether it exists or not. print_catalog scans the chosen directory and prints either the
 * entries' JSON or one label per entry.
 */
#include "kctl/CatalogDirectory.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "kctl/client/Catalog.h"
#include "kctl/client/Files.h"

namespace kctl {

namespace {

namespace fs = std::filesystem;
using karv::client::expand_user;

const char* const kSharedSpecs = "/usr/local/karvelo/share/specs";
const char* const kUserSpecs = "~/.local/share/karvelo/specs";

// Wraps a path in double quotes and backslash-escapes any quote or backslash inside it, so a
// warning shows the exact path.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

fs::path configPath() {
    if (const char* explicitPath = std::getenv("KCTL_CONFIG")) return expand_user(explicitPath);
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path directory = expand_user(xdg ? std::string(xdg) : std::string("~/.config"));
    return directory / "kctl/config.toml";
}

}  // namespace

std::string configured_catalog() {
    if (const char* dir = std::getenv("KCTL_VEHICLE_DIR"); dir && *dir) return expand_user(dir).string();
    const fs::path path = configPath();
    std::error_code error;
    // A dangling symlink still counts as present, so it is read, fails and is reported rather than
    // silently ignored.
    if (!fs::exists(fs::symlink_status(path, error)) && !fs::exists(path, error)) return {};
    try {
        std::ifstream in(path);
        if (!in || fs::is_directory(path)) throw std::runtime_error("cannot read file");
        CLI::ConfigTOML reader;
        for (const CLI::ConfigItem& item : reader.from_config(in)) {
            // Keys inside a section are skipped; only a top-level vehicle_dir with a non-empty
            // first value is used, and the first such key wins.
            if (!item.parents.empty() || item.name != "vehicle_dir" || item.inputs.empty()) continue;
            if (item.inputs.front().empty()) continue;
            return expand_user(item.inputs.front()).string();
        }
    } catch (const std::exception& e) {
        std::cerr << "warning: ignoring malformed " << quoted(path.string()) << ": " << e.what() << "\n";
    }
    return {};
}

std::string catalog_directory(const std::string& vehicleDir) {
    if (!vehicleDir.empty()) return vehicleDir;
    const std::string configured = configured_catalog();
    if (!configured.empty()) return configured;
    if (fs::is_directory(kSharedSpecs)) return kSharedSpecs;
    return expand_user(kUserSpecs).string();
}

int print_catalog(const std::string& vehicleDir, bool json) {
    const nlohmann::json entries = karv::client::catalog(catalog_directory(vehicleDir));
    if (json) {
        std::cout << entries.dump(2) << "\n";
    } else {
        for (const nlohmann::json& entry : entries) std::cout << karv::client::catalog_label(entry) << "\n";
    }
    return 0;
}

}  // namespace kctl
