#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace karv::client {

// A JSON value as display text: a string as its characters, null as the
// fallback, anything else as compact JSON.
std::string text(const nlohmann::json& value, const std::string& fallback = {});
// "~" alone or a leading "~/" becomes the home directory (HOME, else USERPROFILE).
std::filesystem::path expand_user(const std::filesystem::path& path);
// The whole content of a regular file, bytes unchanged.
std::string read_file(const std::filesystem::path& path);
// The lower-case protocol word of a specification document ("kind" wins over "protocol").
std::string protocol(const nlohmann::json& value);
// The VIN of an ECU document: the first non-empty "vin" of "uds", "kwp", "obd2".
std::string vin(const nlohmann::json& value);
// SHA-256 (FIPS 180-4) of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace karv::client
