/*
 * Builds pcapng capture bytes in memory for reader tests, plus free helpers that wrap diagnostic
 * payloads in DoIP or HSFZ headers, IPv4 with TCP or UDP, and Ethernet. Each block method appends
 * a complete block through block(), which frames the body with its type, total length and a
 * repeated trailing length. raw() appends bytes with no framing, so tests can plant broken blocks.
 * u16, u32 and u64 follow the byte order set by the constructor or the latest section() call, so a
 * section must be started before the blocks that should share its order. The free helpers always
 * write big-endian.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv::canlog::testing {

// Writes pcapng blocks byte by byte, in either byte order, so that tests can
// build captures that no capture tool would write (big-endian sections,
// broken lengths, odd resolutions).
class PcapngBuilder {
public:
    explicit PcapngBuilder(bool bigEndian = false) : big(bigEndian) {}

    // Switches the builder's byte order first, so the magic, version 1.0 and the all-ones section
    // length that follow are all written in that order.
    PcapngBuilder& section(bool bigEndian) {
        big = bigEndian;
        std::string body;
        body += big ? std::string("\x1A\x2B\x3C\x4D", 4) : std::string("\x4D\x3C\x2B\x1A", 4);
        body += u16(1) + u16(0) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF);
        return block(0x0A0D0D0A, body);
    }
    // Interface description; `tsresol` < 0 leaves the option out.
    PcapngBuilder& interface(uint16_t linkType, int tsresol = -1, std::optional<int64_t> tsoffset = std::nullopt) {
        // Link type, reserved field and snap length 65535. Option 9 carries tsresol as one byte
        // padded to four, and option 14 carries the offset as eight bytes. An end-of-options
        // marker closes the list only when some option was written.
        std::string body = u16(linkType) + u16(0) + u32(65535);
        if (tsresol >= 0) body += u16(9) + u16(1) + std::string(1, static_cast<char>(tsresol)) + std::string(3, '\0');
        if (tsoffset) body += u16(14) + u16(8) + u64(static_cast<uint64_t>(*tsoffset));
        if (tsresol >= 0 || tsoffset) body += u16(0) + u16(0);
        return block(1, body);
    }
    PcapngBuilder& packet(uint32_t interfaceId, uint64_t units, const std::string& data) {
        // Interface id, then the 64-bit timestamp with the high word first, then captured and
        // original length both set to the data size; the body is zero-padded to a multiple of
        // four.
        std::string body = u32(interfaceId) + u32(static_cast<uint32_t>(units >> 32)) +
                           u32(static_cast<uint32_t>(units)) + u32(static_cast<uint32_t>(data.size())) +
                           u32(static_cast<uint32_t>(data.size())) + data;
        while (body.size() % 4) body.push_back('\0');
        return block(6, body);
    }
    PcapngBuilder& block(uint32_t type, const std::string& body) {
        // The total counts the 12 bytes of type, leading length and trailing length, so a 16-byte
        // body gives 28.
        const uint32_t length = static_cast<uint32_t>(body.size() + 12);
        bytes += u32(type) + u32(length) + body + u32(length);
        return *this;
    }
    PcapngBuilder& raw(const std::string& data) {
        bytes += data;
        return *this;
    }
    size_t size() const { return bytes.size(); }
    const std::string& data() const { return bytes; }

    std::string u16(uint16_t v) const {
        std::string s(2, '\0');
        // Byte i of v goes to position i for little-endian or to the mirrored position for
        // big-endian; u32 and u64 do the same over 4 and 8 bytes.
        for (int i = 0; i < 2; ++i) s[big ? 1 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    }
    std::string u32(uint32_t v) const {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[big ? 3 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    }
    std::string u64(uint64_t v) const {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i) s[big ? 7 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    }

private:
    bool big;
    std::string bytes;
};

inline std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

inline std::string doipDiagnostic(uint16_t source, uint16_t target, const std::string& data) {
    // The length covers the two 16-bit addresses plus the data, so empty data gives 4.
    return std::string("\x02\xFD", 2) + be16(0x8001) + be32(static_cast<uint32_t>(data.size() + 4)) + be16(source) +
           be16(target) + data;
}
inline std::string hsfzDiagnostic(uint8_t source, uint8_t target, const std::string& data) {
    // The length covers the two one-byte addresses plus the data.
    return be32(static_cast<uint32_t>(data.size() + 2)) + be16(0x0001) + std::string(1, static_cast<char>(source)) +
           std::string(1, static_cast<char>(target)) + data;
}

// IPv4 + TCP (or UDP) around a payload; checksums are left zero.
inline std::string ipv4(const std::string& payload, bool udp = false) {
    std::string transport;
    if (udp) {
        // The UDP length counts its 8-byte header plus the payload.
        transport = be16(13400) + be16(13400) + be16(static_cast<uint16_t>(8 + payload.size())) + be16(0) + payload;
    } else {
        transport = be16(50000) + be16(13400) + be32(1) + be32(0) + std::string("\x50\x18", 2) + be16(65535) +
                    be16(0) + be16(0) + payload;
    }
    // The total is the 20-byte IPv4 header plus the transport segment.
    const uint16_t total = static_cast<uint16_t>(20 + transport.size());
    return std::string("\x45\x00", 2) + be16(total) + be16(0) + be16(0) + std::string("\x40", 1) +
           std::string(1, udp ? '\x11' : '\x06') + be16(0) + std::string("\x0A\x00\x00\x01\x0A\x00\x00\x02", 8) +
           transport;
}
inline std::string ethernet(const std::string& ip, const std::vector<uint16_t>& tags = {}) {
    // 12 filler bytes stand in for both MAC addresses; each tag adds its own 16-bit value and
    // 0x0001 before the IPv4 EtherType.
    std::string frame(12, '\x11');
    for (uint16_t tag : tags) frame += be16(tag) + be16(0x0001);
    return frame + be16(0x0800) + ip;
}

}  // namespace karv::canlog::testing
