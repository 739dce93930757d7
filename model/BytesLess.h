#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace karv {

// Orders byte strings as std::less does (byte by byte, a prefix first), for
// maps and sets keyed by messages. std::less on vectors goes through the
// three-way comparison, whose inlined memcmp GCC 12 warns about in
// optimised builds (it cannot see that a vector's size is never negative);
// comparing the common length here keeps the sizes unsigned throughout.
struct BytesLess {
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
        const size_t common = std::min(a.size(), b.size());
        const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
        return order != 0 ? order < 0 : a.size() < b.size();
    }
};

}  // namespace karv
