/*
 * Emulates a small memory window reached through TesterPresent (0x3E) sub-functions. handle checks
 * the service and sub-function, validates lengths and address ranges against the fixed-size
 * buffer, and answers with one payload or a 0x7F negative answer. A write copies tester bytes into
 * the buffer and records their length in definitions under the start address. A later definition
 * read parses that recorded block with parseDefinition and turns each listed range into generated
 * bytes. A nullopt answer leaves the request to other handlers.
 */
#include "model/uds/TessaroExtension.h"

#include <algorithm>

namespace karv {

namespace {

using Answer = std::optional<std::vector<std::vector<uint8_t>>>;

Answer single(std::vector<uint8_t> payload) {
    return std::vector<std::vector<uint8_t>>{std::move(payload)};
}

Answer refuse(uint8_t code) {
    return single({0x7F, 0x3E, code});
}

// Big-endian; the caller ensures four bytes exist from `at`.
uint32_t readU32(std::vector<uint8_t> const& bytes, size_t at) {
    return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<uint32_t>(bytes[at + 2]) << 8) | static_cast<uint32_t>(bytes[at + 3]);
}

void appendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

// A maximum of 0 still yields a one-byte buffer, all zeros.
TessaroExtension::TessaroExtension(uint16_t version, uint16_t maximumBuffer, uint16_t recommendedBuffer,
                                   uint32_t baseAddress)
    : version(version),
      maximumBuffer(maximumBuffer),
      recommendedBuffer(recommendedBuffer),
      baseAddress(baseAddress),
      buffer(std::max<size_t>(maximumBuffer, 1), 0x00) {}

std::optional<std::vector<std::vector<uint8_t>>> TessaroExtension::handle(std::vector<uint8_t> const& request) {
    if (request.size() < 2 || request[0] != 0x3E) {
        return std::nullopt;
    }
    switch (request[1]) {
    case 0x30: {  // information
        // Accepts 3E 30 with at most one trailing byte.
        if (request.size() > 3) {
            return refuse(0x13);
        }
        std::vector<uint8_t> answer{0x7E, 0x30};
        appendU16(answer, version);
        appendU16(answer, maximumBuffer);
        appendU16(answer, recommendedBuffer);
        appendU16(answer, static_cast<uint16_t>(baseAddress >> 16));
        appendU16(answer, static_cast<uint16_t>(baseAddress & 0xFFFF));
        return single(std::move(answer));
    }
    case 0x32: {  // write
        // The header is 3E 32, a 4-byte address and a 2-byte length, followed by exactly `length`
        // data bytes, so length 2 needs 10 bytes in all.
        if (request.size() <= 7) {
            return refuse(0x13);
        }
        uint32_t const address = readU32(request, 2);
        size_t const length = static_cast<size_t>((request[6] << 8) | request[7]);
        if (length == 0 || request.size() != length + 8) {
            return refuse(0x13);
        }
        if (address < baseAddress) {
            return refuse(0x31);
        }
        // Compared as an offset and a remainder so that nothing wraps, also
        // for a window near the top of the address space.
        uint64_t const offset = address - baseAddress;
        // With the default 1023-byte buffer, offset 1020 and length 4 leave a remainder of 3, so
        // the write is refused.
        if (offset >= buffer.size() || length > buffer.size() - offset) {
            return refuse(0x31);
        }
        std::copy(request.begin() + 8, request.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        // Only the latest write at this exact start address is recorded; writes at other addresses
        // can still overwrite these bytes before a read.
        definitions[address] = static_cast<uint32_t>(length);
        return single({0x7E, 0x32, request[6], request[7]});
    }
    case 0x33: {  // read definition
        if (request.size() != 6) {
            return refuse(0x13);
        }
        uint32_t const address = readU32(request, 2);
        if (address < baseAddress) {
            return refuse(0x22);
        }
        auto const found = definitions.find(address);
        uint64_t const offset = address - baseAddress;
        // The bounds are checked again against the current base address and buffer before the
        // recorded block is copied.
        if (found == definitions.end() || found->second == 0 || offset >= buffer.size() ||
            found->second > buffer.size() - offset) {
            return refuse(0x22);
        }
        auto const first = buffer.begin() + static_cast<std::ptrdiff_t>(offset);
        std::vector<uint8_t> const block(first, first + static_cast<std::ptrdiff_t>(found->second));
        // A block must end in a zero byte, which parseDefinition reads as its terminating count.
        if (block.back() != 0) {
            return refuse(0x13);
        }
        std::vector<Entry> const entries = parseDefinition(block);
        if (entries.empty()) {
            return refuse(0x22);
        }
        std::vector<uint8_t> answer{0x7E, 0x33};
        for (Entry const& entry : entries) {
            for (uint32_t i = 0; i < entry.length; ++i) {
                uint32_t const a = entry.address + i;
                // Each generated byte is the low address byte XOR the next one: address 0x1234
                // gives 0x34 ^ 0x12 = 0x26.
                answer.push_back(static_cast<uint8_t>((a & 0xFF) ^ ((a >> 8) & 0xFF)));
            }
        }
        return single(std::move(answer));
    }
    default:
        return std::nullopt;
    }
}

// The block holds a count byte and two high address bytes, then `count` triples of length, middle
// and low address byte. These groups repeat until a zero count. A truncated group or a zero length
// rejects the whole block.
std::vector<TessaroExtension::Entry> TessaroExtension::parseDefinition(std::span<uint8_t const> block) {
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < block.size()) {
        size_t const count = block[at];
        if (count == 0) {
            return entries;
        }
        if (block.size() - at < 3) {
            return {};
        }
        uint32_t const high = (static_cast<uint32_t>(block[at + 1]) << 8) | block[at + 2];
        at += 3;
        for (size_t i = 0; i < count; ++i) {
            if (block.size() - at < 3 || block[at] == 0) {
                return {};
            }
            Entry entry;
            entry.length = block[at];
            entry.address = (high << 16) | (static_cast<uint32_t>(block[at + 1]) << 8) | block[at + 2];
            entries.push_back(entry);
            at += 3;
        }
    }
    return entries;
}

}  // namespace karv
