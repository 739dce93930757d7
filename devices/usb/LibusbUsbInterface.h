/*
 * Declares the libusb-backed UsbInterface; the device state set by openByAddress and the read pump
 * state live in one object, and close resets both. The pump flags are read and written both by
 * callers and by the event thread, hence the atomics.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/usb/UsbInterface.h"

// Forward declarations keep libusb.h out of this header.
struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace karv::desktop {

// The USB layer on libusb-1.0. Each instance has a libusb context of its own;
// a running read pump has one event thread that keeps exactly one bulk IN
// transfer in flight, alternating between two buffers.
class LibusbUsbInterface : public UsbInterface {
public:
    LibusbUsbInterface();
    ~LibusbUsbInterface() override;
    LibusbUsbInterface(const LibusbUsbInterface&) = delete;
    LibusbUsbInterface& operator=(const LibusbUsbInterface&) = delete;

    std::vector<UsbDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    void openByAddress(uint16_t vendorId, uint16_t productId, uint8_t address, int interfaceNumber,
                       bool seize) override;
    void close() override;
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, std::chrono::milliseconds timeout, const char* what) override;
    void writeBulk(const uint8_t* data, size_t length, std::chrono::milliseconds timeout, const char* what) override;
    void writeBulkEndpoint(uint8_t endpoint, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                           const char* what) override;
    void startBulkReadPump(size_t transferSize, ReadCallback callback) override;
    void startBulkReadPumpOnEndpoint(uint8_t endpoint, size_t transferSize, ReadCallback callback) override;
    void stopBulkReadPump() override;
    // Open means a handle whose interface was claimed; a handle alone, as during openByAddress, is
    // not open.
    bool isOpen() const override { return handle_ != nullptr && claimed_; }
    int readPumpStatus() const override { return pumpStatus_.load(); }
    uint8_t interfaceNumber() const override { return interfaceNumber_; }
    std::optional<uint16_t> maxPacketSize(uint8_t endpoint) const override;

    // The endpoints of the opened interface (tests).
    const std::map<uint8_t, uint16_t>& bulkEndpoints() const { return packetSizes_; }
    uint8_t defaultInEndpoint() const { return inEndpoint_; }
    uint8_t defaultOutEndpoint() const { return outEndpoint_; }

private:
    // The C callback handed to libusb; it forwards to onTransferDone through the transfer's
    // user_data.
    static void transferDone(libusb_transfer* transfer);
    void onTransferDone(libusb_transfer* transfer);
    void writeTo(uint8_t endpoint, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                 const char* what);
    void startPump(size_t transferSize, ReadCallback callback);

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    uint8_t interfaceNumber_ = 0;
    // 0 means no endpoint chosen; no bulk endpoint has address 0.
    uint8_t inEndpoint_ = 0;
    uint8_t outEndpoint_ = 0;
    // Bulk endpoint address to wMaxPacketSize for the claimed interface; also the set of endpoints
    // the per-endpoint calls accept.
    std::map<uint8_t, uint16_t> packetSizes_;

    // Read pump.
    std::vector<uint8_t> buffers_[2];
    // Index of the buffer the in-flight transfer reads into.
    int armed_ = 0;
    libusb_transfer* transfer_ = nullptr;
    ReadCallback callback_;
    // Set by a start and cleared only by stopBulkReadPump; inFlight_ is what keeps the event
    // thread looping.
    std::atomic<bool> running_{false};
    std::atomic<bool> inFlight_{false};
    std::atomic<int> pumpStatus_{0};
    std::thread eventThread_;
};

}  // namespace karv::desktop
