#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

namespace kctl {

// Follows a growing server log: at most 64 KiB per pass, the last 200 lines kept.
struct LogFollow {
    uint64_t log_offset = 0;
    std::string log_partial;

    void follow(const std::filesystem::path& path, std::deque<std::string>& lines);
};

}  // namespace kctl
