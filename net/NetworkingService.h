#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/ServiceTelemetry.h"
#include "net/RuntimeControlledService.h"

namespace karv::desktop {

// Base of the TCP/UDP front ends: the runtime-control interface, the traffic
// telemetry and the IPv4 socket set-up they share. The socket functions keep
// no state; the descriptors they return belong to the caller.
class NetworkingService : public RuntimeControlledService, public ServiceTelemetry {
public:
    // Blocking IPv4 listener on host:port (host a dotted IPv4 address,
    // "0.0.0.0" for every interface). A port of 0 is replaced by the one the
    // system chose. Throws std::runtime_error; nothing stays open on failure.
    static int openTcpListener(const std::string& host, uint16_t& port, int backlog,
                               const std::string& name);
    // IPv4 datagram socket bound to bindAddress:port (every interface unless
    // told otherwise), optionally allowed to broadcast. A port of 0 is
    // replaced by the bound one.
    static int openUdpSocket(uint16_t& port, bool broadcast, const std::string& name,
                             const std::string& bindAddress = "0.0.0.0");
    // "<text>: <system text for error>", returned for the caller to throw.
    static std::runtime_error socketError(const std::string& text, int error);
};

}  // namespace karv::desktop
