/*
 * Runs a program as a child process with standard input from /dev/null and standard output and
 * standard error each captured through their own close-on-exec pipe. The parent polls both pipes
 * until each reaches end of file or the wall-clock limit passes. It then reaps the child and fills
 * one ProgramResult with its status, its two outputs and its run time. If a pipe cannot be
 * created, nothing is started and the result keeps status -1.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace karv::testing {

struct ProgramResult {
    // Stays -1 when the pipes could not be created. A child that cannot be executed exits with
    // 127. A child killed on time-out by SIGKILL reports 128 + 9 = 137.
    int status = -1;          // exit status, or 128 + signal
    std::string out;          // standard output
    std::string err;          // standard error
    double seconds = 0.0;     // wall time the program ran
    // Set only when the deadline passed before both pipes had closed; SIGKILL was then sent.
    bool timedOut = false;
};

// Runs a program with arguments, collecting standard output and standard error;
// kills it after `timeoutSeconds`. Standard input is /dev/null.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                double timeoutSeconds = 30.0, const std::vector<std::string>& env = {}) {
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    // The dup2 copies made in the child lose the close-on-exec flag, so the program keeps only
    // descriptors 0–2 of these pipes.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // Child side. execv does no PATH search, so `program` must be a path; it is also passed as
    // argv[0].
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit, so the forked copy runs no destructors or atexit handlers of the test process and
        // flushes none of its inherited stdio buffers.
        _exit(127);
    }
    // Without this, the parent would itself still hold a writer, and read would never see end of
    // file.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Pipes not yet at end of file; the loop ends when this reaches 0.
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The deadline is checked once per loop, so a time-out is noticed within about one 100 ms
        // poll interval.
        if (elapsed > timeoutSeconds) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // A poll time-out and an interrupted poll both just go back to the deadline check.
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as well: a closed writer with no data left reports only a hang-up,
            // and the read then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // End of file and a read error both retire that pipe.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
    }
    // After a time-out break, the read ends still open are closed here.
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Measured after reaping, so the time includes the wait for the child to end.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace karv::testing
