/*
 * Reads the scalar values of vehicle documents from parsed JSON and guards raw text before it is
 * parsed. Texts pass checkDocumentDepth and then the library parser. The field readers then find
 * members with findMember and convert them through parseInt, parseUnsigned, jsonInteger or the hex
 * byte reader, so every field of one kind accepts the same forms and raises the same errors.
 */
#include "spec/DocumentValues.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

namespace karv {

namespace {

// The digits of hexadecimal integer text: the text without a leading "0x"/"0X".
std::string hexDigits(const std::string& text) {
    // Only the first two characters are checked, so "0x" alone leaves empty digits, which the
    // standard conversion then refuses.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return text.substr(2);
    }
    return text;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: "0x12, 0x34" skips both prefixes and the separators, collects "1234" and gives the
// bytes 0x12 and 0x34; "DE:AD:B" keeps an odd five digits and is refused.
std::vector<uint8_t> parseHexByteText(const std::string& text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;  // a "0x" pair is skipped wherever it stands
            continue;
        }
        if (hexValue(c) >= 0) {
            digits.push_back(c);
        } else if (isBlank(c) || c == ',' || c == '-' || c == ':' || c == ';' || c == '_') {
            continue;
        } else {
            throw std::runtime_error("invalid hex byte string");
        }
    }
    if (digits.size() % 2 != 0) throw std::runtime_error("hex byte string has odd length");
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    // Each pair is the high nibble, then the low one, so "A5" gives 10 * 16 + 5 = 165.
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    }
    return bytes;
}

}  // namespace

void checkDocumentDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside a string only a backslash or the closing quote matters, so a "[" inside a key
        // never counts toward the depth.
        if (inString) {
            if (c == '\\') {
                ++i;  // an escaped character never ends the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDocumentDepth) throw std::runtime_error("JSON document nesting exceeds 256 levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer without its opener makes the text invalid before anything
            // deeper could be built; not counting below zero keeps the scan strict.
            --depth;
        }
    }
}

nlohmann::json parseDocumentText(std::string_view text) {
    checkDocumentDepth(text);
    return nlohmann::json::parse(text.begin(), text.end());
}

nlohmann::json parseDocumentStream(std::istream& input) {
    // The whole stream is read into one string, so the depth scan sees the full text before any
    // parsing starts.
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    return parseDocumentText(text);
}

const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

int64_t jsonInteger(const nlohmann::json& value, bool acceptBoolean) {
    if (value.is_boolean() && acceptBoolean) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) return 0;
        // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches exactly the values too
        // large for int64_t. Example: 1e19 gives INT64_MAX, while 3.9 and -3.9 truncate to 3 and
        // -3.
        if (number >= 9223372036854775807.0) return INT64_MAX;
        if (number <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(number);
    }
    return value.get<int64_t>();
}

int64_t integerMember(const nlohmann::json& object, std::string_view key, int64_t fallback,
                      bool acceptBoolean) {
    // Non-objects go to the library's value() so that its own error is raised; findMember alone
    // would return null and quietly give the fallback.
    if (!object.is_object()) return object.value(key, fallback);  // the library's type error 306
    const nlohmann::json* member = findMember(object, key);
    return member == nullptr ? fallback : jsonInteger(*member, acceptBoolean);
}

int32_t int32Member(const nlohmann::json& object, std::string_view key, int32_t fallback) {
    if (!object.is_object()) return object.value(key, fallback);  // the library's type error 306
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) return fallback;
    if (member->is_number_float()) {
        const double number = member->get<double>();
        if (std::isnan(number)) return 0;
        // Same as jsonInteger, but these bounds are exact doubles: 3e9 gives INT32_MAX and -3e9
        // gives INT32_MIN.
        if (number >= 2147483647.0) return INT32_MAX;
        if (number <= -2147483648.0) return INT32_MIN;
        return static_cast<int32_t>(number);
    }
    // Integers keep their low 32 bits through the unsigned casts: 4294967297 gives 1, and -1 stays
    // -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(jsonInteger(*member))));
}

void checkDelay(int64_t delayMs, std::string_view field) {
    if (delayMs > static_cast<int64_t>(kMaxConfiguredDelayMs)) {
        throw std::runtime_error(std::string(field) + " must not exceed 600000 ms");
    }
}

