/*
 * Defaults for the optional parts of the interface: a driver overriding none reports no error, no
 * reconnection, default health and nothing pending.
 */
#include "devices/ICanDevice.h"

namespace karv::desktop {

void ICanDevice::open(std::string_view selector, unsigned bitrate) {
    // Drivers implement only the options overload; this one forwards to it.
    open(selector, CanOpenOptions::plain(bitrate));
}

void ICanDevice::setStateChangeSink(std::function<void()>) {}

std::string ICanDevice::lastError() const { return {}; }

bool ICanDevice::reconnecting() const { return false; }

CANBusHealth ICanDevice::busHealth() const { return CANBusHealth{}; }

void ICanDevice::setPromiscuous(bool) {}

std::optional<CanLinkRoundTrip> ICanDevice::linkRoundTrip() const { return std::nullopt; }

bool ICanDevice::hasPendingTransmissions() const { return false; }

}  // namespace karv::desktop
