/*
 * Small helpers for tests: a temporary directory that removes itself, a whole-file reader, and a
 * way to turn a thrown exception into its message.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

namespace karv::testing {

// A fresh directory below the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        // The process id and a random number keep parallel runs from sharing a directory.
        path_ = std::filesystem::temp_directory_path() /
                ("kctl-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code form keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& relative, const std::string& content) const {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string failureOf(const std::function<void()>& call) {
    // Only std::exception is caught; anything else propagates to the test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace karv::testing
