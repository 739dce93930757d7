#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace kctl {

// The services table ("list") or the ECU table (any other name).
void print_rows(const nlohmann::json& rows, const std::string& subcommand, std::ostream& out);

}  // namespace kctl
