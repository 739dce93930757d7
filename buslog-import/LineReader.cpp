/*
 * Runs the steps common to the line-based log formats. readLines cuts the text at line feeds,
 * gives each trimmed non-blank line to a format-specific parser and appends any frame it returns
 * to result.frames. finishFrameAnalysis then turns those frames into messages and fills in
 * addressing, VIN data and candidates, so it only sees frames added before it runs.
 */
#include "buslog-import/LineReader.h"

#include <algorithm>
#include <exception>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/IsoTpReassembly.h"
#include "buslog-import/LargeBuffers.h"
#include "buslog-import/LogText.h"
#include "buslog-import/Vin.h"

namespace karv::canlog {

void readLines(std::string_view text, bool skipComments, const LineParser& parser, AnalysisResult& result) {
    // One frame per line at most: the frame list is sized once, not regrown.
    reserveLarge(result.frames,
                 result.frames.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Counted before the blank and comment checks, so the number in a warning matches the
        // file's 1-based line.
        ++result.linesSeen;
        const std::string_view trimmed = trimView(line);
        if (!trimmed.empty() && !(skipComments && trimmed.front() == '#')) {
            try {
                LineOutcome outcome = parser(trimmed);
                if (outcome.frame) {
                    result.frames.push_back(std::move(*outcome.frame));
                    ++result.recordsParsed;
                } else if (outcome.skipped) {
                    ++result.linesSkipped;
                }
            } catch (const std::exception& error) {
                ++result.linesSkipped;
                result.warnings.push_back("line " + std::to_string(result.linesSeen) + ": " + error.what());
            }
        }
        // Text that ends in a line feed gives one last empty line, counted but not parsed.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

void finishFrameAnalysis(AnalysisResult& result) {
    // The conversations of the chosen reading were ranked to choose it.
    AddressedDecode chosen = decodeWithChosenAddressing(result.frames);
    result.addressing = chosen.decoded.addressing;
    result.messages = std::move(chosen.decoded.messages);
    // Reads the messages moved in just above, so it must stay after that move.
    populateVinMetadataFromMessages(result);
    result.candidates = std::move(chosen.candidates);
}

CANFrame frameFromBytes(uint32_t id, const std::vector<uint8_t>& bytes) {
    return bytes.size() > 8 ? CANFrame::fd(id, bytes) : CANFrame::classic(id, bytes);
}

}  // namespace karv::canlog
