#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::app {

inline constexpr std::array<uint32_t, 8> kCanBitrateOptions{50000, 100000, 125000, 250000,
                                                            500000, 666666, 800000, 1000000};
inline constexpr std::array<uint32_t, 5> kCanFdDataBitrateOptions{1000000, 2000000, 4000000, 5000000, 8000000};

// What each adapter family of the device layer reports, as the inventory reads it.
struct TouCANFind {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;
};
struct OpenPortFind {
    std::string path;  // callout device path
};
struct PeakUsbFdFind {
    uint16_t productId = 0;
    uint8_t usbAddress = 0;
    uint8_t channel = 0;
    std::string serial;
};
struct GsUsbFind {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t usbAddress = 0;
    std::string model;
    std::string maker;
    std::string serial;
    bool canFd = false;
    bool termination = false;
    bool listenOnly = false;
    std::optional<bool> hardwareTimestamp;  // unknown until the adapter was opened once
};
struct NodalinkFind {
    std::string selector;
    std::string productName;
    std::string serial;
    std::string firmware;
};

// The enumerations the inventory asks, one per family. An empty function
// contributes nothing; a throwing one ends only its own family's entries.
struct CanInterfaceFamilies {
    std::function<std::vector<TouCANFind>()> toucan;
    std::function<std::vector<OpenPortFind>()> openport;
    std::function<std::vector<PeakUsbFdFind>()> peakUsbFd;
    std::function<std::vector<GsUsbFind>()> gsUsb;
    std::function<bool()> nodalinkAccessPointJoined;
    std::function<std::optional<NodalinkFind>(int timeoutMs)> nodalinkProbe;
    std::function<NodalinkFind()> nodalinkKnown;
};

// The device layer's enumerations on this platform.
CanInterfaceFamilies desktopCanInterfaceFamilies();

nlohmann::json jsonArrayFrom(std::vector<uint32_t> const& values);

nlohmann::json canInterfacePayload(std::string const& selector, std::string const& backend,
                                   std::string const& displayName, std::string const& detail,
                                   nlohmann::json bitrateOptions, nlohmann::json dataBitrateOptions, bool canFd,
                                   bool termination, bool listenOnly, std::string const& timestampSource);

// The "list_can_interfaces" result: one entry per adapter that could be
// attached now, families in a fixed order. Only `probe` lets the listing
// contact the Nodalink Wi-Fi adapter (at most 400 ms).
nlohmann::json listCanInterfacesPayload(bool probe, CanInterfaceFamilies const& families);
nlohmann::json listCanInterfacesPayload(bool probe);

}  // namespace karv::app
