// karv: the vehicle ECU simulator.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "karv/CANTraceFileLogger.h"
#include "karv/CommandLine.h"
#include "karv/ConsoleLog.h"
#include "karv/ControlMode.h"
#include "karv/StandaloneRun.h"

namespace {

using karv::desktop::CANTraceFileLogger;
using karv::logging::ConsoleLogLevel;
using karv::logging::emitConsoleLog;

// Channel name used for every console message written from main and from the trace report.
constexpr const char* kChannel = "karvelopp";

// Writes the trace summary on every way out once the trace file is set up.
class CanLogReport {
public:
    // Keeps a pointer to the slot rather than to the logger, so the report follows whatever logger
    // the slot holds when it is destroyed.
    explicit CanLogReport(std::unique_ptr<CANTraceFileLogger>* slot) : slot_(slot) {}
    // Waits until every frame recorded so far has been written or has failed, then logs one
    // summary line, at warning level if any frame was dropped or lost.
    ~CanLogReport() {
        // An empty slot means no trace file was configured, so no summary is logged.
        if (!*slot_) return;
        CANTraceFileLogger& logger = **slot_;
        // Snapshot taken once: frames recorded after this point are not waited for.
        const uint64_t recorded = logger.recordedCount();
        // Frames whose write failed are accounted for too, or a full disk would stall the exit.
        while (logger.writtenCount() + logger.failedCount() < recorded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string text = "CAN trace log wrote " + std::to_string(logger.writtenCount()) + " frame(s) to " +
                           logger.path();
        bool warn = false;
        if (logger.droppedCount() != 0) {
            text += "; dropped " + std::to_string(logger.droppedCount()) +
                    " frame(s) to keep live delivery ahead of logging";
            warn = true;
        }
        if (logger.failedCount() != 0) {
            text += "; lost " + std::to_string(logger.failedCount()) + " frame(s) to write errors";
            warn = true;
        }
        emitConsoleLog(warn ? ConsoleLogLevel::Warning : ConsoleLogLevel::Info, kChannel, text);
    }

private:
    std::unique_ptr<CANTraceFileLogger>* slot_;
};

}  // namespace

int main(int argc, char** argv) {
    karv::app::CommandLineResult parsed = karv::app::parseCommandLine(argc, argv);
    // A set exit status means parsing already settled the run, so main returns it without starting
    // anything.
    if (parsed.exitStatus) return *parsed.exitStatus;
    const CommandLineOptions& options = parsed.options;

    // Control mode may replace the logger when another vehicle is applied.
    std::unique_ptr<CANTraceFileLogger> traceLogger;
    std::optional<CanLogReport> report;
    try {
        if (!options.canLogPath.empty()) {
            CANTraceFileLogger::Options loggerOptions;
            loggerOptions.path =
                CANTraceFileLogger::resolveLogPath(options.canLogPath, karv::app::traceLabel(options));
            loggerOptions.channel = options.canLogChannel;
            loggerOptions.capacity = static_cast<size_t>(options.canLogCapacity);
            traceLogger = std::make_unique<CANTraceFileLogger>(loggerOptions);
            emitConsoleLog(ConsoleLogLevel::Info, kChannel, "CAN trace log appending to " + traceLogger->path());
        }
        // Emplaced only after the logger is set up, so a failure while opening the trace file logs
        // the error without a summary.
        report.emplace(&traceLogger);
        const int status = options.controlEnabled ? karv::app::runControlMode(options, traceLogger)
                                                  : karv::app::runStandalone(options, traceLogger.get());
        // The report is destroyed before the logger so its destructor still finds the logger in
        // the slot; the reverse order would skip the summary.
        report.reset();
        traceLogger.reset();
        return status;
    } catch (const std::exception& e) {
        // Same order on the error path, so the summary is printed before the error message.
        report.reset();
        traceLogger.reset();
        emitConsoleLog(ConsoleLogLevel::Error, kChannel, e.what());
        return 1;
    }
}
