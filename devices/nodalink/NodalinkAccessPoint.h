#pragma once

#include <cstdint>

namespace karv::desktop {

// The address a Nodalink adapter gives itself on the access point it opens;
// it is also the DHCP server identifier of that network.
inline constexpr const char* nodalinkAccessPointHost = "192.168.4.1";
inline constexpr uint8_t nodalinkAccessPointOctets[4] = {192, 168, 4, 1};
inline constexpr uint16_t nodalinkDefaultPort = 129;

}  // namespace karv::desktop
