#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace karv::desktop {

// Small process helpers for the DNS-SD programs the Zeroconf code runs.
// Everything the child needs is prepared before fork, so the child only
// duplicates descriptors and replaces itself.

// Full path of an executable `name` found on PATH, or empty.
std::string findOnPath(const std::string& name);

// Forks and runs argv[0] searched on PATH. The child's standard error goes to
// /dev/null; its standard output to `stdoutFd` when that is 0 or above, else
// to /dev/null as well. Standard input stays untouched. A child that cannot
// run the program ends with status 127. Returns the child's pid, or -1 when
// fork failed (errno set).
pid_t spawnChild(const std::vector<std::string>& argv, int stdoutFd, int stdoutFdToClose);

// True when the child has ended (or cannot be waited for); reaps it.
bool childHasEnded(pid_t pid);

// Ends a running child: SIGTERM, up to 500 ms for it to end (checked at
// least every 50 ms), then SIGKILL and a blocking wait. Returns at once
// (reaping it) when the child has already ended, without a signal. Meanwhile
// what arrives on `drainFd`, when 0 or above, is read and dropped: a child
// blocked writing to a full pipe acts on SIGTERM only once it can write.
void endChild(pid_t pid, int drainFd = -1);

}  // namespace karv::desktop
