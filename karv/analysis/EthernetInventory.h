#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::desktop {

// One IPv4 address of an up, running, broadcast-capable Ethernet interface.
struct EthernetAddress {
    std::string name;
    std::string address;
    std::string broadcast;
    uint32_t index = 0;
    bool linkLocal = false;

    bool operator==(const EthernetAddress&) const = default;
};

// One entry of the system's interface address list, as the selection reads it.
struct InterfaceEntry {
    std::string name;
    unsigned flags = 0;
    // Link-layer entry: whether its hardware type is Ethernet.
    bool linkEntry = false;
    bool ethernetLink = false;
    // IPv4 entry: address and netmask in network byte order.
    std::optional<uint32_t> ipv4;
    std::optional<uint32_t> netmask;
    uint32_t index = 0;
};

// The selection over an interface list: Ethernet interfaces that are up,
// running and broadcast-capable, neither loopback nor point-to-point, with
// IPv4 addresses other than 0.0.0.0 and netmasks other than /32; link-local
// addresses first.
std::vector<EthernetAddress> selectEthernetAddresses(const std::vector<InterfaceEntry>& entries);
// Stable: link-local records first, the system's order otherwise.
void sortAddresses(std::vector<EthernetAddress>& addresses);
// The computer's list; throws std::runtime_error "Cannot list Ethernet interfaces".
std::vector<EthernetAddress> ethernetAddresses();
// The list as JSON objects of "name", "address", "broadcast", "index" and "linkLocal".
nlohmann::json ethernetInventory();
nlohmann::json ethernetInventory(const std::vector<EthernetAddress>& addresses);

}  // namespace karv::desktop
