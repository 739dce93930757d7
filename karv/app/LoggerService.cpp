// The Nodalink logger service of the runtime: every bus frame mirrored to
// logger clients, and its DNS-SD publication.
#include <arpa/inet.h>

#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"
#include "net/zeroconf/ServiceNames.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// With nested set, the key is looked up inside the "logger" object, otherwise at the top level of
// services. It returns null if the key is missing or if "logger" is not an object. The pointer
// points into services and lives only as long as services does.
const json* loggerValue(const json& services, bool nested, const char* key) {
    const json* scope = &services;
    if (nested) {
        const auto entry = services.find("logger");
        if (entry == services.end() || !entry->is_object()) return nullptr;
        scope = &*entry;
    }
    const auto it = scope->find(key);
    return it == scope->end() ? nullptr : &*it;
}

void logServices(ConsoleLogLevel level, const std::string& text) { emitConsoleLog(level, "services", text); }

}  // namespace

// Zeroconf is on by default. A boolean logger.zeroconf sets it, and a boolean top-level
// loggerZeroconf then overrides that: {"logger":{"zeroconf":false},"loggerZeroconf":true} gives
// true. Values that are not boolean are ignored.
bool loggerZeroconfEnabled(const json& services) {
    bool enabled = true;
    if (const json* nested = loggerValue(services, true, "zeroconf"); nested != nullptr && nested->is_boolean()) {
        enabled = nested->get<bool>();
    }
    if (const json* flat = loggerValue(services, false, "loggerZeroconf"); flat != nullptr && flat->is_boolean()) {
        enabled = flat->get<bool>();
    }
    return enabled;
}

