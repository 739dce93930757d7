/*
 * Sets up one standalone run: a system clock, a virtual bus with an optional frame trace sink, the
 * vehicle's participants and an optional logger service. It then picks one mode in a fixed
 * priority: request list, SocketCAN bridge, ELM327 TCP, Nodalink TCP. With none selected it
 * returns 0 once the vehicle is loaded, and a port outside 1..65535 gives status 2. The
 * participant guard is declared last, so participants leave the bus before the logger and the
 * runtime are destroyed.
 */
#include "karv/StandaloneRun.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "karv/CANBridgeMode.h"
#include "karv/ConsoleLog.h"
#include "karv/ELM327Mode.h"
#include "karv/LoggerService.h"
#include "karv/NodalinkMode.h"
#include "model/CANFrame.h"
#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "spec/PresetLoader.h"

namespace karv::app {
namespace {

using logging::ConsoleLogLevel;
constexpr const char* kChannel = "karvelopp";

// Writes straight to descriptor 1 and loops because write may take only part of the buffer. For
// example, 4096 bytes could go out as 1000 and then 3096. An error or a zero-byte write ends it
// silently, dropping the rest.
void writeOut(const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(1, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// Runs the bus's timed tasks in real time until none is left.
void drainTimeline(VirtualBus& bus, const Clock& clock) {
    for (;;) {
        std::optional<double> due;
        {
            // The lock is held only to read the next due time, not while sleeping, so other
            // threads can use the bus during the wait.
            std::lock_guard<std::recursive_mutex> lock(bus.mutex);
            due = bus.nextDueTime();
        }
        if (!due) return;
        const double remaining = *due - clock.seconds();
        if (remaining > 0) {
            // Rounding up keeps the wake-up from landing before the due time. For example, 1.5e-9
            // s left becomes a 2 ns sleep.
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(static_cast<long long>(std::ceil(remaining * 1e9))));
        }
        bus.serviceDue(clock.seconds());
    }
}

int runRequestMode(const CommandLineOptions& options, VirtualBus& bus, const Clock& clock) {
    for (const std::string& text : options.requests) {
        const CANFrame frame = CANFrame::parse(text);
        {
            std::lock_guard<std::recursive_mutex> lock(bus.mutex);
            // The request is traced as Tx before dispatch, so it appears in the trace ahead of the
            // answers it triggers.
            bus.appendTrace(TraceDirection::Tx, frame);
            bus.dispatch(frame, nullptr);
        }
        // Draining after each request lets delayed answers reach the trace before the next request
        // is sent.
        drainTimeline(bus, clock);
    }
    std::vector<CANTraceEntry> trace;
    {
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        // The trace is copied under the lock and formatted outside it.
        trace = bus.traceSnapshot();
    }
    std::string out;
    for (const CANTraceEntry& entry : trace) {
        out += entry.toString();
        out += '\n';
    }
    writeOut(out);
    return 0;
}

// Both bounds are inclusive. With low 1, port 0 and 70000 are rejected and 65535 is accepted.
bool portInRange(int port, int low) { return port >= low && port <= 65535; }

// SIGINT and SIGTERM set the stop flag. Without SA_RESTART a signal also ends
// a blocked wait or send at once, so the loops see the flag within one turn.
void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = handleSignal;
    // The empty mask blocks no other signals while the handler runs.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int runStandalone(const CommandLineOptions& options, desktop::CANTraceFileLogger* traceLogger) {
    SystemClock clock;
    VirtualBus bus;
    if (traceLogger != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        // The sink keeps the raw pointer, so the trace logger must outlive every frame the bus
        // records.
        bus.setFrameTraceSink(
            [traceLogger](TraceDirection direction, const CANFrame& frame) { traceLogger->record(direction, frame); });
    }
    LoadedRuntime runtime = PresetLoader::loadVehicle(options.vehiclePath, clock);

    // Declared after the vehicle, so it is torn down before the ECUs.
    std::optional<StandaloneLoggerService> logger;
    if (options.loggerEnabled) {
        // The logger port is checked before any mode is chosen, so a bad logger port fails the run
        // with 2 even in request mode.
        if (!portInRange(options.loggerPort, 1)) {
            logging::emitConsoleLog(ConsoleLogLevel::Error, kChannel, "--nodalink-logger-tcp must be in range 1..65535");
            return 2;
        }
        logger.emplace(bus, clock, options.loggerHost, static_cast<uint16_t>(options.loggerPort));
        logging::emitConsoleLog(ConsoleLogLevel::Info, kChannel,
                                "Karvelo++ Nodalink logger TCP listening on " + options.loggerHost + ":" +
                                    std::to_string(logger->boundPort()));
        if (options.loggerZeroconf) logger->publishZeroconf(options.loggerName);
    }

    // Participants are attached in runtime order, and the guard below detaches them from last to
    // first.
    for (auto& participant : runtime.participants) bus.attach(*participant);
    struct Detach {
        VirtualBus& bus;
        LoadedRuntime& runtime;
        ~Detach() {
            for (auto it = runtime.participants.rbegin(); it != runtime.participants.rend(); ++it) bus.detach(**it);
        }
    } detach{bus, runtime};

    // Request mode runs to completion, so it installs no stop signals.
    if (!options.requests.empty()) return runRequestMode(options, bus, clock);
    if (!options.socketcanSelector.empty()) {
        installStopSignals();
        return runCANBridge(bus, clock, options.socketcanSelector, options.durationMs);
    }
    if (options.elm327Enabled) {
        if (!portInRange(options.elm327Port, 1)) {
            logging::emitConsoleLog(ConsoleLogLevel::Error, kChannel, "--elm327-tcp must be in range 1..65535");
            return 2;
        }
        installStopSignals();
        runELM327TCPServer(bus, clock, static_cast<uint16_t>(options.elm327Port), options.elm327Host,
                           options.durationMs);
        return 0;
    }
    if (options.nodalinkEnabled) {
        if (!portInRange(options.nodalinkPort, 1)) {
            logging::emitConsoleLog(ConsoleLogLevel::Error, kChannel, "--nodalink-tcp must be in range 1..65535");
            return 2;
        }
        installStopSignals();
        runNodalinkTCPServer(bus, clock, static_cast<uint16_t>(options.nodalinkPort), options.nodalinkHost,
                             options.nodalinkSerial, options.durationMs);
        return 0;
    }
    // No mode selected: the vehicle was loaded and validated, and nothing runs.
    return 0;
}

}  // namespace karv::app
