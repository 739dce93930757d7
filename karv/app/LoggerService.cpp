#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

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

}  // namespace

void ControlRuntime::applyLoggerStepLocked(const json& services, std::vector<std::string>& restarted,
                                           std::string& error, bool& ok) {
    const bool present = logger.present();
    std::string host = present ? logger.host : "0.0.0.0";
    int port = present ? logger.port : 2518;
    for (const auto& [nested, key] : {std::pair{true, "host"}, {true, "loggerHost"}, {false, "loggerHost"}}) {
        const json* value = loggerValue(services, nested, key);
        if (value != nullptr && value->is_string()) host = value->get<std::string>();
    }
    for (const auto& [nested, key] : {std::pair{true, "port"}, {true, "loggerPort"}, {false, "loggerPort"}}) {
        const json* value = loggerValue(services, nested, key);
        if (value != nullptr && value->is_number_integer()) port = value->get<int32_t>();
    }
    if (port < 1 || port > 65535) {
        error = "loggerPort must be in range 1..65535";
        ok = false;
        return;
    }
    const bool enabled = serviceEnabled(services, "logger");
    if (!enabled) return;
    // The logger server is not part of this build: enabling it fails like a failed start.
    error = "The Nodalink logger service is not available in this build of karv";
    logger.lastError = error;
    emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start Nodalink logger TCP service: " + error);
    ok = false;
    (void)restarted;
    (void)host;
}

void ControlRuntime::stopLoggerForShutdownLocked() {
    // The session of a logger that goes down with everything else ends too.
    endConnectionLogSessionLocked("Logger", "Connection closed", std::nullopt);
    clearPendingServiceEvents(logger.events);
}

void ControlRuntime::attachLoggerParticipantLocked() {}

}  // namespace karv::app
