/*
 * Compresses and expands single blocks in the LZ4 block layout. lz4EncodeBlock scans the input
 * once and hashes each 4-byte window into a per-thread HashTable of earlier positions. Each
 * verified match goes out through emitLZ4Sequence together with the literals before it, and the
 * tail always leaves as a literal-only sequence. lz4DecodeBlock walks the tokens back, using
 * readLengthExtension for lengths of 15 and above. It checks every length and offset against both
 * the block and the expected raw size.
 */
#include "net/nodalink/LZ4Block.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace karv::nodalink {

namespace {

// Shortest match a sequence can encode; a token's match nibble stores the match length minus this
// value.
constexpr size_t kMinMatch = 4;
// No match may begin in the last 12 bytes, and the last 5 stay literals.
constexpr size_t kMatchStartMargin = 12;
constexpr size_t kLastLiterals = 5;
// hashAt keeps the top 16 bits of a 32-bit product, so every index lies in 0..65535 and fits this
// table.
constexpr size_t kHashEntries = 65536;
// Largest distance the two-byte offset field can hold; candidates further back are skipped.
constexpr size_t kMaxOffset = 65535;

// The hash table of one encoder call. Clearing 64 Ki entries for every short
// frame would cost more than the encoding itself, so each thread keeps one
// table whose entries are stamped with the call that wrote them; entries of
// earlier calls read as empty.
class HashTable {
public:
    HashTable() : slots(kHashEntries, 0) {}
    // Must run once per encoder call, before any get or set. Generation 0 is never used by a call,
    // so the zero-filled slots start out empty. When the counter wraps after 2^32 calls, the table
    // is cleared once and counting resumes at 1.
    void beginCall() {
        if (++generation == 0) {
            std::fill(slots.begin(), slots.end(), 0);
            generation = 1;
        }
    }
    // The upper 32 bits of a slot hold the generation and the lower 32 the position, so a slot
    // written by another call yields nullopt.
    std::optional<size_t> get(size_t hash) const {
        const uint64_t slot = slots[hash];
        if ((slot >> 32) != generation) return std::nullopt;
        return static_cast<size_t>(slot & 0xFFFFFFFFu);
    }
    void set(size_t hash, size_t position) {
        slots[hash] = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(position);
    }

private:
    std::vector<uint64_t> slots;
    uint32_t generation = 0;
};

uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Multiplicative hash of the four bytes at p; the caller must ensure that four bytes are readable
// there.
size_t hashAt(const uint8_t* p) {
    return static_cast<uint32_t>(readLE32(p) * 2654435761u) >> 16;
}

// Writes the part of a length beyond its nibble as 255-bytes plus one final byte below 255. For
// example, 300 becomes 255, 45, and exactly 255 becomes 255, 0.
void appendLength(std::vector<uint8_t>& out, size_t rest) {
    while (rest >= 255) {
        out.push_back(255);
        rest -= 255;
    }
    out.push_back(static_cast<uint8_t>(rest));
}

// One sequence: literals from literalStart, then a match (matchLength 0: none).
void emitLZ4Sequence(const std::vector<uint8_t>& input, size_t literalStart, size_t literalLength,
                     size_t matchOffset, size_t matchLength, std::vector<uint8_t>& out) {
    const bool hasMatch = matchLength > 0;
    // Both nibbles saturate at 15, which tells the decoder that appendLength bytes follow. For
    // example, 20 literals give nibble 15 plus one extra byte 5.
    const size_t matchCode = hasMatch ? matchLength - kMinMatch : 0;
    out.push_back(static_cast<uint8_t>((std::min<size_t>(literalLength, 15) << 4) |
                                       std::min<size_t>(matchCode, 15)));
    if (literalLength >= 15) {
        appendLength(out, literalLength - 15);
    }
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(literalStart),
               input.begin() + static_cast<std::ptrdiff_t>(literalStart + literalLength));
    if (hasMatch) {
        // The offset is little-endian; the encoder only passes offsets from 1 to 65535.
        out.push_back(static_cast<uint8_t>(matchOffset & 0xFF));
        out.push_back(static_cast<uint8_t>(matchOffset >> 8));
        if (matchCode >= 15) {
            appendLength(out, matchCode - 15);
        }
    }
}

// Reads a 255-run length extension; false when the input ends inside it.
bool readLengthExtension(const std::vector<uint8_t>& block, size_t& pos, size_t& length) {
    // length already holds the token's 15 (or 15 + 4 for a match). Each byte read adds to it, and
    // reading stops after the first byte other than 255.
    while (true) {
        if (pos >= block.size()) {
            return false;
        }
        const uint8_t byte = block[pos++];
        length += byte;
        if (byte != 255) {
            return true;
        }
    }
}

}  // namespace

