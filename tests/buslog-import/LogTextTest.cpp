// Text helpers, readFile and hexId.
#include <gtest/gtest.h>

#include <stdexcept>

#include "BuslogTestSupport.h"
#include "buslog-import/ImportReport.h"
#include "buslog-import/InputAnalysis.h"
#include "buslog-import/LogText.h"

using namespace karv::canlog;
using karv::canlog::testing::TempDir;

// A trailing separator yields a final empty field and empty input yields one empty field, while
// whitespace splitting drops empty runs; trimQuotes strips outer blanks first and leaves a lone
// quote as it is.
TEST(LogText, SplittingAndQuotes) {
    EXPECT_EQ(splitChar("a,b,", ','), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(splitChar("", ','), (std::vector<std::string>{""}));
    EXPECT_TRUE(splitWhitespace("   \t ").empty());
    EXPECT_EQ(splitWhitespace(" a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(trimQuotes("\""), "\"");
    EXPECT_EQ(trimQuotes("\"\""), "");
    EXPECT_EQ(trimQuotes("  \"x y\" "), "x y");
    // Case and blank padding are ignored, but a semicolon-separated line is not taken as a header.
    EXPECT_TRUE(isCsvHeader("  ID, Data  "));
    EXPECT_FALSE(isCsvHeader("id;data"));
}

TEST(LogText, NumbersAndHex) {
    EXPECT_THROW(parseHexId("0x"), std::invalid_argument);
    EXPECT_EQ(parseHexId("0x0"), 0u);
    EXPECT_EQ(parseHexId("000"), 0u);
    // Nine hex digits exceed 32 bits, and a sign is refused rather than wrapped.
    EXPECT_THROW(parseHexId("1FFFFFFFF"), std::invalid_argument);
    EXPECT_THROW(parseHexId("-1"), std::invalid_argument);
    EXPECT_EQ(parseHexByte("0x0FF"), 0xFF);
    try {
        // 0x100 is one past the byte range.
        parseHexByte("100");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid CAN payload byte");
    }
    EXPECT_EQ(parseLooseHexBytes("0x1122 33"), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    // An odd trailing digit is dropped.
    EXPECT_EQ(parseLooseHexBytes("11:22:3"), (std::vector<uint8_t>{0x11, 0x22}));
    // Only the leading 0x counts as a prefix. The inner one leaves its 0 as a digit, so the digits
    // 1,1,0,2,2 give the pairs 11 and 02 and a lone 2 that is dropped.
    EXPECT_EQ(parseLooseHexBytes("0x11 0x22"), (std::vector<uint8_t>{0x11, 0x02}));
    EXPECT_TRUE(parseLooseHexBytes("A").empty());
    EXPECT_EQ(parseTimestamp("(1700000000.250000)"), 1700000000.25);
    EXPECT_FALSE(parseTimestamp("1.5"));
    EXPECT_FALSE(parseTimestamp("()"));
    EXPECT_FALSE(parseDouble("   "));
    EXPECT_EQ(parseDouble(" 1e3 "), 1000.0);
}

// Times that are not finite or whose microseconds overflow 64 bits are unreadable.
TEST(LogText, UnusableTimestampsAreUnreadable) {
    // At 1e6 microseconds per second, 9.3e12 s is 9.3e18 microseconds, past the signed 64-bit
    // limit of about 9.22e18, while 9.2e12 s still fits.
    for (const char* text : {"(nan)", "(inf)", "(-inf)", "(1e300)", "(9.3e12)", "(-9.3e12)"}) {
        EXPECT_FALSE(parseTimestamp(text)) << text;
    }
    EXPECT_TRUE(parseTimestamp("(9.2e12)"));
}

TEST(ReadFile, ContentsAndFailures) {
    TempDir dir;
    EXPECT_EQ(readFile(dir.write("empty", "")), "");
    // NUL, CR and LF bytes come back unchanged, so no newline translation happens.
    const std::string binary("a\0b\r\nc", 6);
    EXPECT_EQ(readFile(dir.write("bin", binary)), binary);
    const std::string missing = dir.file("missing");
    try {
        readFile(missing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open input file: " + missing);
    }
    try {
        // A directory fails with the same message as a missing file.
        readFile(dir.path().string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open input file: " + dir.path().string());
    }
}

TEST(HexId, NoLeadingZeros) {
    // Ids print as upper-case hex with a 0x prefix and no padding.
    EXPECT_EQ(hexId(0), "0x0");
    EXPECT_EQ(hexId(0x7DF), "0x7DF");
    EXPECT_EQ(hexId(0x1FFFFFFF), "0x1FFFFFFF");
    EXPECT_EQ(hexId(0x18DA0000), "0x18DA0000");
    EXPECT_EQ(serviceIdOfRequestText(""), "");
    // The service id is the first blank-separated token of the request text.
    EXPECT_EQ(serviceIdOfRequestText(" \t22 F1 90"), "22");
}
