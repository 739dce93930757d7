/*
 * Turns spaced hex text into bytes and builds byte vectors from ASCII text or by joining two
 * vectors, for the OBD2 tests.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace karv::testing {

// "41 0C 1A F8" -> bytes; blanks are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    std::string digits;
    // Only hex digits and blanks are accepted; any other character throws. Digits are then paired
    // regardless of the blanks, so "4 10C" gives the same bytes as "41 0C".
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        } else if (c != ' ') {
            throw std::invalid_argument("bad hex text");
        }
    }
    // An odd number of digits throws rather than guessing where a nibble belongs.
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd hex text");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace karv::testing
