/*
 * Copies text through unchanged where it is well-formed UTF-8 and writes one replacement sequence
 * for each maximal ill-formed subpart, so the result is always well-formed; validUtf8 walks the
 * input and asks wellFormedLength how far to advance each time.
 */
#include "karv/app/Utf8Text.h"

#include <cstdint>

namespace karv::app {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `consumed` set to the
// length of the maximal ill-formed subpart to replace.
size_t wellFormedLength(std::string_view text, size_t i, size_t& consumed) {
    auto const byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t const lead = byte(i);
    consumed = 1;
    if (lead < 0x80) return 1;
    size_t need = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // Leads 0x80–0xC1 and 0xF5–0xFF never start a sequence, so each is replaced alone.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // A narrower second-byte range rejects overlong forms (E0, F0), surrogates (ED) and code
        // points past the Unicode maximum (F4).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end, e.g. trailing E2 82, gives k=2, so both bytes become one
        // replacement.
        if (i + k >= text.size()) {
            consumed = k;
            return 0;
        }
        uint8_t const next = byte(i + k);
        uint8_t const lo = k == 1 ? low : 0x80;
        uint8_t const hi = k == 1 ? high : 0xBF;
        // For E2 41, k=1 fails and consumed is 1, so only E2 is replaced and 41 is examined again
        // as ASCII.
        if (next < lo || next > hi) {
            consumed = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t consumed = 0;
        size_t const length = wellFormedLength(text, i, consumed);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

}  // namespace karv::app
