#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace karv::client {

// The vehicle bundle envelope of a vehicle JSON file (with every ECU file it
// references) or of a single-ECU specification file wrapped into a vehicle.
nlohmann::json build_bundle(const std::filesystem::path& path);

}  // namespace karv::client
