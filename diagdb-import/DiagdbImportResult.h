#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv::odx {

// One resolved diagnostic service of an ECU variant, reduced to its constant
// bytes, lengths and identifiers.
struct ServiceInfo {
    std::string shortName;
    std::optional<std::string> semantic;
    std::optional<uint8_t> sid;          // first byte of the request constant prefix
    std::string requestPrefixHex;        // packed lower-case hex
    std::string responsePrefixHex;       // packed lower-case hex
    uint64_t requestLength = 0;          // bytes of the request PDU, 0 without a request
    uint64_t responseLength = 0;         // bytes of the first positive response, 0 without one
    std::optional<uint32_t> did;                 // 0x22 / 0x2E
    std::optional<uint32_t> routineId;           // 0x31
    std::optional<uint8_t> routineSubFunction;   // 0x31
    std::optional<uint8_t> securitySubFunction;  // 0x27
    std::optional<uint8_t> dtcReportType;        // 0x19
};

struct EcuVariantInfo {
    std::string shortName;
    std::optional<std::string> longName;
    std::optional<std::string> description;
    std::vector<ServiceInfo> services;  // parents first
};

// Everything the importer knows of one ODX database once it is loaded.
struct DiagdbImportResult {
    std::string pdxPath;
    std::string format;  // "pdx" for a ZIP container, "odx" otherwise
    std::vector<EcuVariantInfo> variants;
};

}  // namespace karv::odx
