// "get_config", "validate_bundle", "apply_bundle", "apply_ops", "start",
// "stop", "shutdown" and "clear_config".
#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/BundleEnvelope.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"
#include "spec/PresetLoader.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// Writes an Info-level console line under the "runtime" tag.
void logRuntime(const std::string& text) { emitConsoleLog(ConsoleLogLevel::Info, "runtime", text); }

// Steps shared by "validate_bundle" and "apply_bundle": the envelope and its
// vehicle text; an error reply text when they are unacceptable.
std::optional<std::string> checkBundleParam(const std::optional<json>& id, const json& params, const json*& bundle) {
    // A missing or non-object "bundle" is refused before any envelope check.
    const auto it = params.find("bundle");
    if (it == params.end() || !it->is_object()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "bundle must be an object"));
    }
    // `bundle` points into `params`, so callers may use it only while `params` lives, which holds
    // within one handler.
    bundle = &*it;
    std::string error;
    // Envelope errors are reported before the "vehicle_json" check, so a request with both faults
    // names the envelope one.
    if (!validateBundleEnvelope(*bundle, error)) return replyText(errorResponse(id, "E_OP_INVALID", error));
    const auto vehicle = bundle->find("vehicle_json");
    if (vehicle == bundle->end() || !vehicle->is_string()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "bundle.vehicle_json must be a string"));
    }
    // nullopt means the bundle was accepted and `bundle` has been set.
    return std::nullopt;
}

// Picks the weakest restart that covers the change. A vehicle change or any bus difference gives
// "full"; otherwise a services difference gives "services"; otherwise "none". For example,
// toggling only one service gives "services". `at` throws if either object lacks "bus" or
// "services".
std::string restartMode(bool vehicleChanged, const json& candidate, const json& current) {
    if (vehicleChanged || candidate.at("bus") != current.at("bus")) return "full";
    if (candidate.at("services") != current.at("services")) return "services";
    return "none";
}

// Applies a JSON merge patch to a copy. Null values in the patch delete keys, nested objects
// merge, and other values replace. For example, {"a":1,"b":2} patched with {"b":null,"c":3} gives
// {"a":1,"c":3}.
json mergePatched(const json& base, const json& patch) {
    json result = base;
    result.merge_patch(patch);
    return result;
}

}  // namespace

// The bundle is rebuilt from the current text, files and metadata on every call. "activePreset" is
// null when no preset is active.
std::string ControlRuntime::handleGetConfig(const std::optional<json>& id, const json&) {
    return replyText(okResponse(
        id, {{"rev", revision},
             {"activePreset", activePresetName ? json(*activePresetName) : json(nullptr)},
             {"config",
              {{"bundle", makeBundleJson(currentVehicleText, currentBundleFiles, currentBundleMetadata)},
               {"options", currentOptions}}}}));
}

