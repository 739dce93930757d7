/*
 * Lists the IPv4 addresses a tester could use on the machine's Ethernet-framed interfaces.
 * getifaddrs reports the link type and the IPv4 address as separate entries, so ethernetAddresses
 * flattens both into InterfaceEntry records. selectEthernetAddresses then keeps addresses whose
 * interface name also has an Ethernet link entry and whose flags and netmask fit. Each kept
 * address gets its broadcast address and interface index, and link-local ones are sorted first.
 * ethernetInventory turns the list into a JSON array.
 */
#include "karv/analysis/EthernetInventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace karv::desktop {

namespace {

// Up, broadcast, loopback, point-to-point and running: exactly up, broadcast
// and running must be set.
constexpr unsigned kFlagMask = IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_RUNNING;
constexpr unsigned kFlagsWanted = IFF_UP | IFF_BROADCAST | IFF_RUNNING;

// Takes an address in network byte order and returns an empty string if it cannot be formatted.
std::string dotted(uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace

// Stable, so link-local addresses move to the front and both groups keep their original order.
void sortAddresses(std::vector<EthernetAddress>& addresses) {
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const EthernetAddress& a, const EthernetAddress& b) { return a.linkLocal && !b.linkLocal; });
}

// Two passes, because an interface's link entry and its IPv4 entry can come in any order.
std::vector<EthernetAddress> selectEthernetAddresses(const std::vector<InterfaceEntry>& entries) {
    std::set<std::string> ethernet;
    for (const InterfaceEntry& entry : entries) {
        if (entry.linkEntry && entry.ethernetLink) ethernet.insert(entry.name);
    }
    std::vector<EthernetAddress> result;
    for (const InterfaceEntry& entry : entries) {
        if (!entry.ipv4 || !entry.netmask || ethernet.count(entry.name) == 0) continue;
        if ((entry.flags & kFlagMask) != kFlagsWanted) continue;
        // Address 0 is skipped, and so is an all-ones netmask, which has no distinct broadcast
        // address.
        if (*entry.ipv4 == 0 || *entry.netmask == 0xFFFFFFFFu) continue;
        EthernetAddress record;
        record.name = entry.name;
        record.address = dotted(*entry.ipv4);
        record.broadcast = dotted(*entry.ipv4 | ~*entry.netmask);
        record.index = entry.index;
        record.linkLocal = record.address.rfind("169.254.", 0) == 0;
        result.push_back(std::move(record));
    }
    sortAddresses(result);
    return result;
}

std::vector<EthernetAddress> ethernetAddresses() {
    ifaddrs* list = nullptr;
    // The list is freed only after the loop, on the success path.
    if (::getifaddrs(&list) != 0) throw std::runtime_error("Cannot list Ethernet interfaces");
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_name == nullptr) continue;
        InterfaceEntry entry;
        entry.name = item->ifa_name;
        entry.flags = item->ifa_flags;
        if (item->ifa_addr->sa_family == AF_PACKET) {
            // Linux describes an Ethernet link by its hardware type (bridges,
            // veth, tap and wireless links are Ethernet-framed as well).
            entry.linkEntry = true;
            entry.ethernetLink = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr)->sll_hatype == ARPHRD_ETHER;
        } else if (item->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
            if (item->ifa_netmask != nullptr) {
                entry.netmask = reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr;
            }
            // if_nametoindex returns 0 when the name is unknown.
            entry.index = ::if_nametoindex(item->ifa_name);
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return selectEthernetAddresses(entries);
}

nlohmann::json ethernetInventory(const std::vector<EthernetAddress>& addresses) {
    // Returns an empty JSON array when there are no addresses.
    nlohmann::json list = nlohmann::json::array();
    for (const EthernetAddress& address : addresses) {
        list.push_back({{"name", address.name},
                        {"address", address.address},
                        {"broadcast", address.broadcast},
                        {"index", address.index},
                        {"linkLocal", address.linkLocal}});
    }
    return list;
}

nlohmann::json ethernetInventory() { return ethernetInventory(ethernetAddresses()); }

}  // namespace karv::desktop
