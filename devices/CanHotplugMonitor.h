#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karv::desktop {

// What is attached at one moment: USB devices and serial ports, each by a
// stable key. `usb` is empty when USB devices cannot be listed at all.
struct HotplugSnapshot {
    std::optional<std::vector<std::string>> usb;
    std::vector<std::string> serial;
};

// Watches USB-device and serial-port arrivals and removals and calls the
// callback (on its own thread) whenever something changed: every 0.25 s it
// compares a snapshot with the previous one and calls once per kind and
// direction of change; at start-up once per kind present. Without a USB
// listing it falls back to calling once a second.
class CanHotplugMonitor {
public:
    using SnapshotSource = std::function<HotplugSnapshot()>;

    explicit CanHotplugMonitor(std::function<void()> callback);
    // `source` replaces the system listings (tests).
    CanHotplugMonitor(std::function<void()> callback, SnapshotSource source);
    ~CanHotplugMonitor();
    CanHotplugMonitor(const CanHotplugMonitor&) = delete;
    CanHotplugMonitor& operator=(const CanHotplugMonitor&) = delete;

    // Callbacks delivered so far.
    uint64_t eventCount() const;

    // The system listings: libusb's device list (nothing opened) and
    // /dev/ttyACM*, /dev/ttyUSB*.
    static HotplugSnapshot systemSnapshot();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace karv::desktop
