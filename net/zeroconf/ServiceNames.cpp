/*
 * Derives the machine's short host name and, from it, the default instance name that
 * nodalinkLoggerRecord uses when it is given an empty one.
 */
#include "net/zeroconf/ServiceNames.h"

#include <unistd.h>

#include <array>

namespace karv::desktop {

// Example: "bench.lab.local." loses its trailing dot and then everything from the first dot,
// giving "bench"; "..." empties and becomes "localhost".
std::string hostnameBasenameOf(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name.empty() ? "localhost" : name;
}

std::string hostnameBasename() {
    std::array<char, 256> buffer{};
    // Only 255 of the 256 zero-filled bytes are offered, so even a truncated name still ends in a
    // zero byte.
    if (::gethostname(buffer.data(), 255) != 0) return "localhost";
    return hostnameBasenameOf(std::string(buffer.data()));
}

std::string defaultLoggerServiceName(uint16_t port) {
    const std::string host = hostnameBasename();
    if (host.empty() || host == "localhost") return "Karvelo++ Logger:" + std::to_string(port);
    // Example: host "bench" and port 5000 give "Karvelo++ bench:5000".
    return "Karvelo++ " + host + ":" + std::to_string(port);
}

ZeroconfService nodalinkLoggerRecord(const std::string& instanceName, uint16_t port) {
    return ZeroconfService{instanceName.empty() ? defaultLoggerServiceName(port) : instanceName,
                           "_nodalink-log._tcp",
                           port,
                           {"process=karvelo", "interface=virtual", "channel=virtual", "bitrate=0"}};
}

}  // namespace karv::desktop
