#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karv {

// One classic CAN or CAN FD frame. A plain value: copied member by member.
struct CANFrame {
    uint32_t id = 0;                          // arbitration identifier, low 29 bits only
    std::array<uint8_t, 64> data{};           // only the first `length` bytes are meaningful
    uint8_t length = 0;                       // number of data bytes
    bool isFD = false;                        // CAN FD frame
    bool extended = false;                    // 29-bit identifier format
    std::optional<uint64_t> timestampUs;      // capture time, only when a source supplies one

    // Classic frame of up to 8 bytes; `extended` is set exactly when id > 0x7FF.
    // Throws std::invalid_argument for an id of 2^29 or more, or more than 8 bytes.
    // The bytes may come from any contiguous storage (a vector, an ISO-TP frame).
    static CANFrame classic(uint32_t id, std::span<const uint8_t> bytes);
    static CANFrame classic(uint32_t id, std::initializer_list<uint8_t> bytes);
    // CAN FD frame; the byte count must be a valid CAN FD data length (no filler is added).
    static CANFrame fd(uint32_t id, std::span<const uint8_t> bytes);
    static CANFrame fd(uint32_t id, std::initializer_list<uint8_t> bytes);
    // Reads the text form "ID#DATA" (hexadecimal) into a classic frame.
    static CANFrame parse(std::string_view text);

    // True for 0..8, 12, 16, 20, 24, 32, 48 and 64.
    static bool isValidFDLength(size_t length);
    // Smallest valid CAN FD data length that holds `length` bytes (64 for anything above 64).
    static size_t fdLengthFor(size_t length);

    // "0x7E0 [3] 02 10 03"
    std::string toString() const;
    // The meaningful data bytes as a vector.
    std::vector<uint8_t> payload() const;

    bool operator==(const CANFrame&) const = default;
};

}  // namespace karv
