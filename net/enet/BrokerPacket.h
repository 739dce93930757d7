#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace karv::enet {

// Every failure of the broker packet codec.
class BrokerPacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One packet of an ENET service broker stream: an 18-byte big-endian header
// (version 1, kind, flags, reserved, identifier, payload length, timestamp)
// and the payload.
struct BrokerPacket {
    static constexpr size_t headerSize = 18;
    static constexpr uint8_t version = 0x01;
    static constexpr uint8_t kindCanFrame = 0;
    static constexpr uint8_t kindIsoTpPdu = 1;
    static constexpr size_t maxFramePayload = 8;
    static constexpr size_t maxPduPayload = 4095;

    uint8_t kind = 0;         // 0 one CAN frame, 1 one ISO-TP message; others carried as they are
    bool extended = false;    // 29-bit identifier
    uint32_t id = 0;          // CAN identifier (kind 1: the one the message travels on)
    uint64_t timestamp = 0;   // microseconds since the Unix epoch at sending
    std::vector<uint8_t> payload;

    std::vector<uint8_t> encode() const;
    // Bytes after the announced payload are ignored; kind 0 keeps at most 8
    // payload bytes and kind 1 at most 4095.
    static BrokerPacket decode(const std::vector<uint8_t>& bytes);
    // Payload length announced by a header (at least headerSize bytes).
    static uint16_t announcedLength(const uint8_t* header);

    bool operator==(const BrokerPacket&) const = default;
};

}  // namespace karv::enet
