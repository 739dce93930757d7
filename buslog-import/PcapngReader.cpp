// pcapng captures of DoIP and HSFZ traffic, read with a block walker of our
// own. Every packet stands alone: no TCP stream reassembly, no port filter.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/PcapngReader.h"
#include "buslog-import/Vin.h"

namespace karv::canlog {

namespace {

// Block type of a section header; its bytes read the same in either byte order, so it is
// recognised before the order is known.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;

// Per-interface timestamp rules; the default is microseconds with no offset.
struct PcapngInterface {
    uint16_t linkType = 0;
    uint64_t unitsPerSecond = 1000000;
    int64_t offsetSeconds = 0;
};

uint16_t readU16(std::string_view data, size_t at, bool bigEndian) {
    // at is compared with the size first, so at + 2 cannot wrap; short data throws instead of
    // reading past the end.
    if (at > data.size() || data.size() - at < 2) throw std::invalid_argument("pcapng truncated u16");
    const auto b0 = static_cast<uint8_t>(data[at]);
    const auto b1 = static_cast<uint8_t>(data[at + 1]);
    return bigEndian ? static_cast<uint16_t>((b0 << 8) | b1) : static_cast<uint16_t>((b1 << 8) | b0);
}

uint32_t readU32(std::string_view data, size_t at, bool bigEndian) {
    if (at > data.size() || data.size() - at < 4) throw std::invalid_argument("pcapng truncated u32");
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const auto b = static_cast<uint8_t>(data[at + (bigEndian ? i : 3 - i)]);
        value = (value << 8) | b;
    }
    return value;
}

uint16_t be16(std::string_view d, size_t at) { return readU16(d, at, true); }
uint32_t be32(std::string_view d, size_t at) { return readU32(d, at, true); }

std::vector<uint8_t> bytesOf(std::string_view d) { return {d.begin(), d.end()}; }

// Walks the blocks of one capture once; byte order, the interface table and the VIN candidates
// carry over from block to block, and each decoded diagnostic record ends in result.messages.
class PcapngWalker {
public:
    explicit PcapngWalker(std::string_view capture) : capture(capture) {}
    AnalysisResult run();

private:
    void walk();
    void interfaceBlock(std::string_view body);
    void packetBlock(std::string_view body);
    void linkLayer(uint16_t linkType, std::string_view packet, int64_t time);
    void ipPacket(std::string_view packet, int64_t time);
    void ipv4(std::string_view packet, int64_t time);
    void ipv6(std::string_view packet, int64_t time);
    void transportPayload(std::string_view payload, bool udp, int64_t time);
    void addMessage(uint32_t source, uint32_t target, std::vector<uint8_t> payload, int64_t time);

