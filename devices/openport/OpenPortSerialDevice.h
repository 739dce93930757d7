#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/ICanDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"

namespace karv::desktop {

// Classic CAN through a Tactrix OpenPort 2.0's text command protocol (SAE
// J2534 numbering: protocol 5 is CAN). One channel, a pass-all filter, binary
// receive records with a 32-bit microsecond adapter clock.
class OpenPortSerialDevice : public ICanDevice {
public:
    OpenPortSerialDevice() = default;
    ~OpenPortSerialDevice() override;

    using ICanDevice::open;
    void open(std::string_view selector, const CanOpenOptions& options) override;
    void close() override;
    void send(const CANFrame& frame) override;
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override;
    bool isOpen() const override;
    // The serial device the transport opened; empty while closed.
    const std::string& path() const { return transport_.path(); }

private:
    uint64_t timestampFor(uint32_t adapterStamp);

    // Maps the adapter's wrapping 32-bit clock onto wall-clock time.
    bool stampInitialised_ = false;
    int64_t wallBaseUs_ = 0;
    uint32_t lastAdapterStamp_ = 0;
    int64_t lastHostUs_ = 0;
    int64_t elapsedUs_ = 0;

    OpenPortSerialTransport transport_;
    bool echo_ = false;
    uint32_t bitrate_ = 0;
    uint32_t channelId_ = 0;
    char channelChar_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace karv::desktop
