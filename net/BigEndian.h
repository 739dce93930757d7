/*
 * Reads and appends unsigned 16- and 32-bit values most significant byte first. Readers take a raw
 * pointer and need two or four readable bytes behind it; appenders grow the vector by that many
 * bytes.
 */
#pragma once

#include <cstdint>
#include <vector>

// Big-endian fields of the DoIP and HSFZ wire formats.
namespace karv::bigendian {

inline uint16_t readU16(const uint8_t* data) {
    // E.g. bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
}

inline uint32_t readU32(const uint8_t* data) {
    return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
           (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
}

inline void appendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace karv::bigendian
