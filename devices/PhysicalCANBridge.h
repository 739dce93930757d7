#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ICanDevice.h"
#include "model/Participant.h"
#include "model/ServiceTelemetry.h"
#include "model/VirtualBus.h"

namespace karv::desktop {

enum class PhysicalBridgeDirection : int {
    fromAdapter = 0,  // received from the adapter, handed into the bus
    toAdapter = 1,    // from the bus, sent to the adapter
};

// Joins a real adapter to the virtual bus: bus frames go out through the
// device, adapter frames come in as tester traffic. The adapter's echo of the
// bridge's own transmissions is recognised and dropped. The device is
// borrowed: the owner opens it, outlives the bridge with it and closes it.
class PhysicalCANBridge : public Participant, public ServiceTelemetry {
public:
    using Callback = std::function<void(PhysicalBridgeDirection, const CANFrame&)>;

    struct RecentTxFrame {
        std::chrono::steady_clock::time_point sentAt;
        uint32_t id = 0;
        uint8_t length = 0;
        bool fd = false;
        bool extended = false;
        std::vector<uint8_t> data;
    };

    static constexpr size_t recentTxCapacity = 256;
    static constexpr std::chrono::milliseconds echoWindow{75};

    PhysicalCANBridge(ICanDevice& device, Callback callback);
    ~PhysicalCANBridge() override = default;

    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus& bus) override;
    bool hasPendingTransmissions() const override;

    // Receives once from the device; true when a frame arrived (passed on or suppressed).
    bool pollOnce(VirtualBus& bus, std::chrono::milliseconds timeout);
    // The receive handling for a frame the owner read from the device itself.
    void injectReceivedFrame(VirtualBus& bus, const CANFrame& frame);
    // Consumes the oldest matching transmission of the last 75 ms, if any.
    bool isRecentSelfEcho(const CANFrame& frame, std::chrono::steady_clock::time_point now);

    uint64_t suppressedEchoFrames() const;
    // Text of the last failed send; empty once a send succeeded again.
    std::string lastTransmitError() const;

private:
    void handleReceived(VirtualBus& bus, const CANFrame& frame);
    void pruneLocked(std::chrono::steady_clock::time_point now);

    ICanDevice& device_;
    const Callback callback_;
    mutable std::mutex recentMutex_;
    std::deque<RecentTxFrame> recent_;
    uint64_t suppressedEchoes_ = 0;
    std::string lastTransmitError_;
};

}  // namespace karv::desktop
