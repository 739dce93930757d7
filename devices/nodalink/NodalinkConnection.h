#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// What the Nodalink client's session and its probing share: the adapter's
// address, the bounded connect and the process-wide probe cache.
namespace karv::desktop::nodalinkclient {

struct AdapterAddress {
    std::string host;
    uint16_t port = 0;
    bool fromEnvironment = false;
};

// The fixed access-point address and port 129, unless KARV_NODALINK_HOST /
// KARV_NODALINK_PORT say otherwise.
AdapterAddress accessPoint();

struct Connection {
    int fd = -1;            // non-blocking, close-on-exec; -1 when no connection was made
    bool resolved = false;  // the host resolved to at least one address
    std::string error;      // reason of the last failed attempt
    bool timedOut = false;  // the last failed attempt ran out of time
};

// Tries every address of the host until one connects, all within one deadline.
Connection connectWithin(const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline);

// "nodalink:<host>" with ":<port>" unless the port is 129.
std::string selectorFor(const std::string& host, uint16_t port);

// A session opened on "<host>:<port>": a cached identity of another address is forgotten.
void sessionOpenedOn(const std::string& key);

// Raises or lowers the count of open sessions.
void countSession(int delta);

// Sends all bytes with one send call (no SIGPIPE, interruptions repeated).
bool sendOnce(int fd, const std::string& bytes);

}  // namespace karv::desktop::nodalinkclient
