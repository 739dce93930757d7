// The ENET service broker client and the Nodalink adapter emulation.
#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

namespace {

void logInfo(const std::string& text) { emitConsoleLog(ConsoleLogLevel::Info, "services", text); }

}  // namespace

// Any running client is stopped first, then a fresh one is built, given its event sink, started
// and only then attached to the bus. Success records vin, url and mode and clears lastError. On an
// exception the partial state is undone (detached if attached, object dropped), and the message
// goes to both enet.lastError and the caller's error. The return value says which path ran.
bool ControlRuntime::startENETBrokerLocked(const std::string& vin, const std::string& url, const std::string& mode,
                                           std::string& error) {
    stopENETBrokerLocked();
    enet.client.reset();
    try {
        enet.client.emplace();
        // The sink captures this and queues into enet.events, so it is cleared in
        // stopENETBrokerLocked before the client is stopped and dropped.
        enet.client->setEventSink([this](const ServiceEvent& event) { queueServiceEvent(enet.events, event); });
        enet.client->start(bus, vin, url, mode);
        // Attached after start returns, so when start throws, attached is still false and the
        // catch skips the detach.
        bus.attach(*enet.client);
        enet.attached = true;
        enet.vin = vin;
        enet.url = url;
        enet.mode = mode;
        enet.lastError.clear();
        logInfo("ENET Service Broker client started (mode=" + mode + ", url=" + url + ", vin=" + vin + ")");
        return true;
    } catch (const std::exception& e) {
        if (enet.attached) {
            if (enet.client) bus.detach(*enet.client);
            enet.attached = false;
        }
        enet.client.reset();
        enet.lastError = e.what();
        error = e.what();
        emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start ENET Service Broker client: " + error);
        return false;
    }
}

// Can be called with nothing running. The connection log session is ended in every case, but the
// stop line is logged only if a client object existed or the attached flag was set.
void ControlRuntime::stopENETBrokerLocked() {
    const bool active = enet.client.has_value() || enet.attached;
    endConnectionLogSessionLocked("ENET Service Broker", "Connection closed", std::nullopt);
    // Detached only when both the flag and the object are present; the flag is cleared either way,
    // so it never outlives the client.
    if (enet.attached && enet.client) bus.detach(*enet.client);
    enet.attached = false;
    if (enet.client) {
        enet.client->setEventSink(nullptr);
        enet.client->stop();
        enet.client.reset();
    }
    // Events queued before the client was dropped are discarded, so a restarted client begins with
    // an empty queue.
    clearPendingServiceEvents(enet.events);
    if (active) logInfo("ENET Service Broker client stopped");
}

// Follows the broker start, but the server is attached before start (see below), so the catch may
// find attached set. The port recorded is the one boundPort() reports, not the argument.
bool ControlRuntime::startNodalinkLocked(const std::string& host, uint16_t port, std::string& error) {
    stopNodalinkLocked();
    nodalink.server.reset();
    try {
        nodalink.server.emplace();
        // A stored serial is applied only when non-empty; otherwise the server keeps its own.
        if (!nodalink.serial.empty()) nodalink.server->setAdapterSerial(nodalink.serial);
        // Attached before its start: the first tester request may already
        // put frames on the bus.
        bus.attach(*nodalink.server);
        nodalink.attached = true;
        nodalink.server->setEventSink(
            [this](const ServiceEvent& event) { queueServiceEvent(nodalink.events, event); });
        nodalink.server->start(bus, host, port);
        nodalink.host = host;
        nodalink.port = nodalink.server->boundPort();
        nodalink.lastError.clear();
        logInfo("Nodalink TCP service listening on " + nodalink.host + ":" + std::to_string(nodalink.port));
        return true;
    } catch (const std::exception& e) {
        if (nodalink.attached) {
            if (nodalink.server) bus.detach(*nodalink.server);
            nodalink.attached = false;
        }
        // The sink is detached before the object is dropped, because it captures this.
        if (nodalink.server) nodalink.server->setEventSink(nullptr);
        nodalink.server.reset();
        nodalink.lastError = e.what();
        error = e.what();
        emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start Nodalink TCP service: " + error);
        return false;
    }
}

// Same teardown as the broker, but the sink is cleared before the detach and stop. Without a
// server object the attached flag is still forced false.
void ControlRuntime::stopNodalinkLocked() {
    const bool active = nodalink.server.has_value() || nodalink.attached;
    endConnectionLogSessionLocked("Nodalink", "Connection closed", std::nullopt);
    if (nodalink.server) {
        nodalink.server->setEventSink(nullptr);
        if (nodalink.attached) bus.detach(*nodalink.server);
        nodalink.attached = false;
        nodalink.server->stop();
        nodalink.server.reset();
    } else {
        nodalink.attached = false;
    }
    clearPendingServiceEvents(nodalink.events);
    if (active) logInfo("Nodalink TCP service stopped");
}

// Re-attaches whichever service objects exist to the bus and sets each attached flag to match. The
// logger's participant flag is set to false.
void ControlRuntime::attachStandingServicesLocked() {
    // The bus keeps its address across a reset, so the objects' bus
    // references stay valid; only their membership of the fresh bus is new.
    if (enet.client) {
        bus.attach(*enet.client);
        enet.attached = true;
    } else {
        enet.attached = false;
    }
    if (nodalink.server) {
        bus.attach(*nodalink.server);
        nodalink.attached = true;
    } else {
        nodalink.attached = false;
    }
    logger.participantAttached = false;
}

// A backend takes precedence over the device. With neither, a default-constructed health value is
// returned.
CANBusHealth ControlRuntime::externalCanBusHealthLocked() const {
    if (externalCanBackend) return externalCanBackend->busHealth();
    if (externalCan.device) return externalCan.device->busHealth();
    return CANBusHealth{};
}

// Same precedence as the health query: the backend's attachment, else the device's open state,
// else false.
bool ControlRuntime::externalCanOpenLocked() const {
    if (externalCanBackend) return externalCanBackend->isAttached();
    return externalCan.device && externalCan.device->isOpen();
}

// Without a server nothing happens. Otherwise the current External CAN health is copied into the
// server's monitor while holding the monitor's own mutex.
void ControlRuntime::handOverNodalinkBusHealthLocked() {
    if (!nodalink.server) return;
    const CANBusHealth health = externalCanBusHealthLocked();
    std::lock_guard<std::mutex> lock(nodalink.server->healthMonitor.mutex);
    nodalink.server->healthMonitor.health = health;
}

}  // namespace karv::app
