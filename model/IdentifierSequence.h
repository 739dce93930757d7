#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace karv {

// Values an identifier returns in turn.
struct IdentifierSequence {
    std::vector<std::vector<uint8_t>> responses;
    bool loop = true;   // false: keep returning the last value once reached
    size_t position = 0;

    bool operator==(IdentifierSequence const&) const = default;

    // The current value; advances the sequence. Callers check that the sequence
    // has values (an empty sequence gives an empty value).
    std::vector<uint8_t> take() {
        if (responses.empty()) {
            return {};
        }
        size_t const count = responses.size();
        if (position >= count) {
            position = loop ? position % count : count - 1;
        }
        std::vector<uint8_t> value = responses[position];
        if (count >= 2) {
            if (loop) {
                position = (position + 1) % count;
            } else if (position + 1 < count) {
                ++position;
            }
        }
        return value;
    }
};

}  // namespace karv
