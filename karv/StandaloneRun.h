#pragma once

#include "karv/CANTraceFileLogger.h"
#include "karv/CommandLine.h"

namespace karv::app {

// Runs one of the standalone modes (request, CAN bridge, ELM327 TCP, Nodalink
// TCP) around a virtual bus of its own and returns the exit status. The trace
// logger may be null.
int runStandalone(const CommandLineOptions& options, desktop::CANTraceFileLogger* traceLogger);

}  // namespace karv::app
