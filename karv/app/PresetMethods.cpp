// "list_presets", "get_active_preset", "save_preset", "delete_preset" and "activate_preset".
#include <chrono>

#include "karv/ConsoleLog.h"
#include "karv/app/BundleEnvelope.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/PresetStore.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

constexpr const char* kNameRule = "preset name is required and must use [A-Za-z0-9_.-]";

// The name must be present, be a string and pass isValidPresetName; otherwise every handler
// answers E_OP_INVALID with kNameRule.
std::optional<std::string> presetName(const json& params) {
    const auto it = params.find("name");
    if (it == params.end() || !it->is_string() || !isValidPresetName(it->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Wall-clock seconds with a microsecond fraction: 1234567 µs gives 1.234567.
double secondsNow() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return static_cast<double>(micros) / 1e6;
}

json optionsOf(const json& config) {
    const auto it = config.find("options");
    // A missing "options" is normalized from an empty object.
    return normalizeOptions(it == config.end() ? json::object() : *it);
}

}  // namespace

std::string ControlRuntime::handleListPresets(const std::optional<json>& id, const json&) {
    return replyText(okResponse(id, listPresetsPayload()));
}

std::string ControlRuntime::handleGetActivePreset(const std::optional<json>& id, const json&) {
    // active is null when no preset is active. The document is attached only if it loads, and a
    // load error is ignored.
    json result = {{"active", activePresetName ? json(*activePresetName) : json(nullptr)}};
    if (activePresetName) {
        std::string error;
        if (std::optional<json> document = loadPresetDocument(*activePresetName, error)) {
            result["preset"] = std::move(*document);
        }
    }
    return replyText(okResponse(id, std::move(result)));
}

// The config comes from params when it is an object, otherwise from the current vehicle text,
// files, metadata and options. Either way the bundle is validated and rebuilt, and the document is
// stored with format, version 1, name and timestamp. A storage failure answers E_APPLY_FAILED.
std::string ControlRuntime::handleSavePreset(const std::optional<json>& id, const json& params) {
    const std::optional<std::string> name = presetName(params);
    if (!name) return replyText(errorResponse(id, "E_OP_INVALID", kNameRule));
    json config;
    if (const auto it = params.find("config"); it != params.end() && it->is_object()) {
        config = *it;
    } else {
        config = {{"bundle", makeBundleJson(currentVehicleText, currentBundleFiles, currentBundleMetadata)},
                  {"options", currentOptions}};
    }
    const auto bundle = config.find("bundle");
    if (bundle == config.end() || !bundle->is_object()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "preset config.bundle must be an object"));
    }
    std::string error;
    if (!validateBundleEnvelope(*bundle, error)) return replyText(errorResponse(id, "E_OP_INVALID", error));
    const auto vehicle = bundle->find("vehicle_json");
    if (vehicle == bundle->end() || !vehicle->is_string()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "bundle.vehicle_json must be a string"));
    }
    std::vector<BundleFile> files;
    if (!parseBundleFiles(*bundle, files, error)) return replyText(errorResponse(id, "E_OP_INVALID", error));
    const json document = {
        {"format", "karvelo.preset"},
        {"version", 1u},
        {"name", *name},
        {"updated_at", secondsNow()},
        {"config",
         {{"bundle", makeBundleJson(vehicle->get<std::string>(), files, normalizedBundleMetadata(*bundle))},
          {"options", optionsOf(config)}}},
    };
    if (!savePresetDocument(*name, document, error)) return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    return replyText(okResponse(id, {{"saved", true}, {"preset", document}}));
}

std::string ControlRuntime::handleDeletePreset(const std::optional<json>& id, const json& params) {
    const std::optional<std::string> name = presetName(params);
    if (!name) return replyText(errorResponse(id, "E_OP_INVALID", kNameRule));
    std::string error;
    if (!deletePresetDocument(*name, error)) return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    // Deleting the active preset clears the active name; the configuration it applied stays in
    // effect.
    if (activePresetName && *activePresetName == *name) activePresetName.reset();
    return replyText(okResponse(id, {{"deleted", true}, {"name", *name}}));
}

std::string ControlRuntime::handleActivatePreset(const std::optional<json>& id, const json& params) {
    const std::optional<std::string> name = presetName(params);
    if (!name) return replyText(errorResponse(id, "E_OP_INVALID", kNameRule));
    std::string error;
    const std::optional<json> document = loadPresetDocument(*name, error);
    if (!document) {
        return replyText(errorResponse(id, "E_OP_TARGET_NOT_FOUND", error.empty() ? "preset not found" : error));
    }
    const json& config = (*document)["config"];
    const json& bundle = config["bundle"];
    std::vector<BundleFile> files;
    if (!parseBundleFiles(bundle, files, error)) return replyText(errorResponse(id, "E_OP_INVALID", error));
    const std::string vehicleText = bundle["vehicle_json"].get<std::string>();
    const json metadata = normalizedBundleMetadata(bundle);
    const json options = optionsOf(config);
    // Validation runs before anything is applied, so a rejected preset leaves the running
    // configuration untouched.
    if (!validateRequestedServiceConfiguration(vehicleText, options, hasKLineAdapter(), error)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    }
    // The mode is "full" when the vehicle text, the bundle files or the bus options differ, and
    // "services" when only the services differ. For example, the same vehicle with a changed
    // logger port gives "services".
    std::string mode = "none";
    if (vehicleText != currentVehicleText || !sameBundleFiles(files, currentBundleFiles) ||
        options["bus"] != currentOptions["bus"]) {
        mode = "full";
    } else if (options["services"] != currentOptions["services"]) {
        mode = "services";
    }
    emitConsoleLog(ConsoleLogLevel::Info, "runtime", "Applying preset \"" + *name + "\" (restart=" + mode + ")");
    // A full reload also happens whenever no runtime is loaded, whatever the mode.
    const bool reload = mode == "full" || !loadedRuntime;
    std::vector<std::string> restarted;
    json details;
    if (!applyConfigurationLocked(vehicleText, files, metadata, options, reload, restarted, error, details)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error, details));
    }
    // State changes only after the apply succeeds: options, metadata and the active name are set,
    // the revision is bumped, the config is persisted and listeners are notified.
    currentOptions = options;
    currentBundleMetadata = metadata;
    activePresetName = *name;
    ++revision;
    persistConfigIfHookedLocked();
    notifyStateChanged();
    emitConsoleLog(ConsoleLogLevel::Info, "runtime",
                   "Preset \"" + *name + "\" applied (rev=" + std::to_string(revision) + ")");
    json result = buildStatusResult(false);
    result["preset"] = *name;
    // The effects are built from the mode and the services that applyConfigurationLocked reported
    // as restarted.
    result["effects"] = restartEffects(mode, restarted);
    return replyText(okResponse(id, std::move(result)));
}

}  // namespace karv::app
