/*
 * Runs control mode. It builds the control runtime, wires the optional CAN trace logger into it,
 * serves the control API over TCP, and publishes a DNS-SD record once the server reports its port.
 * The caller's logger is reached through a unique_ptr reference, so the rotate hook can replace it
 * while the frame sink keeps using the same slot; the bus mutex orders each swap against frame
 * delivery. The frame sink is set to null before returning, because the hooks capture that slot by
 * reference.
 */
#include "karv/ControlMode.h"

#include <arpa/inet.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ControlTCPServer.h"
#include "net/zeroconf/ServiceNames.h"

namespace karv::app {

namespace {

using desktop::CANTraceFileLogger;
using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

constexpr const char* kChannel = "karvelopp";

bool isLoopbackHost(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

void installStopSignals() {
    // sa_flags 0 leaves out SA_RESTART, so a blocking call interrupted by SIGINT or SIGTERM
    // returns with EINTR rather than resuming, and loops get to check the stop flag.
    struct sigaction action {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

desktop::ZeroconfService controlServiceRecord(const std::string& name, uint16_t port) {
    std::string instance = name;
    if (instance.empty()) {
        const std::string host = desktop::hostnameBasename();
        // Example: port 9000 on host "bench" gives "Karvelo++ Control bench:9000"; an empty or
        // "localhost" host name gives "Karvelo++ Control:9000".
        instance = host.empty() || host == "localhost" ? "Karvelo++ Control:" + std::to_string(port)
                                                       : "Karvelo++ Control " + host + ":" + std::to_string(port);
    }
    // Constants: a client learns what actually runs through "hello".
    return desktop::ZeroconfService{instance,
                                    "_karvelo-control._tcp",
                                    port,
                                    {"process=karvelopp", "runtime=karvelopp", "transport=tcp-jsonl", "api=6",
                                     "apiVersion=6", "controlApiVersion=1", "streamingSubscribe=true",
                                     "service.canBus=true", "service.logger=true", "service.nodalink=true",
                                     "service.elm327=true", "service.hsfz=true", "service.doip=true",
                                     "service.externalCan=false", "service.enetServiceBroker=true"}};
}

void publishControlService(const CommandLineOptions& options, uint16_t port,
                           std::optional<desktop::ZeroconfPublisher>& publisher) {
    if (!options.controlZeroconf) return;
    if (isLoopbackHost(options.controlHost)) {
        emitConsoleLog(ConsoleLogLevel::Warning, kChannel,
                       "control Zeroconf disabled for loopback bind host " + options.controlHost +
                           " (use --control-host 0.0.0.0 for discovery)");
        return;
    }
    // Any earlier publisher is stopped and dropped before a new one is made, so repeated calls
    // keep a single publisher in the slot.
    if (publisher) publisher->stop();
    publisher.reset();
    publisher.emplace();
    const desktop::ZeroconfService record = controlServiceRecord(options.controlName, port);
    if (publisher->start(record)) {
        emitConsoleLog(ConsoleLogLevel::Info, kChannel,
                       "Karvelo++ control Zeroconf publishing as \"" + record.instanceName + "\"");
        return;
    }
    // The error text is read before stop and reset; the slot ends empty.
    emitConsoleLog(ConsoleLogLevel::Warning, kChannel, "control Zeroconf disabled: " + publisher->lastError());
    publisher->stop();
    publisher.reset();
}

int runControlMode(const CommandLineOptions& options, std::unique_ptr<CANTraceFileLogger>& traceLogger) {
    // Checked before the uint16_t cast below, which would otherwise wrap a value such as 65536 to
    // 0.
    if (options.controlPort < 0 || options.controlPort > 65535) {
        emitConsoleLog(ConsoleLogLevel::Error, kChannel, "--control-port must be in range 0..65535");
        return 2;
    }
    installStopSignals();
    // Outlives the runtime: the record is withdrawn after everything else went down.
    std::optional<desktop::ZeroconfPublisher> publisher;
    ControlRuntime runtime(options.vehiclePath);
    {
        // 0 stands for "no --owner-pid"; the store is made under runtimeMutex.
        std::lock_guard lock(runtime.runtimeMutex);
        runtime.ownerPid.store(options.ownerPid.value_or(0), std::memory_order_release);
    }
    if (traceLogger) {
        // The sink runs under the bus mutex; a rotation swaps the logger under
        // the same mutex, so no frame ever reaches a logger being destroyed.
        runtime.setFrameTraceSink(
            [&traceLogger](TraceDirection direction, const CANFrame& frame) {
                // The lambda holds the slot, not a logger, so after a rotation frames reach the
                // new logger.
                if (traceLogger) traceLogger->record(direction, frame);
            },
            traceLogger->path());
        auto rotate = [&traceLogger, &runtime, &options](const std::string& vehicleName) -> std::string {
            std::error_code ec;
            // Rotation happens only when --can-log names a directory; a file path keeps the
            // current logger and reports its path. An is_directory error also counts as "not a
            // directory".
            const bool directory = std::filesystem::is_directory(options.canLogPath, ec) && !ec;
            if (!directory) return traceLogger ? traceLogger->path() : std::string();
            CANTraceFileLogger::Options loggerOptions;
            loggerOptions.path =
                CANTraceFileLogger::resolveLogPath(options.canLogPath, vehicleName.empty() ? "control" : vehicleName);
            loggerOptions.channel = options.canLogChannel;
            loggerOptions.capacity = static_cast<size_t>(options.canLogCapacity);
            loggerOptions.installCrashHandler = true;
            // The new file first: when it cannot be opened the old one goes on.
            auto next = std::make_unique<CANTraceFileLogger>(loggerOptions);
            // Taken over before the swap, so the process-wide crash drain already points at the
            // new file when the old logger is destroyed.
            if (traceLogger) next->takeOverCrashHandling(*traceLogger);
            {
                std::lock_guard<std::recursive_mutex> lock(runtime.bus.mutex);
                std::swap(traceLogger, next);
            }
            // The old logger is destroyed after the lock scope, so its teardown does not run while
            // the bus mutex is held.
            next.reset();
            emitConsoleLog(ConsoleLogLevel::Info, kChannel, "CAN trace log continues in " + traceLogger->path());
            return traceLogger->path();
        };
        auto mark = [&traceLogger](const std::string& text) {
            if (traceLogger) traceLogger->mark(text);
        };
        runtime.setCanTraceHooks(rotate, mark);
    }
    // Blocks until the stop flag or the duration ends the server; the last argument is the
    // on-listening step, which receives the port to publish.
    runControlTCPServer(runtime, static_cast<uint16_t>(options.controlPort), options.controlHost, options.durationMs,
                        &g_should_stop, [&options, &publisher](uint16_t port) { publishControlService(options, port, publisher); });
    // Cleared before returning, because the sink and hooks refer to the caller's logger slot and
    // to this function's locals.
    runtime.setFrameTraceSink(nullptr, "");
    return 0;
}

}  // namespace karv::app
