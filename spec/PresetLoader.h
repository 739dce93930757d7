#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Clock.h"
#include "model/TransportProfile.h"
#include "spec/BundleFile.h"
#include "spec/LoadedRuntime.h"

namespace karv {

// Per-ECU emulation settings of an ECU entry's "emulation" member, handed to
// the UDS and KWP2000 ECUs.
struct MinimumConsecutiveFrameSpacing {
    uint32_t minimumConsecutiveFrameSpacingUs = 0;
    std::vector<uint8_t> minimumConsecutiveFrameSpacingServiceIds;  // document order, duplicates kept
};

// Turns a vehicle specification into emulated ECUs. A load either returns a
// complete runtime or throws (std::exception) with the message of the first
// invalid field; nothing built before the failure survives. Nothing is
// attached to a bus and no state is kept between calls. The ECUs keep a
// reference to `clock`, which must outlive the runtime.
class PresetLoader {
public:
    // A vehicle file (with the per-ECU files its entries name, relative to its
    // directory) or a single-ECU file.
    static LoadedRuntime loadVehicle(const std::filesystem::path& path, const Clock& clock);
    // A vehicle text whose file entries name bundle files instead of paths; no
    // file is read.
    static LoadedRuntime loadVehicleBundle(std::string_view vehicleJson, const std::vector<BundleFile>& files,
                                           const Clock& clock);

    // The ECUs would keep a reference to a temporary clock.
    static LoadedRuntime loadVehicle(const std::filesystem::path&, const Clock&&) = delete;
    static LoadedRuntime loadVehicleBundle(std::string_view, const std::vector<BundleFile>&, const Clock&&) = delete;
};

// The vehicle's "bus"."transportProfile": "isotp_fd", "sae_tp20", else isotp.
TransportProfile parseTransportProfile(const nlohmann::json& vehicle);

// An ECU entry's "emulation" settings.
MinimumConsecutiveFrameSpacing parseMinimumConsecutiveFrameSpacing(const nlohmann::json& entry);

}  // namespace karv