    std::string_view capture;
    bool bigEndian = false;
    std::vector<PcapngInterface> interfaces;
    AnalysisResult result;
    std::optional<std::string> networkVin;
    std::optional<std::string> messageVin;
    bool sawHsfz = false;
    bool sawDoip = false;
};

AnalysisResult PcapngWalker::run() {
    walk();
    // recordsParsed counts extracted diagnostic messages, not packets.
    result.recordsParsed = result.messages.size();
    // The stable sort keeps capture order among messages with equal times.
    std::stable_sort(result.messages.begin(), result.messages.end(),
                     [](const IsoTpMessage& a, const IsoTpMessage& b) {
                         return messageTimeMicros(a) < messageTimeMicros(b);
                     });
    result.addressing = IsoTpAddressing::Normal;
    result.candidates = analyzeConversations(result.messages);
    result.protocol = sawHsfz && sawDoip ? "mixed" : sawHsfz ? "hsfz" : sawDoip ? "doip" : "unknown";
    // A VIN found in diagnostic data is preferred over one seen in network traffic.
    if (messageVin) result.vin = messageVin;
    else if (networkVin) result.vin = networkVin;
    return std::move(result);
}

void PcapngWalker::walk() {
    size_t offset = 0;
    // A block needs at least type, length and trailer: 12 bytes.
    while (capture.size() >= 12 && offset <= capture.size() - 12) {
        const uint32_t type = readU32(capture, offset, bigEndian);
        if (type == kSectionHeader) {
            const std::string_view magic = capture.substr(offset + 8, 4);
            // The magic at offset 8 sets the byte order for this block's length and all later
            // blocks until the next section header.
            if (magic == std::string_view("\x1A\x2B\x3C\x4D", 4)) {
                bigEndian = true;
            } else if (magic == std::string_view("\x4D\x3C\x2B\x1A", 4)) {
                bigEndian = false;
            } else {
                result.warnings.push_back("pcapng section header has invalid byte-order magic");
                return;
            }
        }
        const uint32_t length = readU32(capture, offset + 4, bigEndian);
        // A bad block ends the walk with a warning; messages already gathered are kept.
        if (length < 12 || length > capture.size() - offset) {
            result.warnings.push_back("pcapng block has invalid length at offset " + std::to_string(offset));
            return;
        }
        if (readU32(capture, offset + length - 4, bigEndian) != length) {
            result.warnings.push_back("pcapng block length trailer mismatch at offset " + std::to_string(offset));
            return;
        }
        // The body excludes the 8 header bytes and the 4-byte trailer.
        const std::string_view body = capture.substr(offset + 8, length - 12);
        // Interface ids are numbered per section, so a new section starts an empty table.
        if (type == kSectionHeader) interfaces.clear();
        else if (type == kInterfaceDescription) interfaceBlock(body);
        else if (type == kEnhancedPacket) packetBlock(body);
        offset += length;
    }
}

void PcapngWalker::interfaceBlock(std::string_view body) {
    // Options begin after link type (2), reserved (2) and snapshot length (4).
    if (body.size() < 8) return;
    PcapngInterface iface;
    iface.linkType = readU16(body, 0, bigEndian);
    size_t at = 8;
    // Each option is code (2), length (2), then a value padded to 4 bytes; code 0 ends the list,
    // as does an option running past the body.
    while (body.size() >= 12 && at + 4 <= body.size()) {
        const uint16_t code = readU16(body, at, bigEndian);
        const uint16_t valueLength = readU16(body, at + 2, bigEndian);
        if (code == 0) break;
        const size_t padded = (static_cast<size_t>(valueLength) + 3) / 4 * 4;
        if (at + 4 + valueLength > body.size()) break;
        const std::string_view value = body.substr(at + 4, valueLength);
        // Option 9 sets the resolution: high bit clear means 10^e units per second, set means 2^e.
        // Example: 6 gives 1000000 (µs), 9 gives 10^9 (ns), 0x8A gives 1024.
        if (code == 9 && !value.empty()) {
            const auto v = static_cast<uint8_t>(value[0]);
            const unsigned e = v & 0x7F;
            // Powers that do not fit in 64 bits keep the previous resolution.
            const bool binary = v & 0x80;
            if (binary ? e < 64 : e < 20) {
                uint64_t units = 1;
                for (unsigned i = 0; i < e; ++i) units *= binary ? 2 : 10;
                iface.unitsPerSecond = units;
            }
        } else if (code == 14 && value.size() >= 8) {
            const uint64_t high = readU32(value, bigEndian ? 0 : 4, bigEndian);
            const uint64_t low = readU32(value, bigEndian ? 4 : 0, bigEndian);
            iface.offsetSeconds = static_cast<int64_t>((high << 32) | low);
        }
        at += 4 + padded;
    }
    // Interfaces are appended in block order, so the table index is the interface id that packets
    // refer to.
    interfaces.push_back(iface);
}

void PcapngWalker::packetBlock(std::string_view body) {
    // Counted before any check, so packets skipped below are included.
    ++result.linesSeen;
    if (body.size() < 20) return;
    const uint32_t interfaceId = readU32(body, 0, bigEndian);
    if (interfaceId >= interfaces.size()) return;
    const PcapngInterface& iface = interfaces[interfaceId];
    if (iface.linkType != 0 && iface.linkType != 1 && iface.linkType != 101 && iface.linkType != 108) return;
    const uint64_t T = (static_cast<uint64_t>(readU32(body, 4, bigEndian)) << 32) | readU32(body, 8, bigEndian);
    const uint64_t U = iface.unitsPerSecond;
    // Whole seconds and the remainder are converted separately in 128 bits, so large counts do not
    // overflow and the fraction is truncated to whole µs. Example: U = 10^9 and T = 1500000000
    // give 1 s plus 500000000 * 10^6 / 10^9 = 500000, so 1500000 µs.
    const __int128 micros = (static_cast<__int128>(T / U) + iface.offsetSeconds) * 1000000 +
                            static_cast<__int128>(T % U) * 1000000 / U;
    if (micros > std::numeric_limits<int64_t>::max() || micros < std::numeric_limits<int64_t>::min()) return;
    const uint32_t captured = readU32(body, 12, bigEndian);
    const uint64_t paddedCaptured = (static_cast<uint64_t>(captured) + 3) / 4 * 4;
    // The captured bytes, padded to 4, must fit in the block after its 20 fixed bytes.
    if (paddedCaptured + 20 > body.size()) return;
    const std::string_view packet = body.substr(20, std::min<size_t>(captured, body.size() - 20));
    linkLayer(iface.linkType, packet, static_cast<int64_t>(micros));
}

void PcapngWalker::linkLayer(uint16_t linkType, std::string_view packet, int64_t time) {
    // A 4-byte family value in the capturing host's byte order precedes the packet, so both orders
    // are tested; 2 leads to IPv4, 24, 28 or 30 to IPv6, anything else to the IP version nibble.
    if (linkType == 0 || linkType == 108) {
        if (packet.size() < 4) return;
        const uint32_t little = readU32(packet, 0, false);
        const uint32_t big = readU32(packet, 0, true);
        const std::string_view ip = packet.substr(4);
        auto isV6 = [](uint32_t f) { return f == 24 || f == 28 || f == 30; };
        if (little == 2 || big == 2) ipv4(ip, time);
        else if (isV6(little) || isV6(big)) ipv6(ip, time);
        else ipPacket(ip, time);
    } else if (linkType == 1) {
        if (packet.size() < 14) return;
        size_t at = 12;
        uint16_t etherType = be16(packet, at);
        // VLAN tags (0x8100, 0x88A8) are skipped 4 bytes at a time while a next type fits; a tag
        // with no room left leaves the packet unread.
        while ((etherType == 0x8100 || etherType == 0x88A8) && at + 4 + 2 <= packet.size()) {
            at += 4;
            etherType = be16(packet, at);
        }
        const std::string_view ip = packet.substr(at + 2);
        if (etherType == 0x0800) ipv4(ip, time);
        else if (etherType == 0x86DD) ipv6(ip, time);
    } else if (linkType == 101) {
        // Link type 101 carries IP with no link header.
        ipPacket(packet, time);
    }
}

void PcapngWalker::ipPacket(std::string_view packet, int64_t time) {
    if (packet.empty()) return;
    const auto version = static_cast<uint8_t>(packet[0]) >> 4;
    if (version == 4) ipv4(packet, time);
    else if (version == 6) ipv6(packet, time);
}

void PcapngWalker::ipv4(std::string_view packet, int64_t time) {
    if (packet.size() < 20 || (static_cast<uint8_t>(packet[0]) >> 4) != 4) return;
    const size_t headerLength = (static_cast<uint8_t>(packet[0]) & 0x0F) * 4u;
    if (headerLength < 20 || headerLength > packet.size()) return;
    // The IP total length bounds the data, so trailing link-layer padding is ignored.
    const size_t usable = std::min<size_t>(packet.size(), be16(packet, 2));
    if (headerLength > usable) return;
    const auto protocol = static_cast<uint8_t>(packet[9]);
    if (protocol == 17) {
        // The UDP payload runs from the end of the 8-byte header to the UDP length, clipped to the
        // usable bytes.
        if (headerLength + 8 > usable) return;
        const size_t udpLength = be16(packet, headerLength + 4);
        if (udpLength < 8) return;
        const size_t end = std::min(headerLength + udpLength, usable);
        transportPayload(packet.substr(headerLength + 8, end - (headerLength + 8)), true, time);
    } else if (protocol == 6) {
        if (headerLength + 20 > usable) return;
        // TCP header length is the top nibble of byte 12 in 4-byte words; a payload starting at or
        // after the end is passed as empty.
        const size_t dataOffset = (static_cast<uint8_t>(packet[headerLength + 12]) >> 4) * 4u;
        if (dataOffset < 20) return;
        const size_t begin = headerLength + dataOffset;
        transportPayload(begin >= usable ? std::string_view() : packet.substr(begin, usable - begin), false, time);
    }
}

void PcapngWalker::ipv6(std::string_view packet, int64_t time) {
    // Only the fixed 40-byte header is read, and the next-header byte must name UDP or TCP
    // directly, so packets with extension headers are ignored.
    if (packet.size() < 40 || (static_cast<uint8_t>(packet[0]) >> 4) != 6) return;
    const size_t usable = std::min<size_t>(packet.size(), 40 + static_cast<size_t>(be16(packet, 4)));
    const auto next = static_cast<uint8_t>(packet[6]);
    if (next == 17) {
        // The UDP header sits at bytes 40 to 47, its length at 44.
        if (usable < 48) return;
        const size_t udpLength = be16(packet, 44);
        if (udpLength < 8) return;
        const size_t end = std::min<size_t>(40 + udpLength, usable);
        transportPayload(packet.substr(48, end - 48), true, time);
    } else if (next == 6) {
        if (usable < 60) return;
        // The TCP data offset nibble is at 40 + 12.
        const size_t dataOffset = (static_cast<uint8_t>(packet[52]) >> 4) * 4u;
        if (dataOffset < 20) return;
        const size_t begin = 40 + dataOffset;
        transportPayload(begin >= usable ? std::string_view() : packet.substr(begin, usable - begin), false, time);
    }
}

void PcapngWalker::transportPayload(std::string_view payload, bool udp, int64_t time) {
    // The first VIN from network traffic is kept: one following the text "BMWVIN", or one at
    // offset 8 of a UDP message with type 0x0004 at offset 2 and a length of at least 17 at offset
    // 4.
    if (!networkVin) {
        const size_t at = payload.find("BMWVIN");
        if (at != std::string_view::npos && payload.size() - (at + 6) >= 17) {
            networkVin = extractVinFromPayload(payload.substr(at + 6, 17));
        }
    }
    if (!networkVin && udp && payload.size() >= 25 && be16(payload, 2) == 0x0004) {
        const uint64_t length = be32(payload, 4);
        if (length >= 17 && payload.size() >= length + 8) networkVin = extractVinFromPayload(payload.substr(8, 17));
    }
    // Diagnostic records are read only from TCP segments of at least 8 bytes.
    if (udp || payload.size() < 8) return;
    struct Record {
        uint32_t source, target;
        std::vector<uint8_t> data;
    };
    std::vector<Record> hsfz;
    // Read as HSFZ: 4-byte length, 2-byte control word, then one-byte source and target; the
    // length counts the bytes after the control word, source and target included, so the data is
    // length - 2. Records with control 0x0001 are kept.
    for (size_t at = 0; payload.size() - at >= 8;) {
        const uint64_t length = be32(payload, at);
        // Parsing stops at the first record that overruns the segment, so a record split across
        // segments is lost.
        if (6 + length > payload.size() - at) break;
        if (length > 2 && be16(payload, at + 4) == 0x0001) {
            hsfz.push_back({static_cast<uint8_t>(payload[at + 6]), static_cast<uint8_t>(payload[at + 7]),
                            bytesOf(payload.substr(at + 8, length - 2))});
        }
        at += 6 + length;
    }
    std::vector<Record> doip;
    // The same bytes are also read as DoIP: 2 version bytes, type at offset 2, 4-byte length, then
    // 2-byte source and target and the data; type 0x8001 records are kept, with length - 4 data
    // bytes.
    for (size_t at = 0; payload.size() - at >= 8;) {
        const uint64_t length = be32(payload, at + 4);
        if (8 + length > payload.size() - at) break;
        if (length > 4 && be16(payload, at + 2) == 0x8001) {
            doip.push_back({be16(payload, at + 8), be16(payload, at + 10), bytesOf(payload.substr(at + 12, length - 4))});
        }
        at += 8 + length;
    }
    if (!hsfz.empty()) sawHsfz = true;
    if (!doip.empty()) sawDoip = true;
    // HSFZ records are added before DoIP ones; one segment may yield both.
    for (Record& r : hsfz) addMessage(r.source, r.target, std::move(r.data), time);
    for (Record& r : doip) addMessage(r.source, r.target, std::move(r.data), time);
}

void PcapngWalker::addMessage(uint32_t source, uint32_t target, std::vector<uint8_t> payload, int64_t time) {
    // Only the first VIN found in a diagnostic payload is kept.
    if (!messageVin) messageVin = extractVinFromMessageData(payload);
    IsoTpMessage message;
    // A first byte of 0x41 to 0x7F or from 0xC0 marks a response, as in the Nodalink reader.
    const bool response = !payload.empty() && ((payload[0] >= 0x41 && payload[0] <= 0x7F) || payload[0] >= 0xC0);
    message.direction = response ? MessageDirection::Response : MessageDirection::Request;
    message.timestamp = static_cast<double>(time) / 1000000.0;
    // The source address goes in canId and the target in peerId.
    message.canId = source;
    message.peerId = target;
    message.payload = std::move(payload);
    message.frameCount = 1;
    message.complete = true;
    result.messages.push_back(std::move(message));
}

}  // namespace

std::optional<std::string> extractVinFromPayload(std::string_view text) {
    // Only the first 17 characters are checked; lowercase letters are uppercased, and any
    // character failing isVinCharacter rejects the whole text.
    if (text.size() < 17) return std::nullopt;
    std::string vin;
    for (size_t i = 0; i < 17; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!isVinCharacter(c)) return std::nullopt;
        vin.push_back(c);
    }
    return vin;
}

// A fresh walker per call, so no state carries over between captures.
AnalysisResult analyzePcapng(std::string_view capture) { return PcapngWalker(capture).run(); }

}  // namespace karv::canlog