bool isLoopbackBindHost(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

void ControlRuntime::applyLoggerStepLocked(const json& services, std::vector<std::string>& restarted,
                                           std::string& error, bool& ok) {
    const bool present = logger.present();
    std::string host = present ? logger.host : "0.0.0.0";
    int port = present ? logger.port : 2518;
    // Later sources win: a top-level loggerHost beats logger.loggerHost, which beats logger.host.
    // Non-string values are skipped.
    for (const auto& [nested, key] : {std::pair{true, "host"}, {true, "loggerHost"}, {false, "loggerHost"}}) {
        const json* value = loggerValue(services, nested, key);
        if (value != nullptr && value->is_string()) host = value->get<std::string>();
    }
    for (const auto& [nested, key] : {std::pair{true, "port"}, {true, "loggerPort"}, {false, "loggerPort"}}) {
        const json* value = loggerValue(services, nested, key);
        if (value != nullptr && value->is_number_integer()) port = value->get<int32_t>();
    }
    // The range check comes before the enabled check, so a bad port fails the step even when the
    // logger is off.
    if (port < 1 || port > 65535) {
        error = "loggerPort must be in range 1..65535";
        ok = false;
        return;
    }
    const bool enabled = serviceEnabled(services, "logger");
    if (!present && !enabled) return;
    if (present && !enabled) {
        stopLoggerLocked(false, restarted);
        return;
    }
    // The running port is the bound one, so a restart happens only when the requested host or port
    // differs from what is live.
    if (present && host == logger.host && port == logger.port) return;
    // A stop for restart keeps lastError and does not add "Logger" to restarted, because the name
    // is added only after the new start succeeds.
    if (present) stopLoggerLocked(true, restarted);
    if (!startLoggerLocked(host, static_cast<uint16_t>(port), services, error)) {
        ok = false;
        return;
    }
    restarted.push_back("Logger");
}

// With forRestart the session ends as "Connection restarted". A plain stop also clears lastError
// and reports "Logger" as restarted itself.
void ControlRuntime::stopLoggerLocked(bool forRestart, std::vector<std::string>& restarted) {
    endConnectionLogSessionLocked("Logger", forRestart ? "Connection restarted" : "Connection closed", std::nullopt);
    logger.publisher.reset();  // withdraws the record
    if (logger.participantAttached && logger.participant) bus.detach(*logger.participant);
    logger.participantAttached = false;
    logger.participant.reset();
    if (logger.server) {
        logger.server->setEventSink(nullptr);
        logger.server->stop();
        logger.server.reset();
    }
    clearPendingServiceEvents(logger.events);
    if (!forRestart) logger.lastError.clear();
    logServices(ConsoleLogLevel::Info,
                forRestart ? "Nodalink logger TCP service stopped for restart" : "Nodalink logger TCP service stopped");
    if (!forRestart) restarted.push_back("Logger");
}

// The server is started first and the bus participant built on it second. A throw at any point
// tears both down again and records the message in lastError and error. Zeroconf publishing runs
// after the try, so its failure never fails the start.
bool ControlRuntime::startLoggerLocked(const std::string& host, uint16_t port, const json& services,
                                       std::string& error) {
    try {
        logger.server.reset();
        logger.server.emplace();
        // Server events are only queued into logger.events here. The sink captures this, which is
        // why every stop clears it before destroying the server.
        logger.server->setEventSink([this](const ServiceEvent& event) { queueServiceEvent(logger.events, event); });
        logger.server->start(host, port);
        logger.host = host;
        // The stored port is the one the server reports as bound, not the one requested.
        logger.port = logger.server->boundPort();
        logger.lastError.clear();
        logger.participant.reset();
        logger.participant.emplace(clock, *logger.server);
        bus.attach(*logger.participant);
        logger.participantAttached = true;
        logServices(ConsoleLogLevel::Info, "Nodalink logger TCP service listening on " + logger.host + ":" +
                                               std::to_string(logger.port));
    } catch (const std::exception& e) {
        logger.publisher.reset();
        if (logger.participantAttached && logger.participant) bus.detach(*logger.participant);
        logger.participantAttached = false;
        logger.participant.reset();
        logger.server.reset();
        logger.lastError = e.what();
        error = e.what();
        logServices(ConsoleLogLevel::Error, "Failed to start Nodalink logger TCP service: " + error);
        return false;
    }
    publishLoggerLocked(services);
    return true;
}

// Publishing is skipped when zeroconf is off or the bind host is loopback; the instance name is
// derived from the bound port.
void ControlRuntime::publishLoggerLocked(const json& services) {
    if (!loggerZeroconfEnabled(services)) return;
    if (isLoopbackBindHost(logger.host)) {
        logServices(ConsoleLogLevel::Warning, "Nodalink logger Zeroconf disabled for loopback bind host " +
                                                  logger.host + " (use host 0.0.0.0 for discovery)");
        return;
    }
    // Any earlier publisher is dropped before the new one is created.
    logger.publisher.reset();
    logger.publisher.emplace();
    const desktop::ZeroconfService record =
        desktop::nodalinkLoggerRecord(desktop::defaultLoggerServiceName(logger.port), logger.port);
    if (logger.publisher->start(record)) {
        logServices(ConsoleLogLevel::Info, "Nodalink logger Zeroconf publishing as \"" + record.instanceName + "\"");
        return;
    }
    // The logger goes on without its record.
    logServices(ConsoleLogLevel::Warning, "Nodalink logger Zeroconf disabled: " + logger.publisher->lastError());
    logger.publisher.reset();
}

// Unlike stopLoggerLocked, this calls stop() on the publisher before dropping it. It keeps
// lastError, logs nothing and reports to no restarted list.
void ControlRuntime::stopLoggerForShutdownLocked() {
    // The session of a logger that goes down with everything else ends too.
    endConnectionLogSessionLocked("Logger", "Connection closed", std::nullopt);
    if (logger.publisher) {
        logger.publisher->stop();
        logger.publisher.reset();
    }
    if (logger.participantAttached && logger.participant) bus.detach(*logger.participant);
    logger.participantAttached = false;
    logger.participant.reset();
    if (logger.server) {
        logger.server->setEventSink(nullptr);
        logger.server->stop();
        logger.server.reset();
    }
    clearPendingServiceEvents(logger.events);
}

// Attaches the existing logger participant to the bus if it is not attached; otherwise it does
// nothing.
void ControlRuntime::attachLoggerParticipantLocked() {
    if (logger.participant && !logger.participantAttached) {
        bus.attach(*logger.participant);
        logger.participantAttached = true;
    }
}

}  // namespace karv::app
