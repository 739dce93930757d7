/*
 * Pins the binary form of broker packets: an 18-byte header followed by the payload. The header
 * holds version, kind, flags, a zero byte, a big-endian 32-bit id, a 16-bit payload length and a
 * 64-bit timestamp. Encode and decode are checked for exact bytes, the 65535-byte payload limit,
 * the exact error texts, and decode's per-kind payload truncation.
 */
#include <gtest/gtest.h>

#include "net/enet/BrokerPacket.h"

namespace karv::enet {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a raw header with a fixed timestamp of 7, so decode can be fed versions, kinds and
// lengths that encode never produces.
Bytes header(uint8_t version, uint8_t kind, uint8_t flags, uint32_t id, uint16_t length) {
    return {version, kind, flags, 0x00,
            static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
            0, 0, 0, 0, 0, 0, 0, 7};
}

TEST(BrokerPacket, EncodesTheHeaderFieldByField) {
    // The fields are kind, extended, id, timestamp and payload. Encode writes version 1 in both
    // cases shown and puts extended into flag bit 0.
    BrokerPacket packet{1, false, 0x7E0, 1, {0x22, 0xF1, 0x90}};
    EXPECT_EQ(packet.encode(), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0xE0, 0x00, 0x03, 0, 0, 0, 0,
                                      0, 0, 0, 1, 0x22, 0xF1, 0x90}));
    BrokerPacket extended{0, true, 0x18DAF110, 0x0102030405060708ull, {}};
    EXPECT_EQ(extended.encode(), (Bytes{0x01, 0x00, 0x01, 0x00, 0x18, 0xDA, 0xF1, 0x10, 0x00, 0x00, 1, 2, 3,
                                        4, 5, 6, 7, 8}));
    EXPECT_EQ(BrokerPacket::decode(extended.encode()), extended);
}

TEST(BrokerPacket, PayloadLengthLimit) {
    // 65535 is the largest value the two-byte length field can hold; one byte more must throw
    // rather than wrap.
    BrokerPacket largest{7, false, 1, 0, Bytes(65535, 0xAA)};
    const Bytes encoded = largest.encode();
    EXPECT_EQ(encoded.size(), 18u + 65535u);
    EXPECT_EQ(BrokerPacket::decode(encoded), largest);  // kind 7 keeps everything
    BrokerPacket tooLarge{7, false, 1, 0, Bytes(65536, 0xAA)};
    try {
        tooLarge.encode();
        FAIL() << "no error";
    } catch (const BrokerPacketError& error) {
        EXPECT_STREQ(error.what(), "ENET broker packet payload exceeds maximum length");
    }
}

TEST(BrokerPacket, DecodeErrors) {
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // Declares 5 payload bytes but carries only 4, so the length check fails.
    Bytes shortPayload = header(1, 1, 0, 0x7E0, 5);
    shortPayload.insert(shortPayload.end(), {1, 2, 3, 4});
    const std::vector<Case> cases = {
        {Bytes(17, 0x01), "ENET broker packet is shorter than header"},
        {Bytes{}, "ENET broker packet is shorter than header"},
        {header(2, 1, 0, 0x7E0, 0), "Unsupported ENET broker protocol version"},
        {header(0, 1, 0, 0x7E0, 0), "Unsupported ENET broker protocol version"},
        {shortPayload, "Invalid ENET broker packet length"},
    };
    for (const Case& c : cases) {
        try {
            BrokerPacket::decode(c.bytes);
            ADD_FAILURE() << c.error;
        } catch (const BrokerPacketError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(BrokerPacket, DecodeCutsPayloadsByKindAndReadsFlagBitZero) {
    struct Case {
        uint8_t kind;
        uint8_t flags;
        uint16_t length;
        size_t kept;
        bool extended;
    };
    // Kind 0 cuts 12 bytes to 8, and kind 1 cuts 5000 to 4095 but keeps 3, while kind 9 keeps all
    // 300. Extended is true only when flag bit 0 is set, so 0xFE reads as false.
    for (const Case& c : {Case{0, 0x00, 12, 8, false}, Case{1, 0xFF, 5000, 4095, true}, Case{1, 0xFE, 3, 3, false},
                          Case{9, 0x01, 300, 300, true}, Case{0, 0x00, 0, 0, false}}) {
        Bytes bytes = header(1, c.kind, c.flags, 0x123, c.length);
        for (uint16_t i = 0; i < c.length; ++i) bytes.push_back(static_cast<uint8_t>(i));
        bytes.insert(bytes.end(), {0xEE, 0xEE});  // trailing bytes are ignored
        const BrokerPacket packet = BrokerPacket::decode(bytes);
        EXPECT_EQ(packet.kind, c.kind);
        EXPECT_EQ(packet.extended, c.extended);
        EXPECT_EQ(packet.id, 0x123u);
        EXPECT_EQ(packet.timestamp, 7u);
        // ASSERT stops the row before the loop indexes past a payload that came out shorter than
        // expected.
        ASSERT_EQ(packet.payload.size(), c.kept);
        for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(packet.payload[i], static_cast<uint8_t>(i));
    }
}

}  // namespace
}  // namespace karv::enet
