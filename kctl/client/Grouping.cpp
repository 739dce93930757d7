/*
 * Collapses resolved service observations into one entry per node and orders each entry's
 * addresses. classify parses an address text into loopback, link-local, IPv4 and usable flags;
 * prefer_address compares those flags and then the text. group keys observations by folded name,
 * folded host and port, keeps only usable addresses, sorts them with prefer_address and removes
 * duplicates. The result follows the map's key order, not input order.
 */
#include "kctl/client/Grouping.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace karv::discovery {

namespace {

struct AddressClass {
    bool loopback = false;
    bool link_local = false;
    bool ipv4 = false;
    bool usable = false;
};

// ASCII-only case folding with one trailing dot dropped, so "Node.Local." and "node.local" match.
std::string foldName(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An empty string yields all-false flags and so is never usable. Text that is neither IPv4 nor
// IPv6 is taken as a host name: usable, and loopback only when it folds to "localhost".
AddressClass classify(const std::string& text) {
    AddressClass c;
    if (text.empty()) return c;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        c.ipv4 = true;
        c.loopback = v4[0] == 127;
        c.link_local = v4[0] == 169 && v4[1] == 254;
        const bool any = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
        const bool broadcast = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
        const bool multicast = v4[0] >= 224 && v4[0] <= 239;
        c.usable = !any && !broadcast && !multicast;
        return c;
    }
    unsigned char v6[16];
    // A zone suffix such as "fe80::1%eth0" is cut before parsing, but the full text is kept as the
    // address.
    const std::string bare = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) {
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char zero[16] = {};
        c.loopback = std::memcmp(v6, loop, 16) == 0;
        c.link_local = v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
        c.usable = std::memcmp(v6, zero, 16) != 0 && v6[0] != 0xFF;
        return c;
    }
    c.loopback = foldName(text) == "localhost";
    c.usable = true;
    return c;
}

}  // namespace

bool prefer_address(const std::string& a, const std::string& b) {
    const AddressClass ca = classify(a);
    const AddressClass cb = classify(b);
    return std::make_tuple(!ca.loopback, ca.link_local, !ca.ipv4, std::string_view(a)) <
           std::make_tuple(!cb.loopback, cb.link_local, !cb.ipv4, std::string_view(b));
}

std::vector<Group> group(const std::vector<Observation>& observations) {
    std::map<std::tuple<std::string, std::string, uint16_t>, Group> groups;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const Observation& o = observations[i];
        // An observation lacking name, host or port creates no group at all.
        if (o.name.empty() || o.host.empty() || o.port == 0) continue;
        const auto key = std::make_tuple(foldName(o.name), foldName(o.host), o.port);
        auto [it, created] = groups.try_emplace(key);
        // first records the index of the observation that created the key, even when that
        // observation had no usable address.
        if (created) it->second.first = i;
        for (const std::string& address : o.addresses)
            if (classify(address).usable) it->second.addresses.push_back(address);
    }
    std::vector<Group> result;
    for (auto& [key, g] : groups) {
        std::sort(g.addresses.begin(), g.addresses.end(), prefer_address);
        // After sorting, identical texts are adjacent, so unique removes them; "fe80::1%eth0" and
        // "fe80::1%eth1" are distinct and both stay.
        g.addresses.erase(std::unique(g.addresses.begin(), g.addresses.end()), g.addresses.end());
        // Groups left with no usable address are dropped.
        if (!g.addresses.empty()) result.push_back(std::move(g));
    }
    return result;
}

}  // namespace karv::discovery
