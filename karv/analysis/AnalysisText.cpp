/*
 * Pure helpers for the analysis texts: hex formatting, decoding of BMW SVK records into one text
 * per entry, maker recognition from the first three VIN characters, and the two fixed KWP
 * fault-memory requests with their matcher and the maker identifier tables.
 */
#include "karv/analysis/AnalysisText.h"

#include <cstdio>

namespace karv {

// Builds the digits lowest first, and the do-while gives 0 the digit "0". hex(0x7E0, 4) is
// "0x07E0", while hex(0x18DA10F1, 2) keeps all eight digits.
std::string hex(uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string body;
    do {
        body.insert(body.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits > 0 && body.size() < static_cast<size_t>(digits)) {
        body.insert(0, static_cast<size_t>(digits) - body.size(), '0');
    }
    return "0x" + body;
}

namespace {

// Class bytes that are not listed give "unknown".
const char* svkClassTag(uint8_t processClass) {
    switch (processClass) {
        case 0x01: return "hwel";
        case 0x02: return "hwap";
        case 0x03: return "hwfr";
        case 0x04: return "gwtb";
        case 0x05: return "cafd";
        case 0x06: return "btld";
        case 0x07: return "flsl";
        case 0x08: return "swfl";
        case 0x09: return "swff";
        case 0x0B: return "onps";
        case 0x0C: return "ibad";
        case 0x0D: return "swfk";
        case 0x0F: return "fafp";
        case 0x10: return "fcfa";
        case 0x12: return "swfs";
        case 0x1A: return "tlrt";
        case 0x1B: return "tprg";
        case 0x1C: return "blup";
        case 0x1D: return "flup";
        case 0xA0: return "entd";
        case 0xA1: return "navd";
        case 0xA2: return "fcfn";
        case 0xC0: return "swup";
        case 0xC1: return "swip";
        default: return "unknown";
    }
}

}  // namespace

std::optional<std::vector<std::string>> decodeBmwSvk(std::span<const uint8_t> record) {
    const size_t n = record.size();
    if (n < 4) return std::nullopt;
    size_t header = 0;
    // The header length follows from the size modulo 8, and bytes 2 and 3 hold the big-endian
    // entry count. A 28-byte record therefore has a 4-byte header and must hold exactly 3 entries.
    switch (n % 8) {
        case 4: header = 4; break;
        case 1: header = 17; break;
        case 0: header = 8; break;
        default: return std::nullopt;
    }
    const size_t count = (static_cast<size_t>(record[2]) << 8) | record[3];
    if (n != header + 8 * count) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* entry = record.data() + header + 8 * k;
        char buffer[64];
        // Each 8-byte entry becomes its tag, then four identifier bytes in lower-case hex, then
        // three decimal bytes: 08 00 00 12 34 01 02 03 gives swfl_00001234-001.002.003.
        std::snprintf(buffer, sizeof buffer, "%s_%02x%02x%02x%02x-%03u.%03u.%03u", svkClassTag(entry[0]), entry[1],
                      entry[2], entry[3], entry[4], static_cast<unsigned>(entry[5]), static_cast<unsigned>(entry[6]),
                      static_cast<unsigned>(entry[7]));
        texts.emplace_back(buffer);
    }
    return texts;
}

namespace analysis {

const std::vector<uint8_t> kKwpStoredDtcs{0x18, 0x02, 0xFF, 0xFF};
const std::vector<uint8_t> kKwpPendingDtcs{0x18, 0x11, 0xFF, 0xFF};
const std::array<const std::vector<uint8_t>*, 2> kKwpDtcRequests{&kKwpStoredDtcs, &kKwpPendingDtcs};

const std::array<uint16_t, 17> kBmwStandard{0x100A, 0x100E, 0x2500, 0x2501, 0x2502, 0x2503, 0x2504, 0x2505, 0x2506,
                                            0x2507, 0x2508, 0x2541, 0x25A0, 0x403C, 0x4098, 0x8008, 0x8018};
const std::array<uint16_t, 21> kVagStandard{0x0174, 0x539B, 0x295A, 0xEF90, 0x0600, 0xF806, 0x02DE,
                                            0x02DF, 0x0405, 0x0407, 0x0408, 0x0409, 0x040A, 0x040F,
                                            0x0410, 0x0601, 0x0606, 0x0760, 0x2A2F, 0x2A30, 0x2A45};

namespace {

constexpr std::array<std::string_view, 12> kBmwWmis{"WBA", "WBS", "WBX", "WBY", "WMW", "4US",
                                                    "5UX", "5UJ", "5YM", "3MW", "WB1", "WMZ"};
constexpr std::array<std::string_view, 18> kVagWmis{"WVW", "WV1", "WV2", "WV3", "WVG", "WAU",
                                                    "WA1", "WUA", "TRU", "VSS", "TMB", "WP0",
                                                    "WP1", "1VW", "3VW", "9BW", "LSV", "LFV"};

}  // namespace

// Compares the first three characters exactly, case included. BMW codes are tried before VAG ones,
// and a VIN under 3 characters gives None.
Vendor vendorFromVin(std::string_view vin) {
    if (vin.size() < 3) return Vendor::None;
    const std::string_view wmi = vin.substr(0, 3);
    for (std::string_view candidate : kBmwWmis) {
        if (candidate == wmi) return Vendor::Bmw;
    }
    for (std::string_view candidate : kVagWmis) {
        if (candidate == wmi) return Vendor::Vag;
    }
    return Vendor::None;
}

// Compares whole vectors, so a longer request that starts with these bytes does not match.
bool isKwpDtcRequest(const std::vector<uint8_t>& request) {
    return request == kKwpStoredDtcs || request == kKwpPendingDtcs;
}

}  // namespace analysis
}  // namespace karv
