#pragma once

// Small pure functions and constant tables shared by the analysis engine, its
// status report and its exports: number and byte texts, maker recognition
// from a VIN, BMW SVK records and the fixed fault-memory requests.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv {

// "0x" and the value in upper-case hexadecimal, zero-padded to at least
// `digits` digits; a longer value is never cut.
std::string hex(uint32_t value, int digits);

// One text per entry of a BMW SVK record (the answer to 22 F1 01 from its
// fourth byte on), or nothing when the length does not fit the layout.
std::optional<std::vector<std::string>> decodeBmwSvk(std::span<const uint8_t> record);

namespace analysis {

// Maker group of a vehicle, from the world manufacturer identifier of its VIN.
enum class Vendor { None = 0, Bmw = 1, Vag = 2 };

Vendor vendorFromVin(std::string_view vin);

// KWP2000 read DTCs by status: stored codes, and pending codes, of all groups.
extern const std::vector<uint8_t> kKwpStoredDtcs;
extern const std::vector<uint8_t> kKwpPendingDtcs;
// The two KWP2000 fault-memory reads, stored first.
extern const std::array<const std::vector<uint8_t>*, 2> kKwpDtcRequests;

// Maker-specific data identifiers read on UDS ECUs of a recognised group.
extern const std::array<uint16_t, 17> kBmwStandard;
extern const std::array<uint16_t, 21> kVagStandard;

// True for 18 02 FF FF and 18 11 FF FF exactly.
bool isKwpDtcRequest(const std::vector<uint8_t>& request);

// The maker's own name of a UDS data identifier, or null.
const char* vendorIdentifierName(Vendor vendor, uint16_t identifier);

// The standard name of a KWP2000 identification option, or null.
const char* kwpIdentificationName(uint8_t option);

// The exported entry of one identifier read (21 xx, 1A xx or 22 with a data
// identifier) and its positive answer; `decodeSvk` decodes any 3-byte read
// as a BMW SVK record, otherwise only 22 F1 01 is tried.
nlohmann::json identifier(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response, bool decodeSvk);

// The entry of one KWP2000 identification option, typed from its record of
// the ECU's identification scaling table when there is one.
nlohmann::json kwpEcuIdentifier(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
                                const std::optional<std::vector<uint8_t>>& scaling);

}  // namespace analysis
}  // namespace karv
