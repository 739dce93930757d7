/*
 * Finds and normalises 17-character VINs. isVinCharacter fixes the allowed alphabet.
 * extractVinFromMessageData recognises three response layouts. cleanVin filters free text.
 * populateVinMetadataFromMessages fills a result's missing VIN from the first complete message
 * that yields one.
 */
#include "buslog-import/Vin.h"

#include "buslog-import/LogText.h"

namespace karv::canlog {

bool isVinCharacter(char c) {
    if (isDigit(c)) return true;
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q';
}

namespace {

// Reads exactly 17 bytes from start; its callers check the size first (20 bytes for start 3, 19
// for start 2). Any character outside the VIN alphabet rejects the whole VIN.
std::optional<std::string> vinAt(const std::vector<uint8_t>& p, size_t start) {
    std::string vin;
    for (size_t i = start; i < start + 17; ++i) {
        const char c = static_cast<char>(p[i]);
        if (!isVinCharacter(c)) return std::nullopt;
        vin.push_back(c);
    }
    return vin;
}

}  // namespace

std::optional<std::string> extractVinFromMessageData(const std::vector<uint8_t>& p) {
    const size_t n = p.size();
    if (n >= 20 && p[0] == 0x62) {
        // A 62 or 5A answer for another identifier returns nothing at once instead of trying the
        // other layouts.
        if (p[1] != 0xF1 || p[2] != 0x90) return std::nullopt;
        return vinAt(p, 3);
    }
    if (n >= 19 && p[0] == 0x5A) {
        if (p[1] != 0x90) return std::nullopt;
        return vinAt(p, 2);
    }
    // In this layout, bytes that are not ASCII letters or digits are skipped and lower case is
    // raised to upper case. The first 17 kept characters must all be VIN characters.
    if (n >= 3 && p[0] == 0x49 && p[1] == 0x02) {
        std::string vin;
        for (size_t i = 2; i < n && vin.size() < 17; ++i) {
            const char c = static_cast<char>(p[i]);
            if (p[i] < 0x20 || p[i] > 0x7E) continue;
            if (!isDigit(c) && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) continue;
            vin.push_back(toUpperAscii(c));
        }
        if (vin.size() < 17) return std::nullopt;
        for (char c : vin) {
            if (!isVinCharacter(c)) return std::nullopt;
        }
        return vin;
    }
    return std::nullopt;
}

std::optional<std::string> cleanVin(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string vin;
    for (char c : *text) {
        const char u = toUpperAscii(c);
        if (isVinCharacter(u)) vin.push_back(u);
        // Returns at the 17th accepted character, so any further text is ignored.
        if (vin.size() == 17) return vin;
    }
    return std::nullopt;
}

void populateVinMetadataFromMessages(AnalysisResult& result) {
    if (result.vin) return;
    for (const IsoTpMessage& message : result.messages) {
        if (!message.complete) continue;
        if (auto vin = extractVinFromMessageData(message.payload)) {
            result.vin = std::move(vin);
            return;
        }
    }
}

}  // namespace karv::canlog
