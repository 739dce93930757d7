#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devices/CanOpenOptions.h"
#include "model/CANBusHealth.h"
#include "model/CANFrame.h"

namespace karv::desktop {

// One session with one real CAN adapter. Every failure is a std::exception
// (as a rule std::runtime_error) whose what() is a complete message.
class ICanDevice {
public:
    virtual ~ICanDevice() = default;

    // Opens the adapter named by a complete selector; closes a previous session first.
    virtual void open(std::string_view selector, const CanOpenOptions& options) = 0;
    // A plain open at `bitrate` (0 meaning 500000).
    virtual void open(std::string_view selector, unsigned bitrate);
    // Called whenever the device loses or regains its adapter.
    virtual void setStateChangeSink(std::function<void()> sink);
    virtual std::string lastError() const;
    virtual bool reconnecting() const;
    virtual CANBusHealth busHealth() const;
    // Ends the session; nothing happens on a closed device.
    virtual void close() = 0;
    // Receive every frame instead of the filtered set.
    virtual void setPromiscuous(bool on);
    virtual std::optional<CanLinkRoundTrip> linkRoundTrip() const;
    virtual void send(const CANFrame& frame) = 0;
    // Waits at most `timeout` for one frame; empty when none arrived in time.
    virtual std::optional<CANFrame> receive(std::chrono::milliseconds timeout) = 0;
    virtual bool isOpen() const = 0;
    // Frames handed to send are still waiting for the bus.
    virtual bool hasPendingTransmissions() const;
};

}  // namespace karv::desktop
