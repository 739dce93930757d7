#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reduces resolved DNS-SD announcements to one group per distinct node and
// orders each group's addresses so that the most direct one is tried first.
namespace karv::discovery {

struct Observation {
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> addresses;
};

struct Group {
    std::size_t first = 0;  // position of the group's first observation
    std::vector<std::string> addresses;
};

std::vector<Group> group(const std::vector<Observation>& observations);
// True when address a is to be tried before b (a strict weak order).
bool prefer_address(const std::string& a, const std::string& b);

}  // namespace karv::discovery
