#pragma once

#include <cstdint>
#include <string>

#include "net/zeroconf/ZeroconfPublisher.h"

namespace karv::desktop {

// The machine's short host name: gethostname without trailing dots and
// without the domain; "localhost" when unavailable or empty.
std::string hostnameBasename();

// Default instance name of the Nodalink logger record on `port`:
// "Karvelo++ <host>:<port>", or "Karvelo++ Logger:<port>" on a host
// called localhost.
std::string defaultLoggerServiceName(uint16_t port);

// The Nodalink logger record on `port`: type "_nodalink-log._tcp" with the
// TXT strings of a virtual channel. An empty name takes the default one.
ZeroconfService nodalinkLoggerRecord(const std::string& instanceName, uint16_t port);

// Reduces a raw host name by the rules of hostnameBasename (exposed for tests).
std::string hostnameBasenameOf(std::string name);

}  // namespace karv::desktop
