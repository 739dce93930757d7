#pragma once

#include <cstdint>
#include <string>

namespace karv::desktop {

// Identity of one attached USB device, as listed without opening it.
struct UsbDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // Bus number in the top byte, then one nibble per port from the root; 0 when unknown.
    uint32_t locationId = 0;
    uint32_t address = 0;   // USB device address on its bus
    std::string serial;     // serial number text, possibly empty

    bool operator==(const UsbDeviceInfo&) const = default;
};

}  // namespace karv::desktop
