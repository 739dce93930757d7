#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/UsbDeviceInfo.h"

namespace karv::desktop {

// One opened USB interface of one adapter: vendor control requests on the
// default pipe, synchronous bulk writes and an asynchronous bulk IN read pump
// that delivers each completed transfer to a callback on a thread of its own.
// USB failures are std::runtime_error "<what>: libusb error <name>".
class UsbInterface {
public:
    using ReadCallback = std::function<void(const uint8_t* data, size_t length)>;

    virtual ~UsbInterface() = default;

    // Attached devices with these ids, ordered by location id, then address.
    virtual std::vector<UsbDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // Opens the device at `address` and interface `interfaceNumber` (negative:
    // the first one); `seize` takes it from a kernel driver. Closes first.
    virtual void openByAddress(uint16_t vendorId, uint16_t productId, uint8_t address, int interfaceNumber,
                               bool seize) = 0;
    // Closes everything open; safe when nothing is.
    virtual void close() = 0;
    // One control request; the direction comes from the request type. Gives 0.
    virtual int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                                uint16_t length, std::chrono::milliseconds timeout, const char* what) = 0;
    // One bulk write on the default OUT endpoint; a short write fails.
    virtual void writeBulk(const uint8_t* data, size_t length, std::chrono::milliseconds timeout, const char* what) = 0;
    virtual void writeBulkEndpoint(uint8_t endpoint, const uint8_t* data, size_t length,
                                   std::chrono::milliseconds timeout, const char* what) = 0;
    // Starts the pump on the default IN endpoint; nothing happens while one runs.
    virtual void startBulkReadPump(size_t transferSize, ReadCallback callback) = 0;
    virtual void startBulkReadPumpOnEndpoint(uint8_t endpoint, size_t transferSize, ReadCallback callback) = 0;
    // No callback runs once this returns.
    virtual void stopBulkReadPump() = 0;
    virtual bool isOpen() const = 0;
    // 0 while the pump is healthy; else the libusb error or transfer status that stopped it.
    virtual int readPumpStatus() const = 0;
    virtual uint8_t interfaceNumber() const = 0;
    virtual std::optional<uint16_t> maxPacketSize(uint8_t endpoint) const = 0;
};

// "<what>: libusb error <name of the libusb error or transfer status>".
std::string usbErrorText(const std::string& what, int code);
[[noreturn]] void throwUsbError(const std::string& what, int code);

// Every driver gets its USB layer from this maker; tests replace it.
using UsbInterfaceMaker = std::function<std::unique_ptr<UsbInterface>()>;
void setUsbInterfaceMaker(UsbInterfaceMaker maker);  // empty: the libusb layer again
std::unique_ptr<UsbInterface> makeUsbInterface();

}  // namespace karv::desktop
