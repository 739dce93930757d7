/*
 * Starts and stops the HSFZ and DoIP servers, stops the ELM327 server, and tears down every
 * service in order. Each start first stops any previous instance. It then builds a server from the
 * stored state and the loaded runtime's reply routes, with its event sink queueing into that
 * service's events. Next it starts the server on the bus, attaches it and records the ports it
 * reports. A throw undoes the attachment, drops the server and stores the message. Each stop ends
 * the connection-log session, detaches, clears the sink, stops the server, clears queued events
 * and logs only if something was running.
 */
#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

namespace {

void logInfo(const std::string& text) { emitConsoleLog(ConsoleLogLevel::Info, "services", text); }

}  // namespace

bool ControlRuntime::startHSFZLocked(const std::string& host, uint16_t tcpPort, uint16_t udpPort,
                                     std::string& error) {
    // Stopping first means a restart never leaves an old server attached or running beside the new
    // one.
    stopHSFZLocked();
    hsfz.server.reset();
    try {
        hsfz.server.emplace();
        hsfz.server->setVehicleAnnouncement(hsfz.vin, hsfz.diagnosticAddress, hsfz.mac);
        hsfz.server->setEventSink([this](const ServiceEvent& event) { queueServiceEvent(hsfz.events, event); });
        hsfz.server->setReplyRoutes(collectReplyRoutes(loadedRuntime.get()));
        hsfz.server->start(bus, host, tcpPort, udpPort);
        // attached is set only after bus.attach returns, so the catch detaches only a server that
        // really got attached.
        bus.attach(*hsfz.server);
        hsfz.attached = true;
        hsfz.host = host;
        // The stored ports are those the server reports after start, not the requested ones.
        hsfz.tcpPort = hsfz.server->tcpPort();
        hsfz.udpPort = hsfz.server->udpPort();
        hsfz.lastError.clear();
        logInfo("HSFZ service listening on " + hsfz.host + " tcp=" + std::to_string(hsfz.tcpPort) +
                " udp=" + std::to_string(hsfz.udpPort));
        return true;
    } catch (const std::exception& e) {
        // Only a throw after the attach, such as one from building the log text, finds attached
        // set here.
        if (hsfz.attached) {
            if (hsfz.server) bus.detach(*hsfz.server);
            hsfz.attached = false;
        }
        hsfz.server.reset();
        hsfz.lastError = e.what();
        error = e.what();
        emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start HSFZ service: " + error);
        return false;
    }
}

bool ControlRuntime::startDoIPLocked(const std::string& host, uint16_t tcpPort, uint16_t udpPort,
                                     std::string& error) {
    stopDoIPLocked();
    doip.server.reset();
    try {
        doip.server.emplace();
        doip.server->setVehicleAnnouncement(doip.vin);
        doip.server->setTesterAddress(doip.testerAddress);
        // Exactly the loaded vehicle's targets: without a vehicle, a physical
        // target is refused rather than acknowledged for no ECU to answer.
        doip.server->setExactDiagnosticTargets(true);
        doip.server->setDiagnosticTargets(collectDiagnosticTargets(loadedRuntime.get()));
        doip.server->setReplyRoutes(collectReplyRoutes(loadedRuntime.get()));
        doip.server->setEventSink([this](const ServiceEvent& event) { queueServiceEvent(doip.events, event); });
        doip.server->start(bus, host, tcpPort, udpPort);
        bus.attach(*doip.server);
        doip.attached = true;
        doip.host = host;
        doip.tcpPort = doip.server->tcpPort();
        doip.udpPort = doip.server->udpPort();
        doip.lastError.clear();
        logInfo("DoIP service listening on " + doip.host + " tcp=" + std::to_string(doip.tcpPort) +
                " udp=" + std::to_string(doip.udpPort));
        return true;
    } catch (const std::exception& e) {
        if (doip.attached) {
            if (doip.server) bus.detach(*doip.server);
            doip.attached = false;
        }
        doip.server.reset();
        doip.lastError = e.what();
        error = e.what();
        emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start DoIP service: " + error);
        return false;
    }
}

void ControlRuntime::stopELM327Locked() {
    // active is read before teardown, so the stop is logged only if a server existed; the session
    // is ended either way.
    const bool active = elm327.server.has_value();
    endConnectionLogSessionLocked(elm327.identityName, "Connection closed", std::nullopt);
    if (elm327.server) {
        elm327.server->setEventSink(nullptr);
        elm327.server->stop();
        elm327.server.reset();
    }
    clearPendingServiceEvents(elm327.events);
    if (active) logInfo("ELM327/STN TCP service stopped");
}

void ControlRuntime::stopHSFZLocked() {
    const bool active = hsfz.server.has_value() || hsfz.attached;
    endConnectionLogSessionLocked("HSFZ", "Connection closed", std::nullopt);
    // The server leaves the bus before it is stopped and destroyed, so the bus keeps no reference
    // to a destroyed server.
    if (hsfz.attached && hsfz.server) bus.detach(*hsfz.server);
    hsfz.attached = false;
    if (hsfz.server) {
        // The sink is cleared before stop(), so events emitted while stopping are not queued;
        // leftovers are then cleared.
        hsfz.server->setEventSink(nullptr);
        hsfz.server->stop();
        hsfz.server.reset();
    }
    clearPendingServiceEvents(hsfz.events);
    if (active) logInfo("HSFZ service stopped");
}

void ControlRuntime::stopDoIPLocked() {
    const bool active = doip.server.has_value() || doip.attached;
    endConnectionLogSessionLocked("DoIP", "Connection closed", std::nullopt);
    if (doip.attached && doip.server) bus.detach(*doip.server);
    doip.attached = false;
    if (doip.server) {
        doip.server->setEventSink(nullptr);
        doip.server->stop();
        doip.server.reset();
    }
    clearPendingServiceEvents(doip.events);
    if (active) logInfo("DoIP service stopped");
}

// Stops every service in a fixed order. The logger uses its shutdown variant, which needs no
// restarted list.
void ControlRuntime::stopServicesLocked() {
    stopKLineLocked();
    stopELM327Locked();
    stopHSFZLocked();
    stopDoIPLocked();
    stopENETBrokerLocked();
    stopNodalinkLocked();
    stopLoggerForShutdownLocked();
    stopExternalCanLocked();
}

}  // namespace karv::app
