#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/ICanDevice.h"
#include "model/CANBusHealth.h"
#include "net/nodalink/PDU.h"

namespace karv::desktop {

// A Nodalink wireless CAN adapter over TCP: one raw CAN or CAN FD channel,
// frames sent with an acknowledged transmit after the adapter was told their
// identifier and reply filter, received frames queued as they arrive, the
// adapter's bus health polled while receiving. No thread of its own.
class NodalinkCanDevice : public ICanDevice {
public:
    // One reachable adapter: the selector that opens it and its identity text.
    struct AdapterInfo {
        std::string selector;
        std::string vendor;
        std::string product;
        std::string model;
        std::string serial;
        std::string firmware;
        bool operator==(const AdapterInfo&) const = default;
    };

    static constexpr size_t frameQueueLimit = 4096;
    static constexpr size_t responseQueueLimit = 4096;

    NodalinkCanDevice() = default;
    ~NodalinkCanDevice() override;
    NodalinkCanDevice(const NodalinkCanDevice&) = delete;
    NodalinkCanDevice& operator=(const NodalinkCanDevice&) = delete;

    using ICanDevice::open;
    void open(std::string_view selector, const CanOpenOptions& options) override;
    std::string lastError() const override;
    CANBusHealth busHealth() const override;
    void close() override;
    void setPromiscuous(bool on) override;
    std::optional<CanLinkRoundTrip> linkRoundTrip() const override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    bool isOpen() const override;

    // --- The adapter's address, its access point and its identity ---------
    // Case-insensitive "nodalink:" prefix.
    static bool matchesSelector(std::string_view selector);
    // True with KARV_NODALINK_HOST set, or when a DHCP lease names the
    // adapter's access-point address as its server.
    static std::optional<bool> accessPointJoined();
    // The cached identity of the configured address, or just its selector.
    static AdapterInfo knownAccessPoint();
    // Asks the configured address for its identity (cached: 20 s after an
    // answer, 2 s after none; no traffic while a session is open).
    static std::optional<AdapterInfo> probeAccessPoint(std::chrono::milliseconds timeout);

    // Where DHCP leases are looked for (tests point them elsewhere).
    static void setLeaseDirectories(std::string networkd, std::string networkManager);
    // Replaces the steady clock of the probe cache (tests); empty restores it.
    static void setProbeClock(std::function<std::chrono::steady_clock::time_point()> clock);
    // Forgets the probe cache (tests).
    static void resetProbeCache();
    // Sessions open in this process.
    static int openSessionCount();

private:
    void sendPDU(const nodalink::PDU& pdu);
    nodalink::PDU awaitResponse();
    bool pumpOnce(std::chrono::milliseconds timeout);
    void dispatch(nodalink::PDU pdu);
    void queueFrame(uint32_t identifier, const std::vector<uint8_t>& data);
    void applyArbitration(uint32_t identifier);
    [[noreturn]] void fail(const std::string& text);
    void closeSocket();

    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::deque<CANFrame> frames_;
    std::deque<nodalink::PDU> responses_;
    std::string lastError_;
    uint8_t channel_ = 0;
    uint32_t arbitrationId_ = 0;
    bool arbitrationInForce_ = false;
    bool counted_ = false;
    bool promiscuous_ = false;
    bool acceptanceUnusable_ = false;
    bool filterFromAcceptance_ = false;
    std::optional<CanLinkRoundTrip> roundTrip_;
    uint32_t filterId_ = 0;
    uint32_t filterMask_ = 0;
    bool fd_session_ = false;
    mutable CANBusHealthMonitor health_;
    bool pollingPaused_ = false;
    bool requestOutstanding_ = false;
    uint64_t droppedFrames_ = 0;
    std::chrono::steady_clock::time_point nextRequest_{};
    std::chrono::steady_clock::time_point requestLimit_{};
};

}  // namespace karv::desktop
