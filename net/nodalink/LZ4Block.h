#pragma once

// LZ4 block format (sequences of token, literals, little-endian offset and
// match length; minimum match 4; the last sequence has literals only) as the
// Nodalink adapter's compressed payloads carry it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace karv::nodalink {

// One-pass greedy encoder with a 64 Ki-entry hash table; the last five bytes
// always stay literals and inputs shorter than 12 bytes are literals only.
std::vector<uint8_t> lz4EncodeBlock(const std::vector<uint8_t>& input);

// Decodes one block that must expand to exactly rawLength bytes. Every read
// and copy is bounds-checked and the output never grows past rawLength.
// Throws std::invalid_argument for a block that is malformed or of another size.
std::vector<uint8_t> lz4DecodeBlock(const std::vector<uint8_t>& block, size_t rawLength);

}  // namespace karv::nodalink
