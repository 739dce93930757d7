/*
 * Serialises and parses broker packets: encode writes the 18-byte big-endian header and then the
 * payload, and decode checks the version and the announced length before it rebuilds the fields. A
 * stream reader can call announcedLength on a bare header to learn how many bytes to wait for
 * before it calls decode.
 */
#include "net/enet/BrokerPacket.h"

#include "net/BigEndian.h"

namespace karv::enet {

std::vector<uint8_t> BrokerPacket::encode() const {
    // The length field is 16 bits wide, so a payload of 65536 bytes or more could not be
    // announced.
    if (payload.size() > 0xFFFF) throw BrokerPacketError("ENET broker packet payload exceeds maximum length");
    std::vector<uint8_t> out;
    out.reserve(headerSize + payload.size());
    out.push_back(version);
    out.push_back(kind);
    out.push_back(extended ? 0x01 : 0x00);
    // Byte 3 is reserved and is written as zero; decode never reads it.
    out.push_back(0x00);
    bigendian::appendU32(out, id);
    bigendian::appendU16(out, static_cast<uint16_t>(payload.size()));
    bigendian::appendU32(out, static_cast<uint32_t>(timestamp >> 32));
    bigendian::appendU32(out, static_cast<uint32_t>(timestamp));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Bytes 8 and 9 hold the length, after version, kind, flags, reserved and the four identifier
// bytes.
uint16_t BrokerPacket::announcedLength(const uint8_t* header) { return bigendian::readU16(header + 8); }

BrokerPacket BrokerPacket::decode(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < headerSize) throw BrokerPacketError("ENET broker packet is shorter than header");
    if (bytes[0] != version) throw BrokerPacketError("Unsupported ENET broker protocol version");
    const size_t length = announcedLength(bytes.data());
    if (bytes.size() < headerSize + length) throw BrokerPacketError("Invalid ENET broker packet length");
    BrokerPacket packet;
    packet.kind = bytes[1];
    packet.extended = (bytes[2] & 0x01) != 0;
    packet.id = bigendian::readU32(bytes.data() + 4);
    packet.timestamp = (static_cast<uint64_t>(bigendian::readU32(bytes.data() + 10)) << 32) |
                       bigendian::readU32(bytes.data() + 14);
    size_t keep = length;
    // Only the copied payload is cut; the announced length still covers every byte the packet
    // spanned. For example, kind 0 with length 12 keeps the first 8 payload bytes.
    if (packet.kind == kindCanFrame && keep > maxFramePayload) keep = maxFramePayload;
    if (packet.kind == kindIsoTpPdu && keep > maxPduPayload) keep = maxPduPayload;
    packet.payload.assign(bytes.begin() + headerSize, bytes.begin() + static_cast<std::ptrdiff_t>(headerSize + keep));
    return packet;
}

}  // namespace karv::enet
