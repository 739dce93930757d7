#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/OpenPortTestSupport.h"
#include "karv/KarvTestSupport.h"

namespace karv::testing {

// A K-Line receive record: "ar" + channel + L + status + data, L counting the
// status byte and the data.
inline std::string klineRecord(char channel, uint8_t status, const std::vector<uint8_t>& data) {
    std::string r = "ar";
    r.push_back(channel);
    r.push_back(static_cast<char>(data.size() + 1));
    r.push_back(static_cast<char>(status));
    r.append(data.begin(), data.end());
    return r;
}

// The CAN open of an OpenPort at 500000 bit/s, byte for byte.
inline std::string canOpenBytes(unsigned bitrate = 500000) {
    return "\r\n\r\nati\r\nata\r\nato5 2048 " + std::to_string(bitrate) +
           " 0\r\nats5 23 87\r\nats5 24 1\r\natf5 1 0 4\r\n" + std::string(8, '\0');
}

// The K-Line open, byte for byte.
inline std::string klineOpenBytes(const std::string& openLine, char channel = '4') {
    return "\r\n\r\nati\r\nata\r\n" + openLine + "\r\natf" + channel + " 1 0 1\r\n" + std::string(2, '\0');
}

// serialcan-tool as a child process; standard output and standard error go
// to files that the test reads while it runs.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args) {
        const std::string out = outPath();
        const std::string err = errPath();
        pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(devNull, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(SERIALCAN_TOOL_PROGRAM)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(SERIALCAN_TOOL_PROGRAM, argv.data());
            ::_exit(127);
        }
    }
    ~ToolProcess() {
        if (!status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }
    std::string out() const { return readFile(outPath()); }
    std::string err() const { return readFile(errPath()); }
    bool waitForErr(const std::string& text, std::chrono::milliseconds bound) {
        return waitUntil([&] { return err().find(text) != std::string::npos; }, bound);
    }
    bool waitForOut(const std::string& text, std::chrono::milliseconds bound) {
        return waitUntil([&] { return out().find(text) != std::string::npos; }, bound);
    }
    bool wait(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (status) return true;
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    pid_t pid = -1;
    std::optional<int> status;

private:
    template <class F>
    bool waitUntil(F done, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            if (wait(std::chrono::milliseconds(0))) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string outPath() const { return (dir.path() / "out.txt").string(); }
    std::string errPath() const { return (dir.path() / "err.txt").string(); }
    TempDir dir;
};

}  // namespace karv::testing
