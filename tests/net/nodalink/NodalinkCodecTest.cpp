/*
 * Checks the Nodalink PDU codec and the LZ4 block coder against exact bytes. On the wire a PDU is
 * the attention byte 0x1F, a type byte, a big-endian 16-bit payload length and the payload.
 * fromBytes parses that back, and PDUStreamReader cuts such frames out of a byte stream while
 * counting the bytes it skipped. Builder helpers lay out identify text, received-frame payloads
 * and arbitration records. The LZ4 tests pin the encoder's output for small inputs, round-trip
 * larger ones and list blocks the decoder must refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/nodalink/LZ4Block.h"
#include "net/nodalink/PDU.h"

namespace karv::nodalink {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NodalinkPDUTest, FrameWritesHeaderAndPayload) {
    // A payload-less Ack is just the four header bytes; a 3-byte payload puts 0x00 0x03 in the
    // length field.
    EXPECT_EQ(PDU(PDUType::Ack).frame(), (Bytes{0x1F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(PDU(PDUType::PingReply, {1, 2, 3}).frame(), (Bytes{0x1F, 0x90, 0x00, 0x03, 1, 2, 3}));
    // 65535 is the largest payload the 16-bit length holds: 4 header bytes plus 65535 gives 65539,
    // with 0xFF 0xFF as the length.
    const PDU largest(PDUType::Received, Bytes(65535, 0xAA));
    const Bytes wire = largest.frame();
    ASSERT_EQ(wire.size(), 65539u);
    EXPECT_EQ(wire[2], 0xFF);
    EXPECT_EQ(wire[3], 0xFF);
    try {
        // One byte more fails with a runtime_error, raised in frame() and not in the constructor.
        PDU(PDUType::Received, Bytes(65536, 0)).frame();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "PDU payload exceeds 16-bit length field");
    }
}

TEST(NodalinkPDUTest, FromBytesChecksInOrder) {
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // The cases fix the order of checks: a header under 4 bytes first, then the attention byte,
    // then the type, then the length. The second 0x1E case also carries type 0xB4 and a wrong
    // length, yet reports the attention byte, and 0xB4 with length 9 reports the type before the
    // length.
    const Case cases[] = {
        {{0x1F, 0x10, 0x00}, "PDU header incomplete"},
        {{}, "PDU header incomplete"},
        {{0x1E, 0x10, 0x00, 0x00}, "invalid Nodalink attention byte"},
        {{0x1E, 0xB4, 0x00, 0x05}, "invalid Nodalink attention byte"},
        {{0x1F, 0xB4, 0x00, 0x00}, "unknown Nodalink PDU type"},
        {{0x1F, 0xB4, 0x00, 0x09}, "unknown Nodalink PDU type"},
        {{0x1F, 0x10, 0x00, 0x01}, "PDU length mismatch"},
        {{0x1F, 0x10, 0x00, 0x00, 0x00}, "PDU length mismatch"},
    };
    // A length of 1 with no payload and a length of 0 with one extra byte both fail, so a frame
    // must be exactly 4 bytes plus its length.
    for (const Case& c : cases) {
        try {
            PDU::fromBytes(c.bytes);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    const PDU ping = PDU::fromBytes({0x1F, 0x10, 0x00, 0x00});
    EXPECT_TRUE(ping.is(PDUType::Ping));
    EXPECT_TRUE(ping.payload.empty());
    // Type 0x33 with length 2 parses to the Send PDU carrying 0x01 0x3E.
    EXPECT_EQ(PDU::fromBytes({0x1F, 0x33, 0x00, 0x02, 0x01, 0x3E}), PDU(PDUType::Send, {0x01, 0x3E}));
}

TEST(NodalinkPDUTest, TypeSetIsExactlyTheProtocolTable) {
    // 39 listed types. 0xB4 is absent, which is why the parsing test can use it as an unknown
    // type.
    const Bytes known = {0x10, 0x11, 0x12, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x40, 0x41,
                         0x42, 0x43, 0x50, 0x51, 0x80, 0x90, 0x91, 0x92, 0xB0, 0xB1, 0xB2, 0xB3, 0xB5,
                         0xB6, 0xC0, 0xC1, 0xC2, 0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xEF};
    int count = 0;
    // Every byte value is tried, so the count also catches any type accepted beyond the list.
    for (int type = 0; type < 256; ++type) {
        const bool expected = std::find(known.begin(), known.end(), type) != known.end();
        EXPECT_EQ(isKnownPDUType(static_cast<uint8_t>(type)), expected) << type;
        count += isKnownPDUType(static_cast<uint8_t>(type)) ? 1 : 0;
    }
    EXPECT_EQ(count, static_cast<int>(known.size()));
}

TEST(NodalinkPDUTest, InfoAndNotifications) {
    // The five identify fields are joined by newlines with no trailing one, hence exactly four
    // separators.
    const PDU info = PDU::info("Orvelle-Works", "Nodalink", "NLSIM", "0123456789AB", "0.9.999");
    EXPECT_TRUE(info.is(PDUType::IdentifyReply));
    const std::string text(info.payload.begin(), info.payload.end());
    EXPECT_EQ(text, "Orvelle-Works\nNodalink\nNLSIM\n0123456789AB\n0.9.999");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

    // The received payload is a channel byte, the 4-byte big-endian identifier (00 00 07 E8), one
    // address byte, then the data unchanged.
    const PDU received = PDU::received(2, 0x7E8, 0, {0x03, 0x7F, 0x22, 0x31});
    EXPECT_EQ(received.type, 0xB2);
    EXPECT_EQ(received.payload, (Bytes{0x02, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x03, 0x7F, 0x22, 0x31}));

    // The compressed form puts a 16-bit raw length after the address byte (100 becomes 0x00 0x64),
    // then the compressed data.
    const PDU compressed = PDU::receivedCompressed(1, 0x18DAF110, 0xF1, 100, {0xAA, 0xBB});
    EXPECT_EQ(compressed.type, 0xB3);
    EXPECT_EQ(compressed.payload, (Bytes{0x01, 0x18, 0xDA, 0xF1, 0x10, 0xF1, 0x00, 0x64, 0xAA, 0xBB}));
}

TEST(NodalinkPDUTest, Uint16FromBytes) {
    // Reads two bytes big-endian at the offset, so offset 1 of 12 34 56 gives 0x3456.
    EXPECT_EQ(uint16FromBytes({0x12, 0x34, 0x56}, 1), 0x3456);
    EXPECT_EQ(uint16FromBytes({0x12, 0x34}, 0), 0x1234);
    // From offset 2 only one byte is left, so offsets 2, 3 and 100 all throw out_of_range.
    for (size_t offset : {2u, 3u, 100u}) {
        try {
            uint16FromBytes({0x12, 0x34, 0x56}, offset);
            ADD_FAILURE() << offset;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "uint16 read exceeds payload length");
        }
    }
}

TEST(NodalinkPDUTest, ArbitrationRecord) {
    Arbitration record;
    record.txId = 0x7E0;
    record.rxId = 0x7E8;
    record.rxMask = 0x7FF;
    const Bytes wire = record.toPayload();
    // 14 bytes, all big-endian: txId (4), txExtAddress (1), rxId (4), rxMask (4), then one more
    // address byte.
    EXPECT_EQ(wire, (Bytes{0x00, 0x00, 0x07, 0xE0, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x00, 0x07, 0xFF, 0x00}));

    Bytes payload = {0x05};
    payload.insert(payload.end(), wire.begin(), wire.end());
    size_t next = 0;
    // Parsing at offset 1, past the leading 0x05, uses the 14 bytes and sets next to 1 + 14 = 15.
    EXPECT_EQ(Arbitration::fromPayload(payload, 1, next), record);
    EXPECT_EQ(next, 15u);
    next = 99;
    try {
        // From offset 2 only 13 bytes remain, so the parse throws and leaves next at 99.
        Arbitration::fromPayload(payload, 2, next);
        ADD_FAILURE();
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "arbitration payload is incomplete");
    }
    EXPECT_EQ(next, 99u);

    // txExtAddress travels between txId and rxId.
    Arbitration extended{0x18DA10F1, 0x18DAF110, 0x1FFFFFFF, 0xAB, 0xCD};
    const Bytes extWire = extended.toPayload();
    // 0xAB sits at index 4, right after txId, and 0xCD at index 13, the last byte.
    EXPECT_EQ(extWire[4], 0xAB);
    EXPECT_EQ(extWire[13], 0xCD);
    EXPECT_EQ(Arbitration::fromPayload(extWire, 0, next), extended);
}

TEST(NodalinkPDUTest, ArbitrationFilter) {
    Arbitration any;
    // A default-constructed record accepts an arbitrary identifier.
    EXPECT_TRUE(any.accepts(0x123));
    Arbitration exact{0x7E0, 0x7E8, 0x7FF, 0, 0};
    // The cases fit a match of the identifier against rxId on the bits set in rxMask. With mask
    // 0x7F0, both 0x7EF and 0x7E8 reduce to 0x7E0, while 0x7D8 reduces to 0x7D0.
    EXPECT_TRUE(exact.accepts(0x7E8));
    EXPECT_FALSE(exact.accepts(0x7E9));
    Arbitration range{0x7E0, 0x7E8, 0x7F0, 0, 0};
    EXPECT_TRUE(range.accepts(0x7EF));
    EXPECT_FALSE(range.accepts(0x7D8));
}

TEST(NodalinkPDUTest, StreamReaderCutsPDUsAndSkipsGarbage) {
    PDUStreamReader reader;
    // The stream holds three junk bytes, then a Ping with one payload byte, then an Identify
    // header missing its last length byte.
    const Bytes stream = {0x00, 0x01, 0x02, 0x1F, 0x10, 0x00, 0x01, 0xAB, 0x1F, 0x11, 0x00};
    reader.append(stream.data(), stream.size());
    // The junk comes back first as a piece of its own, with skipped 3 and no bytes.
    auto piece = reader.next();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->skipped, 3u);
    EXPECT_TRUE(piece->bytes.empty());
    piece = reader.next();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->skipped, 0u);
    EXPECT_EQ(piece->bytes, (Bytes{0x1F, 0x10, 0x00, 0x01, 0xAB}));
    EXPECT_FALSE(reader.next());  // the Identify header is incomplete
    // The three header bytes 0x1F 0x11 0x00 stay buffered until the last length byte arrives.
    EXPECT_EQ(reader.buffered(), 3u);
    const Bytes rest = {0x00};
    reader.append(rest.data(), rest.size());
    piece = reader.next();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->bytes, (Bytes{0x1F, 0x11, 0x00, 0x00}));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.buffered(), 0u);

    // Garbage with no attention byte is dropped whole.
    const Bytes noise = {0x20, 0x21};
    reader.append(noise.data(), noise.size());
    piece = reader.next();
    ASSERT_TRUE(piece);
    // The two noise bytes come back as one skipped piece and nothing stays buffered.
    EXPECT_EQ(piece->skipped, 2u);
    EXPECT_FALSE(reader.next());
}

TEST(NodalinkPDUTest, StreamReaderByteByByte) {
    PDUStreamReader reader;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        // 300 Pings with payloads of 0 to 39 bytes are fed one byte at a time, so every header is
        // split. Each must still come out whole, in order, with nothing skipped.
        const Bytes wire = PDU(PDUType::Ping, Bytes(static_cast<size_t>(i % 40), static_cast<uint8_t>(i))).frame();
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    int pdus = 0;
    for (uint8_t byte : stream) {
        reader.append(&byte, 1);
        while (auto piece = reader.next()) {
            ASSERT_EQ(piece->skipped, 0u);
            const PDU pdu = PDU::fromBytes(piece->bytes);
            EXPECT_EQ(pdu.payload.size(), static_cast<size_t>(pdus % 40));
            ++pdus;
        }
    }
    EXPECT_EQ(pdus, 300);
}

// ---- LZ4 blocks ----

Bytes repeated(size_t count, uint8_t value) { return Bytes(count, value); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NodalinkLZ4Test, EncoderExactBlocks) {
    struct Case {
        Bytes input;
        Bytes block;
    };
    // Empty input is the single token 0x00. The 64-byte run becomes token 0x1F: one literal, then
    // a match at offset 1 (0x01 0x00, little-endian) of 15 + 0x27 + 4 = 58 bytes. Token 0x50 then
    // adds the final five literals, for 1 + 58 + 5 = 64.
    const Case cases[] = {
        {{}, {0x00}},
        {{0x41}, {0x10, 0x41}},
        // No match may start in the last 12 bytes: literals only.
        {repeated(12, 0x41), concat({0xC0}, repeated(12, 0x41))},
        {repeated(64, 0x41), {0x1F, 0x41, 0x01, 0x00, 0x27, 0x50, 0x41, 0x41, 0x41, 0x41, 0x41}},
        // 15 literals need one extension byte of 0.
        {Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         Bytes{0xF0, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lz4EncodeBlock(c.input), c.block) << c.input.size();
        // Each expected block must also decode back to its input when given the raw length.
        EXPECT_EQ(lz4DecodeBlock(c.block, c.input.size()), c.input);
    }
}

TEST(NodalinkLZ4Test, RoundTripsVariedInputs) {
    std::vector<Bytes> inputs;
    // The inputs are a counting pattern with slow drift, repeated text lines, long runs and noise.
    // The noise comes from a fixed-seed linear congruential step, so it is the same on every run.
    Bytes counting(5000);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    inputs.push_back(counting);
    Bytes text;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "WBA0TEST000000001 line " + std::to_string(i % 13) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    inputs.push_back(text);
    inputs.push_back(repeated(4095, 0x55));
    inputs.push_back(repeated(70000, 0x00));  // matches longer than 255 + 19
    Bytes noise(1000);
    uint32_t state = 12345;
    for (uint8_t& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    inputs.push_back(noise);
    for (const Bytes& input : inputs) {
        const Bytes block = lz4EncodeBlock(input);
        EXPECT_EQ(lz4DecodeBlock(block, input.size()), input) << input.size();
    }
    // A 4095-byte run shrinks to under 40 bytes, which shows matches are actually used.
    EXPECT_LT(lz4EncodeBlock(repeated(4095, 0x55)).size(), 40u);
}

TEST(NodalinkLZ4Test, DecoderAcceptsWhatTheFormatAllows) {
    // A trailing empty sequence after a match, which some decoders refuse.
    EXPECT_EQ(lz4DecodeBlock({0x13, 0x41, 0x01, 0x00, 0x00}, 8), repeated(8, 0x41));
    EXPECT_EQ(lz4DecodeBlock({}, 0), Bytes{});
    // Overlapping copy with offset 2.
    EXPECT_EQ(lz4DecodeBlock({0x22, 0x01, 0x02, 0x02, 0x00}, 8), (Bytes{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(NodalinkLZ4Test, DecoderRefusals) {
    struct Case {
        const char* name;
        Bytes block;
        size_t rawLength;
    };
    // Each block breaks one bound: it reads past the input, writes past rawLength, uses offset 0
    // or one reaching before the output, or ends short. For example, 0x10 0x41 0x01 0x00 with raw
    // length 4 asks for one literal plus a minimum match of 4, which is five bytes.
    const Case cases[] = {
        {"input ends inside a literal length extension", {0xF0, 0xFF}, 300},
        {"input ends right after a literal token of 15", {0xF0}, 15},
        {"literals past the input", {0x30, 0x41, 0x42}, 3},
        {"literals past the raw length", {0x30, 0x41, 0x42, 0x43}, 2},
        {"offset 0", {0x10, 0x41, 0x00, 0x00}, 5},
        {"offset past the output", {0x10, 0x41, 0x02, 0x00}, 5},
        {"offset cut short", {0x10, 0x41, 0x01}, 5},
        {"match past the raw length", {0x10, 0x41, 0x01, 0x00}, 4},
        {"match length extension cut short", {0x1F, 0x41, 0x01, 0x00, 0xFF}, 1000},
        {"output short of the raw length", {0x10, 0x41}, 2},
        {"output short with an empty block", {}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(lz4DecodeBlock(c.block, c.rawLength), std::invalid_argument) << c.name;
    }
}

}  // namespace
}  // namespace karv::nodalink
