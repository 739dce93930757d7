/*
 * Reads the command-line pieces the adapter tools share and turns frames into text. Option lookups
 * scan the whole argument list and take the first match. Positional collection walks forward from
 * an index and skips each option together with the value it consumes. Hex payload text becomes
 * bytes, which are packed into a classic frame, and a frame is rendered as ID#HEX. No state is
 * kept between calls.
 */
#include "tools/common/ToolArguments.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace karv::tools {
namespace {

// Returns -1 for any non-hex character, so callers only need to test the sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: 'D','E' gives 13 << 4 | 14 = 0xDE; either digit invalid gives nothing.
std::optional<uint8_t> hexByte(char high, char low) {
    const int h = hexValue(high);
    const int l = hexValue(low);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<uint8_t>(h << 4 | l);
}

}  // namespace

std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view longName,
                                       std::string_view shortName) {
    // Stops one short of the end, so an option in last place never matches; the shortName check
    // keeps an empty argument from matching the default empty short name.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == longName || (!shortName.empty() && args[i] == shortName)) return args[i + 1];
    }
    return std::nullopt;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    // Matches the exact text anywhere in the list, including in command position or as another
    // option's value.
    return std::find(args.begin(), args.end(), flag) != args.end();
}

std::vector<std::string> positionalsAfter(const std::vector<std::string>& args, size_t start) {
    // A leading '-' marks an option, so a value such as "-2" also counts as one and is never
    // consumed as a value here.
    const auto isOption = [](const std::string& arg) { return !arg.empty() && arg[0] == '-'; };
    std::vector<std::string> positionals;
    for (size_t i = start; i < args.size(); ++i) {
        if (isOption(args[i])) {
            // Example: {"--ext","0x123","AA"} yields only "AA", because --ext swallows 0x123;
            // {"--ext","","0x123"} yields "" and "0x123", because the empty argument is not
            // consumed.
            if (i + 1 < args.size() && !args[i + 1].empty() && !isOption(args[i + 1])) ++i;
            continue;
        }
        positionals.push_back(args[i]);
    }
    return positionals;
}

int intOption(const std::vector<std::string>& args, std::string_view name, int fallback) {
    const auto text = optionValue(args, name);
    if (!text) return fallback;
    try {
        // Base-10 std::stoi reads a leading number and stops at the first non-digit; text without
        // one ("x") or out of int range throws, which falls back.
        return std::stoi(*text, nullptr, 10);
    } catch (const std::exception&) {
        return fallback;
    }
}

CANFrame classicFrame(uint32_t id, const std::vector<uint8_t>& payload, bool extended) {
    CANFrame frame;
    frame.id = id;
    // Copies without a size check: callers must keep the payload within frame.data.
    std::copy(payload.begin(), payload.end(), frame.data.begin());
    frame.length = static_cast<uint8_t>(payload.size());
    frame.extended = extended;
    frame.isFD = false;
    return frame;
}

std::optional<std::vector<uint8_t>> parsePayload(std::span<const std::string> texts) {
    std::vector<uint8_t> bytes;
    // No payload text is valid and means a frame with no data, unlike invalid text, which gives
    // nothing.
    if (texts.empty()) return bytes;
    if (texts.size() == 1) {
        std::string digits;
        for (char c : texts[0]) {
            if (c != ' ' && c != '.' && c != ':') digits.push_back(c);
        }
        // Example: "de.ad.be.ef" strips to "deadbeef", giving DE AD BE EF; "ABC" has an odd digit
        // count and is rejected here, so digits[i + 1] is always in range.
        if (digits.size() % 2 != 0) return std::nullopt;
        for (size_t i = 0; i < digits.size(); i += 2) {
            const auto b = hexByte(digits[i], digits[i + 1]);
            if (!b) return std::nullopt;
            bytes.push_back(*b);
        }
        return bytes;
    }
    for (const std::string& text : texts) {
        // With several arguments each must be exactly two digits, so {"DEAD","BEEF"} is rejected.
        if (text.size() != 2) return std::nullopt;
        const auto b = hexByte(text[0], text[1]);
        if (!b) return std::nullopt;
        bytes.push_back(*b);
    }
    return bytes;
}

std::string canFrameText(const CANFrame& frame) {
    char text[16];
    // %03X pads to at least three digits: 7 gives "007#" and an extended 0xAA gives "X0AA#"; the
    // 16-byte buffer holds "X", eight digits, '#' and the terminator.
    std::snprintf(text, sizeof text, "%s%03X#", frame.extended ? "X" : "", frame.id);
    std::string line = text;
    for (size_t i = 0; i < frame.length && i < frame.data.size(); ++i) {
        std::snprintf(text, sizeof text, "%02X", frame.data[i]);
        line += text;
    }
    return line;
}

}  // namespace karv::tools
