#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "model/uds/UDSServiceExtension.h"

namespace karv {

// A small tester-writable memory window reached through private TesterPresent
// sub-functions: 3E 30 reports version, buffer sizes and base address, 3E 32
// writes bytes at an address, 3E 33 reads a written definition block and
// answers generated data for the address ranges it lists. Every other request
// is declined.
class TessaroExtension : public UDSServiceExtension {
public:
    // One address range of a definition.
    struct Entry {
        uint32_t address = 0;
        uint8_t length = 0;  // 1 to 255

        bool operator==(Entry const&) const = default;
    };

    static constexpr uint16_t defaultVersion = 0x0101;
    static constexpr uint16_t defaultMaximumBuffer = 0x03FF;
    static constexpr uint16_t defaultRecommendedBuffer = 0x008A;
    static constexpr uint32_t defaultBaseAddress = 0x5003B000;

    TessaroExtension(uint16_t version = defaultVersion, uint16_t maximumBuffer = defaultMaximumBuffer,
                     uint16_t recommendedBuffer = defaultRecommendedBuffer,
                     uint32_t baseAddress = defaultBaseAddress);

    std::optional<std::vector<std::vector<uint8_t>>> handle(std::vector<uint8_t> const& request) override;

    // The ranges of a definition block; empty when the block is malformed.
    static std::vector<Entry> parseDefinition(std::span<uint8_t const> block);

    uint16_t version;
    uint16_t maximumBuffer;
    uint16_t recommendedBuffer;
    uint32_t baseAddress;
    std::vector<uint8_t> buffer;              // max(maximumBuffer, 1) bytes; never resized
    std::map<uint32_t, uint32_t> definitions;  // start address -> byte count of the last write there
};

}  // namespace karv