// Performs a trial load only; no member of the runtime changes. Because either the file parse
// fails or the load throws, "errors" holds at most one entry. An invalid bundle still gets a
// success reply with "valid": false, but a malformed request parameter gets an error reply.
std::string ControlRuntime::handleValidateBundle(const std::optional<json>& id, const json& params) {
    const json* bundle = nullptr;
    if (auto refused = checkBundleParam(id, params, bundle)) return *refused;
    json errors = json::array();
    std::vector<BundleFile> files;
    std::string error;
    if (!parseBundleFiles(*bundle, files, error)) {
        errors.push_back(error);
    } else {
        try {
            // The trial runtime and its clock are discarded at the end of this scope; only whether
            // loading throws matters.
            SystemClock trialClock;
            LoadedRuntime trial =
                PresetLoader::loadVehicleBundle((*bundle)["vehicle_json"].get<std::string>(), files, trialClock);
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    }
    const bool valid = errors.empty();
    return replyText(okResponse(id, {{"valid", valid}, {"errors", std::move(errors)}}));
}

// The steps run in order: check the parameters, validate the services against the new vehicle
// text, choose the restart mode, apply, and only then update members, bump the revision, rotate
// the trace, persist and notify.
std::string ControlRuntime::handleApplyBundle(const std::optional<json>& id, const json& params) {
    const json* bundle = nullptr;
    if (auto refused = checkBundleParam(id, params, bundle)) return *refused;
    std::vector<BundleFile> files;
    std::string error;
    if (!parseBundleFiles(*bundle, files, error)) return replyText(errorResponse(id, "E_OP_INVALID", error));
    const std::string vehicleText = (*bundle)["vehicle_json"].get<std::string>();
    const json metadata = normalizedBundleMetadata(*bundle);
    // Options given in the request replace the current ones completely; without them the current
    // options are kept. Either way they are normalized.
    const json options = normalizeOptions(params.contains("options") ? params["options"] : currentOptions);
    // Validation runs before anything is touched, so a refused configuration leaves the running
    // state as it was.
    if (!validateRequestedServiceConfiguration(vehicleText, options, hasKLineAdapter(), error)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    }
    // Metadata alone does not count as a vehicle change; only the text or the file set does.
    const bool vehicleChanged = vehicleText != currentVehicleText || !sameBundleFiles(files, currentBundleFiles);
    const std::string mode = restartMode(vehicleChanged, options, currentOptions);
    logRuntime("Applying runtime bundle (restart=" + mode + ")");
    // A reload also happens when nothing is loaded. For example, mode "services" after a stop
    // still reloads the vehicle.
    const bool reload = mode == "full" || !loadedRuntime;
    std::vector<std::string> restarted;
    json details;
    // On failure `applyConfigurationLocked` has already restored the previous bundle members and
    // bumped the revision. Options, metadata and preset stay untouched here.
    if (!applyConfigurationLocked(vehicleText, files, metadata, options, reload, restarted, error, details)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error, details));
    }
    // Members change only after a successful apply. A bundle applied this way leaves no active
    // preset, so get_config then reports null.
    currentOptions = options;
    currentBundleMetadata = metadata;
    activePresetName.reset();
    // On success the revision is bumped here, once; `applyConfigurationLocked` bumps it only on
    // failure.
    ++revision;
    try {
        rotateCanTraceLocked();
    } catch (const std::exception& e) {
        // The bundle is applied: a trace file that cannot be continued keeps the old one.
        emitConsoleLog(ConsoleLogLevel::Warning, "runtime",
                       std::string("CAN trace rotation failed; trace continues in ") + tracePath + ": " + e.what());
    }
    // The configuration is persisted before listeners are notified of the new state.
    persistConfigIfHookedLocked();
    notifyStateChanged();
    logRuntime("Runtime bundle applied (rev=" + std::to_string(revision) + ")");
    // The reply is the usual status plus the effects of the chosen restart mode and the services
    // that restarted.
    json result = buildStatusResult(false);
    result["effects"] = restartEffects(mode, restarted);
    return replyText(okResponse(id, std::move(result)));
}

