// Two-column CAN CSV: identifier, data bytes.
#include <algorithm>

#include "buslog-import/LineReader.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

namespace karv::canlog {

// Frame indices stand in for times at one millisecond per frame: the fourth frame gets 0.003 s.
AnalysisResult analyzeCandumpCsv(std::string_view text) {
    AnalysisResult result;
    uint64_t frameIndex = 0;
    auto parser = [&frameIndex](std::string_view line) {
        LineOutcome outcome;
        // A header line is not a skipped line; one behind a byte-order mark is.
        outcome.skipped = !isCsvHeader(line);
        std::string_view t = line;
        // A leading 0xEF byte is taken as the start of a UTF-8 byte-order mark; up to three bytes
        // are dropped.
        if (!t.empty() && static_cast<unsigned char>(t.front()) == 0xEF) {
            t.remove_prefix(std::min<size_t>(3, t.size()));
            t = trimView(t);
        }
        if (t.empty() || isCsvHeader(t)) return outcome;
        const size_t comma = t.find(',');
        if (comma == std::string_view::npos) return outcome;
        const std::string idText = trim(t.substr(0, comma));
        // A first column named "id" in any case is a header variant and yields no frame.
        if (toLower(idText) == "id") return outcome;
        const uint32_t id = parseHexId(idText);
        const std::vector<uint8_t> bytes = parseLooseHexBytes(t.substr(comma + 1));
        const double time = static_cast<double>(frameIndex) / 1000.0;
        outcome.frame = TimedFrame{time, "csv", frameFromBytes(id, bytes)};
        // Only lines that produced a frame advance the counter, so skipped lines leave no gaps in
        // time.
        ++frameIndex;
        return outcome;
    };
    readLines(text, false, parser, result);
    finishFrameAnalysis(result);
    return result;
}

}  // namespace karv::canlog
