#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "spec/BundleFile.h"

namespace karv::app {

// The vehicle bundle envelope: {"format": "karvelo.vehicle_bundle", "version": 1,
// "vehicle_json": text, "ecu_files": [{"name", "contents"}], "metadata": {...}}.
nlohmann::json makeBundleJson(std::string_view vehicleText, const std::vector<BundleFile>& files,
                              const nlohmann::json& metadata);
bool validateBundleEnvelope(const nlohmann::json& bundle, std::string& error);
bool parseBundleFiles(const nlohmann::json& bundle, std::vector<BundleFile>& files, std::string& error);
nlohmann::json normalizedBundleMetadata(const nlohmann::json& bundle);

// Same length and, position by position, the same names and contents.
bool sameBundleFiles(const std::vector<BundleFile>& a, const std::vector<BundleFile>& b);

}  // namespace karv::app
