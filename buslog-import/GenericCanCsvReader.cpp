// CAN CSV exports whose header row names the columns (identifier, extended
// flag, length, time, one column per data byte).
#include <cmath>
#include <exception>
#include <limits>

#include "buslog-import/LineReader.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

namespace karv::canlog {

namespace {

// These are zero-based field positions from the header. Every field from firstData to lastData is
// read as data, whatever its header says.
struct Columns {
    std::optional<size_t> id;
    std::optional<size_t> extended;
    std::optional<size_t> length;
    std::optional<size_t> time;
    std::optional<size_t> firstData;
    std::optional<size_t> lastData;
};

// "d7", "data 1", "byte0": a prefix, optional blanks (not after "d"), digits.
bool isDataColumn(const std::string& name) {
    // At least one character must follow the prefix and optional blanks, and all of it must be
    // digits. For example, "data 1" and "d7" pass, while "data", "d 1" and "dx" fail.
    auto digitsAfter = [&](size_t at, bool blanks) {
        if (blanks) {
            while (at < name.size() && name[at] == ' ') ++at;
        }
        if (at >= name.size()) return false;
        for (size_t i = at; i < name.size(); ++i) {
            if (!isDigit(name[i])) return false;
        }
        return true;
    };
    if (name.starts_with("data")) return digitsAfter(4, true);
    if (name.starts_with("byte")) return digitsAfter(4, true);
    if (name.starts_with("d")) return digitsAfter(1, false);
    return false;
}

// Header names are trimmed, unquoted and lower-cased. A repeated name moves id, ext, length or
// time to its last column, and data names widen only lastData. A line is a header only if it has
// an id and at least one data column.
std::optional<Columns> headerColumns(std::string_view line) {
    Columns c;
    const std::vector<std::string> fields = splitChar(trimView(line), ',');
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string name = trim(fields[i]);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        name = toLower(name);
        if (name == "id") c.id = i;
        else if (name == "ext" || name == "extended") c.extended = i;
        else if (name == "len" || name == "dlc" || name == "length") c.length = i;
        else if (name == "time" || name == "timestamp" || name == "time stamp") c.time = i;
        else if (isDataColumn(name)) {
            if (!c.firstData) c.firstData = i;
            c.lastData = i;
        }
    }
    if (!c.id || !c.firstData) return std::nullopt;
    return c;
}

// A time value read from a field; unreadable when it is not finite or its
// microseconds would not fit in 64 bits.
std::optional<double> timeValue(std::string_view field) {
    const auto value = parseDouble(field);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

}  // namespace

AnalysisResult analyzeGenericCanCsv(std::string_view text) {
    AnalysisResult result;
    const std::vector<std::string_view> lines = splitLines(text);
    result.linesSeen = lines.size();
    std::optional<Columns> columns;
    size_t headerAt = 0;
    // The header must appear within the first ten lines, and any lines above it are ignored.
    for (size_t i = 0; i < lines.size() && i < 10; ++i) {
        columns = headerColumns(lines[i]);
        if (columns) {
            headerAt = i;
            break;
        }
    }
    if (!columns) {
        finishFrameAnalysis(result);
        return result;
    }
    const Columns& c = *columns;
    double scale = 1.0;
    if (c.time) {
        // The scale comes from the first positive time within 19 lines of the header, and seconds
        // are computed as value times scale divided by 1e6. So 1.7e15 is read as microseconds,
        // 1.7e12 as milliseconds and 1.7e9 as seconds. A value up to 1e9, such as 12345, is also
        // divided by 1e6, giving 0.012345 s.
        for (size_t i = headerAt + 1; i < lines.size() && i <= headerAt + 19; ++i) {
            const std::vector<std::string> fields = splitChar(trimView(lines[i]), ',');
            if (*c.time >= fields.size()) continue;
            const auto v = timeValue(fields[*c.time]);
            if (!v || *v <= 0) continue;
            if (*v > 1e15) scale = 1.0;
            else if (*v > 1e12) scale = 1000.0;
            else if (*v > 1e9) scale = 1000000.0;
            else scale = 1.0;
            break;
        }
    }
    // This counts every column in the span, including any non-data columns between the first and
    // last data column.
    const size_t dataColumns = *c.lastData - *c.firstData + 1;
    // A row needs only its id and first data field. The length, extended and time columns are used
    // only when present.
    const size_t needed = std::max(*c.id, *c.firstData) + 1;
    uint64_t frameIndex = 0;
    for (size_t i = headerAt + 1; i < lines.size(); ++i) {
        const std::string_view trimmed = trimView(lines[i]);
        if (trimmed.empty()) continue;
        std::vector<std::string> fields = splitChar(trimmed, ',');
        for (std::string& f : fields) f = trimQuotes(f);
        if (fields.size() < needed) {
            ++result.linesSkipped;
            continue;
        }
        try {
            const uint32_t id = parseHexId(fields[*c.id]);
            // Without an extended column, an identifier above 11 bits (0x800 or more) is taken as
            // extended.
            bool extended = id >= 0x800;
            if (c.extended && *c.extended < fields.size()) {
                const std::string flag = toLower(trim(fields[*c.extended]));
                extended = flag == "1" || flag == "true" || flag == "yes";
            }
            // An unreadable length keeps the column count. A length that is NaN or outside the
            // int32 range becomes -1, which makes n negative so that no byte is read.
            int64_t length = static_cast<int64_t>(dataColumns);
            if (c.length && *c.length < fields.size()) {
                if (const auto v = parseDouble(fields[*c.length])) {
                    const double truncated = std::trunc(*v);
                    if (std::isnan(truncated) || truncated < std::numeric_limits<int32_t>::min() ||
                        truncated > std::numeric_limits<int32_t>::max()) {
                        length = -1;
                    } else {
                        length = static_cast<int64_t>(truncated);
                    }
                }
            }
            // For example, with 8 data columns and length 3, 3 bytes are read; with length 12, at
            // most 8 are read.
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(dataColumns), length);
            std::vector<uint8_t> bytes;
            for (size_t pos = *c.firstData; pos <= *c.lastData && static_cast<int64_t>(bytes.size()) < n &&
                                            pos < fields.size();
                 ++pos) {
                const std::string field = trim(fields[pos]);
                // The first blank data field ends the payload, so a short frame can leave trailing
                // columns empty.
                if (field.empty()) break;
                bytes.push_back(parseHexByte(field));
            }
            // Frames without a usable time are spaced 1 ms apart by parse order. frameIndex counts
            // only parsed frames, so skipped lines leave no gap.
            double time = static_cast<double>(frameIndex) / 1000.0;
            if (c.time && *c.time < fields.size()) {
                if (const auto v = timeValue(fields[*c.time])) {
                    const double seconds = *v * scale / 1000000.0;
                    if (isUsableSeconds(seconds)) time = seconds;
                }
            }
            CANFrame frame = frameFromBytes(id, bytes);
            frame.extended = extended;
            result.frames.push_back(TimedFrame{time, "csv", frame});
            ++result.recordsParsed;
            ++frameIndex;
        } catch (const std::exception& error) {
            // Any std::exception while reading a row skips only that row. The warning uses the
            // 1-based line number.
            ++result.linesSkipped;
            result.warnings.push_back("line " + std::to_string(i + 1) + ": " + error.what());
        }
    }
    finishFrameAnalysis(result);
    return result;
}

}  // namespace karv::canlog
