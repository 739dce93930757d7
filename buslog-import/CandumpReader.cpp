// candump text logs: the log shape "(time) can0 123#1122" and the classic shape
// "(time) can0 123 [2] 11 22".
#include <stdexcept>

#include "buslog-import/LineReader.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

namespace karv::canlog {

namespace {

// The token vector is a buffer shared across calls; its views point into the current line only.
LineOutcome parseCandumpLine(std::string_view line, std::vector<std::string_view>& tokens) {
    LineOutcome outcome;
    splitWhitespaceInto(line, tokens);
    if (tokens.size() < 2) return outcome;
    const std::optional<double> time = parseTimestamp(tokens[0]);
    // A leading timestamp is optional, and the tokens after it shift by one when it is present.
    const size_t channelAt = time ? 1 : 0;
    const size_t frameAt = channelAt + 1;
    if (frameAt >= tokens.size()) return outcome;
    const std::string_view frameToken = tokens[frameAt];
    // A '#' in the frame token marks the log shape; CANFrame::parse reads the whole token.
    if (frameToken.find('#') != std::string::npos) {
        outcome.frame = TimedFrame{time, std::string(tokens[channelAt]), CANFrame::parse(frameToken)};
        return outcome;
    }
    // The classic shape needs at least a channel, an identifier, a bracketed count and, when
    // present, the time, so the offset k equals channelAt.
    if (tokens.size() < 4) return outcome;
    const size_t k = time ? 1 : 0;
    if (tokens.size() < k + 4) return outcome;
    const std::string_view channel = tokens[k];
    const uint32_t id = parseHexId(tokens[k + 1]);
    const std::string_view dlcToken = tokens[k + 2];
    // A third token without brackets makes an unrecognised line, which gets no frame and does not
    // throw.
    if (dlcToken.size() < 2 || dlcToken.front() != '[' || dlcToken.back() != ']') return outcome;
    const std::string_view digits = dlcToken.substr(1, dlcToken.size() - 2);
    // "[]" is an unreadable count, not an unknown shape.
    if (digits.empty()) throw std::invalid_argument("invalid CAN DLC");
    uint64_t count = 0;
    for (char c : digits) {
        if (!isDigit(c)) throw std::invalid_argument("invalid CAN DLC");
        count = count * 10 + static_cast<uint64_t>(c - '0');
        // The check inside the loop stops the count at 32 bits before it can wrap.
        if (count > 0xFFFFFFFFull) throw std::invalid_argument("invalid CAN DLC");
    }
    // "(t) can0 123 [2] 11" has five tokens with k = 1, but 1 + 3 + 2 = 6 are needed, so it
    // throws.
    if (tokens.size() < k + 3 + count) throw std::invalid_argument("CAN line ended before declared DLC");
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) bytes.push_back(parseHexByte(tokens[k + 3 + i]));
    outcome.frame = TimedFrame{time, std::string(channel), frameFromBytes(id, bytes)};
    return outcome;
}

}  // namespace

AnalysisResult analyzeCandump(std::string_view text) {
    AnalysisResult result;
    std::vector<std::string_view> tokens;
    readLines(text, true, [&tokens](std::string_view line) { return parseCandumpLine(line, tokens); }, result);
    finishFrameAnalysis(result);
    return result;
}

}  // namespace karv::canlog
