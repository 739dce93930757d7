#pragma once

// Byte helpers shared by the classic and CAN FD ISO-TP tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/ISOTP.h"

namespace karv::isotp_test {

using Bytes = std::vector<uint8_t>;

// The bytes of frames built by the senders and receivers, to compare with hex().
inline Bytes bytesOf(const ISOTPFrame& frame) {
    return Bytes(frame.begin(), frame.end());
}

inline std::vector<Bytes> bytesOf(const ISOTPFrames& frames) {
    std::vector<Bytes> out;
    for (const ISOTPFrame& frame : frames) {
        out.push_back(bytesOf(frame));
    }
    return out;
}

// "10 08 01 02" -> {0x10, 0x08, 0x01, 0x02}; blanks are skipped.
inline Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// n message bytes that differ from their neighbours and from fill bytes.
inline Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes padTo(Bytes bytes, size_t length) {
    bytes.resize(length, 0x00);
    return bytes;
}

}  // namespace karv::isotp_test
