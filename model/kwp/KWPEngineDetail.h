#pragma once

// Small byte helpers shared by the service files of the KWP2000 engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace karv::kwp_detail {

using Bytes = std::vector<uint8_t>;

// 7F, the service identifier and the negative response code.
inline Bytes negative(uint8_t serviceId, uint8_t code) { return Bytes{0x7F, serviceId, code}; }

inline bool contains(Bytes const& list, uint8_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Big-endian number of `count` bytes at `at`; nothing when it does not fit in 64 bits.
inline std::optional<uint64_t> bigEndian(Bytes const& bytes, size_t at, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (value > (UINT64_MAX >> 8)) {
            return std::nullopt;
        }
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

// An address-and-length format byte names no address bytes or no size bytes.
inline bool formatRefused(uint8_t format) { return format < 0x10 || (format & 0x0F) == 0; }

}  // namespace karv::kwp_detail
