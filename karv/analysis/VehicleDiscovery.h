#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/analysis/EthernetInventory.h"

namespace karv::desktop {

// One run of vehicle discovery: DoIP or HSFZ vehicle identification requests
// broadcast on every usable Ethernet IPv4 address for a 1.6 s window, and the
// vehicles that answered. No thread and no waiting: the owner polls it.
class VehicleDiscovery {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using AddressSource = std::function<std::vector<EthernetAddress>()>;

    struct Channel {
        int fd = -1;
        EthernetAddress address;
    };

    static constexpr std::chrono::milliseconds kWindow{1600};
    static constexpr std::chrono::milliseconds kCycle{500};
    static constexpr size_t kMaxVehicles = 256;
    static constexpr size_t kMaxWarnings = 64;
    static constexpr int kReadsPerChannel = 32;
    static constexpr size_t kDatagramSize = 512;

    // The address list comes from `source` (the computer's Ethernet
    // addresses unless a test hands in its own).
    explicit VehicleDiscovery(AddressSource source = ethernetAddresses);
    ~VehicleDiscovery();
    VehicleDiscovery(const VehicleDiscovery&) = delete;
    VehicleDiscovery& operator=(const VehicleDiscovery&) = delete;

    void start(const std::string& transport, const std::string& interfaceName);
    void poll(TimePoint now);
    nlohmann::json status() const;
    void collect(nlohmann::json vehicle);
    void close();
    void cancel();

    std::vector<Channel> channels;
    nlohmann::json vehicles = nlohmann::json::array();
    nlohmann::json warnings = nlohmann::json::array();
    std::string transport;
    std::string state = "idle";
    uint16_t port = 0;
    TimePoint deadline{};
    TimePoint nextProbe{};

private:
    void warn(const std::string& text);
    void receive(const Channel& channel);
    AddressSource addressSource;
};

}  // namespace karv::desktop
