/*
 * Runs an external program as a child process and cleans up after it. findOnPath resolves a name
 * against PATH, and spawnChild forks and redirects the child's output before exec. childHasEnded
 * polls without blocking and reaps, while endChild escalates from SIGTERM to SIGKILL and drains a
 * pipe in between. Callers spawn, poll childHasEnded and finish with endChild, so the child is
 * always reaped.
 */
#include "net/zeroconf/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace karv::desktop {

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty()) return {};
    std::string all = path;
    size_t start = 0;
    // Using <= lets a trailing colon produce one last empty entry; "/bin:" checks "/bin/x" and
    // then "./x".
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        // An empty entry means the current folder. Built by appending: GCC 12
        // reports false -Wrestrict warnings for operator+ and for assigning a
        // literal here at -O2 (GCC bug 105329).
        std::string candidate = end > start ? all.substr(start, end - start) : std::string(1, '.');
        candidate += '/';
        candidate += name;
        struct stat info {};
        // Only regular files this process may execute qualify, so a directory with the program's
        // name is passed over.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

pid_t spawnChild(const std::vector<std::string>& argv, int stdoutFd, int stdoutFdToClose) {
    // The argument array is built before fork so the child never allocates; the pointers refer to
    // argv's strings, which exist unchanged in the child's copy of memory.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) return pid;  // parent, or -1 with errno

    // Child: only async-signal-safe calls from here on.
    if (stdoutFdToClose >= 0) ::close(stdoutFdToClose);
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO) ::dup2(stdoutFd, STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        if (stdoutFd < 0) ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // When open returned 0, 1 or 2, that descriptor is now one of the standard ones and must
        // stay open.
        if (devNull > STDERR_FILENO) ::close(devNull);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
}

bool childHasEnded(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // A pid means the child ended and was reaped, and -1 (for example when there is no such child)
    // also counts as ended, so only 0 means still running.
    return result != 0;
}

void endChild(pid_t pid, int drainFd) {
    if (pid < 1 || childHasEnded(pid)) return;
    ::kill(pid, SIGTERM);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < grace) {
        if (childHasEnded(pid)) return;
        pollfd output{drainFd, POLLIN, 0};
        if (drainFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (::poll(&output, 1, 50) > 0) {
            char dropped[4096];
            // End of output or a read error stops draining; later turns of the loop sleep 50 ms
            // instead.
            if (::read(drainFd, dropped, sizeof dropped) <= 0) drainFd = -1;
        }
    }
    if (childHasEnded(pid)) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // The blocking wait is retried after signals so that the killed child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace karv::desktop
