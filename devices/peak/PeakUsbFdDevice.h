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

// One listed channel of a PEAK USB FD adapter.
struct PeakUsbFdChannelInfo {
    uint16_t productId = 0;
    uint8_t address = 0;
    uint8_t channel = 0;
    std::string serial;
};

// PEAK-System PCAN-USB FD (product 0x0012, one channel) and PCAN-USB Pro FD
// (0x0011, two channels): 8-byte commands, transmit records and a stream of
// received records on bulk endpoints; an 80 MHz CAN clock.
class PeakUsbFdDevice : public ICanDevice {
public:
    struct Timing {
        uint32_t propSeg = 0;
        uint32_t phaseSeg1 = 0;
        uint32_t phaseSeg2 = 0;
        uint32_t sjw = 0;
        uint32_t brp = 0;
        bool operator==(const Timing&) const = default;
    };

    static constexpr uint16_t vendorId = 0x0C72;

    PeakUsbFdDevice();
    ~PeakUsbFdDevice() override;

    static std::vector<PeakUsbFdChannelInfo> enumerate();
    static std::optional<Timing> calculateBitTiming(uint32_t bitrate, bool dataPhase);

    using ICanDevice::open;
    void open(std::string_view selector, const CanOpenOptions& options) override;
    CANBusHealth busHealth() const override;
    void close() override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    bool isOpen() const override { return started_; }

    void setClockDomain();
    void setLed(uint8_t mode);
    void setBusReset();

private:
    void command(uint16_t opcode, const uint8_t* rest6, uint8_t channel);
    void command(uint16_t opcode) { command(opcode, nullptr, channel_); }
    void writeChunked(uint8_t endpoint, const uint8_t* data, size_t length, const char* what);
    std::vector<CANFrame> parseQueuedFrames();
    void checkPump() const;

    std::unique_ptr<UsbInterface> usb_;
    uint16_t productId_ = 0;
    uint8_t channel_ = 0;
    uint8_t commandOut_ = 0x01;
    uint8_t dataOut_ = 0x02;
    uint8_t dataIn_ = 0x82;
    bool smallPackets_ = true;
    bool echo_ = false;
    bool started_ = false;
    bool listenOnly_ = false;
    bool fdMode_ = false;
    uint32_t bitrate_ = 0;
    uint32_t dataBitrate_ = 0;
    mutable CANBusHealthMonitor health_;
    // 64-bit device times: the first one of the session and the host time it got.
    bool first64_ = true;
    uint64_t firstDevice64_ = 0;
    int64_t base64Us_ = 0;
    WrappingDeviceClock clock32_;
    std::mutex rxMutex_;
    std::condition_variable rxWake_;
    std::vector<uint8_t> rxBytes_;
    std::deque<CANFrame> rxFrames_;
};

}  // namespace karv::desktop
