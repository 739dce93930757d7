#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceClock.h"
#include "devices/ICanDevice.h"
#include "devices/usb/UsbInterface.h"
#include "model/CANBusHealth.h"

namespace karv::desktop {

// One listed TouCAN adapter. The address is where it sits on its bus now,
// needed to open it.
struct TouCANDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t locationId = 0;
    std::string serial;
    uint8_t address = 0;
};

// The Rusoku TouCAN: classic CAN only, a fixed bit-timing table, class
// control requests each followed by a query of the adapter's last error, and
// 18-byte records both ways on the bulk pipes, parsed as they arrive.
class TouCANDevice : public ICanDevice {
public:
    static constexpr uint16_t vendorId = 0x16D0;
    static constexpr uint16_t productId = 0x0EAC;
    static constexpr size_t recordSize = 18;

    struct Timing {
        uint16_t brp = 0;
        uint8_t tseg1 = 0;
        uint8_t tseg2 = 0;
        uint8_t sjw = 0;
        bool operator==(const Timing&) const = default;
    };

    TouCANDevice();
    ~TouCANDevice() override;
    TouCANDevice(const TouCANDevice&) = delete;
    TouCANDevice& operator=(const TouCANDevice&) = delete;

    // Attached adapters in enumeration order; the position is the selector index.
    static std::vector<TouCANDeviceInfo> enumerate();
    // The table entry of a bitrate (0 meaning 500000); none for any other.
    static std::optional<Timing> bitTiming(uint32_t bitrate);

    using ICanDevice::open;
    void open(std::string_view selector, const CanOpenOptions& options) override;
    CANBusHealth busHealth() const override;
    void close() override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    bool isOpen() const override { return started_; }

    // One control request each, then the adapter's last error.
    void cmdInitInterface(uint16_t brp, uint8_t tseg1, uint8_t tseg2, uint8_t sjw, uint32_t flags);
    void cmdSimple(uint8_t command);

    uint32_t bitrate() const { return bitrate_; }

    // Feeds bulk-IN bytes as the read pump does (the pump's own callback, and benchmarks).
    void consumeReceived(const uint8_t* data, size_t length);

private:
    uint8_t readByte(uint8_t request, const char* what);
    void checkLastError(const char* prefix);
    void checkPump() const;
    void recordToHealth(uint8_t code);

    std::unique_ptr<UsbInterface> usb_;
    bool loopback_ = false;
    bool started_ = false;
    bool listenOnly_ = false;
    uint32_t bitrate_ = 0;
    mutable CANBusHealthMonitor health_;
    std::mutex rxMutex_;
    std::condition_variable rxWake_;
    WrappingDeviceClock clock_;
    std::vector<uint8_t> rxBytes_;
    size_t rxOffset_ = 0;
    std::deque<CANFrame> rxFrames_;
};

}  // namespace karv::desktop
