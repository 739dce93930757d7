#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "karv/KarvTestSupport.h"

namespace karv::testing {

// A program run as a child process that the test watches while it runs:
// standard input is /dev/null, standard output goes to a file and standard
// error to another one, or to the same one when merged. Killed at the end
// unless it has ended.
class ChildProcess {
public:
    enum class Errors { Separate, Merged };

    ChildProcess() = default;
    ChildProcess(const std::string& program, const std::vector<std::string>& args, Errors errors = Errors::Merged,
                 const std::vector<std::string>& env = {}) {
        start(program, args, errors, env);
    }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program, ending one that still runs first.
    void start(const std::string& program, const std::vector<std::string>& args, Errors errors = Errors::Merged,
               const std::vector<std::string>& env = {}) {
        kill();
        merged_ = errors == Errors::Merged;
        status.reset();
        const std::string out = outPath();
        const std::string err = errPath();
        pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = merged_ ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(devNull, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }

    std::string out() const { return readFile(outPath()); }
    std::string err() const { return readFile(errPath()); }
    bool waitForOut(const std::string& text, std::chrono::milliseconds bound) {
        return waitUntil([&] { return out().find(text) != std::string::npos; }, bound);
    }
    bool waitForErr(const std::string& text, std::chrono::milliseconds bound) {
        return waitUntil([&] { return err().find(text) != std::string::npos; }, bound);
    }
    // True once the program has ended (within the bound); `status` then
    // holds its exit status, or 128 + the signal that ended it.
    bool wait(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (status) return true;
            int raw = 0;
            if (pid > 0 && ::waitpid(pid, &raw, WNOHANG) == pid) {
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
    void kill() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }
    template <class Done>
    bool waitUntil(Done done, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            if (wait(std::chrono::milliseconds(0))) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string outPath() const { return (dir_.path() / "out.txt").string(); }
    std::string errPath() const { return (dir_.path() / (merged_ ? "out.txt" : "err.txt")).string(); }

    TempDir dir_;
    bool merged_ = true;
};

}  // namespace karv::testing
