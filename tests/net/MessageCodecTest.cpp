/*
 * Checks the byte-exact output of the DoIP and HSFZ message builders against hand-written frames,
 * along with the two text normalisers those builders use: VIN normalisation and hex-string
 * sanitising. The table-driven tests tag each failure with the case name or input, so a failing
 * row can be identified.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/DoIPMessages.h"
#include "net/HSFZMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives one byte per char of the text, with no terminator; used to spell the expected VIN and
// identification text.
Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes the first vector by value, so it can append in place and return the result without
// touching the caller's copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DoIPMessages, BuildersProduceExactBytes) {
    struct Case {
        const char* name;
        Bytes actual;
        Bytes expected;
    };
    // Every DoIP frame starts with the same two version bytes, then a two-byte type and a
    // four-byte big-endian length that counts only what follows the 8-byte header. For example,
    // the diagnostic message with a two-byte request has 2 + 2 + 2 = 6, and the empty one has 4.
    const Case cases[] = {
        {"header", karv::doip::buildHeader(0x8001, 6), {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x06}},
        {"diagnostic message", karv::doip::diagnosticMessage(0x0E80, 0x07E0, {0x3E, 0x00}),
         {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x06, 0x0E, 0x80, 0x07, 0xE0, 0x3E, 0x00}},
        {"empty diagnostic message", karv::doip::diagnosticMessage(0x0001, 0x0002, {}),
         {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}},
        {"routing activation response", karv::doip::routingActivationResponse(0x0E80, 0x3828, 0x10),
         {0x02, 0xFD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x09, 0x0E, 0x80, 0x38, 0x28, 0x10, 0, 0, 0, 0}},
        {"ack", karv::doip::diagnosticAck(0x07E0, 0x0E80),
         {0x02, 0xFD, 0x80, 0x02, 0x00, 0x00, 0x00, 0x05, 0x07, 0xE0, 0x0E, 0x80, 0x00}},
        {"nack", karv::doip::diagnosticNack(0x07E1, 0x0E80, 0x03),
         {0x02, 0xFD, 0x80, 0x03, 0x00, 0x00, 0x00, 0x05, 0x07, 0xE1, 0x0E, 0x80, 0x03}},
        {"generic nack", karv::doip::genericNack(0x02), {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(DoIPMessages, LargeLengthIsBigEndian) {
    // A length wider than 16 bits shows that all four length bytes are written most significant
    // first.
    EXPECT_EQ(karv::doip::buildHeader(0x0004, 0x01020304), (Bytes{0x02, 0xFD, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}));
}

TEST(DoIPMessages, VehicleAnnouncementLayout) {
    const Bytes message = karv::doip::vehicleAnnouncement("wba 45678-901234567");
    // Length 0x20 = 32 counts 17 VIN characters, 2 address bytes, 12 identity bytes and 1 action
    // byte, which makes 40 with the 8-byte header. The input VIN first loses its space and hyphen
    // and is uppercased.
    Bytes expected = {0x02, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x20};
    expected = concat(expected, ascii("WBA45678901234567"));
    expected = concat(expected, {0x00, 0x01});  // logical address
    expected.insert(expected.end(), 12, 0x00);  // EID, GID
    expected.push_back(0x00);                   // no further action
    EXPECT_EQ(message, expected);
    EXPECT_EQ(message.size(), 40u);
}

TEST(DoIPMessages, VinNormalisation) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Letters are uppercased, anything that is not an ASCII letter or digit is dropped, and the
    // result is cut to 17 characters and padded on the right with '0'. An empty input therefore
    // gives 17 zeros.
    const Case cases[] = {
        {"voz 45678-901234567", "VOZ45678901234567"},
        {"", "00000000000000000"},
        {"abc", "ABC00000000000000"},
        {"VOZ45678901234567EXTRA", "VOZ45678901234567"},
        {"V-O-Z-4-5-6-7-8-9-0-1-2-3-4-5-6-7-8-9", "VOZ45678901234567"},
        {"\xC3\xA9vin\x01", "VIN00000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(karv::doip::normalizeVin(c.input), c.expected) << c.input;
    }
}

TEST(HSFZMessage, FrameLayout) {
    karv::hsfz::Message message{0x0001, 0xF4, 0x12, {0x22, 0xF1, 0x90}};
    // The first four bytes count the two address bytes plus the payload (2 + 3 = 5) but not the
    // 0x0001 control word, so clearing the payload leaves a length of 2.
    EXPECT_EQ(message.frame(), (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xF4, 0x12, 0x22, 0xF1, 0x90}));
    message.payload.clear();
    EXPECT_EQ(message.frame(), (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0xF4, 0x12}));
}

TEST(HSFZMessage, SanitizeHexString) {
    struct Case {
        std::string text;
        size_t length;
        std::string expected;
    };
    // The rows show that the sanitiser drops a leading 0x or 0X, skips separators, uppercases,
    // accepts any letter rather than only A to F, and keeps the first `length` characters. It
    // returns the fallback when fewer characters remain or when length is zero.
    const Case cases[] = {
        {"12", 2, "12"},
        {"0x12", 2, "12"},      // a hexadecimal prefix is not part of the value
        {"0X1f", 2, "1F"},
        {"0x", 2, "10"},        // nothing left: fallback
        {"1", 2, "10"},         // too short: fallback
        {"a-b", 2, "AB"},
        {"zz", 2, "ZZ"},        // every letter counts
        {"123", 2, "12"},       // the rest is ignored
        {"00:1a:37:bc:de:f0", 12, "001A37BCDEF0"},
        {"12", 0, "10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(karv::hsfz::sanitizeHexString(c.text, c.length, "10"), c.expected) << c.text;
    }
}

TEST(HSFZMessage, VehicleIdentificationAnswer) {
    const Bytes answer = karv::hsfz::vehicleAnnouncement("VOZ45678901234567", "10", "112233445566");
    // Length 0x32 = 50 covers the ASCII body: a 7-character tag, 2 address characters, a
    // 6-character tag, 12 MAC characters, a 6-character tag and 17 VIN characters. With the 4-byte
    // length and 2-byte control word, the answer is 56 bytes.
    const Bytes expected =
        concat({0x00, 0x00, 0x00, 0x32, 0x00, 0x11}, ascii("DIAGADR10BMWMAC112233445566BMWVINVOZ45678901234567"));
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(answer.size(), 56u);

    // Each field is normalised before joining: "0x2a" becomes "2A", the colon-separated MAC
    // becomes twelve hex digits, and the short VIN is padded with zeros. The length therefore
    // stays 50.
    const Bytes other = karv::hsfz::vehicleAnnouncement("wba1", "0x2a", "00:1a:37:bc:de:f0");
    EXPECT_EQ(other, concat({0x00, 0x00, 0x00, 0x32, 0x00, 0x11},
                            ascii("DIAGADR2ABMWMAC001A37BCDEF0BMWVINWBA10000000000000")));
}

}  // namespace
