// The external CAN attachment: one real adapter joined to the attachment bus,
// either through an embedding program's backend or through a device, the
// bridge that makes it a bus participant and the thread that reads it.

#include <algorithm>
#include <cctype>
#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// Frames injected per hold of the runtime mutex: control requests and the
// control loop get the mutex between batches of a flood.
constexpr size_t kIntakeBatch = 512;

// Lowers only the ASCII letters A to Z, one byte at a time, so every other byte passes through
// unchanged and the prefix tests below match without regard to case or locale; for example
// "PEAK_USB_FD:0" becomes "peak_usb_fd:0".
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// rfind with a start position of 0 can only match at index 0, so this is true exactly when `text`
// begins with `prefix`.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The adapter family's label in log lines and the connection log.
std::string backendLabel(const std::string& selector) {
    // The prefixes are tried in order on the lowered selector and the first match wins; a selector
    // that matches none of them, such as "can0", gets "SocketCAN".
    const std::string lower = lowerAscii(selector);
    if (startsWith(lower, "toucan")) return "TouCAN/IOKit";
    if (startsWith(lower, "peak_usb_fd:")) return "PEAK/IOKit";
    if (startsWith(lower, "gs_usb:")) return "gs_usb/IOKit";
    if (startsWith(lower, "openport") || startsWith(lower, "/dev/cu.") || startsWith(lower, "cu.")) {
        return "OpenPort/serial";
    }
    return "SocketCAN";
}

}  // namespace

// Both attach paths end here, so a backend attach and a device attach leave the same recorded
// options, the same attached flag and a cleared lastError. Diagnostic logging is then enabled on
// the bus that the adapter was just joined to.
void ControlRuntime::markExternalCanAttachedLocked(const std::string& selector,
                                                  const control::ExternalCanAttachOptions& options,
                                                  VirtualBus& target) {
    externalCan.selector = selector;
    externalCan.canFd = options.canFd;
    externalCan.bitrate = options.bitrate;
    externalCan.dataBitrate = options.dataBitrate;
    externalCan.listenOnly = options.listenOnly;
    externalCan.termination = options.termination;
    externalCan.attached = true;
    externalCan.lastError.clear();
    enableExternalCanDiagnosticLogLocked(target);
}

