// The status and health reports: captured under the runtime mutex, rendered
// by the request's deferred builder after it has been released.
#include <mutex>

#include "karv/app/ConnectionLogState.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/EcuSnapshot.h"
#include "karv/app/HealthReport.h"
#include "karv/app/ServiceOptions.h"
#include "karv/app/StatusDocument.h"
#include "karv/app/Utf8Text.h"
#include "model/CANBusHealth.h"

namespace karv::app {

using nlohmann::json;

namespace {

// Reads the counters once through counters(), so the byte, message and last-time values all come
// from the same reading.
void copyCounters(CapturedService& out, ServiceTelemetry const& telemetry) {
    TelemetryCounters const c = telemetry.counters();
    out.rxBytes = c.rxBytes;
    out.txBytes = c.txBytes;
    out.rxMessages = c.rxMessages;
    out.txMessages = c.txMessages;
    out.lastRx = c.lastRxTime;
    out.lastTx = c.lastTxTime;
}

// Only key and name are set; every flag stays false and every optional empty, so a service shows
// as inactive unless the caller fills it in.
CapturedService named(char const* key, std::string name) {
    CapturedService s;
    s.key = key;
    s.name = std::move(name);
    return s;
}

}  // namespace

// While a response is being built, the builder is stored on it and an empty object stands in for
// the result; the builder runs later. With no current response, the builder runs at once, inside
// the caller's lock.
json ControlRuntime::deferOrRender(std::function<json()> builder) {
    if (currentResponse != nullptr) {
        currentResponse->deferredBuilder = std::move(builder);
        return json::object();
    }
    return builder();
}

std::function<json()> ControlRuntime::captureStatusResult() {
    auto status = std::make_shared<CapturedStatus>();
    // The options copy is rebuilt only when the revision has moved, so repeated status requests at
    // one revision share a single immutable copy instead of deep-copying the options each time.
    if (!optionsSnapshot || optionsSnapshotRevision != static_cast<int64_t>(revision)) {
        optionsSnapshot = std::make_shared<const json>(currentOptions);
        optionsSnapshotRevision = static_cast<int64_t>(revision);
    }
    status->options = optionsSnapshot;
    status->running = loadedRuntime != nullptr;
    status->kLineAdapterPresent = klineAdapter != nullptr;
    status->rev = revision;
    status->activePreset = activePresetName.value_or("");
    status->specPath = vehiclePath;
    status->canTraceLog = tracePath;
    status->recoveryReason = recoveryReason;
    status->participants = loadedRuntime ? loadedRuntime->participants.size() : 0;
    status->traceEntries = bus.traceSize();
    status->traceTotal = bus.trafficCounters().totalTracedFrames;
    status->timestamp = connectionLogNow();
    status->canInterfacesRevision = hotplugMonitor ? hotplugMonitor->eventCount() : 0;
    status->vehicleAnalysis = vehicleAnalysis ? vehicleAnalysis->status() : json{{"state", "idle"}};

    status->connectionLogHistoryCount = connectionLog.connectionLogHistory.size();
    if (auto const* session = connectionLog.displayed()) {
        status->connectionLogActive = true;
        status->connectionLogSessionId = session->id;
        status->connectionLogService = session->service;
        status->connectionLogPeer = session->peer;
        status->connectionLogStartedAt = session->startedAt;
        // Dropped events are counted along with the kept ones, e.g. 5 dropped and 20 kept give 25.
        status->connectionLogEventCount = session->droppedEvents + session->events.size();
    }
    // With no loaded runtime, the trace, services and ECUs stay empty and only the top-level
    // fields are shown.
    if (!loadedRuntime) return StatusRenderer{status};

    // The trace is copied into an immutable shared vector, so rendering after the mutex is
    // released reads a fixed copy.
    status->trace = std::make_shared<const std::vector<CANTraceEntry>>(bus.traceSnapshot());
    // Falls back to an empty object when the options are not an object or have no "services".
    json const& services = currentOptions.is_object() && currentOptions.contains("services")
                               ? currentOptions["services"]
                               : json::object();
    status->services.reserve(kStatusServiceOrder.size());

    CapturedService canBus = named("canBus", "Internal Bus");
    // Active and connected both follow the options' enable flag, and clients equals the
    // participant count only while the service is enabled.
    canBus.active = canBus.connected = serviceEnabled(services, "canBus");
    canBus.clients = canBus.connected ? status->participants : 0;
    TrafficCounters const traffic = bus.trafficCounters();
    // Tx frames were handed in by testers: the emulated vehicle received them.
    canBus.rxBytes = traffic.txBytes;
    canBus.rxMessages = traffic.txFrames;
    canBus.lastRx = traffic.lastTxTime;
    // The other direction is swapped the same way: the bus's rx counters become this service's tx
    // counters.
    canBus.txBytes = traffic.rxBytes;
    canBus.txMessages = traffic.rxFrames;
    canBus.lastTx = traffic.lastRxTime;
    status->services.push_back(std::move(canBus));

    CapturedService can = named("externalCan", "External CAN");
    can.active = can.connected = externalCanOpenLocked();
    can.clients = can.connected ? 1 : 0;
    std::string const deviceError = externalCan.device ? externalCan.device->lastError() : std::string();
    // The device's own error comes first, and the stored lastError is used only when the device
    // reports none. validUtf8 keeps invalid bytes from making the JSON dump throw.
    can.error = validUtf8(deviceError.empty() ? externalCan.lastError : deviceError);
    can.showsCanSettings = true;
    // Bitrates are reported only while attached; otherwise they stay absent.
    if (externalCan.attached) {
        can.bitrate = externalCan.bitrate;
        can.dataBitrate = externalCan.dataBitrate;  // recorded with CAN FD on or off
    }
    can.reconnecting = externalCan.device ? externalCan.device->reconnecting() : false;
    can.busHealth = canBusHealthJson(externalCanBusHealthLocked());  // empty without an adapter
    // This is 0 rather than absent when there is no bridge.
    can.suppressedEchoFrames = externalCan.bridge ? externalCan.bridge->suppressedEchoFrames() : 0;
    if (externalCan.bridge) copyCounters(can, *externalCan.bridge);
    status->services.push_back(std::move(can));

    CapturedService kline = named("externalKLine", "");
    kline.isKLineService = true;
    kline.active = klineAdapter ? klineAdapter->isOpen() : false;
    kline.error = validUtf8(klineError);
    if (klineAdapter) {
        KLineAdapter* adapter = klineAdapter.get();
        // The adapter's status is asked for when the document is rendered, not when it is
        // captured.
        kline.extraStatus = [adapter] { return adapter->status(); };
    }
    status->services.push_back(std::move(kline));

    CapturedService elm = named("elm327", elm327.identityName);
    if (elm327.server) {
        elm.active = elm327.server->running();
        elm.clients = elm327.server->clientCount();
        // Active means the server is running, while connected means it has at least one client.
        elm.connected = elm.clients != 0;
        copyCounters(elm, *elm327.server);
    }
    elm.error = validUtf8(elm327.lastError);
    // The listen address is shown only while the server runs.
    if (elm.active) {
        elm.listenHost = elm327.host;
        elm.listenPort = elm327.port;
        elm.listenIsWildcard = elm327.host == "0.0.0.0";
    }
    status->services.push_back(std::move(elm));

    // Shared by HSFZ and DoIP. Unlike ELM327, active equals connected, meaning at least one
    // client. The address is reported only while a server exists, but the wildcard flag is set
    // either way.
    auto gateway = [&](char const* key, char const* name, auto const& service) {
        CapturedService s = named(key, name);
        s.showsUdpPort = true;
        s.listenIsWildcard = service.host == "0.0.0.0";
        if (service.server) {
            s.clients = service.server->clientCount();
            s.active = s.connected = s.clients != 0;
            copyCounters(s, *service.server);
            s.listenHost = service.host;
            s.listenPort = service.tcpPort;
            s.udpPort = service.udpPort;
        }
        s.error = validUtf8(service.lastError);
        status->services.push_back(std::move(s));
    };
    gateway("hsfz", "HSFZ", hsfz);
    gateway("doip", "DoIP", doip);

    CapturedService broker = named("enetServiceBroker", "ENET Service Broker");
    broker.showsVehiclePort = true;
    broker.mode = enet.mode;
    broker.error = validUtf8(enet.lastError);
    if (enet.client) {
        desktop::ENETBrokerClient::Status const client = enet.client->status();
        // The broker counts as active whenever a client object exists. A non-empty error from the
        // client replaces enet's stored error.
        broker.active = true;
        broker.connected = client.connected;
        broker.clients = client.connected ? 1 : 0;
        copyCounters(broker, *enet.client);
        if (!client.lastError.empty()) broker.error = validUtf8(client.lastError);
        broker.testerPort = client.testerPort;
        broker.vehiclePort = client.vehiclePort;
        // Host and name are left absent, not empty, when the client has none.
        if (!client.brokerHost.empty()) broker.brokerHost = validUtf8(client.brokerHost);
        if (!client.brokerName.empty()) broker.brokerName = validUtf8(client.brokerName);
    }
    status->services.push_back(std::move(broker));

    CapturedService adapter = named("nodalink", "Nodalink");
    adapter.listenIsWildcard = nodalink.host == "0.0.0.0";
    if (nodalink.server) {
        adapter.clients = nodalink.server->clientCount();
        adapter.active = adapter.connected = adapter.clients != 0;
        copyCounters(adapter, *nodalink.server);
        adapter.listenHost = nodalink.host;
        adapter.listenPort = nodalink.port;
    }
    adapter.error = validUtf8(nodalink.lastError);
    status->services.push_back(std::move(adapter));

    CapturedService loggerEntry = named("logger", "Logger");
    if (logger.server) {
        loggerEntry.clients = logger.server->clientCount();
        loggerEntry.active = loggerEntry.connected = loggerEntry.clients != 0;
        copyCounters(loggerEntry, *logger.server);
        loggerEntry.listenHost = logger.host;
        loggerEntry.listenPort = logger.port;
        // Unlike Nodalink, the wildcard flag is set only while a server exists.
        loggerEntry.listenIsWildcard = logger.host == "0.0.0.0";
    }
    loggerEntry.error = validUtf8(logger.lastError);
    status->services.push_back(std::move(loggerEntry));

    for (auto const& info : runtimeEcus(loadedRuntime.get())) status->ecus.push_back(captureEcu(info, bus));
    return StatusRenderer{status};
}

// The bool argument is ignored, so every status request builds the full document.
json ControlRuntime::buildStatusResult(bool) { return deferOrRender(captureStatusResult()); }

// Clears the bus traffic counters and those of every service object that exists; the K-Line
// adapter has none here.
void ControlRuntime::resetStatusCountersLocked() {
    bus.resetTrafficCounters();
    if (elm327.server) elm327.server->resetCounters();
    if (hsfz.server) hsfz.server->resetCounters();
    if (doip.server) doip.server->resetCounters();
    if (enet.client) enet.client->resetCounters();
    if (externalCan.bridge) externalCan.bridge->resetCounters();
    if (nodalink.server) nodalink.server->resetCounters();
    if (logger.server) logger.server->resetCounters();
}

json ControlRuntime::buildHealthResult() {
    HealthCapture capture;
    capture.running = loadedRuntime != nullptr;
    capture.rev = revision;
    capture.participants = loadedRuntime ? loadedRuntime->participants.size() : 0;
    capture.traceEntries = bus.traceSize();
    // The capture is copied by value into the builder, so rendering needs no runtime state.
    return deferOrRender([capture] { return renderHealth(capture); });
}

}  // namespace karv::app