// "base_rev" must equal the current revision, so ops prepared against an older configuration are
// refused.
std::string ControlRuntime::handleApplyOps(const std::optional<json>& id, const json& params) {
    const auto baseRev = params.find("base_rev");
    if (baseRev == params.end() || !baseRev->is_number_integer()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "base_rev is required"));
    }
    if (baseRev->get<uint64_t>() != revision) {
        // The current revision is returned so the client can refetch and retry.
        return replyText(errorResponse(id, "E_REV_MISMATCH", "base_rev does not match current revision",
                                       json{{"current_rev", revision}}));
    }
    const auto ops = params.find("ops");
    if (ops == params.end() || !ops->is_array() || ops->empty()) {
        return replyText(errorResponse(id, "E_OP_INVALID", "ops must be a non-empty array"));
    }
    const bool dryRun = params.value("dry_run", false);
    // All ops edit a copy. The first invalid op returns an error naming its index, and the copy is
    // dropped, so none of the ops take effect.
    json candidate = currentOptions;
    for (size_t i = 0; i < ops->size(); ++i) {
        const json& op = (*ops)[i];
        const json at = {{"op_index", i}};
        if (!op.is_object()) return replyText(errorResponse(id, "E_OP_INVALID", "op must be an object", at));
        const auto kind = op.find("kind");
        if (kind == op.end() || !kind->is_string()) {
            return replyText(errorResponse(id, "E_OP_INVALID", "op.kind must be a string", at));
        }
        const std::string& kindName = kind->get_ref<const std::string&>();
        const auto service = op.find("service");
        // Used only after the branch has checked that "service" is a string. It refuses unknown
        // services and services not offered with or without a K-Line adapter.
        auto checkService = [&](const char* unknownText) -> std::optional<std::string> {
            const std::string& name = service->get_ref<const std::string&>();
            if (!isKnownService(name)) {
                return replyText(
                    errorResponse(id, "E_OP_TARGET_NOT_FOUND", unknownText, {{"op_index", i}, {"service", name}}));
            }
            if (!isServiceAvailable(name, hasKLineAdapter())) {
                return replyText(errorResponse(id, "E_CONSTRAINT", "service is not available on this target",
                                               {{"op_index", i}, {"service", name}}));
            }
            return std::nullopt;
        };
        // `operator[]` adds a null "services" entry if there is none; indexing that entry by name
        // turns it into an object.
        json& services = candidate["services"];
        if (kindName == "service.set_enabled") {
            const auto enabled = op.find("enabled");
            if (service == op.end() || !service->is_string() || enabled == op.end() || !enabled->is_boolean()) {
                return replyText(errorResponse(
                    id, "E_OP_INVALID", "service.set_enabled requires service:string and enabled:boolean", at));
            }
            if (auto refused = checkService("unknown service in service.set_enabled")) return *refused;
            json& entry = services[service->get<std::string>()];
            // A service entry may be a bare boolean or an object, and this op keeps the form. An
            // object gets its "enabled" field set, and anything else becomes the boolean. For
            // example, {"enabled":true,"port":1} with false becomes {"enabled":false,"port":1}.
            if (entry.is_object()) {
                entry["enabled"] = enabled->get<bool>();
            } else {
                entry = enabled->get<bool>();
            }
        } else if (kindName == "service.patch") {
            const auto patch = op.find("patch");
            if (service == op.end() || !service->is_string() || patch == op.end() || !patch->is_object()) {
                return replyText(
                    errorResponse(id, "E_OP_INVALID", "service.patch requires service:string and patch:object", at));
            }
            if (auto refused = checkService("unknown service in service.patch")) return *refused;
            json& entry = services[service->get<std::string>()];
            // A bare boolean is first turned into {"enabled": b}, so patching true with {"port":5}
            // gives {"enabled":true,"port":5}. Any other non-object entry starts from an empty
            // object.
            json base = entry.is_object()    ? entry
                        : entry.is_boolean() ? json{{"enabled", entry.get<bool>()}}
                                             : json::object();
            entry = mergePatched(base, *patch);
        } else if (kindName == "bus.patch") {
            const auto patch = op.find("patch");
            if (patch == op.end() || !patch->is_object()) {
                return replyText(errorResponse(id, "E_OP_INVALID", "bus.patch requires patch:object", at));
            }
            // A bus value that is not an object is dropped, and the patch is applied to an empty
            // object.
            const json base = candidate["bus"].is_object() ? candidate["bus"] : json::object();
            candidate["bus"] = mergePatched(base, *patch);
        } else {
            return replyText(
                errorResponse(id, "E_OP_UNKNOWN_KIND", "unsupported op kind", {{"op_index", i}, {"kind", kindName}}));
        }
    }
    // The vehicle is not changed by ops, so only the bus and services differences decide the mode.
    const std::string mode = restartMode(false, candidate, currentOptions);
    std::string error;
    // Validation also runs for dry runs, so a dry run reports the same E_APPLY_FAILED a real apply
    // would.
    if (!validateRequestedServiceConfiguration(currentVehicleText, candidate, hasKLineAdapter(), error)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    }
    // A dry run changes nothing. It returns the unchanged revision and effects with an empty
    // restarted list.
    if (dryRun) return replyText(okResponse(id, {{"rev", revision}, {"effects", restartEffects(mode, {})}}));
    logRuntime("Applying " + std::to_string(ops->size()) + " control op(s) (restart=" + mode + ")");
    // Unlike apply_bundle, this reloads only for "full" and only when a vehicle text exists.
    // Without one, a bus change goes through the services step alone.
    const bool reload = mode == "full" && !currentVehicleText.empty();
    std::vector<std::string> restarted;
    json details;
    if (!applyConfigurationLocked(currentVehicleText, currentBundleFiles, currentBundleMetadata, candidate, reload,
                                  restarted, error, details)) {
        return replyText(errorResponse(id, "E_APPLY_FAILED", error, details));
    }
    // Options are replaced only after a successful apply, and the revision is bumped once.
    currentOptions = candidate;
    ++revision;
    persistConfigIfHookedLocked();
    notifyStateChanged();
    logRuntime("Control ops applied (rev=" + std::to_string(revision) + ")");
    return replyText(okResponse(id, {{"rev", revision}, {"effects", restartEffects(mode, restarted)}}));
}

