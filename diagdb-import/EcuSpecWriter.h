#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagdb-import/DiagdbImportResult.h"

namespace karv::odx {

// Seed and key written for every security level: the database carries none.
inline constexpr const char* kDefaultSeed = "12 34 56 78";
inline constexpr const char* kDefaultKey = "87 65 43 21";

// The per-ECU UDS specification document of one variant.
nlohmann::json buildEcuSpec(const EcuVariantInfo& variant, const std::optional<std::string>& ecuName,
                            uint32_t requestId, uint32_t replyId, const std::string& vin);

// Writes the document into outputDir (created when missing) under a file name
// made from the ECU name, and returns the path written. Refuses to replace
// anything that exists unless `overwrite`; a replaced file is swapped in whole.
std::string exportVariant(const EcuVariantInfo& variant, const std::string& outputDir,
                          const std::optional<std::string>& ecuName, uint32_t requestId, uint32_t replyId,
                          const std::string& vin, bool overwrite);

// An identifier entry without "writable".
nlohmann::json buildIdentifier(const ServiceInfo& service);

// The file name made from an ECU name: lower-case letters, digits and single
// dashes, then ".json".
std::string fileNameFor(std::string_view ecuName);

std::string formatHex(uint32_t value, unsigned width);
std::string bytesToDisplayHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> parseHexBytes(std::string_view text);

}  // namespace karv::odx
