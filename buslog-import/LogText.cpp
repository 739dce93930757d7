/*
 * Provides the ASCII character tests, trimming, splitting and number parsing the log readers build
 * on. The splitters differ on empty pieces, as noted below. The number parsers demand that the
 * whole token be consumed. The id and byte parsers throw std::invalid_argument, while the others
 * return an empty optional or skip characters.
 */
#include "buslog-import/LogText.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLowerAscii(c);
    return out;
}

// Trims the six C-locale space characters from both ends; all-space text gives an empty view.
std::string_view trimView(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

// Runs of spaces separate tokens and no empty token is made, so leading, trailing or repeated
// spaces add nothing.
void splitWhitespaceInto(std::string_view text, std::vector<std::string_view>& tokens) {
    tokens.clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
}

std::vector<std::string> splitWhitespace(std::string_view text) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) tokens.emplace_back(text.substr(start, i - start));
    }
    return tokens;
}

// Every separator splits, so empty fields survive: "a,,b" gives three fields.
std::vector<std::string> splitChar(std::string_view text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string trimQuotes(const std::string& text) {
    std::string t = trim(text);
    // Only one matching pair of outer quotes is removed, after trimming; inner quotes stay.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

bool isCsvHeader(std::string_view text) {
    const std::string lower = toLower(trimView(text));
    // Only these four spellings count, in any letter case, after trimming.
    return lower == "id,data" || lower == "id, data" || lower == "id,data bytes" || lower == "id, data bytes";
}

namespace {

std::optional<double> strtodWhole(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod needs a terminated copy; times and numbers fit on the stack.
    char small[64];
    std::string large;
    const char* begin = small;
    // Up to 63 characters fit with the terminator; longer text goes through a heap string.
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        begin = large.c_str();
    }
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // The first test rejects text with no number at all, the second trailing text such as "1.5s".
    if (end == begin || end != begin + text.size()) return std::nullopt;
    return value;
}

// Hexadecimal digits after an optional 0x prefix, all consumed, up to `limit`.
std::optional<uint64_t> parseHexValue(std::string_view text, uint64_t limit) {
    // A bare "0x" leaves nothing and is rejected.
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!isHexDigit(c)) return std::nullopt;
        const uint64_t digit = isDigit(c) ? static_cast<uint64_t>(c - '0')
                                          : static_cast<uint64_t>(toLowerAscii(c) - 'a' + 10);
        value = value * 16 + digit;
        // Checked after each digit, so value is at most limit before the next multiply; with the
        // 32-bit limits used here it cannot wrap. "100" against 0xFF fails on the third digit.
        if (value > limit) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) { return strtodWhole(trimView(text)); }

std::optional<double> parseTimestamp(std::string_view text) {
    // Needs at least one character between the parentheses, so "()" is rejected.
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return std::nullopt;
    const auto value = strtodWhole(text.substr(1, text.size() - 2));
    if (!value || !isUsableSeconds(*value)) return std::nullopt;
    return value;
}

// A value above 0xFFFFFFFF or any non-hex character throws; leading zeros do not count against the
// limit.
uint32_t parseHexId(std::string_view text) {
    const auto value = parseHexValue(text, 0xFFFFFFFFull);
    if (!value) throw std::invalid_argument("invalid CAN arbitration id");
    return static_cast<uint32_t>(*value);
}

uint8_t parseHexByte(std::string_view text) {
    const auto value = parseHexValue(text, 0xFF);
    if (!value) throw std::invalid_argument("invalid CAN payload byte");
    return static_cast<uint8_t>(*value);
}

std::vector<uint8_t> parseLooseHexBytes(std::string_view text) {
    std::string_view t = trimView(text);
    // Non-hex characters such as spaces, colons or dashes are skipped and digits are paired in
    // order: "0x1 2 3" gives the single byte 0x12, and the odd 3 is dropped.
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    std::vector<uint8_t> bytes;
    bytes.reserve(t.size() / 2);
    int high = -1;
    for (char c : t) {
        if (!isHexDigit(c)) continue;
        const int digit = isDigit(c) ? c - '0' : toLowerAscii(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

// Empty text gives one empty line, and a trailing line feed adds an empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t pos = text.find('\n', start);
        if (pos == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace karv::canlog
