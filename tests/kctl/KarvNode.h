/*
 * Starts the karv program through /bin/sh with all its output redirected to a log in a temporary
 * directory, then learns its control port by polling that log. The destructor sends SIGTERM and
 * waits. A port still 0 after the 30 s wait means the listening line never appeared, which callers
 * check before use.
 */
#pragma once

// A karv control node for tests: karv --control-port 0 --control-host 127.0.0.1,
// its console log in a file, its port read from the log line.

#ifdef KARV_PROGRAM

#include <memory>
#include <thread>

#include "tests/kctl/Program.h"
#include "tests/kctl/Support.h"

namespace karv::testing {

using namespace std::chrono_literals;

inline const std::string kDemo = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

// A karv control node whose console log goes to a file.
class KarvNode {
public:
    explicit KarvNode(const std::string& vehicle = {}) {
        log_ = dir_.path() / "karv.log";
        // exec lets karv replace the shell, so the destructor's SIGTERM reaches karv itself.
        std::string command = "exec '" + std::string(KARV_PROGRAM) + "' --control-port 0 --control-host 127.0.0.1";
        if (!vehicle.empty()) command += " --vehicle '" + vehicle + "'";
        command += " > '" + log_.string() + "' 2>&1";
        process_ = std::make_unique<Spawned>("/bin/sh", std::vector<std::string>{"-c", command});
        const auto end = std::chrono::steady_clock::now() + 30s;
        const std::string marker = "control TCP listening on 127.0.0.1:";
        while (std::chrono::steady_clock::now() < end && port_ == 0) {
            const std::string text = read_all(log_);
            const auto at = text.find(marker);
            // Waiting for the newline keeps stoi from reading a partly written port, and stoi
            // stops at that newline.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = std::stoi(text.substr(at + marker.size()));
            else std::this_thread::sleep_for(50ms);
        }
    }
    ~KarvNode() {
        process_->signal(SIGTERM);
        process_->finish(10);
    }
    int port() const { return port_; }
    const std::filesystem::path& log() const { return log_; }
    ProgramRun kctl(std::vector<std::string> args) {
        std::vector<std::string> all = {"--port", std::to_string(port_)};
        all.insert(all.end(), args.begin(), args.end());
        return karv::testing::kctl(all);
    }

private:
    // These members are destroyed only after the destructor body has stopped the process, so the
    // log directory outlives karv.
    TempDir dir_;
    std::filesystem::path log_;
    std::unique_ptr<Spawned> process_;
    int port_ = 0;
};

}  // namespace karv::testing

#endif
