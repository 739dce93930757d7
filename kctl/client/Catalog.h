#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace karv::client {

// The vehicle and ECU specification files below a directory, sorted.
nlohmann::json catalog(const std::filesystem::path& root);
// The entries in which every word of the query occurs (or its compact form does).
nlohmann::json filter_catalog(const nlohmann::json& entries, const std::string& query);
// "[kind] group  name [protocol vin count ECUs] display_path"
std::string catalog_label(const nlohmann::json& entry);
// The protocol words of a vehicle's ECUs, distinct, sorted and joined with "+".
std::string protocols(const nlohmann::json& vehicle);

}  // namespace karv::client
