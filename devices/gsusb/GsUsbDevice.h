/*
 * Declares the gs_usb CAN device, its listing record and the timing structures shared between the
 * timing calculation and open. BtConst mirrors the ten words of the adapter's timing-constants
 * reply in order, and BitTiming the five words written to program a timing. Instance state splits
 * between flags that open sets and close clears, and a receive queue that the read pump callback
 * and receive share under rxMutex_.
 */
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
#include "devices/UsbDeviceInfo.h"
#include "devices/usb/UsbInterface.h"
#include "model/CANBusHealth.h"

namespace karv::desktop {

// One listed GS-USB adapter.
struct GsUsbDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // Device address on its USB bus, as used in the selector.
    uint8_t address = 0;
    std::string name;
    std::string vendor;
    std::string serial;
    bool supportsFd = false;
    bool supportsTermination = false;
    bool supportsListenOnly = false;
    bool supportsHardwareTimestamp = false;
    // When false, the supports flags are defaults rather than reported features.
    bool capabilitiesKnown = false;
};

// Adapters speaking the gs_usb protocol of the candleLight firmware family.
// Only CAN channel 0 of an adapter is used.
class GsUsbDevice : public ICanDevice {
public:
    // fclkCan is the controller clock in Hz; segment and prescaler limits are in time quanta and
    // prescaler steps.
    struct BtConst {
        uint32_t feature = 0;
        uint32_t fclkCan = 0;
        uint32_t tseg1Min = 0;
        uint32_t tseg1Max = 0;
        uint32_t tseg2Min = 0;
        uint32_t tseg2Max = 0;
        uint32_t sjwMax = 0;
        uint32_t brpMin = 0;
        uint32_t brpMax = 0;
        uint32_t brpInc = 0;
    };
    // propSeg plus phaseSeg1 make up tseg1 and phaseSeg2 is tseg2, all in quanta; brp divides
    // fclkCan.
    struct BitTiming {
        uint32_t propSeg = 0;
        uint32_t phaseSeg1 = 0;
        uint32_t phaseSeg2 = 0;
        uint32_t sjw = 0;
        uint32_t brp = 0;
        bool operator==(const BitTiming&) const = default;
    };
    struct KnownDevice {
        uint16_t vendorId;
        uint16_t productId;
        const char* name;
        const char* vendor;
    };
    // Vendor and product ids that enumerate searches.
    static const std::vector<KnownDevice>& knownDevices();

    GsUsbDevice();
    ~GsUsbDevice() override;

    // May open unprobed adapters briefly to read their feature word.
    static std::vector<GsUsbDeviceInfo> enumerate();
    // "<vid>:<pid>:serial:<serial>" or "<vid>:<pid>:port:<location id>", decimal.
    static std::string capabilityKey(const UsbDeviceInfo& device);

    using ICanDevice::open;
    // Selector "gs_usb:<vid>:<pid>:<address>", ids hex and address decimal.
    void open(std::string_view selector, const CanOpenOptions& options) override;
    CANBusHealth busHealth() const override;
    void close() override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    // True only after the start request succeeded.
    bool isOpen() const override { return started_; }

    // Best timing for a bitrate within the constants; none when no candidate
    // gives a valid sample point.
    static std::optional<BitTiming> calculateBitTiming(const BtConst& c, uint32_t bitrate);
    // Data-phase constants for adapters that do not report their own.
    static BtConst fdFallbackBtConst(const BtConst& c);

    // The adapter's feature bits after open (tests).
    uint32_t features() const { return features_; }
    // Whether error counters are read even without their flag bit.
    bool firmwareCounterQuirk() const { return quirk_; }

private:
    void pollBusHealth();
    std::vector<CANFrame> parseQueuedFrames();
    void errorFrameToHealth(uint32_t canId, uint8_t dlc, const uint8_t* data);
    void control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                 std::chrono::milliseconds timeout, const char* what);
    void checkPump() const;

    std::unique_ptr<UsbInterface> usb_;
    bool started_ = false;
    // Kept so close can rethrow a failed reset of a loopback session.
    bool loopback_ = false;
    bool listenOnly_ = false;
    bool fdMode_ = false;
    bool hwTimestamps_ = false;
    bool quirk_ = false;
    uint32_t features_ = 0;
    // Echo id source, taken modulo 10 per frame.
    uint32_t txCounter_ = 0;
    // Mutable so the const busHealth can lock it.
    mutable CANBusHealthMonitor health_;
    // Earliest time of the next controller-state poll; the zero value polls at once.
    std::chrono::steady_clock::time_point nextPoll_{};
    WrappingDeviceClock clock_;
    // Guards rxBytes_, rxFrames_ and clock_ against the pump callback.
    std::mutex rxMutex_;
    std::condition_variable rxWake_;
    std::vector<uint8_t> rxBytes_;
    std::deque<CANFrame> rxFrames_;
};

}  // namespace karv::desktop
