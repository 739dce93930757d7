#pragma once

#include <memory>

#include "karv/CANTraceFileLogger.h"
#include "karv/CommandLine.h"

namespace karv::app {

// Control mode: builds the control runtime, connects it to the trace file in
// `traceLogger` (which a rotation may replace), and serves the control API
// until the stop flag or the duration ends it. Returns the exit status.
int runControlMode(const CommandLineOptions& options, std::unique_ptr<desktop::CANTraceFileLogger>& traceLogger);

// The control service's on-listening step: publish "_karvelo-control._tcp"
// unless Zeroconf is off or the host is a loopback address.
void publishControlService(const CommandLineOptions& options, uint16_t port);

}  // namespace karv::app
