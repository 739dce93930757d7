/*
 * Reads what a log file gained since the last pass and appends its complete lines to the caller's
 * deque, keeping the newest 200. log_offset and log_partial carry the read position and an
 * unfinished last line between calls, so one LogFollow should follow one file.
 */
#include "kctl/tui/LogFollow.h"

#include <fstream>

namespace kctl {

namespace {
constexpr std::size_t kPassBytes = 65536;
constexpr std::size_t kReadBytes = 8192;
constexpr std::size_t kKeptLines = 200;
}  // namespace

void LogFollow::follow(const std::filesystem::path& path, std::deque<std::string>& lines) {
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    if (error) return;
    // A file shorter than the saved offset has been truncated or replaced, so reading restarts at
    // its beginning and the stale partial line is dropped.
    if (size < log_offset) {
        log_offset = 0;
        log_partial.clear();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(log_offset));
    if (!in) return;
    std::size_t budget = kPassBytes;
    char buffer[kReadBytes];
    while (budget > 0) {
        in.read(buffer, static_cast<std::streamsize>(std::min(budget, kReadBytes)));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        budget -= n;
        log_offset += n;
        log_partial.append(buffer, n);
        std::size_t newline;
        while ((newline = log_partial.find('\n')) != std::string::npos) {
            lines.push_back(log_partial.substr(0, newline));
            log_partial.erase(0, newline + 1);
            while (lines.size() > kKeptLines) lines.pop_front();
        }
        // A line with no newline is cut to its last 64 KiB, so one endless line cannot keep
        // growing the buffer.
        if (log_partial.size() > kPassBytes) log_partial.erase(0, log_partial.size() - kPassBytes);
        // A short read at end of file leaves the stream failed; the next pass reopens the file at
        // log_offset.
        if (!in) break;
    }
}

}  // namespace kctl
