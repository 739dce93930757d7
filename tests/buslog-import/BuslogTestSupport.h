/*
 * Gives the buslog-import tests scratch directories, whole-file reads, runs of the importer or
 * Python as child processes, and small builders for frames, ISO-TP messages and byte strings. A
 * test makes a TempDir, writes inputs or output paths into it, runs a program on those paths, and
 * reads the results back with slurp. The TempDir deletes the directory and everything in it when
 * it goes out of scope, so files from one test never reach another. The message builder sets the
 * direction from the first payload byte, so a test supplies only identifiers, bytes and a time.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buslog-import/CanLogRecords.h"
#include "support/RunProgram.h"

namespace karv::canlog::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/buslog-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that two owners never remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // Creates any parent directories first, so a name such as "a/b.log" works, and writes in
    // binary so the content arrives byte for byte; returns the full path for use as a program
    // argument.
    std::string write(const std::string& name, const std::string& content) const {
        const std::filesystem::path p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p.string();
    }
    // Builds a path without creating the file, for outputs that another program will write.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Reads the whole file in binary, so CR and NUL bytes survive unchanged.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline karv::testing::ProgramResult runImport(const std::vector<std::string>& args, double timeout = 120.0) {
    // BUSLOG_IMPORT_PROGRAM is a macro that the build supplies with the path of the importer.
    return karv::testing::runProgram(BUSLOG_IMPORT_PROGRAM, args, timeout);
}

inline karv::testing::ProgramResult runPython(const std::string& script, const std::vector<std::string>& args = {},
                                              double timeout = 120.0) {
    // With -c the script is passed inline, and the extra arguments become sys.argv[1:] in the
    // script.
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    return karv::testing::runProgram("/usr/bin/python3", all, timeout);
}

// Frame helpers: a timed classic frame from an identifier and bytes.
inline TimedFrame frame(uint32_t id, std::vector<uint8_t> bytes, std::optional<double> time = std::nullopt) {
    // Every frame is placed on interface "can0"; with no time given the frame is untimed.
    return TimedFrame{time, "can0", CANFrame::classic(id, bytes)};
}

inline IsoTpMessage message(uint32_t canId, std::optional<uint32_t> peer, std::vector<uint8_t> payload,
                            double seconds) {
    IsoTpMessage m;
    m.timestamp = seconds;
    m.canId = canId;
    m.peerId = peer;
    // An empty payload counts as first byte 0 and is therefore a request.
    const uint8_t b = payload.empty() ? 0 : payload[0];
    // A first byte of 0x41-0x7F or 0xC0 and up marks a response, anything else a request: 0x62 and
    // 0x7F give Response, while 0x22, 0x3F and 0x40 give Request.
    m.direction = ((b >= 0x41 && b <= 0x7F) || b >= 0xC0) ? MessageDirection::Response : MessageDirection::Request;
    m.payload = std::move(payload);
    // Every built message counts as a single frame, whatever the payload length.
    m.frameCount = 1;
    return m;
}

inline std::vector<uint8_t> vinBytes(const std::string& vin) { return {vin.begin(), vin.end()}; }

// Takes a by value and appends b to it, so the caller's first vector is unchanged.
inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace karv::canlog::testing