uint32_t delayMember(const nlohmann::json& object, std::string_view key, std::string_view field) {
    // A negative delay survives parseInt and wraps here: -1 becomes 4294967295, which checkDelay
    // then refuses.
    const uint32_t delayMs = static_cast<uint32_t>(parseInt(object.value(key, nlohmann::json(0))));
    checkDelay(delayMs, field);
    return delayMs;
}

void checkMemoryBlockSize(uint64_t size) {
    if (size > kMaxMemoryBlockSize) {
        throw std::runtime_error("memory block size must not exceed 67108864 bytes (64 MiB)");
    }
}

uint64_t parseUnsigned(const nlohmann::json& value) {
    // Example: -1 read as int64_t becomes 0xFFFFFFFFFFFFFFFF; "0x1F" and "1F" both give 31.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        const std::string digits = hexDigits(value.get_ref<const std::string&>());
        size_t used = 0;
        const unsigned long long result = std::stoull(digits, &used, 16);
        // Example: "1F g" stops after two digits and is refused by this check rather than read as
        // 31.
        if (used != digits.size()) throw std::runtime_error("invalid unsigned integer: " + digits);
        return result;
    }
    throw std::runtime_error("expected unsigned integer or hex string");
}

int32_t parseInt(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        // Unsigned JSON integers above 2^31 keep their low 32 bits: 4294967295 gives -1.
        return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>())));
    }
    if (value.is_string()) {
        const std::string digits = hexDigits(value.get_ref<const std::string&>());
        size_t used = 0;
        // Unlike the integer branches, text must fit a signed int: "FFFFFFFF" is out of range for
        // std::stoi and throws rather than giving -1.
        const int result = std::stoi(digits, &used, 16);
        if (used != digits.size()) throw std::runtime_error("invalid integer: " + digits);
        return result;
    }
    throw std::runtime_error("expected integer or hex string");
}

std::optional<uint8_t> parseOptionalByte(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    // The byte keeps parseInt's low 8 bits: 0x1FF gives 0xFF.
    return static_cast<uint8_t>(parseInt(*member));
}

std::string parseString(const nlohmann::json& object, std::string_view key, std::string fallback) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) return fallback;
    return member->get<std::string>();  // the library's type error 302 for other kinds
}

double parseDouble(const nlohmann::json& object, std::string_view key, double fallback) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) return fallback;
    if (member->is_number()) return member->get<double>();
    // std::stod reads the leading number, so "2.5ms" gives 2.5, while a text with no leading
    // number throws std::invalid_argument.
    if (member->is_string()) return std::stod(member->get_ref<const std::string&>());
    return fallback;
}

std::optional<double> parseOptionalDouble(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr || !member->is_number()) return std::nullopt;
    return member->get<double>();
}

bool parseFlag(const nlohmann::json& object, std::string_view key, bool fallback) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr || !member->is_boolean()) return fallback;
    return member->get<bool>();
}

std::vector<uint8_t> parseBytes(const nlohmann::json& value) {
    if (value.is_array()) {
        std::vector<uint8_t> bytes;
        bytes.reserve(value.size());
        // Each element goes through parseInt, so hex texts such as "0x1F" and integers can be
        // mixed; one bad element aborts the whole list.
        for (const auto& element : value) bytes.push_back(static_cast<uint8_t>(parseInt(element)));
        return bytes;
    }
    if (value.is_string()) return parseHexByteText(value.get_ref<const std::string&>());
    return {};
}

std::vector<uint8_t> parseByteList(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = findMember(object, key);
    // A hex text member gives no bytes here, unlike parseBytes, because only arrays are passed on.
    if (member == nullptr || !member->is_array()) return {};
    return parseBytes(*member);
}

const nlohmann::json& memberOrEmptyArray(const nlohmann::json& object, std::string_view key) {
    // The function-local static is built once and lives until the program ends, so the returned
    // reference stays valid for any caller.
    static const nlohmann::json emptyArray = nlohmann::json::array();
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr || !member->is_array()) return emptyArray;
    return *member;
}

}  // namespace karv
