#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karv::hsfz {

inline constexpr uint16_t controlDiagnosticMessage = 0x0001;
inline constexpr uint16_t controlAcknowledge = 0x0002;
inline constexpr uint16_t controlVehicleIdentification = 0x0011;
inline constexpr size_t headerSize = 6;  // length (4) and control word (2)

// One HSFZ message. Its wire image: length (4, big-endian, payload size + 2
// for the two address bytes), control word (2), source, target, payload.
struct Message {
    uint16_t controlWord = 0;
    uint8_t source = 0;
    uint8_t target = 0;
    std::vector<uint8_t> payload;

    std::vector<uint8_t> frame() const;
};

// Exactly `length` upper-cased letters and digits taken from `text` in order
// (a leading "0x"/"0X" prefix is skipped, other characters are dropped), or
// `fallback` unchanged when the text holds fewer. A length of 0 gives the
// fallback.
std::string sanitizeHexString(std::string_view text, size_t length, std::string_view fallback);

// The 56-byte vehicle identification answer: length 50, control word 0x0011,
// then "DIAGADR<2>BMWMAC<12>BMWVIN<17>" (no address bytes).
std::vector<uint8_t> vehicleAnnouncement(std::string_view vin, std::string_view diagnosticAddress,
                                         std::string_view mac);

}  // namespace karv::hsfz
