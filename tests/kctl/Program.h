/*
 * Starts a program in a child process with its three standard streams on pipes, writes the given
 * input and closes standard input, then gathers standard output and error without blocking.
 * Spawned owns the child and both read ends: signal and waitForError can be called while it runs,
 * finish reaps it and returns the collected ProgramRun, and the destructor kills a child that was
 * never reaped. kctl runs KCTL_PROGRAM this way with the variables it reads cleared first.
 */
#pragma once

// Runs the built kctl as a user does: arguments, environment, standard input
// from a file or /dev/null, and signals while it runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace karv::testing {

// status holds the exit code, or 128 plus the signal number for a killed child, and stays -1 until
// finish reaps it.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

class Spawned {
public:
    // `env` entries are NAME=VALUE to set or NAME to remove; an empty
    // `directory` keeps the test's working directory.
    Spawned(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& input = {}, const std::string& directory = {}) {
        int outPipe[2];
        int errPipe[2];
        int inPipe[2];
        // Every pipe end is close-on-exec; dup2 gives the child copies without that flag, so after
        // exec the program keeps only descriptors 0, 1 and 2.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            // 126 and 127 reach the test as finish's status when the directory change or the exec
            // fails.
            if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
            for (const std::string& e : env) {
                const auto eq = e.find('=');
                if (eq == std::string::npos) unsetenv(e.c_str());
                else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // The parent must drop its copies of the write ends, or read never returns 0 and finish
        // waits until its deadline.
        close(outPipe[1]);
        close(errPipe[1]);
        close(inPipe[0]);
        // Closing right after the write gives the child end of file; with empty input it reads end
        // of file at once.
        if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
        close(inPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Spawned() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    void signal(int sig) {
        if (pid_ > 0 && !done_) kill(pid_, sig);
    }
    // Collects output until `text` appears on standard error (or the time is up).
    bool waitForError(const std::string& text, double seconds = 20.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            drain(50);
            if (result_.err.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Reads until both pipes reach end of file; past the deadline the child is killed and then
    // reaped. Example: a child ended by SIGTERM (15) gives status 143.
    ProgramRun finish(double seconds = 30.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out_ >= 0 || err_ >= 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                break;
            }
            drain(50);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        done_ = true;
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
    }

private:
    // Waits up to ms for data, then reads each open pipe until it would block (read returns -1) or
    // ends (read returns 0, which closes it and marks it -1 so poll ignores it afterwards).
    void drain(int ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) return;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0) continue;
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) {
                    close(fd);
                    fd = -1;
                }
                break;
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool done_ = false;
    ProgramRun result_;
};

// The four variables are listed by bare name, which removes them in the child; the caller's
// entries come after them, so a test can still set any of them.
inline ProgramRun kctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::string& input = {}, const std::string& directory = {}) {
    std::vector<std::string> clean = {"KARV_CONTROL_HOST", "KARV_CONTROL_PORT", "KCTL_TUI_LOG_FILE", "KCTL_VEHICLE_DIR"};
    clean.insert(clean.end(), env.begin(), env.end());
    Spawned program(KCTL_PROGRAM, args, clean, input, directory);
    return program.finish();
}

}  // namespace karv::testing
