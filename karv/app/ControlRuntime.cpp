/*
 * Builds and tears down the control runtime and holds its small shared helpers. The constructor
 * takes the embedder's factory, stores and adapters, falling back to the desktop CAN opener. It
 * also starts the hot-plug monitor and, for a non-empty vehicle path, loads the vehicle or throws.
 * The state counter pairs stateMutex with stateCondition, so waiters sleep until
 * notifyStateChanged moves the sequence past the value they saw.
 */
#include "karv/app/ControlRuntime.h"

#include <exception>
#include <stdexcept>

#include "devices/DesktopCanFactory.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using nlohmann::json;

ControlRuntime::ControlRuntime(std::string path) : ControlRuntime(std::move(path), ControlRuntimeOptions{}) {}

namespace {

std::unique_ptr<desktop::ICanDevice> openDefaultCanDevice(const std::string& selector,
                                                          const desktop::CanOpenOptions& options, std::string& error) {
    return desktop::openDesktopCanDevice(selector, options, error);
}

}  // namespace

ControlRuntime::ControlRuntime(std::string path, ControlRuntimeOptions options)
    : canDeviceFactory(options.canDeviceFactory ? std::move(options.canDeviceFactory)
                                                : CanDeviceFactory(openDefaultCanDevice)),
      presetStore(std::move(options.presetStore)),
      canInterfaceLister(std::move(options.canInterfaceLister)),
      externalCanBackend(std::move(options.externalCanBackend)),
      vehiclePath(std::move(path)),
      currentBundleMetadata(nullptr),
      currentOptions(normalizeOptions(json::object())) {
    klineAdapter = std::move(options.klineAdapter);
    ethernetAddressSource = std::move(options.ethernetAddressSource);
    // The bus keeps no clock of its own: its timed work runs on `clock`,
    // which the control loop and the ELM327 timer hook read.
    // Adapter arrivals and removals wake status subscribers; the callback
    // touches only the state counter.
    hotplugMonitor = std::make_unique<desktop::CanHotplugMonitor>([this] { notifyStateChanged(); });
    // An empty path leaves the runtime without a vehicle; a load failure throws, so the
    // constructor never returns a runtime whose load failed.
    if (!vehiclePath.empty()) {
        std::string error;
        if (!loadRuntimeFromVehiclePath(vehiclePath, error)) {
            throw std::runtime_error("control runtime init failed: " + error);
        }
    }
}

ControlRuntime::~ControlRuntime() {
    hotplugMonitor.reset();
    std::lock_guard lock(runtimeMutex);
    stopServicesLocked();
}

void ControlRuntime::setFrameTraceSink(FrameTraceSink sink, std::string label) {
    {
        std::lock_guard lock(runtimeMutex);
        frameTraceSink = std::move(sink);
        // The label is kept only while a sink is set, so clearing the sink also clears tracePath.
        tracePath = frameTraceSink ? std::move(label) : std::string();
        std::lock_guard<std::recursive_mutex> busLock(bus.mutex);
        bus.setFrameTraceSink(frameTraceSink);
    }
    // Notifies only after both the runtime mutex and the bus mutex are released.
    notifyStateChanged();
}

void ControlRuntime::setCanTraceHooks(RotateHook rotate, MarkHook mark) {
    std::lock_guard lock(runtimeMutex);
    rotateHook = std::move(rotate);
    markHook = std::move(mark);
}

void ControlRuntime::rotateCanTraceLocked() {
    if (!rotateHook || !frameTraceSink) return;
    std::string name;
    try {
        // Parsed with exceptions and comments off. Invalid text gives a discarded value, which is
        // not an object, so the hook receives an empty name.
        const json vehicle = json::parse(currentVehicleText, nullptr, false, false);
        if (vehicle.is_object()) {
            const auto it = vehicle.find("name");
            if (it != vehicle.end() && it->is_string()) name = it->get<std::string>();
        }
    } catch (const std::exception&) {
        name.clear();
    }
    // The hook's returned text becomes the new trace label.
    tracePath = rotateHook(name);
}

void ControlRuntime::notifyStateChanged() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ++stateSequence;
    }
    stateCondition.notify_all();
}

uint64_t ControlRuntime::stateSequenceValue() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return stateSequence;
}

uint64_t ControlRuntime::waitForStateChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(stateMutex);
    // The predicate guards against spurious wakeups. When the timeout expires first, the returned
    // value can still equal seen.
    stateCondition.wait_for(lock, timeout, [&] { return stateSequence != seen; });
    return stateSequence;
}

VirtualBus& ControlRuntime::attachmentBusLocked() { return analysisBus != nullptr ? *analysisBus : bus; }

json restartEffects(std::string_view mode, const std::vector<std::string>& restarted) {
    // Example: mode "full" with {"elm327"} gives
    // {"restart":"full","restarted_services":["elm327"]}; an empty list gives an empty array.
    json effects = {{"restart", std::string(mode)}, {"restarted_services", json::array()}};
    for (const std::string& name : restarted) effects["restarted_services"].push_back(name);
    return effects;
}

}  // namespace karv::app
