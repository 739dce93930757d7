#pragma once

// The readers of every scalar value of the vehicle documents. They fix which
// JSON forms a field accepts (numbers, hexadecimal text, byte arrays), what an
// absent or null member means and the exact message of a refused value.
//
// Integer text is always base 16 (with or without a "0x" prefix); decimal text
// is never recognised. Several readers treat a wrongly typed member as absent.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv {

// Deepest nesting of arrays and objects a vehicle document, a preset or a
// control request may have.
inline constexpr int kMaxDocumentDepth = 256;

// Throws std::runtime_error "JSON document nesting exceeds 256 levels" when the
// arrays and objects of a JSON text nest deeper than kMaxDocumentDepth; brackets
// inside strings do not count. The JSON library parses without recursion, but
// copying, comparing, dumping and walking a parsed value recurse once per level,
// so every text from outside is measured here before it is parsed. The scan
// itself uses constant stack and stops at the first level too many.
void checkDocumentDepth(std::string_view text);

// One strict JSON text (no comments, only white space after the value). Parse
// failures are the JSON library's; a document nested deeper than
// kMaxDocumentDepth is refused by checkDocumentDepth before it is parsed.
nlohmann::json parseDocumentText(std::string_view text);
nlohmann::json parseDocumentStream(std::istream& input);

// JSON integer (a negative one as its 64-bit pattern) or hexadecimal text.
// Throws "expected unsigned integer or hex string" for other kinds and
// "invalid unsigned integer: <digits>" for trailing characters; the standard
// conversion's invalid_argument / out_of_range pass through.
uint64_t parseUnsigned(const nlohmann::json& value);

// JSON integer (low 32 bits kept) or hexadecimal text in the signed 32-bit range.
// Throws "expected integer or hex string" / "invalid integer: <digits>".
int32_t parseInt(const nlohmann::json& value);

// Absent or null member: no value; else the low 8 bits of parseInt.
std::optional<uint8_t> parseOptionalByte(const nlohmann::json& object, std::string_view key);

// Absent or null member: the fallback; a text: the text; any other kind is the
// JSON library's type error 302.
std::string parseString(const nlohmann::json& object, std::string_view key, std::string fallback);

// Absent, null, boolean, object or array member: the fallback; a number: its
// value; a text: its leading decimal number (std::stod).
double parseDouble(const nlohmann::json& object, std::string_view key, double fallback);

// A JSON number member: its value; anything else: no value.
std::optional<double> parseOptionalDouble(const nlohmann::json& object, std::string_view key);

// A JSON boolean member: its value; anything else: the fallback.
bool parseFlag(const nlohmann::json& object, std::string_view key, bool fallback);

// An array: one byte per element (low 8 bits of parseInt); a text: hexadecimal
// byte text; any other kind: no bytes.
std::vector<uint8_t> parseBytes(const nlohmann::json& value);

// An array member: one byte per element (low 8 bits of parseInt); else no bytes.
std::vector<uint8_t> parseByteList(const nlohmann::json& object, std::string_view key);

// The member when it is an array; else one shared empty array.
const nlohmann::json& memberOrEmptyArray(const nlohmann::json& object, std::string_view key);

// The member of an object, or null when the container is not an object or has
// no such key.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key);

// The JSON library's integer conversion (any number, and a boolean as 1 or 0
// when `acceptBoolean`; other kinds are its type error 302), except that a
// floating-point value outside the target range saturates instead of being
// undefined.
int64_t jsonInteger(const nlohmann::json& value, bool acceptBoolean = true);

// Defaulted integer member with the library's rules: a container that is not an
// object is its type error 306, an absent member the fallback, a present one
// converted by jsonInteger.
int64_t integerMember(const nlohmann::json& object, std::string_view key, int64_t fallback,
                      bool acceptBoolean = true);

// The same, converted to 32 bits as the library does (low 32 bits of an
// integer); a floating-point value saturates to the 32-bit range.
int32_t int32Member(const nlohmann::json& object, std::string_view key, int32_t fallback);

// Longest delay a vehicle document may configure for an answer, in milliseconds.
inline constexpr uint32_t kMaxConfiguredDelayMs = 600000;

// Largest memory block a vehicle document may configure; its contents are
// allocated in full on first access.
inline constexpr uint64_t kMaxMemoryBlockSize = 64ull * 1024 * 1024;

// A configured delay in milliseconds: the member read by parseInt (default 0)
// and taken as unsigned. Refuses a delay above kMaxConfiguredDelayMs with
// "<field> must not exceed 600000 ms".
uint32_t delayMember(const nlohmann::json& object, std::string_view key, std::string_view field);

// Throws "<field> must not exceed 600000 ms" when `delayMs` is above the limit.
void checkDelay(int64_t delayMs, std::string_view field);

// Throws "memory block size must not exceed 67108864 bytes (64 MiB)" when
// `size` is above kMaxMemoryBlockSize.
void checkMemoryBlockSize(uint64_t size);

}  // namespace karv
