#pragma once

#include <string>

#include "karv/app/ConnectionLogState.h"
#include "model/ServiceTelemetry.h"

namespace karv::app {

// The services whose events feed the connection log, in drain order.
enum class ServiceEventSource {
    Logger,
    Nodalink,
    HSFZ,
    DoIP,
    ENET,
    ELM327,
};

// The session label of a source ("Logger", "Nodalink", "HSFZ", "DoIP",
// "ENET Service Broker"); the ELM327 server's label is its configured name,
// which the caller passes as `elm327Name`.
std::string serviceEventLabel(ServiceEventSource source, std::string const& elm327Name);

// Turns one service event into connection-log operations: open or extend the
// service's session, add an event, end the session. Kinds a service does not
// report are ignored. Peer and detail are made valid UTF-8 first.
void logServiceEvent(ConnectionLog& log, ServiceEventSource source, std::string const& elm327Name,
                     ServiceEvent const& record);

}  // namespace karv::app
