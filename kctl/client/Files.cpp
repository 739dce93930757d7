/*
 * Small helpers for files and JSON documents: display text of JSON values, home-directory
 * expansion, whole-file reads limited to regular files, extraction of the protocol word and VIN
 * from documents, and a self-contained SHA-256 digest. sha256_hex feeds every full 64-byte block
 * to compress and then pads the remainder into one or two final blocks. The functions share no
 * state.
 */
#include "kctl/client/Files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace karv::client {

using nlohmann::json;

// Examples: "abc" gives abc without quotes, 42 gives 42, true gives true, {"a":1} gives {"a":1}.
std::string text(const json& value, const std::string& fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return fallback;
    return value.dump();
}

std::filesystem::path expand_user(const std::filesystem::path& path) {
    const std::string raw = path.string();
    // Only "~" or "~/..." is expanded; "~user/x" or "a/~" is returned as given.
    if (raw != "~" && raw.rfind("~/", 0) != 0) return path;
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) throw std::runtime_error("Cannot expand ~: home directory is unavailable");
    // "~/x/y" becomes HOME joined with "x/y"; "~" alone joins an empty path, giving the home
    // directory itself.
    return std::filesystem::path(home) / std::filesystem::path(raw == "~" ? std::string() : raw.substr(2));
}

std::string read_file(const std::filesystem::path& path) {
    // Only regular files: a FIFO or a device could block or never end.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted; a missing path or a
    // directory throws.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw std::runtime_error("Cannot read " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    // An empty regular file passes and yields an empty string.
    if (in.bad()) throw std::runtime_error("Read failed: " + path.string());
    return content.str();
}

std::string protocol(const json& value) {
    if (!value.is_object()) return {};
    // A missing or null "protocol" gives the empty fallback; a non-string one becomes its JSON
    // text, e.g. 5 gives "5".
    std::string word = text(value.value("protocol", json()));
    const auto kind = value.find("kind");
    // A null "kind" does not override: {"protocol":"UDS","kind":null} gives "uds", while
    // {"protocol":"uds","kind":"KWP"} gives "kwp".
    if (kind != value.end() && !kind->is_null()) word = text(*kind);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

std::string vin(const json& value) {
    if (!value.is_object()) return {};
    // Sections are tried in this order; a missing, non-object section or an empty or non-string
    // vin falls through, so {"uds":{"vin":""},"kwp":{"vin":"ABC"}} gives "ABC".
    for (const char* section : {"uds", "kwp", "obd2"}) {
        const auto found = value.find(section);
        if (found == value.end() || !found->is_object()) continue;
        const auto v = found->find("vin");
        if (v != found->end() && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    }
    return {};
}

namespace {

// The 64 per-round constants added in compress, one per round index.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Every call in this file passes n between 2 and 25, so neither shift reaches 32 bits.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Processes exactly one 64-byte block: reads 16 big-endian words, expands them to 64, runs 64
// rounds on copies of the state, then adds the results back into the state.
void compress(uint32_t state[8], const unsigned char* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) | (uint32_t(block[4 * i + 2]) << 8) |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

// The eight starting state words; the digest is the state after the last block.
std::string sha256_hex(const std::string& bytes) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t offset = 0;
    // Full blocks go straight from the input; only the remainder is copied into tail.
    for (; offset + 64 <= size; offset += 64) compress(state, data + offset);
    unsigned char tail[128] = {};
    const std::size_t rest = size - offset;
    for (std::size_t i = 0; i < rest; ++i) tail[i] = data[offset + i];
    tail[rest] = 0x80;
    // The 0x80 marker plus the 8-byte bit length must fit after the remainder. Size 3: rest 3,
    // 3+1+8=12, one block. Size 60: rest 60, 69 exceeds 64, two blocks. Size 64: rest 0, one pure
    // padding block. Empty input also gives one block.
    const std::size_t tailSize = rest + 1 + 8 <= 64 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    // The bit length is stored big-endian in the last 8 bytes of the final block, e.g. 3 bytes
    // gives 24 in the final byte.
    for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state, tail);
    if (tailSize == 128) compress(state, tail + 64);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    // Each word contributes 8 digits, most significant nibble first, giving 64 characters.
    for (uint32_t word : state)
        for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(word >> shift) & 0xF];
    return hex;
}

}  // namespace karv::client
