/*
 * Tests the helpers that read values out of vehicle JSON documents. These cover a depth limit
 * applied to raw text before parsing, integer readers that accept JSON numbers or hex text,
 * optional and lenient member readers, byte strings and byte arrays, and the normalising of bundle
 * file names. errorOf returns the message a callable threw, or "<no error>" when it throws
 * nothing, so each refusal is checked by its exact text.
 */
#include "spec/DocumentValues.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "spec/BundleFile.h"
#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

// Text nested `depth` levels deep: arrays and objects in turn around `core`.
std::string nested(int depth, const std::string& core = "1") {
    // Each level wraps the text, alternating between an array and an object, so nested(3) gives
    // [{"k":[1]}] with the 1 three levels deep.
    std::string open;
    std::string close;
    for (int level = 0; level < depth; ++level) {
        open += level % 2 == 0 ? "[" : R"({"k":)";
        close = (level % 2 == 0 ? "]" : "}") + close;
    }
    return open + core + close;
}

TEST(DocumentValues, DepthIsMeasuredOnTheTextBeforeParsing) {
    const std::string refusal = "JSON document nesting exceeds 256 levels";
    struct Case {
        std::string text;
        std::string error;  // "<no error>" when the text passes
    };
    // The limit is 256 levels, so nested(256) passes and nested(257) fails; an empty array as the
    // core also adds a 257th level. Brackets inside string literals are not counted. The
    // 100000-level inputs are refused from the text alone, before any parsing.
    const std::vector<Case> cases = {
        {nested(256), "<no error>"},
        {nested(257), refusal},
        {nested(256, "[]"), refusal},
        {nested(255, R"(["[[[[{{{{"])"), "<no error>"},
        // An escaped quote does not end the string; the brackets after it stay inside.
        {nested(255, "[\"\\\"" + std::string(300, '[') + "\"]"), "<no error>"},
        // An escaped backslash does end it: the brackets after it count.
        {"[\"\\\\\"" + std::string(300, '[') + "]", refusal},
        // Closers without openers do not hide what follows.
        {std::string(300, ']') + std::string(257, '['), refusal},
        {std::string(100000, '[') + std::string(100000, ']'), refusal},
        {std::string(100000, '{'), refusal},
    };
    for (const Case& c : cases) {
        // Only the first 80 characters are printed on failure, because some inputs are 200000
        // characters long.
        EXPECT_EQ(errorOf([&] { checkDocumentDepth(c.text); }), c.error) << c.text.substr(0, 80);
    }
    // Both readers of vehicle documents refuse through the same check.
    EXPECT_EQ(errorOf([&] { parseDocumentText(nested(300)); }), refusal);
    std::istringstream stream(nested(300));
    EXPECT_EQ(errorOf([&] { parseDocumentStream(stream); }), refusal);
    std::istringstream fine(nested(256));
    // Below the limit, the stream reader gives the same value as json::parse.
    EXPECT_EQ(parseDocumentStream(fine), json::parse(nested(256)));
}

TEST(DocumentValues, UnsignedReadsNumbersAndHexTextOnly) {
    // JSON numbers are taken as they are, but any text is read as hex with or without a 0x or 0X
    // prefix, so "10" gives 16.
    EXPECT_EQ(parseUnsigned(json(10)), 10u);
    EXPECT_EQ(parseUnsigned(json("10")), 16u);
    EXPECT_EQ(parseUnsigned(json("0X1f")), 31u);
    // A negative number, whether JSON or text, wraps around to UINT64_MAX.
    EXPECT_EQ(parseUnsigned(json(-1)), UINT64_MAX);
    EXPECT_EQ(parseUnsigned(json("FFFFFFFFFFFFFFFF")), UINT64_MAX);
    EXPECT_EQ(parseUnsigned(json("-1")), UINT64_MAX);
    EXPECT_THROW(parseUnsigned(json("0x")), std::invalid_argument);
    EXPECT_THROW(parseUnsigned(json("zz")), std::invalid_argument);
    // Seventeen hex digits exceed 64 bits and raise out_of_range. A bare "0x" and non-hex text
    // raise invalid_argument instead.
    EXPECT_THROW(parseUnsigned(json("FFFFFFFFFFFFFFFFF")), std::out_of_range);
    EXPECT_EQ(errorOf([] { parseUnsigned(json("12g")); }), "invalid unsigned integer: 12g");
    // The message quotes the text after the 0x prefix has been removed.
    EXPECT_EQ(errorOf([] { parseUnsigned(json("0x12g")); }), "invalid unsigned integer: 12g");
    // Even a float with a whole value such as 5.0 is refused, as are booleans, null, objects and
    // arrays.
    for (const json& refused : {json(5.0), json(true), json(nullptr), "{}"_j, "[]"_j}) {
        EXPECT_EQ(errorOf([&] { parseUnsigned(refused); }), "expected unsigned integer or hex string") << refused;
    }
}

TEST(DocumentValues, IntKeepsLow32BitsAndRangeChecksText) {
    EXPECT_EQ(parseInt(json("7FFFFFFF")), 2147483647);
    // JSON numbers are reduced to their low 32 bits, so 4294967295 gives -1 and 4294967296 gives
    // 0.
    EXPECT_EQ(parseInt(json(4294967295u)), -1);
    EXPECT_EQ(parseInt(json(4294967296u)), 0);
    EXPECT_EQ(parseInt(json("-1")), -1);
    EXPECT_EQ(parseInt(json(-2)), -2);
    // Text, unlike a JSON number, is range-checked as a signed 32-bit value, so "80000000" and
    // "FFFFFFFF" are refused.
    EXPECT_THROW(parseInt(json("80000000")), std::out_of_range);
    EXPECT_THROW(parseInt(json("FFFFFFFF")), std::out_of_range);
    EXPECT_THROW(parseInt(json("")), std::invalid_argument);
    EXPECT_EQ(errorOf([] { parseInt(json("0x1z")); }), "invalid integer: 1z");
    for (const json& refused : {json(1.0), json(true), json(nullptr), "{}"_j, "[]"_j}) {
        EXPECT_EQ(errorOf([&] { parseInt(refused); }), "expected integer or hex string") << refused;
    }
}

TEST(DocumentValues, OptionalByteAndStringMembers) {
    const json doc = R"({"a": null, "b": 511, "c": "1FF", "d": 5, "e": "x"})"_j;
    EXPECT_FALSE(parseOptionalByte(doc, "a").has_value());
    EXPECT_FALSE(parseOptionalByte(doc, "missing").has_value());
    // A document that is not an object yields no value rather than throwing.
    EXPECT_FALSE(parseOptionalByte(json(3), "b").has_value());
    // Both the number 511 and the text "1FF" are 0x1FF, which is cut to the low byte 0xFF.
    EXPECT_EQ(parseOptionalByte(doc, "b"), 0xFF);
    EXPECT_EQ(parseOptionalByte(doc, "c"), 0xFF);

    // A null member falls back to the default, but a number raises the json library's type error.
    EXPECT_EQ(parseString(doc, "a", "def"), "def");
    EXPECT_EQ(parseString(doc, "e", "def"), "x");
    EXPECT_EQ(parseString(json("text"), "e", "def"), "def");
    EXPECT_EQ(errorOf([&] { parseString(doc, "d", ""); }),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(DocumentValues, LenientNumberAndFlagMembers) {
    const json doc = R"({"t": "1.5ms", "b": true, "n": null, "x": 2, "f": 2.5, "s": "ms",
                         "one": 1, "tt": "true", "o": {}})"_j;
    // Text is read up to the end of its leading number, so "1.5ms" gives 1.5. Text with no leading
    // number, such as "ms", throws.
    EXPECT_DOUBLE_EQ(parseDouble(doc, "t", 9), 1.5);
    // Booleans, null and objects fall back to the default instead of throwing.
    EXPECT_DOUBLE_EQ(parseDouble(doc, "b", 9), 9);
    EXPECT_DOUBLE_EQ(parseDouble(doc, "n", 9), 9);
    EXPECT_DOUBLE_EQ(parseDouble(doc, "o", 9), 9);
    EXPECT_DOUBLE_EQ(parseDouble(doc, "x", 9), 2);
    EXPECT_THROW(parseDouble(doc, "s", 9), std::invalid_argument);

    EXPECT_EQ(parseOptionalDouble(doc, "f"), 2.5);
    EXPECT_EQ(parseOptionalDouble(doc, "x"), 2.0);
    // Only JSON numbers count here, so text is not parsed at all.
    EXPECT_FALSE(parseOptionalDouble(doc, "t").has_value());
    EXPECT_FALSE(parseOptionalDouble(doc, "n").has_value());

    EXPECT_TRUE(parseFlag(doc, "b", false));
    // Only a JSON boolean sets the flag: neither the text "true" nor the number 1 gives true.
    EXPECT_FALSE(parseFlag(doc, "tt", false));
    EXPECT_FALSE(parseFlag(doc, "one", false));
    EXPECT_TRUE(parseFlag(doc, "missing", true));
}

TEST(DocumentValues, ByteTextForms) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    const Case accepted[] = {
        {"01 02 03", {1, 2, 3}}, {"01:02:03", {1, 2, 3}}, {"0x01,0x02,0x03", {1, 2, 3}},
        {"010203", {1, 2, 3}},   {"0x12 0x34", {0x12, 0x34}}, {"0x1234", {0x12, 0x34}},
        {"", {}},                {"a-b;c_d\t", {0xAB, 0xCD}},
    };
    for (const auto& c : accepted) EXPECT_EQ(parseBytes(json(c.text)), c.bytes) << c.text;

    // The digit count is checked for oddness. Characters that are not hex digits, including a
    // stray x or non-ASCII bytes, are refused as invalid.
    EXPECT_EQ(errorOf([] { parseBytes(json("abc")); }), "hex byte string has odd length");
    EXPECT_EQ(errorOf([] { parseBytes(json("A0x12")); }), "hex byte string has odd length");
    EXPECT_EQ(errorOf([] { parseBytes(json("zz")); }), "invalid hex byte string");
    EXPECT_EQ(errorOf([] { parseBytes(json("x12")); }), "invalid hex byte string");
    EXPECT_EQ(errorOf([] { parseBytes(json("12\xC3\xA9")); }), "invalid hex byte string");
}

TEST(DocumentValues, ByteArraysAndLenientLists) {
    // Array elements are read as integers, from numbers or hex text, and then cut to one byte, so
    // 256 gives 0x00.
    EXPECT_EQ(parseBytes(R"([1, "ff", 256])"_j), (Bytes{0x01, 0xFF, 0x00}));
    EXPECT_EQ(parseBytes(R"(["0x10", 32, "ff"])"_j), (Bytes{0x10, 0x20, 0xFF}));
    // A value that is neither text nor an array gives no bytes rather than an error.
    EXPECT_EQ(parseBytes(json(5)), Bytes{});
    EXPECT_EQ(parseBytes(json(nullptr)), Bytes{});
    EXPECT_EQ(parseBytes("{}"_j), Bytes{});
    // The message comes from the integer reader, which shows that each array element passes
    // through it.
    EXPECT_EQ(errorOf([] { parseBytes(R"(["1z"])"_j); }), "invalid integer: 1z");
    EXPECT_THROW(parseBytes(R"(["zz"])"_j), std::invalid_argument);

    const json doc = R"({"list": [1, "2"], "text": "0102", "obj": {"a": 1}})"_j;
    EXPECT_EQ(parseByteList(doc, "list"), (Bytes{1, 2}));
    // parseByteList reads arrays only, so a hex text member that parseBytes would decode yields
    // nothing here.
    EXPECT_EQ(parseByteList(doc, "text"), Bytes{});
    EXPECT_EQ(parseByteList(doc, "obj"), Bytes{});
    EXPECT_EQ(memberOrEmptyArray(doc, "list").size(), 2u);
    EXPECT_TRUE(memberOrEmptyArray(doc, "obj").empty());
    EXPECT_TRUE(memberOrEmptyArray(doc, "text").is_array());
    // A document that is not an object also gives an empty array.
    EXPECT_TRUE(memberOrEmptyArray(json(1), "list").empty());
}

TEST(BundleFileNames, NormalisedOrRefused) {
    // Surrounding whitespace is trimmed and backslashes become slashes. Case, drive letters and a
    // doubled slash in the middle are kept, and normalising twice gives the same result.
    EXPECT_EQ(normalizeBundleFileName(" ecus/a.json \t"), "ecus/a.json");
    EXPECT_EQ(normalizeBundleFileName("ecus\\a.json"), "ecus/a.json");
    EXPECT_EQ(normalizeBundleFileName("C:\\ecus\\a.json"), "C:/ecus/a.json");
    EXPECT_EQ(normalizeBundleFileName("ecus//a.json"), "ecus//a.json");
    EXPECT_EQ(normalizeBundleFileName("Ecus/A.JSON"), "Ecus/A.JSON");
    EXPECT_EQ(normalizeBundleFileName(normalizeBundleFileName(" x\\y.json")), "x/y.json");

    struct Case {
        const char* name;
        const char* message;
    };
    // A name is refused when it is blank, starts with a slash, or contains a "." or ".." segment.
    // A trailing slash is refused too, although a doubled slash in the middle is accepted.
    const Case refused[] = {
        {"", "bundle file name is required"},
        {" \t ", "bundle file name is required"},
        {"/abs.json", "bundle file name must be relative"},
        {"\\abs.json", "bundle file name must be relative"},
        {"./a.json", "bundle file name must not traverse directories"},
        {"a/../b.json", "bundle file name must not traverse directories"},
        {"ecus/", "bundle file name must not traverse directories"},
        {"ecus//", "bundle file name must not traverse directories"},
        {"..", "bundle file name must not traverse directories"},
        {"a\\..\\..\\etc", "bundle file name must not traverse directories"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(errorOf([&] { normalizeBundleFileName(c.name); }), c.message) << c.name;
    }
}

}  // namespace
}  // namespace karv
