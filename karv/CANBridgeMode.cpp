/*
 * Joins one desktop CAN adapter to the virtual bus for a bridge session and pumps both until the
 * stop flag or the duration ends it.
 */
#include "karv/CANBridgeMode.h"

#include <chrono>
#include <memory>

#include "devices/DesktopCanFactory.h"
#include "devices/PhysicalCANBridge.h"
#include "karv/CommandLine.h"
#include "karv/ConsoleLog.h"

namespace karv::app {

int runCANBridge(VirtualBus& bus, const Clock& clock, const std::string& selector, std::optional<int> durationMs) {
    constexpr const char* channel = "karvelopp";
    std::string error;
    std::unique_ptr<desktop::ICanDevice> device = desktop::openDesktopCanDevice(selector, 500000u, error);
    if (!device) {
        logging::emitConsoleLog(logging::ConsoleLogLevel::Error, channel,
                                error.empty() ? "No desktop CAN backend matched " + selector : error);
        return 1;
    }
    {
        // The bridge refers to the device, so it lives in this inner scope and is detached and
        // destroyed before the device is reset; its frame callback ignores every frame.
        auto bridge = std::make_unique<desktop::PhysicalCANBridge>(
            *device, [](desktop::PhysicalBridgeDirection, const CANFrame&) {});
        bus.attach(*bridge);
        logging::emitConsoleLog(logging::ConsoleLogLevel::Info, channel,
                                "Karvelo++ desktop CAN bridge listening on " + selector);
        const auto start = std::chrono::steady_clock::now();
        // Each round polls the adapter with a 5 ms argument, then services bus work due at the
        // clock's time; the duration is checked only afterwards, so at least one round always
        // runs.
        while (!g_should_stop.load(std::memory_order_acquire)) {
            bridge->pollOnce(bus, std::chrono::milliseconds(5));
            bus.serviceDue(clock.seconds());
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (durationMs && elapsed.count() >= *durationMs) break;
        }
        bus.detach(*bridge);
    }
    device.reset();
    return 0;
}

}  // namespace karv::app
