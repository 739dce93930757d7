#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the log readers. Character classes are those of the C
// locale, written out so that no locale can change them.
namespace karv::canlog {

bool isSpace(char c);
bool isDigit(char c);
bool isHexDigit(char c);
char toLowerAscii(char c);
char toUpperAscii(char c);
std::string toLower(std::string_view text);

std::string trim(std::string_view text);
std::string_view trimView(std::string_view text);
std::vector<std::string> splitWhitespace(std::string_view text);
// The same tokens as views into `text`, written over `tokens` (reused across lines).
void splitWhitespaceInto(std::string_view text, std::vector<std::string_view>& tokens);
std::vector<std::string> splitChar(std::string_view text, char separator);
std::string trimQuotes(const std::string& text);
bool isCsvHeader(std::string_view text);
// strtod of the trimmed text (C locale), which must be consumed entirely.
std::optional<double> parseDouble(std::string_view text);
// "(seconds)"; a time that is not finite or whose microseconds do not fit in
// 64 bits is unreadable.
std::optional<double> parseTimestamp(std::string_view text);
uint32_t parseHexId(std::string_view text);
uint8_t parseHexByte(std::string_view text);
std::vector<uint8_t> parseLooseHexBytes(std::string_view text);

// Lines cut at every line feed; the text after the last one is a line too.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace karv::canlog
