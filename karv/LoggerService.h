#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "net/nodalink/LoggerParticipant.h"
#include "net/nodalink/NodalinkLoggerTCPServer.h"
#include "net/zeroconf/ZeroconfPublisher.h"

namespace karv::app {

// The Nodalink logger service of a standalone run: the logger server and the
// participant that feeds it every frame of the run's bus. The participant is
// attached on construction (before the vehicle's ECUs) and detached before
// either object goes away.
class StandaloneLoggerService {
public:
    // Starts the server on host:port; throws what the server's start throws.
    StandaloneLoggerService(VirtualBus& bus, const Clock& clock, const std::string& host, uint16_t port);
    ~StandaloneLoggerService();
    StandaloneLoggerService(const StandaloneLoggerService&) = delete;
    StandaloneLoggerService& operator=(const StandaloneLoggerService&) = delete;

    uint16_t boundPort() const { return server.boundPort(); }
    const std::string& host() const { return server.bindHost(); }
    desktop::NodalinkLoggerTCPServer& loggerServer() { return server; }

    // Publishes the logger record by Zeroconf under `name` (empty: the
    // default name of the bound port), whatever the bind host, and logs the
    // outcome; a failure only costs the record.
    void publishZeroconf(const std::string& name);

private:
    VirtualBus& bus;
    desktop::NodalinkLoggerTCPServer server;
    nodalink::LoggerParticipant participant;
    // Withdrawn first at tear-down.
    std::optional<desktop::ZeroconfPublisher> publisher;
};

}  // namespace karv::app
