#pragma once

#include <string>

namespace kctl {

// The catalogue directory from KCTL_VEHICLE_DIR or kctl's configuration file;
// empty when none is configured.
std::string configured_catalog();
// The directory the catalog subcommand scans when --vehicle-dir names none.
std::string catalog_directory(const std::string& vehicleDir);
// The catalog subcommand: prints the labels (or the JSON array) of the entries.
int print_catalog(const std::string& vehicleDir, bool json);

}  // namespace kctl
