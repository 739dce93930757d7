/*
 * Runs the Nodalink TCP mode on the calling thread. It attaches a server to the bus whose timer
 * callback services due bus tasks at the clock's current time, then starts it and logs the port
 * actually bound. It then polls the stop flag and the optional duration every 20 ms. A local guard
 * is built before start, so the server is stopped and detached on return and also when start
 * throws.
 */
#include "karv/NodalinkMode.h"

#include <chrono>
#include <thread>

#include "karv/CommandLine.h"
#include "karv/ConsoleLog.h"
#include "net/nodalink/NodalinkTCPServer.h"

namespace karv::app {

void runNodalinkTCPServer(VirtualBus& bus, const Clock& clock, uint16_t port, const std::string& host,
                          const std::string& serial, std::optional<int> durationMs) {
    desktop::NodalinkTCPServer server;
    server.setAdapterSerial(serial);
    // The lambda holds the bus and clock by reference. That is only sound because the guard stops
    // the server before this function's frame goes away.
    server.setTimerService([&bus, &clock] { bus.serviceDue(clock.seconds()); });
    bus.attach(server);
    // The server leaves the bus before it is destroyed, however the mode ends.
    struct Detach {
        VirtualBus& bus;
        desktop::NodalinkTCPServer& server;
        ~Detach() {
            server.stop();
            bus.detach(server);
        }
    } detach{bus, server};
    server.start(bus, host, port);
    logging::emitConsoleLog(logging::ConsoleLogLevel::Info, "karvelopp",
                            "Karvelo++ Nodalink TCP listening on " + host + ":" + std::to_string(server.boundPort()));

    const auto begin = std::chrono::steady_clock::now();
    // A stop requested before the loop ends the mode without sleeping even once.
    if (g_should_stop.load(std::memory_order_acquire)) return;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (durationMs) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            // The duration is checked only after each 20 ms sleep, so the mode can overrun it by
            // up to one step. For example, with 50 ms it returns at about 60 ms.
            if (elapsed.count() >= *durationMs) return;
        }
        if (g_should_stop.load(std::memory_order_acquire)) return;
    }
}

}  // namespace karv::app
