// The ENET service broker client and the Nodalink adapter emulation.
#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

bool ControlRuntime::startENETBrokerLocked(const std::string&, const std::string&, const std::string&,
                                           std::string& error) {
    stopENETBrokerLocked();
    error = "The ENET Service Broker client is not available in this build of karv";
    enet.lastError = error;
    emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start ENET Service Broker client: " + error);
    return false;
}

void ControlRuntime::stopENETBrokerLocked() {
    endConnectionLogSessionLocked("ENET Service Broker", "Connection closed", std::nullopt);
    enet.attached = false;
    clearPendingServiceEvents(enet.events);
}

bool ControlRuntime::startNodalinkLocked(const std::string&, uint16_t, std::string& error) {
    stopNodalinkLocked();
    error = "The Nodalink TCP service is not available in this build of karv";
    nodalink.lastError = error;
    emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start Nodalink TCP service: " + error);
    return false;
}

void ControlRuntime::stopNodalinkLocked() {
    endConnectionLogSessionLocked("Nodalink", "Connection closed", std::nullopt);
    nodalink.attached = false;
    clearPendingServiceEvents(nodalink.events);
}

void ControlRuntime::attachStandingServicesLocked() {
    enet.attached = false;
    nodalink.attached = false;
    logger.participantAttached = false;
}

}  // namespace karv::app
