#pragma once

// Small byte helpers shared by the service files of the UDS engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace karv::uds_detail {

using Bytes = std::vector<uint8_t>;

// Negative response codes the engine answers with.
inline constexpr uint8_t serviceNotSupported = 0x11;
inline constexpr uint8_t subFunctionNotSupported = 0x12;
inline constexpr uint8_t incorrectMessageLength = 0x13;
inline constexpr uint8_t conditionsNotCorrect = 0x22;
inline constexpr uint8_t requestSequenceError = 0x24;
inline constexpr uint8_t requestOutOfRange = 0x31;
inline constexpr uint8_t securityAccessDenied = 0x33;
inline constexpr uint8_t invalidKey = 0x35;
inline constexpr uint8_t uploadDownloadNotAccepted = 0x70;
inline constexpr uint8_t transferDataSuspended = 0x71;
inline constexpr uint8_t generalProgrammingFailure = 0x72;
inline constexpr uint8_t wrongBlockSequenceCounter = 0x73;
inline constexpr uint8_t serviceNotSupportedInActiveSession = 0x7F;

inline Bytes negative(uint8_t serviceId, uint8_t code) {
    return Bytes{0x7F, serviceId, code};
}

inline bool contains(Bytes const& list, uint8_t value) {
    for (uint8_t entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

inline uint16_t readU16(Bytes const& bytes, size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A big-endian unsigned number of `count` bytes starting at `at` (0 for no
// bytes). Nothing when its value does not fit in 64 bits: address and size
// fields may be up to 15 bytes long.
inline std::optional<uint64_t> readBigEndian(Bytes const& bytes, size_t at, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        if ((value >> 56) != 0) {
            return std::nullopt;
        }
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

inline void appendU16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace karv::uds_detail
