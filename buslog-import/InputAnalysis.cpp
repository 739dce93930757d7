/*
 * Reads input log files, recognises their format from the content and runs the matching reader.
 * analyzeInput chains readFile, recognizeSourceType and analyzeContent for one path. mergeAnalyses
 * takes several such results over by move. It concatenates frames and messages, shifting each
 * later input's timestamps past the previous one. It reconciles addressing, protocol, metadata and
 * VIN, adding warnings on conflicts. Finally it runs the conversation analysis again on the
 * combined messages.
 */
#include "buslog-import/InputAnalysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/LargeBuffers.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"

namespace karv::canlog {

std::string readFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("failed to open input file: " + path);
    struct stat info {};
    // Opening a directory read-only can succeed, so fstat is used to reject it with the same open
    // error.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("failed to open input file: " + path);
    }
    std::string content;
    // Only a regular file has a trustworthy size to reserve. Pipes and devices simply grow through
    // the appends below.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        content.reserve(static_cast<size_t>(info.st_size));
        adviseHugePages(content.data(), content.capacity());
    }
    // A 64 KiB stack buffer is used for each read call.
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported as a failure.
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("failed to read input file: " + path);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string recognizeSourceType(std::string_view content) {
    // These four bytes are the pcapng section header block type, which starts every pcapng file.
    if (content.size() >= 4 && content.substr(0, 4) == std::string_view("\x0A\x0D\x0D\x0A", 4)) return "pcapng";
    size_t examined = 0;
    size_t csvLike = 0;
    size_t start = 0;
    // At most 50 non-blank lines are examined, and the first marker that matches decides the type.
    // So the specific markers are tested before the generic CSV checks.
    while (start <= content.size() && examined < 50) {
        const size_t end = content.find('\n', start);
        const std::string_view raw =
            content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::string_view line = trimView(raw);
        if (!line.empty()) {
            ++examined;
            if (line.starts_with("#META,")) return "nodalink";
            if (line.find("Timestamp;Type;ID;Data") != std::string_view::npos) return "cl1000";
            if (line.find("Logger type: CL1000") != std::string_view::npos) return "cl1000";
            if (line.starts_with("(") && line.find('#') != std::string_view::npos) return "candump";
            if (line == "id,data" || line == "ID,Data" || line == "id,data bytes" || line == "ID,Data Bytes") {
                return "candump_csv";
            }
            const std::string lower = toLower(line);
            // A header such as "ID,D0,D1" or "Id,Data 0" lowers to text containing "id" plus a
            // data column name, so it gives "generic_can_csv".
            if (lower.find("id") != std::string::npos &&
                (lower.find("d0") != std::string::npos || lower.find("d1") != std::string::npos ||
                 lower.find("data 0") != std::string::npos || lower.find("byte 0") != std::string::npos)) {
                return "generic_can_csv";
            }
            const size_t comma = line.find(',');
            // A line like "7E8,02 10 03" counts as CSV-like: its first field is non-empty and
            // holds only hex digits or x, so "0x7E8" counts as well.
            if (comma != std::string_view::npos && comma > 0) {
                const std::string_view head = line.substr(0, comma);
                if (std::all_of(head.begin(), head.end(),
                                [](char c) { return isHexDigit(c) || c == 'x' || c == 'X'; })) {
                    ++csvLike;
                }
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // At least two such lines are needed. Anything else, including empty content, falls back to
    // "candump".
    return csvLike >= 2 ? "candump_csv" : "candump";
}

AnalysisResult analyzeContent(const std::string& sourceType, std::string_view content) {
    if (sourceType == "pcapng") return analyzePcapng(content);
    if (sourceType == "nodalink") return analyzeNodalink(content);
    if (sourceType == "cl1000") return analyzeCl1000(content);
    if (sourceType == "candump_csv") return analyzeCandumpCsv(content);
    if (sourceType == "generic_can_csv") return analyzeGenericCanCsv(content);
    // An unrecognised type also goes to the candump reader.
    return analyzeCandump(content);
}

InputAnalysis analyzeInput(const std::string& path) {
    InputAnalysis input;
    input.path = path;
    const std::string content = readFile(path);
    input.sourceType = recognizeSourceType(content);
    input.result = analyzeContent(input.sourceType, content);
    return input;
}

MergedAnalysis mergeAnalyses(std::vector<InputAnalysis> inputs) {
    MergedAnalysis merged;
    // With no inputs the result stays default-constructed.
    if (inputs.empty()) return merged;
    // The analyses are taken over, not copied: a large log is held once.
    if (inputs.size() == 1) {
        merged.sourceType = std::move(inputs.front().sourceType);
        merged.result = std::move(inputs.front().result);
        return merged;
    }
    // Any input whose type differs from the first turns the merged type into "mixed".
    merged.sourceType = inputs.front().sourceType;
    for (const InputAnalysis& input : inputs) {
        if (input.sourceType != merged.sourceType) merged.sourceType = "mixed";
    }
    AnalysisResult& m = merged.result;
    // Each later input's timestamps are shifted past everything before it. If the first log ends
    // at 10.0 s, the offset becomes 11.0. A second log's 0.5 s then becomes 11.5 s, and if its
    // shifted maximum is 20.0 the next offset is 21.0.
    double offset = 0.0;
    std::optional<std::string> firstProtocol;
    for (size_t i = 0; i < inputs.size(); ++i) {
        AnalysisResult& r = inputs[i].result;
        m.frames.insert(m.frames.end(), std::make_move_iterator(r.frames.begin()),
                        std::make_move_iterator(r.frames.end()));
        // Each input's frames are released right after the move, so two full copies never coexist.
        r.frames.clear();
        r.frames.shrink_to_fit();
        m.linesSeen += r.linesSeen;
        m.recordsParsed += r.recordsParsed;
        m.linesSkipped += r.linesSkipped;
        m.warnings.insert(m.warnings.end(), r.warnings.begin(), r.warnings.end());
        // Addressing comes from the first input. Every later input that differs adds one warning
        // of its own.
        if (i == 0) {
            m.addressing = r.addressing;
        } else if (r.addressing != inputs.front().result.addressing) {
            m.warnings.push_back("merged logs use mixed ISO-TP addressing heuristics");
        }
        // The first protocol seen is kept. Any later different one makes it "mixed", and since
        // comparison is against the first, it never returns from "mixed".
        if (r.protocol) {
            if (!firstProtocol) {
                firstProtocol = r.protocol;
                m.protocol = r.protocol;
            } else if (*r.protocol != *firstProtocol) {
                m.protocol = "mixed";
            }
        }
        // The first value of a metadata key wins, and each later conflicting value only adds a
        // warning.
        for (const auto& [key, value] : r.metadata) {
            const auto it = m.metadata.find(key);
            if (it == m.metadata.end()) {
                m.metadata.emplace(key, value);
            } else if (it->second != value) {
                m.warnings.push_back("metadata field " + key + " has conflicting values across inputs");
            }
        }
        if (r.vin) {
            if (!m.vin) {
                m.vin = r.vin;
                // emplace leaves an existing "vin" metadata entry untouched.
                m.metadata.emplace("vin", *r.vin);
            } else if (*m.vin != *r.vin) {
                m.warnings.push_back("metadata VIN has conflicting values across inputs");
            }
        }
        std::optional<double> largest;
        for (IsoTpMessage& message : r.messages) {
            IsoTpMessage shifted = std::move(message);
            if (shifted.timestamp) {
                *shifted.timestamp += offset;
                if (!largest || *shifted.timestamp > *largest) largest = shifted.timestamp;
            }
            m.messages.push_back(std::move(shifted));
        }
        r.messages.clear();
        r.messages.shrink_to_fit();
        // An input without any timestamps still advances the offset by one second.
        offset = (largest ? std::max(offset, *largest) : offset) + 1.0;
    }
    // Candidates of the individual inputs are not carried over; they are derived anew from all
    // messages together.
    m.candidates = analyzeConversations(m.messages);
    // Without a VIN from the inputs, the first candidate in list order that has one supplies it.
    if (!m.vin) {
        for (const ConversationCandidate& c : m.candidates) {
            if (c.vin) {
                m.vin = c.vin;
                m.metadata.emplace("vin", *c.vin);
                break;
            }
        }
    }
    return merged;
}

}  // namespace karv::canlog
