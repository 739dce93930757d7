#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/CanOpenOptions.h"
#include "devices/ICanDevice.h"
#include "devices/UsbDeviceInfo.h"

namespace karv::desktop {

// Completes a selector: the backend part is lower-cased, a partial USB,
// OpenPort or SocketCAN selector is matched against the attached adapters,
// "nodalink" alone names the adapter's access point. Throws
// std::runtime_error "No CAN adapter matches '<selector>'".
std::string resolveCanSelector(std::string_view selector);

// Opens the adapter a selector names. Never throws for ordinary failures:
// gives no device and the message in `error` (cleared on entry). Outside a
// self-test the device comes back wrapped for reconnection.
std::unique_ptr<ICanDevice> openDesktopCanDevice(std::string_view selector, const CanOpenOptions& options,
                                                 std::string& error);
// A plain open at `bitrate` (0 meaning 500000), data bitrate 2000000.
std::unique_ptr<ICanDevice> openDesktopCanDevice(std::string_view selector, unsigned bitrate, std::string& error);

// The index of the one listed device that is the same physical adapter:
// same ids and the same serial, or without a serial the same non-zero
// location id. Throws "Original USB CAN adapter is not connected" or
// "USB CAN identity is ambiguous; reconnect refused".
size_t matchUsbDeviceIdentity(const UsbDeviceInfo& identity, const std::vector<UsbDeviceInfo>& devices);

// "serial=" followed by two hexadecimal digits per byte gives those bytes;
// anything else throws "Invalid USB CAN serial selector".
std::string usbSerialFromSelectorToken(const std::string& token);

// Binds a selector text to the physical adapter it named at its first open,
// for the life of the process.
class UsbCanSelectionCache {
public:
    static UsbCanSelectionCache& instance();

    UsbDeviceInfo select(const std::string& selector, const std::vector<UsbDeviceInfo>& devices,
                         std::optional<size_t> preferred);

private:
    std::mutex mutex_;
    std::map<std::string, UsbDeviceInfo> entries_;
};

// The USB adapter families the factory knows.
enum class UsbCanBackendKind { gsUsb, peakUsbFd, toucan };

// What the factory needs of one USB family: its selector candidates in
// enumeration order, the attached devices of a vendor and product id, and a
// maker of an unopened driver. An empty function lists nothing / makes nothing.
struct UsbCanBackend {
    std::function<std::vector<std::string>()> candidates;
    std::function<std::vector<UsbDeviceInfo>(uint16_t vendorId, uint16_t productId)> listDevices;
    std::function<std::unique_ptr<ICanDevice>()> makeDriver;
};

// Replaces a family's backend for the whole process (tests install fakes).
void setUsbCanBackend(UsbCanBackendKind kind, UsbCanBackend backend);
// The backend in force; the built-in one until replaced.
UsbCanBackend usbCanBackend(UsbCanBackendKind kind);
// Puts the built-in backend back.
void resetUsbCanBackend(UsbCanBackendKind kind);

}  // namespace karv::desktop
