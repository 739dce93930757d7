#pragma once

#include <cstdint>

namespace karv {

// The CAN transport that all emulated ECUs of one vehicle use.
enum class TransportProfile : uint32_t {
    isotp = 0,    // ISO-TP on classic CAN
    isotpFd = 1,  // ISO-TP on CAN FD
    saeTp20 = 2,  // VW TP2.0 (KWP2000 ECUs)
};

}  // namespace karv