// Worked example with 20 equal bytes: p=0 only seeds the table. At p=1, candidate 0 matches,
// maxLength is 20-1-5=14 and the match runs to 14, giving token 0x1A, one literal and offset 1. p
// then becomes 15, which is past limit 8, so the last five bytes form the closing literal
// sequence: 10 bytes in all.
std::vector<uint8_t> lz4EncodeBlock(const std::vector<uint8_t>& input) {
    const size_t size = input.size();
    std::vector<uint8_t> out;
    // The capacity covers an incompressible input: all its literals, their length-extension bytes
    // and a little slack.
    out.reserve(size + size / 255 + 16);
    size_t anchor = 0;
    // Positions are kept in 32 bits; a larger input is sent as literals.
    if (size >= kMatchStartMargin && size <= 0xFFFFFFFFu) {
        // limit is the last position where a match may start.
        const size_t limit = size - kMatchStartMargin;
        thread_local HashTable table;
        table.beginCall();
        const uint8_t* data = input.data();
        size_t p = 0;
        while (p <= limit) {
            const size_t h = hashAt(data + p);
            const std::optional<size_t> candidate = table.get(h);
            // The slot is overwritten with p before the check, so each hash always remembers its
            // most recent position.
            table.set(h, p);
            // Hash collisions and slots of other windows are filtered out by comparing the first
            // four bytes themselves.
            if (!candidate || p - *candidate > kMaxOffset || std::memcmp(data + *candidate, data + p, kMinMatch) != 0) {
                ++p;
                continue;
            }
            const size_t from = *candidate;
            // Stops the match so that at least the last five bytes stay for the closing literals;
            // because p <= limit, this bound is at least 7.
            const size_t maxLength = size - p - kLastLiterals;
            size_t length = kMinMatch;
            while (length < maxLength && data[from + length] == data[p + length]) {
                ++length;
            }
            emitLZ4Sequence(input, anchor, p - anchor, p - from, length, out);
            p += length;
            // Past limit no match may start, so everything from p on becomes the final literals.
            if (p > limit) {
                anchor = p;
                break;
            }
            // The two positions just before the new p are hashed as well, so repeats ending there
            // can still be found later; q + 4 <= size keeps the 4-byte read inside the input.
            for (size_t q : {p - 2, p - 1}) {
                if (p > 2 && q + 4 <= size) {
                    table.set(hashAt(data + q), q);
                }
            }
            anchor = p;
        }
    }
    // Always emitted, even with zero literals; an empty input encodes to the single byte 0x00.
    emitLZ4Sequence(input, anchor, size - anchor, 0, 0, out);
    return out;
}

// An empty block decodes to nothing, so it is accepted only when rawLength is 0.
std::vector<uint8_t> lz4DecodeBlock(const std::vector<uint8_t>& block, size_t rawLength) {
    std::vector<uint8_t> out;
    out.reserve(rawLength);
    size_t pos = 0;
    while (pos < block.size()) {
        const uint8_t token = block[pos++];
        size_t literalLength = token >> 4;
        if (literalLength == 15 && !readLengthExtension(block, pos, literalLength)) {
            throw std::invalid_argument("LZ4 block ends inside a literal length");
        }
        // Neither subtraction can wrap, because pos <= block.size() and out.size() <= rawLength
        // hold here.
        if (literalLength > block.size() - pos || literalLength > rawLength - out.size()) {
            throw std::invalid_argument("LZ4 literals exceed the block or the raw length");
        }
        out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(pos),
                   block.begin() + static_cast<std::ptrdiff_t>(pos + literalLength));
        pos += literalLength;
        // A block may end only right after literals, which is how the closing literal-only
        // sequence is recognised.
        if (pos == block.size()) {
            break;
        }
        if (block.size() - pos < 2) {
            throw std::invalid_argument("LZ4 block ends inside a match offset");
        }
        const size_t offset = static_cast<size_t>(block[pos]) | (static_cast<size_t>(block[pos + 1]) << 8);
        pos += 2;
        // An offset of 0, or one reaching before the first decoded byte, is refused.
        if (offset == 0 || offset > out.size()) {
            throw std::invalid_argument("LZ4 match offset outside the decoded data");
        }
        size_t matchLength = (token & 0x0F) + kMinMatch;
        if ((token & 0x0F) == 15 && !readLengthExtension(block, pos, matchLength)) {
            throw std::invalid_argument("LZ4 block ends inside a match length");
        }
        if (matchLength > rawLength - out.size()) {
            throw std::invalid_argument("LZ4 match exceeds the raw length");
        }
        // Byte by byte: an overlapping match repeats what it has just written.
        size_t from = out.size() - offset;
        // For example, offset 2 after "ab" with matchLength 5 writes a, b, a, b, a, giving
        // "abababa".
        for (size_t i = 0; i < matchLength; ++i) {
            out.push_back(out[from + i]);
        }
    }
    // Catches blocks that stop short of rawLength; overruns were already refused above.
    if (out.size() != rawLength) {
        throw std::invalid_argument("LZ4 block does not decode to the raw length");
    }
    return out;
}

}  // namespace karv::nodalink
