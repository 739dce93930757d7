#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// What a line parser makes of one trimmed line: a frame, or nothing; a line
// that yields nothing counts as skipped unless `skipped` is cleared.
struct LineOutcome {
    std::optional<TimedFrame> frame;
    bool skipped = true;
};

using LineParser = std::function<LineOutcome(std::string_view trimmedLine)>;

// The walk shared by the line-oriented readers: counts every line, passes over
// blank lines (and "#" comment lines when `skipComments`), turns an exception of
// the parser into a warning "line N: message" and a skipped line.
void readLines(std::string_view text, bool skipComments, const LineParser& parser, AnalysisResult& result);

// Reassembly with the addressing choice, the VIN, then the conversations.
void finishFrameAnalysis(AnalysisResult& result);

// A frame from an identifier and bytes: CAN FD above 8 bytes, else classic.
CANFrame frameFromBytes(uint32_t id, const std::vector<uint8_t>& bytes);

}  // namespace karv::canlog