// Calling start while running changes nothing: no revision bump and no notification, only a status
// with "already_running".
std::string ControlRuntime::handleStart(const std::optional<json>& id, const json&) {
    if (loadedRuntime) {
        json result = buildStatusResult(false);
        result["started"] = false;
        result["already_running"] = true;
        return replyText(okResponse(id, std::move(result)));
    }
    std::string error;
    json details;
    std::vector<std::string> restarted;
    bool ok = false;
    // There are three sources, tried in order. A stored vehicle text gets a full reload plus the
    // services step. Otherwise a vehicle path is loaded from file and the services are then
    // applied without a second reload. Otherwise the call fails.
    if (!currentVehicleText.empty()) {
        ok = applyConfigurationLocked(currentVehicleText, currentBundleFiles, currentBundleMetadata, currentOptions,
                                      true, restarted, error, details);
    } else if (!vehiclePath.empty()) {
        // `&&` skips the services step when the file load fails. The members passed in are read
        // after the load has run.
        ok = loadRuntimeFromVehiclePath(vehiclePath, error) &&
             applyConfigurationLocked(currentVehicleText, currentBundleFiles, currentBundleMetadata, currentOptions,
                                      false, restarted, error, details);
    } else {
        error = "no runtime bundle loaded";
    }
    // This path fails with a logged error and no revision bump of its own.
    if (!ok) {
        emitConsoleLog(ConsoleLogLevel::Error, "runtime", "Failed to start runtime: " + error);
        return replyText(errorResponse(id, "E_APPLY_FAILED", error, details));
    }
    // Start does not persist anything, because the configuration members are unchanged.
    ++revision;
    notifyStateChanged();
    logRuntime("Runtime started (rev=" + std::to_string(revision) + ")");
    json result = buildStatusResult(false);
    result["started"] = true;
    return replyText(okResponse(id, std::move(result)));
}

// Stop touches no configuration member itself, so a later start can reuse the stored text and
// options.
std::string ControlRuntime::handleStop(const std::optional<json>& id, const json&) {
    resetRuntimeLocked(false);
    ++revision;
    notifyStateChanged();
    logRuntime("Runtime stopped (rev=" + std::to_string(revision) + ")");
    return replyText(okResponse(id, {{"stopped", true}, {"rev", revision}}));
}

// This handler only resets the runtime and bumps the revision; its reply differs from stop's only
// in the "shutdown" key.
std::string ControlRuntime::handleShutdown(const std::optional<json>& id, const json&) {
    resetRuntimeLocked(false);
    ++revision;
    notifyStateChanged();
    logRuntime("Runtime shutdown requested (rev=" + std::to_string(revision) + ")");
    return replyText(okResponse(id, {{"shutdown", true}, {"rev", revision}}));
}

// Services are switched to their defaults first. If that fails, the reply is an error and no
// member is cleared.
std::string ControlRuntime::handleClearConfig(const std::optional<json>& id, const json&) {
    logRuntime("Clearing runtime configuration");
    // Normalizing an empty object yields the default "bus" and "services".
    const json defaults = normalizeOptions(json::object());
    std::vector<std::string> restarted;
    std::string error;
    if (!applyServices(defaults["bus"], defaults["services"], restarted, error)) {
        emitConsoleLog(ConsoleLogLevel::Error, "runtime", "Failed to clear services: " + error);
        return replyText(errorResponse(id, "E_APPLY_FAILED", error));
    }
    recoveryReason.clear();
    currentBundleFingerprint.clear();
    currentVehicleName.clear();
    currentVehicleText.clear();
    currentBundleFiles.clear();
    currentBundleMetadata = json::object();
    currentOptions = defaults;
    activePresetName.reset();
    // The runtime is reset after the members are cleared, so the stored configuration and the
    // running state end up empty together.
    resetRuntimeLocked(false);
    ++revision;
    persistConfigIfHookedLocked();
    notifyStateChanged();
    logRuntime("Runtime configuration cleared (rev=" + std::to_string(revision) + ")");
    // Clearing always reports a "full" restart, listing whichever services restarted.
    return replyText(
        okResponse(id, {{"cleared", true}, {"rev", revision}, {"effects", restartEffects("full", restarted)}}));
}

}  // namespace karv::app
