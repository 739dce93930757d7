#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

bool ControlRuntime::startExternalCanLocked(const std::string& selector,
                                            const control::ExternalCanAttachOptions& options, std::string& error) {
    VirtualBus& target = attachmentBusLocked();
    if (externalCanBackend) {
        if (!externalCanBackend->attach(selector, options, target, error)) {
            externalCan.lastError = error;
            return false;
        }
        externalCan.selector = selector;
        externalCan.canFd = options.canFd;
        externalCan.bitrate = options.bitrate;
        externalCan.dataBitrate = options.dataBitrate;
        externalCan.listenOnly = options.listenOnly;
        externalCan.termination = options.termination;
        externalCan.attached = true;
        externalCan.lastError.clear();
        enableExternalCanDiagnosticLogLocked(target);
        appendConnectionLogEventLocked(
            "External CAN", "event", {selector, "External CAN"},
            "External CAN bridge attached: " + selector + (options.canFd ? " (CAN-FD)" : " (Classic CAN)") + " @ " +
                std::to_string(options.bitrate) + " bps",
            json{{"kind", "connection_opened"}}, std::nullopt);
        emitConsoleLog(ConsoleLogLevel::Info, "services", "External CAN backend attached to " + selector);
        return true;
    }
    // Without the adapter layer the factory has nothing to open.
    std::string factoryError;
    if (!canDeviceFactory) factoryError = "External CAN adapters are not available in this build of karv";
    error = factoryError.empty() ? "externalCan: no backend available for '" + selector + "'" : factoryError;
    externalCan.lastError = error;
    return false;
}

void ControlRuntime::stopExternalCanLocked() {
    VirtualBus& target = attachmentBusLocked();
    if (externalCanBackend) {
        const bool active = externalCan.attached || externalCanBackend->isAttached();
        externalCanBackend->detach(target);
        {
            std::lock_guard<std::recursive_mutex> lock(target.mutex);
            target.setDiagnosticSink(nullptr);
        }
        analysisBus = nullptr;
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
    const bool active = externalCan.attached;
    externalCan.stopFlag.store(true, std::memory_order_release);
    if (externalCan.receiveThread.joinable() && externalCan.receiveThread.get_id() != std::this_thread::get_id()) {
        externalCan.receiveThread.join();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(target.mutex);
        target.setDiagnosticSink(nullptr);
    }
    pollExternalCanDiagnosticLogLocked();
    endConnectionLogSessionLocked("External CAN", "Connection closed", std::nullopt);
    externalCan.attached = false;
    externalCan.canFd = false;
    externalCan.bitrate = 0;
    externalCan.dataBitrate = 0;
    externalCan.listenOnly = false;
    externalCan.termination.reset();
    if (active) {
        emitConsoleLog(ConsoleLogLevel::Info, "services", "External CAN bridge detached from " + externalCan.selector);
    }
    analysisBus = nullptr;
}

}  // namespace karv::app
