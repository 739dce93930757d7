// Text logs of the CL1000 CAN logger: "Timestamp;Type;ID;Data" after a header.
#include "buslog-import/LineReader.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

namespace karv::canlog {

namespace {

// The line must match exactly, with no surrounding blanks.
constexpr std::string_view kHeader = "Timestamp;Type;ID;Data";

// Only ever called on strings that have been checked to hold only digits; it does no checking of
// its own.
int64_t digitsValue(std::string_view digits) {
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

AnalysisResult analyzeCl1000(std::string_view text) {
    AnalysisResult result;
    bool headerSeen = false;
    auto parser = [&headerSeen](std::string_view line) {
        LineOutcome outcome;
        // The header counts as neither skipped nor parsed; lines before it are not counted as
        // skipped either.
        if (line == kHeader) {
            headerSeen = true;
            outcome.skipped = false;
            return outcome;
        }
        outcome.skipped = headerSeen;
        if (!headerSeen) return outcome;
        const std::vector<std::string> fields = splitChar(line, ';');
        if (fields.size() < 4) return outcome;
        const std::string stamp = trim(fields[0]);
        // Eleven digits DDHHMMSSmmm, optionally with a 'T' as the third character, as in
        // "02T01020304".
        if (!(stamp.size() == 11 || (stamp.size() == 12 && stamp[2] == 'T'))) return outcome;
        std::string digits;
        for (char c : stamp) {
            if (c != 'T') digits.push_back(c);
        }
        // An 11-character stamp that contains a 'T' shrinks to ten digits here and is rejected.
        if (digits.size() != 11) return outcome;
        for (char c : digits) {
            if (!isDigit(c)) return outcome;
        }
        const std::string_view d(digits);
        const int64_t day = digitsValue(d.substr(0, 2));
        const int64_t hours = digitsValue(d.substr(2, 2));
        const int64_t minutes = digitsValue(d.substr(4, 2));
        const int64_t seconds = digitsValue(d.substr(6, 2));
        const int64_t millis = digitsValue(d.substr(8, 3));
        // Day 01 is time zero. Day 02 at 01:02:03.004 gives ((86400 + 3723) * 1000 + 4) * 1000 =
        // 90123004000 µs.
        const int64_t micros = (((day - 1) * 86400 + hours * 3600 + minutes * 60 + seconds) * 1000 + millis) * 1000;
        const std::string type = trim(fields[1]);
        // The type column takes only "0" or "1"; "1" marks an extended identifier below.
        if (type != "0" && type != "1") return outcome;
        const uint32_t id = parseHexId(trim(fields[2]));
        const std::vector<uint8_t> bytes = parseLooseHexBytes(fields[3]);
        CANFrame frame = frameFromBytes(id, bytes);
        // Overrides whatever frameFromBytes derived from the identifier value.
        frame.extended = type == "1";
        outcome.frame = TimedFrame{static_cast<double>(micros) / 1000000.0, "cl1000", frame};
        return outcome;
    };
    readLines(text, true, parser, result);
    finishFrameAnalysis(result);
    return result;
}

}  // namespace karv::canlog
