/*
 * Builds ZIP archives in memory for the loader tests. buildZip writes each member as a local
 * header followed by its payload and collects a matching central directory entry aside. It then
 * appends that directory and an end record pointing at it, followed by the comment. Method 8
 * payloads come from rawDeflate, and any other method stores the bytes unchanged. The local header
 * always carries the true sizes, while the central entry takes declaredSize and declaredCompressed
 * when set, so tests can make the two disagree.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace karv::odx::test {

// A small ZIP writer for building PDX archives in tests; sizes and offsets can
// be overridden to make broken archives.
struct ZipMember {
    // The constructor leaves declaredCompressed unset, so the real payload size is written unless
    // a test assigns it.
    ZipMember(std::string name, std::string data, uint16_t method = 8, std::optional<uint32_t> declaredSize = {})
        : name(std::move(name)), data(std::move(data)), method(method), declaredSize(declaredSize) {}

    std::string name;
    std::string data;
    uint16_t method = 8;                          // 0 stored, 8 deflate, anything else written as is
    std::optional<uint32_t> declaredSize;         // central-directory uncompressed size
    std::optional<uint32_t> declaredCompressed;   // central-directory compressed size
};

inline std::string rawDeflate(const std::string& data) {
    z_stream stream{};
    // Window bits of -15 give a raw deflate stream with no zlib header or checksum, the form ZIP
    // method 8 holds. deflateBound sizes the buffer so a single Z_FINISH call completes, and any
    // other result throws.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Little-endian: 0x0403 is written as 03 then 04.
inline void putU16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// The low half goes first, so the signature 0x04034b50 appears as the bytes P K 03 04.
inline void putU32(std::string& out, uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out, value >> 16);
}

inline std::string buildZip(const std::vector<ZipMember>& members, const std::string& comment = "") {
    std::string out;
    std::string central;
    for (const ZipMember& member : members) {
        const std::string payload = member.method == 8 ? rawDeflate(member.data) : member.data;
        // The CRC is taken over the uncompressed data whatever the method.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
        // The offset is read before the local header is written, so the central entry points at
        // its start.
        const auto offset = static_cast<uint32_t>(out.size());
        const uint32_t compressed = member.declaredCompressed.value_or(static_cast<uint32_t>(payload.size()));
        const uint32_t size = member.declaredSize.value_or(static_cast<uint32_t>(member.data.size()));
        // A 30-byte local header: version 20, no flags, zero time and date, then CRC, true sizes
        // and name length.
        putU32(out, 0x04034b50);
        putU16(out, 20);
        putU16(out, 0);
        putU16(out, member.method);
        putU32(out, 0);
        putU32(out, crc);
        putU32(out, static_cast<uint32_t>(payload.size()));
        putU32(out, static_cast<uint32_t>(member.data.size()));
        putU16(out, static_cast<uint32_t>(member.name.size()));
        putU16(out, 0);
        out += member.name;
        out += payload;

        // A 46-byte central entry; the loader tests patch fields at fixed offsets into it, so this
        // field order must stay.
        putU32(central, 0x02014b50);
        putU16(central, 20);
        putU16(central, 20);
        putU16(central, 0);
        putU16(central, member.method);
        putU32(central, 0);
        putU32(central, crc);
        putU32(central, compressed);
        putU32(central, size);
        putU16(central, static_cast<uint32_t>(member.name.size()));
        putU16(central, 0);
        putU16(central, 0);
        putU16(central, 0);
        putU16(central, 0);
        putU32(central, 0);
        putU32(central, offset);
        central += member.name;
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    // A 22-byte end record. Both entry counts are the member count, which, like the name length,
    // is cut to 16 bits.
    putU32(out, 0x06054b50);
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, static_cast<uint32_t>(members.size()));
    putU16(out, static_cast<uint32_t>(members.size()));
    putU32(out, static_cast<uint32_t>(central.size()));
    putU32(out, centralOffset);
    putU16(out, static_cast<uint32_t>(comment.size()));
    out += comment;
    return out;
}

// Binary mode keeps NUL and CR bytes unchanged, and trunc replaces any earlier content.
inline void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace karv::odx::test
