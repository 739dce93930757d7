/*
 * Applies a vehicle bundle and options as one transaction. It first reloads the runtime when
 * asked, then applies the bus and service options. If a load fails before touching anything, it
 * returns false and leaves everything as it was. Any later failure stops the services, resets the
 * runtime, restores the previous bundle members and records a recovery reason. It also bumps the
 * revision and fills `details` so the client knows to retry with "start".
 */
#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

bool ControlRuntime::applyConfigurationLocked(const std::string& vehicleText, const std::vector<BundleFile>& files,
                                              const json& metadata, const json& options, bool reload,
                                              std::vector<std::string>& restartedServices, std::string& error,
                                              json& details) {
    // The callers may pass the runtime's own members: copy before anything changes.
    const std::string previousText = currentVehicleText;
    const std::string previousFingerprint = currentBundleFingerprint;
    const std::string previousName = currentVehicleName;
    const std::vector<BundleFile> previousFiles = currentBundleFiles;
    const json previousMetadata = currentBundleMetadata;

    bool touched = false;
    bool failed = false;
    if (reload) {
        // The loader may overwrite the members that these parameters alias, so it is given its own
        // copies.
        const std::string text = vehicleText;
        const std::vector<BundleFile> fileCopy = files;
        const json metadataCopy = metadata;
        if (!loadRuntimeFromVehicleBundle(text, fileCopy, metadataCopy, error, &touched)) {
            // A load that failed without touching the runtime needs no recovery: there is no
            // revision bump and no notification.
            if (!touched) return false;
            failed = true;
        }
    }
    if (!failed) {
        if (applyServices(options.at("bus"), options.at("services"), restartedServices, error)) {
            // `recoveryReason` is cleared only when a runtime is loaded after the apply.
            if (loadedRuntime) recoveryReason.clear();
            return true;
        }
    }

    // From here the runtime is left stopped, with the previous bundle members restored but not
    // reloaded.
    stopServicesLocked();
    resetRuntimeLocked(false);
    currentVehicleText = previousText;
    currentBundleFingerprint = previousFingerprint;
    currentVehicleName = previousName;
    currentBundleFiles = previousFiles;
    currentBundleMetadata = previousMetadata;
    if (error.empty()) error = "runtime/service reconfiguration failed";
    // The stored reason is cut to 256 by `cutUtf8`.
    recoveryReason = cutUtf8(error, 256);
    // The only revision bump in this method; callers bump the revision themselves on success.
    ++revision;
    details = {{"current_rev", revision},
               {"recovery_required", true},
               {"runtime_stopped", true},
               {"configuration_preserved", true},
               {"retry_method", "start"}};
    notifyStateChanged();
    emitConsoleLog(ConsoleLogLevel::Error, "runtime",
                   "Service apply failed; runtime stopped with previous configuration: " + error);
    return false;
}

}  // namespace karv::app
