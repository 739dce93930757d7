/*
 * Tests the CAN frame model through its text parser, its classic and FD factory functions, its
 * text form and the trace entry built on it, and also the system clock. Each accepted text must
 * produce a frame equal to the one the classic factory builds from the same identifier and bytes,
 * so the parser and the factory must agree. Refused texts and refused factory inputs are matched
 * by the exact invalid_argument message. The FD length checks walk every length from 0 to 64,
 * covering both the validity test and the round-up.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/CANTraceEntry.h"
#include "model/Clock.h"

using karv::CANFrame;

namespace {

// Returns the what() text of the invalid_argument thrown by parse, or "<accepted>" when the text
// parses. An accepted text then shows up as a mismatched message instead of ending the test.
// Exceptions of any other type still propagate.
std::string parseError(const std::string& text) {
    try {
        CANFrame::parse(text);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(CANFrameParse, AcceptedTexts) {
    struct Case {
        const char* text;
        uint32_t id;
        bool extended;
        std::vector<uint8_t> bytes;
    };
    // Identifiers above 0x7FF are marked extended even without leading zeros, as "800#" shows.
    // 0x7E0 stays standard even when padded to eight or twelve digits. A 0x or 0X prefix and
    // either case of hex digits are accepted. Spaces, tabs, CR, LF, VT and FF inside the data are
    // dropped before bytes are paired, so "1 1" is the single byte 0x11.
    const Case cases[] = {
        {"7E0#0210030000000000", 0x7E0, false, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}},
        {"0x18DA10F1#021001", 0x18DA10F1, true, {0x02, 0x10, 0x01}},
        {"18da10f1#021001", 0x18DA10F1, true, {0x02, 0x10, 0x01}},
        {"0X7df#01", 0x7DF, false, {0x01}},
        {"7E0#", 0x7E0, false, {}},
        {"0000000007E0#", 0x7E0, false, {}},
        {"000007E0#", 0x7E0, false, {}},
        {"800#", 0x800, true, {}},
        {"1FFFFFFF#aB", 0x1FFFFFFF, true, {0xAB}},
        {"7E0#02 10 01", 0x7E0, false, {0x02, 0x10, 0x01}},
        {"7E0#1 1", 0x7E0, false, {0x11}},
        {"7E0#\t11\r\n22\v33\f", 0x7E0, false, {0x11, 0x22, 0x33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CANFrame frame = CANFrame::parse(c.text);
        EXPECT_EQ(frame.id, c.id);
        EXPECT_EQ(frame.extended, c.extended);
        EXPECT_FALSE(frame.isFD);
        // Text never carries a timestamp, so a parsed frame must leave timestampUs empty and must
        // not be marked FD.
        EXPECT_FALSE(frame.timestampUs.has_value());
        EXPECT_EQ(frame.payload(), c.bytes);
        EXPECT_EQ(frame, CANFrame::classic(c.id, c.bytes));
    }
}

TEST(CANFrameParse, RefusedTextsCarryExactMessages) {
    const std::string noHash = "CAN frame must use ID#DATA format";
    const std::string badId = "invalid CAN arbitration id";
    const std::string range = "CAN arbitration id exceeds 29-bit range";
    const std::string payload = "classic CAN payload must contain 0 to 8 bytes";
    const std::string badByte = "invalid CAN byte";
    // The cases fix the order of the checks. A missing '#' is reported first, even for empty text.
    // Spaces around the identifier, a sign, or a value wider than 32 bits give badId. A value that
    // fits in 32 bits but not in 29 gives the range error before the data is looked at. The data
    // length, counted after whitespace is removed, is checked before the byte digits: an odd count
    // or more than 16 characters gives the payload error.
    const std::pair<const char*, std::string> cases[] = {
        {"7E0", noHash},
        {"", noHash},
        {"#11", badId},
        {"0x#11", badId},
        {" 7E0#11", badId},
        {"7E0 #11", badId},
        {"-7E0#11", badId},
        {"7G0#11", badId},
        {"100000000#00", badId},          // above 32 bits
        {"20000000#00", range},
        {"FFFFFFFF#zz", range},           // identifier checks come before the data
        {"7E0#1", payload},
        {"7E0#112233445566778899", payload},  // 18 characters
        {"7E0#11#22", payload},           // five characters after blanks are gone
        {"7E0#0G", badByte},
        {"7E0#+1", badByte},
        {"7E0#11#2", badByte},            // the pair '#2'
        {"7E0##10210", badByte},          // the CAN FD text form is refused
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(parseError(text), message) << "text: '" << text << "'";
    }
}

// Both factories check the identifier before the length, so 0x20000000 with nine bytes reports the
// range error. FD payloads must be 0 to 8 bytes or one of 12, 16, 20, 24, 32, 48 and 64.
TEST(CANFrameFactories, ValidateIdentifierThenLength) {
    const auto message = [](auto&& make) -> std::string {
        try {
            make();
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "<accepted>";
    };
    const std::vector<uint8_t> nine(9, 0xAA);
    EXPECT_EQ(message([&] { CANFrame::classic(0x7E0, nine); }), "classic CAN payload exceeds 8 bytes");
    EXPECT_EQ(message([&] { CANFrame::classic(0x20000000, nine); }), "CAN arbitration id exceeds 29-bit range");
    EXPECT_EQ(message([&] { CANFrame::fd(0x20000000, {}); }), "CAN arbitration id exceeds 29-bit range");
    EXPECT_EQ(message([&] { CANFrame::fd(0x7E0, nine); }),
              "CAN FD payload length is not representable by a CAN FD DLC");
    EXPECT_EQ(message([&] { CANFrame::fd(0x7E0, std::vector<uint8_t>(65, 0)); }),
              "CAN FD payload length is not representable by a CAN FD DLC");

    // fdLengthFor must return a valid length that is at least the input, and must leave valid
    // lengths unchanged. For example, 9 maps to a valid length of 9 or more, and 12 maps to 12.
    for (size_t length = 0; length <= 64; ++length) {
        const bool valid = length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 ||
                           length == 32 || length == 48 || length == 64;
        EXPECT_EQ(CANFrame::isValidFDLength(length), valid) << length;
        EXPECT_TRUE(CANFrame::isValidFDLength(CANFrame::fdLengthFor(length))) << length;
        EXPECT_GE(CANFrame::fdLengthFor(length), length);
        if (valid) {
            EXPECT_EQ(CANFrame::fdLengthFor(length), length);
        }
    }

    // An identifier above 0x7FF makes the FD frame extended. The data bytes past the 12-byte
    // length read as zero.
    const CANFrame fd = CANFrame::fd(0x18DAF110, std::vector<uint8_t>(12, 0x55));
    EXPECT_TRUE(fd.isFD);
    EXPECT_TRUE(fd.extended);
    EXPECT_EQ(fd.length, 12);
    EXPECT_EQ(fd.data[11], 0x55);
    EXPECT_EQ(fd.data[12], 0x00);  // the rest is zeroed
}

// The text form is "0x", the identifier in uppercase hex without padding, the length in brackets,
// then each byte as two uppercase digits after a space. An empty payload leaves no trailing space.
TEST(CANFrameText, FormatsIdentifierLengthAndBytes) {
    EXPECT_EQ(CANFrame::classic(0x7E0, {0x02, 0x10, 0x03}).toString(), "0x7E0 [3] 02 10 03");
    EXPECT_EQ(CANFrame::classic(0x7E0, {}).toString(), "0x7E0 [0]");
    EXPECT_EQ(CANFrame::classic(0x1F, {}).toString(), "0x1F [0]");
    EXPECT_EQ(CANFrame::classic(0, {0xAB}).toString(), "0x0 [1] AB");
    EXPECT_EQ(CANFrame::classic(0x18DA10F1, {0xff}).toString(), "0x18DA10F1 [1] FF");

    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::string expected = "0x7E8 [64]";
    static const char* digits = "0123456789ABCDEF";
    // Each byte is split into its high and low nibble to index the digit table. For example, 0x3A
    // gives "3A".
    for (uint8_t b : bytes) expected += std::string(" ") + digits[b >> 4] + digits[b & 0xF];
    EXPECT_EQ(CANFrame::fd(0x7E8, bytes).toString(), expected);

    // The trace entry puts "Rx" or "Tx" in front of the frame text. Its numeric fields, 12.5 and
    // 7, do not appear in the expected text.
    karv::CANTraceEntry entry{karv::TraceDirection::Rx, CANFrame::classic(0x7E8, {0x02, 0x50, 0x03}), 12.5, 7};
    EXPECT_EQ(entry.toString(), "Rx 0x7E8 [3] 02 50 03");
    entry.direction = karv::TraceDirection::Tx;
    EXPECT_EQ(entry.toString(), "Tx 0x7E8 [3] 02 50 03");
}

// Two successive readings must both be non-negative, the first must be under 5 seconds, and the
// second must not be smaller than the first.
TEST(SystemClock, StartsNearZeroAndNeverGoesBack) {
    karv::SystemClock clock;
    const double first = clock.seconds();
    const double second = clock.seconds();
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 5.0);
    EXPECT_GE(second, first);
}
