#pragma once

#include <cstdint>
#include <vector>

namespace karv {

// One configured diagnostic trouble code.
struct DTC {
    std::vector<uint8_t> bytes;  // the code as sent; the engines choose how many bytes they use
    uint8_t status = 0;          // ISO 14229-1 status bits

    bool operator==(DTC const&) const = default;
};

}  // namespace karv
