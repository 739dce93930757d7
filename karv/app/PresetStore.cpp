/*
 * Finds the preset directory from the environment, checks preset names and documents, and loads,
 * saves, deletes and lists presets. Each operation goes through the injected presetStore when one
 * is set, otherwise through files named "<name>.json" in defaultPresetDirectory(). When that
 * directory falls back to the shared temporary directory, files are read or written only while
 * both "karvelo++" and "presets" are real directories owned by this user and not writable by group
 * or others. Listing reloads and validates every file, so only presets that would load are listed.
 * persistConfigIfHookedLocked serialises the current bundle and options for an optional hook.
 */
#include "karv/app/PresetStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "karv/ConsoleLog.h"
#include "karv/app/BundleEnvelope.h"
#include "karv/app/ControlRuntime.h"
#include "spec/DocumentValues.h"

namespace karv::app {

namespace fs = std::filesystem;
using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// A variable that is set but empty counts as unset, so HOME="" falls through to the next candidate
// in defaultPresetDirectory.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A real directory (no link), owned by us and writable by nobody else.
bool isPrivateDirectory(const fs::path& path) {
    struct stat info {};
    // Any lstat failure, including a path that does not exist, counts as not private.
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// In the shared temporary directory "karvelo++" and "presets" are created
// 0700 and used only when they turn out private.
bool ensurePrivateDirectory(const fs::path& path) {
    // EEXIST is accepted because an existing directory may already be ours; the ownership and mode
    // check then decides, so a directory made beforehand by another user fails.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateDirectory(path);
}

// Both levels are checked on every read, because the temporary directory above them is writable by
// others.
bool sharedDirectoryUsable(const fs::path& presets) {
    return isPrivateDirectory(presets.parent_path()) && isPrivateDirectory(presets);
}

}  // namespace

// No '/' or other separator is allowed, and "." and ".." are refused, so name + ".json" always
// names one entry directly inside the preset directory.
bool isValidPresetName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// True exactly when defaultPresetDirectory takes its last branch, since both test the same three
// variables through nonEmptyEnv.
bool presetDirectoryIsShared() {
    return nonEmptyEnv("KARV_PRESET_DIR") == nullptr && nonEmptyEnv("XDG_DATA_HOME") == nullptr &&
           nonEmptyEnv("HOME") == nullptr;
}

fs::path defaultPresetDirectory() {
    if (const char* dir = nonEmptyEnv("KARV_PRESET_DIR")) return fs::path(dir);
    if (const char* data = nonEmptyEnv("XDG_DATA_HOME")) return fs::path(data) / "karvelo++" / "presets";
    if (const char* home = nonEmptyEnv("HOME")) return fs::path(home) / ".local" / "share" / "karvelo++" / "presets";
    return fs::temp_directory_path() / "karvelo++" / "presets";
}

fs::path presetPathForName(std::string_view name) {
    return defaultPresetDirectory() / (std::string(name) + ".json");
}

// Checks run in order, and the first failure writes error and returns false. A missing "version"
// reads as 0 and fails like any value other than 1. An empty expectedName skips the file-name
// match.
bool validatePresetDocument(const json& document, std::string_view expectedName, std::string& error) {
    if (!document.is_object()) {
        error = "preset document must be an object";
        return false;
    }
    if (document.value("format", std::string()) != "karvelo.preset") {
        error = "preset format unsupported";
        return false;
    }
    if (document.value("version", uint32_t{0}) != 1) {
        error = "preset version unsupported";
        return false;
    }
    const auto name = document.find("name");
    if (name == document.end() || !name->is_string() || !isValidPresetName(name->get_ref<const std::string&>())) {
        error = "preset name is invalid";
        return false;
    }
    if (!expectedName.empty() && name->get_ref<const std::string&>() != expectedName) {
        error = "preset name does not match file name";
        return false;
    }
    const auto config = document.find("config");
    if (config == document.end() || !config->is_object()) {
        error = "preset config must be an object";
        return false;
    }
    const auto bundle = config->find("bundle");
    if (bundle == config->end() || !bundle->is_object()) {
        error = "preset config.bundle must be an object";
        return false;
    }
    if (!validateBundleEnvelope(*bundle, error)) return false;
    const auto vehicle = bundle->find("vehicle_json");
    if (vehicle == bundle->end() || !vehicle->is_string()) {
        error = "bundle.vehicle_json must be a string";
        return false;
    }
    // The parsed files serve only as validation and are discarded.
    std::vector<BundleFile> files;
    return parseBundleFiles(*bundle, files, error);
}

// With no store, a file that cannot be opened and a shared directory that is not private both give
// the same "preset not found" error.
std::optional<json> ControlRuntime::loadPresetDocument(const std::string& name, std::string& error) const {
    if (!isValidPresetName(name)) {
        error = "preset name is invalid";
        return std::nullopt;
    }
    std::string text;
    if (presetStore) {
        std::optional<std::string> stored = presetStore->load(name, error);
        if (!stored) return std::nullopt;
        text = std::move(*stored);
    } else {
        const fs::path path = presetPathForName(name);
        std::ifstream in;
        // In the shared case the stream stays closed unless both directories pass, and the check
        // below then reports the preset as missing.
        if (!presetDirectoryIsShared() || sharedDirectoryUsable(path.parent_path())) {
            in.open(path, std::ios::binary);
        }
        if (!in) {
            error = "preset not found: " + name;
            return std::nullopt;
        }
        std::ostringstream out;
        out << in.rdbuf();
        text = out.str();
    }
    // Parse errors, and any other std::exception from parsing or validation, become the error
    // text.
    try {
        json document = parseDocumentText(text);  // a hand-edited file may nest too deep
        if (!validatePresetDocument(document, name, error)) return std::nullopt;
        return document;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// Validating against `name` makes the file name and the document's inner "name" agree.
bool ControlRuntime::savePresetDocument(const std::string& name, const json& document, std::string& error) {
    if (!isValidPresetName(name)) {
        error = "preset name is invalid";
        return false;
    }
    if (!validatePresetDocument(document, name, error)) return false;
    const std::string text = document.dump();
    if (presetStore) return presetStore->save(name, text, error);

    const fs::path directory = defaultPresetDirectory();
    // Only the two levels below the temporary directory are made, each 0700 and then checked. The
    // non-shared path uses create_directories with default permissions.
    if (presetDirectoryIsShared()) {
        if (!ensurePrivateDirectory(directory.parent_path()) || !ensurePrivateDirectory(directory)) {
            error = "failed to create preset directory: " + directory.string() +
                    " is not a private directory of this user";
            return false;
        }
    } else {
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (ec) {
            error = "failed to create preset directory: " + ec.message();
            return false;
        }
    }
    const fs::path path = directory / (name + ".json");
    // The text is written to "<name>.json.tmp" and renamed over the target within the same
    // directory, so readers see either the old file or the complete new one.
    const std::string temporary = path.string() + ".tmp";
    // Never through a link someone placed under the temporary name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "failed to open preset for writing: " + temporary;
        return false;
    }
    // write may store fewer bytes than asked, so the loop continues from the offset reached; EINTR
    // retries, and an error or zero bytes stops with failure.
    const std::string contents = text + "\n";
    size_t written = 0;
    bool ok = true;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // A failing close counts as a failed write.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        error = "failed to write preset: " + temporary;
        return false;
    }
    std::error_code ec;
    // If the rename fails, the temporary file is removed and the old preset stays unchanged.
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        error = "failed to commit preset: " + ec.message();
        return false;
    }
    return true;
}

