#pragma once
// Reading the colon-separated fields of a USB adapter selector
// ("gs_usb:1d50:606f:7", "peak_usb_fd:11:0:3:0"), shared by the USB drivers.
#include <cstdint>
#include <string>
#include <vector>

namespace karv::desktop::selector {

// Digits only (no sign, no prefix); false for an empty text or a value
// above 32 bits.
inline bool parseNumber(const std::string& text, int base, uint32_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char ch : text) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Every field, empty ones included.
inline std::vector<std::string> splitAll(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fields;
}

}  // namespace karv::desktop::selector
