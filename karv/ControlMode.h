#pragma once

#include <memory>
#include <optional>

#include "karv/CANTraceFileLogger.h"
#include "karv/CommandLine.h"
#include "net/zeroconf/ZeroconfPublisher.h"

namespace karv::app {

// Control mode: builds the control runtime, connects it to the trace file in
// `traceLogger` (which a rotation may replace), and serves the control API
// until the stop flag or the duration ends it. Returns the exit status.
int runControlMode(const CommandLineOptions& options, std::unique_ptr<desktop::CANTraceFileLogger>& traceLogger);

// The control service's DNS-SD record on `port`: `name`, else the default
// instance name of this host, and the 15 fixed TXT strings.
desktop::ZeroconfService controlServiceRecord(const std::string& name, uint16_t port);

// The control service's on-listening step: publish "_karvelo-control._tcp"
// into `publisher` unless Zeroconf is off or the host is a loopback address;
// a failed publication leaves the slot empty and the server running.
void publishControlService(const CommandLineOptions& options, uint16_t port,
                           std::optional<desktop::ZeroconfPublisher>& publisher);

}  // namespace karv::app