bool ControlRuntime::deletePresetDocument(const std::string& name, std::string& error) {
    if (!isValidPresetName(name)) {
        error = "preset name is invalid";
        return false;
    }
    if (presetStore) return presetStore->remove(name, error);
    // An unusable shared directory holds nothing this process will read, so deletion reports
    // success without touching it.
    if (presetDirectoryIsShared() && !sharedDirectoryUsable(defaultPresetDirectory())) return true;
    std::error_code ec;
    fs::remove(presetPathForName(name), ec);
    // A missing file counts as already deleted.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = "failed to delete preset: " + ec.message();
        return false;
    }
    return true;
}

// Each name is reloaded through loadPresetDocument, and any name that fails to load or validate is
// silently left out. The store's listing error is ignored.
json ControlRuntime::listPresetsPayload() const {
    json payload = {{"active", activePresetName ? json(*activePresetName) : json(nullptr)},
                    {"available", true},
                    {"presets", json::array()}};
    std::vector<std::string> names;
    if (presetStore) {
        std::string ignored;
        names = presetStore->list(ignored);
    } else {
        const fs::path directory = defaultPresetDirectory();
        std::error_code ec;
        const bool usable = !presetDirectoryIsShared() || sharedDirectoryUsable(directory);
        if (usable && fs::exists(directory, ec) && !ec) {
            fs::directory_iterator it(directory, ec);
            // An error while walking ends the listing with what was read so far.
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code statusError;
                // Directories, other non-regular entries and entries whose status cannot be read
                // are skipped.
                if (!it->is_regular_file(statusError) || statusError) continue;
                const fs::path& entry = it->path();
                // Leftover "x.json.tmp" files have the extension ".tmp" and are skipped;
                // "road.v2.json" gives the stem "road.v2".
                if (entry.extension() != ".json") continue;
                const std::string stem = entry.stem().string();
                if (isValidPresetName(stem)) names.push_back(stem);
            }
        }
    }
    for (const std::string& name : names) {
        std::string error;
        const std::optional<json> document = loadPresetDocument(name, error);
        if (!document) continue;
        // Validation already required config.bundle to be an object and vehicle_json to be a
        // string, so these lookups find them.
        const json& bundle = (*document)["config"]["bundle"];
        const auto files = bundle.find("ecu_files");
        const auto updated = document->find("updated_at");
        payload["presets"].push_back(
            {{"active", activePresetName && *activePresetName == (*document)["name"]},
             {"ecu_files", files != bundle.end() && files->is_array() ? files->size() : size_t{0}},
             {"name", (*document)["name"]},
             // A stored time that is not a number lists as 0 instead of failing the whole listing.
             {"updated_at", updated != document->end() && updated->is_number() ? updated->get<double>() : 0.0},
             {"vehicle_bytes", bundle["vehicle_json"].get_ref<const std::string&>().size()}});
    }
    // Sorted by name, because the order of the directory walk and the store's list order are not
    // fixed.
    std::sort(payload["presets"].begin(), payload["presets"].end(),
              [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
    return payload;
}

// Builds {"bundle", "options"} plus "active_preset" when a preset is active, and hands the compact
// text to the hook. A std::exception from the hook is logged as a warning and does not propagate.
void ControlRuntime::persistConfigIfHookedLocked() {
    if (!configPersistHook) return;
    json document = {{"bundle", makeBundleJson(currentVehicleText, currentBundleFiles, currentBundleMetadata)},
                     {"options", currentOptions}};
    if (activePresetName) document["active_preset"] = *activePresetName;
    const std::string text = document.dump();
    try {
        configPersistHook(text);
    } catch (const std::exception& e) {
        emitConsoleLog(ConsoleLogLevel::Warning, "runtime", std::string("config persist hook threw: ") + e.what());
    }
}

}  // namespace karv::app