// With an embedding backend set, the backend alone does the attach and this code creates no
// device, bridge or receive thread. Otherwise a device from canDeviceFactory is wrapped in a
// bridge, joined to the bus and read by its own thread. Every failure returns false with both
// `error` and externalCan.lastError set.
bool ControlRuntime::startExternalCanLocked(const std::string& selector,
                                            const control::ExternalCanAttachOptions& options, std::string& error) {
    VirtualBus& target = attachmentBusLocked();
    if (externalCanBackend) {
        // On a failed backend attach, nothing is marked attached and no connection-log event is
        // written.
        if (!externalCanBackend->attach(selector, options, target, error)) {
            externalCan.lastError = error;
            return false;
        }
        markExternalCanAttachedLocked(selector, options, target);
        appendConnectionLogEventLocked(
            "External CAN", "event", {selector, "External CAN"},
            "External CAN bridge attached: " + selector + (options.canFd ? " (CAN-FD)" : " (Classic CAN)") + " @ " +
                std::to_string(options.bitrate) + " bps",
            json{{"kind", "connection_opened"}}, std::nullopt);
        emitConsoleLog(ConsoleLogLevel::Info, "services", "External CAN backend attached to " + selector);
        return true;
    }

    try {
        desktop::CanOpenOptions open;
        open.selfTest = desktop::CanSelfTestMode::none;
        open.bitrate = options.bitrate;
        open.fd = options.canFd;
        open.dataBitrate = options.dataBitrate;
        open.listenOnly = options.listenOnly;
        open.termination = options.termination;
        open.receiveAll = options.receiveAll;
        // The identifiers the emulated ECUs listen on, duplicates kept.
        if (loadedRuntime && &target == &bus) {
            for (const auto& participant : loadedRuntime->participants) {
                const std::vector<uint32_t> ids = participant->arbitrationIds();
                open.filterIds.insert(open.filterIds.end(), ids.begin(), ids.end());
            }
        } else if (vehicleAnalysis && &target == &vehicleAnalysis->bus) {
            // A CAN analysis listens for its reply identifiers.
            open.filterIds = vehicleAnalysis->acceptanceIds;
        }
        std::string factoryError;
        std::unique_ptr<desktop::ICanDevice> device =
            canDeviceFactory ? canDeviceFactory(selector, open, factoryError) : nullptr;
        // A missing factory is handled like a factory that returned no device: the generic message
        // is used unless the factory filled factoryError.
        if (!device) {
            error = factoryError.empty() ? "externalCan: no backend available for '" + selector + "'" : factoryError;
            externalCan.lastError = error;
            return false;
        }
        const std::string label = backendLabel(selector);
        auto bridge = std::make_unique<desktop::PhysicalCANBridge>(*device, desktop::PhysicalCANBridge::Callback{});
        // From here on the members own both, so a failure below is undone by the stop.
        externalCan.bridge.reset();
        externalCan.device = std::move(device);
        externalCan.bridge = std::move(bridge);
        // The bridge joins the bus before the attached flag is set. If a later step throws, the
        // catch below detaches it itself.
        target.attach(*externalCan.bridge);
        externalCan.device->setStateChangeSink([this] { notifyStateChanged(); });
        markExternalCanAttachedLocked(selector, options, target);
        // The receive thread starts only after the device, the bridge and the attached state are
        // all in place, because the loop reads externalCan.device once, as it starts.
        startExternalCanPumpLocked();
        appendConnectionLogEventLocked("External CAN", "event", {selector, "External CAN"},
                                       "External CAN bridge attached: " + selector + " via " + label,
                                       json{{"kind", "connection_opened"}}, std::nullopt);
        emitConsoleLog(ConsoleLogLevel::Info, "services", label + " bridge attached to " + selector);
        return true;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        externalCan.lastError = message;
        // The bridge may be on the bus before the attached flag was set.
        if (externalCan.bridge && target.isAttached(*externalCan.bridge)) target.detach(*externalCan.bridge);
        // The stop frees the device, bridge and thread that were set up before the throw. It
        // leaves lastError unchanged, so the message stays reportable.
        stopExternalCanLocked();
        error = message;
        emitConsoleLog(ConsoleLogLevel::Error, "services",
                       "Failed to attach external CAN bridge to " + selector + ": " + message);
        return false;
    }
}

void ControlRuntime::startExternalCanPumpLocked() {
    // The flag is cleared before the thread starts; otherwise the flag left set by an earlier stop
    // would end the new loop at its first check. This release store pairs with the acquire loads
    // in the loop.
    externalCan.stopFlag.store(false, std::memory_order_release);
    externalCan.receiveThread = std::thread([this] { externalCanReceiveLoop(); });
}

// Returns false only when a stop sets the flag before the mutex is taken; the flag is checked
// about once per millisecond while this waits.
bool ControlRuntime::lockForExternalCanIntake() {
    // Never wait for the runtime mutex past a stop: the stop holds it while it
    // joins this thread.
    return runtimeMutex.lockUnless([this] { return externalCan.stopFlag.load(std::memory_order_acquire); },
                                   std::chrono::milliseconds(1));
}

void ControlRuntime::externalCanReceiveLoop() {
    // A stop that already ran before this thread was scheduled ends it here.
    if (externalCan.stopFlag.load(std::memory_order_acquire)) return;
    // The device and the bridge are replaced or freed only after this thread
    // was joined, so reading the pointers here is safe.
    desktop::ICanDevice* device = externalCan.device.get();
    bool locked = false;
    try {
        while (device != nullptr) {
            // The 1 ms timeout lets an idle loop notice a stop about once per millisecond, and
            // closing the device makes a pending receive return.
            std::optional<CANFrame> frame = device->receive(std::chrono::milliseconds(1));
            if (!frame) {
                if (externalCan.stopFlag.load(std::memory_order_acquire)) return;
                continue;
            }
            if (!lockForExternalCanIntake()) return;  // the frame arrived during a stop: dropped
            locked = true;
            // When there is no bridge, the frame is dropped, but the mutex is still released
            // below.
            if (externalCan.bridge) {
                VirtualBus& target = attachmentBusLocked();
                externalCan.bridge->injectReceivedFrame(target, *frame);
                // Each hold injects the first frame plus up to 511 more, polled with no wait, and
                // the batch ends early when the device is empty or closed. For example, a backlog
                // of 1,200 frames goes in holds of 512, 512 and 176, with the mutex released
                // between them.
                for (size_t n = 1; n < kIntakeBatch && device->isOpen(); ++n) {
                    std::optional<CANFrame> more = device->receive(std::chrono::milliseconds(0));
                    if (!more) break;
                    externalCan.bridge->injectReceivedFrame(target, *more);
                }
                externalCan.lastError.clear();
            }
            runtimeMutex.unlock();
            locked = false;
            if (externalCan.stopFlag.load(std::memory_order_acquire)) return;
        }
    } catch (const std::exception& e) {
        // Any exception from receive or injection ends the thread. A held mutex is released first
        // because FairMutex is not recursive, and taking it again while holding it would never
        // succeed.
        if (locked) runtimeMutex.unlock();
        // The error is recorded only when no stop is under way. The mutex is taken just to write
        // lastError, and notifyStateChanged runs after it is released.
        if (externalCan.stopFlag.load(std::memory_order_acquire) || !lockForExternalCanIntake()) return;
        externalCan.lastError = e.what();
        runtimeMutex.unlock();
        notifyStateChanged();
    }
}

