// The adapter families of the device layer, as the CAN interface inventory asks them.
#include <chrono>

#include "devices/gsusb/GsUsbDevice.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"
#include "devices/peak/PeakUsbFdDevice.h"
#include "devices/toucan/TouCANDevice.h"
#include "karv/app/CanInterfaceInventory.h"

namespace karv::app {

namespace {

using desktop::NodalinkCanDevice;

// Copies the four fields the inventory uses from a Nodalink adapter description; both the probe
// callback and the known-access-point callback build their result through it.
NodalinkFind nodalinkFind(NodalinkCanDevice::AdapterInfo const& info) {
    return NodalinkFind{info.selector, info.product, info.serial, info.firmware};
}

}  // namespace

// Returns callbacks, not results: each lambda captures nothing and enumerates its adapter family
// only when the inventory calls it, so filling the families itself opens or lists no hardware.
CanInterfaceFamilies desktopCanInterfaceFamilies() {
    CanInterfaceFamilies families;
    families.toucan = [] {
        std::vector<TouCANFind> finds;
        for (auto const& device : desktop::TouCANDevice::enumerate()) {
            finds.push_back({device.vendorId, device.productId, device.serial});
        }
        return finds;
    };
    families.openport = [] {
        std::vector<OpenPortFind> finds;
        for (auto const& device : desktop::OpenPortSerialTransport::enumerate()) finds.push_back({device.path});
        return finds;
    };
    families.peakUsbFd = [] {
        std::vector<PeakUsbFdFind> finds;
        for (auto const& channel : desktop::PeakUsbFdDevice::enumerate()) {
            finds.push_back({channel.productId, channel.address, channel.channel, channel.serial});
        }
        return finds;
    };
    // gs_usb finds are filled field by field because the names differ: the device's address, name
    // and vendor become usbAddress, model and maker, and the three supports flags become canFd,
    // termination and listenOnly.
    families.gsUsb = [] {
        std::vector<GsUsbFind> finds;
        for (auto const& device : desktop::GsUsbDevice::enumerate()) {
            GsUsbFind find;
            find.vendorId = device.vendorId;
            find.productId = device.productId;
            find.usbAddress = device.address;
            find.model = device.name;
            find.maker = device.vendor;
            find.serial = device.serial;
            find.canFd = device.supportsFd;
            find.termination = device.supportsTermination;
            find.listenOnly = device.supportsListenOnly;
            // Only an adapter opened once has told whether it stamps frames.
            if (device.capabilitiesKnown) find.hardwareTimestamp = device.supportsHardwareTimestamp;
            finds.push_back(std::move(find));
        }
        return finds;
    };
    // Without a readable DHCP state the access point counts as not joined.
    families.nodalinkAccessPointJoined = [] { return NodalinkCanDevice::accessPointJoined().value_or(false); };
    // A probe that finds no adapter within timeoutMs yields no find; the integer timeout is passed
    // on unchanged as milliseconds.
    families.nodalinkProbe = [](int timeoutMs) -> std::optional<NodalinkFind> {
        auto const info = NodalinkCanDevice::probeAccessPoint(std::chrono::milliseconds(timeoutMs));
        if (!info) return std::nullopt;
        return nodalinkFind(*info);
    };
    // Unlike the probe, this callback always yields a find, built from whatever knownAccessPoint
    // returns with no check.
    families.nodalinkKnown = [] { return nodalinkFind(NodalinkCanDevice::knownAccessPoint()); };
    return families;
}

}  // namespace karv::app
