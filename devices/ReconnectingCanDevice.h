#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/ICanDevice.h"

namespace karv::desktop {

// Owns an opened driver and a factory that opens the same adapter again. When
// the driver fails it is dropped; the device then answers as disconnected and
// reopens the adapter from `receive`, 250 ms (the initial delay) after the
// failure and then with doubling delays up to 5 s.
//
// Locks: the I/O lock (every call into the driver) before the state lock (the
// status members), never the other way round. Status calls take only the
// state lock, so they never wait for the adapter.
class ReconnectingCanDevice : public ICanDevice {
public:
    using Factory = std::function<std::unique_ptr<ICanDevice>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds maximumDelay{5000};
    static constexpr std::chrono::milliseconds receiveWindow{20};

    // `now` replaces the steady clock for the reconnect schedule (tests).
    ReconnectingCanDevice(std::unique_ptr<ICanDevice> driver, Factory factory,
                          std::chrono::milliseconds initialDelay, Clock now = {});
    ~ReconnectingCanDevice() override;
    ReconnectingCanDevice(const ReconnectingCanDevice&) = delete;
    ReconnectingCanDevice& operator=(const ReconnectingCanDevice&) = delete;

    using ICanDevice::open;
    void open(std::string_view selector, const CanOpenOptions& options) override;
    void setStateChangeSink(std::function<void()> sink) override;
    std::string lastError() const override;
    bool reconnecting() const override;
    CANBusHealth busHealth() const override;
    void close() override;
    void setPromiscuous(bool on) override;
    std::optional<CanLinkRoundTrip> linkRoundTrip() const override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    bool isOpen() const override;
    bool hasPendingTransmissions() const override;

    // Delay before the next reconnect attempt (for status and tests).
    std::chrono::milliseconds currentDelay() const;

private:
    std::chrono::steady_clock::time_point now() const;
    std::unique_lock<std::mutex> lockAsSender();
    void failed(const std::string& message);
    void attemptReconnect();

    mutable std::mutex ioMutex_;
    mutable std::mutex stateMutex_;
    bool connected_ = true;
    CANBusHealth health_;
    bool reconnecting_ = false;
    std::string lastError_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> pending_{false};
    std::atomic<uint32_t> waitingSenders_{0};
    std::condition_variable wakeUp_;
    std::unique_ptr<ICanDevice> driver_;
    Factory factory_;
    std::function<void()> sink_;
    bool closed_ = false;
    const std::chrono::milliseconds initialDelay_;
    std::chrono::milliseconds currentDelay_;
    std::chrono::steady_clock::time_point nextAttempt_{};
    Clock clock_;
};

}  // namespace karv::desktop