void ControlRuntime::stopExternalCanLocked() {
    VirtualBus& target = attachmentBusLocked();
    if (externalCanBackend) {
        // `active` is computed before the detach, so the detach log line appears only when
        // something was attached.
        const bool active = externalCan.attached || externalCanBackend->isAttached();
        externalCanBackend->detach(target);
        {
            // The sink is cleared under the bus mutex, since deliveries on other threads of that
            // bus call it.
            std::lock_guard<std::recursive_mutex> lock(target.mutex);
            target.setDiagnosticSink(nullptr);
        }
        analysisBus = nullptr;
        // With the sink removed, nothing new can be queued, and this poll runs before the session
        // closes.
        pollExternalCanDiagnosticLogLocked();
        endConnectionLogSessionLocked("External CAN", "Connection closed", std::nullopt);
        externalCan.attached = false;
        externalCan.canFd = false;
        externalCan.bitrate = 0;
        externalCan.dataBitrate = 0;
        externalCan.listenOnly = false;
        externalCan.termination.reset();
        if (active) {
            emitConsoleLog(ConsoleLogLevel::Info, "services",
                           "External CAN backend detached from " + externalCan.selector);
        }
        return;
    }
    const bool active = externalCan.attached || externalCan.device || externalCan.bridge;
    // Order matters here: set the stop flag, close the device so a blocked receive returns, then
    // join. The loop's raw device pointer stays valid because the device and bridge are freed only
    // after the join.
    externalCan.stopFlag.store(true, std::memory_order_release);
    if (externalCan.device) externalCan.device->close();  // a receive in progress returns
    if (externalCan.receiveThread.joinable()) {
        // The stop holds the runtime mutex while it joins, and the loop stops waiting for that
        // mutex within about a millisecond once the flag is set. A thread cannot join itself
        // (std::thread::join throws), so a stop running on the receive thread detaches it instead.
        if (externalCan.receiveThread.get_id() != std::this_thread::get_id()) {
            externalCan.receiveThread.join();
        } else {
            externalCan.receiveThread.detach();
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(target.mutex);
        target.setDiagnosticSink(nullptr);
    }
    pollExternalCanDiagnosticLogLocked();
    endConnectionLogSessionLocked("External CAN", "Connection closed", std::nullopt);
    // This check also covers a bridge left on the bus by a start that failed before setting the
    // attached flag.
    if (externalCan.bridge && target.isAttached(*externalCan.bridge)) target.detach(*externalCan.bridge);
    externalCan.attached = false;
    externalCan.canFd = false;
    externalCan.bitrate = 0;
    externalCan.dataBitrate = 0;
    externalCan.listenOnly = false;
    externalCan.termination.reset();
    if (externalCan.device) externalCan.device->close();
    // The bridge is freed before the device, and the device's state-change sink, which captures
    // `this`, is cleared before the device is freed.
    externalCan.bridge.reset();
    if (externalCan.device) externalCan.device->setStateChangeSink(nullptr);
    externalCan.device.reset();
    if (active) {
        emitConsoleLog(ConsoleLogLevel::Info, "services", "External CAN bridge detached from " + externalCan.selector);
    }
    // Both stop paths end with analysisBus cleared.
    analysisBus = nullptr;
}

}  // namespace karv::app
