/*
 * Watches the owning process from a background thread and runs an action once the owner has been
 * gone for a grace period. The constructor checks the three callbacks and starts the thread. The
 * destructor sets stop_ under the mutex, wakes the thread and joins it. The thread holds the mutex
 * except while it waits, so the destructor waits for any check in progress to finish.
 */
#include "karv/app/OwnerWatchdog.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

namespace karv::app {

bool pidExists(uint32_t pid) {
    if (pid == 0) return false;
    if (pid == static_cast<uint32_t>(::getpid())) return true;
    if (pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // Any other failure, such as a permission error, means the process exists, so it counts as
    // alive.
    return errno != ESRCH;
}

OwnerWatchdog::OwnerWatchdog(OwnerGetter owner, LivenessTest alive, Action onGone, std::chrono::milliseconds grace,
                             std::chrono::milliseconds interval) {
    // The check comes before the thread starts, so invalid input never leaves a running thread.
    if (!owner || !alive || !onGone) throw std::invalid_argument("OwnerWatchdog needs an owner getter, a liveness test and an action");
    thread_ = std::thread(&OwnerWatchdog::run, this, std::move(owner), std::move(alive), std::move(onGone), grace,
                          interval);
}

OwnerWatchdog::~OwnerWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void OwnerWatchdog::run(OwnerGetter owner, LivenessTest alive, Action onGone, std::chrono::milliseconds grace,
                        std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool gone = false;
    std::chrono::steady_clock::time_point goneSince;
    while (!stop_) {
        auto const deadline = std::chrono::steady_clock::now() + interval;
        wake_.wait_until(lock, deadline, [&] { return stop_; });
        if (stop_) break;
        std::optional<uint32_t> const pid = owner();
        // No owner id, or a live owner, resets the grace timer.
        if (!pid || alive(*pid)) {
            gone = false;
            continue;
        }
        auto const now = std::chrono::steady_clock::now();
        if (!gone) goneSince = now;
        // With interval 1000 ms and grace 2500 ms, the first dead check sets goneSince. Checks at
        // +1000 and +2000 pass, and the one at +3000 runs the action. A grace of 0 runs the action
        // on the first dead check. The action runs at most once.
        if (now - goneSince >= grace) {
            onGone();
            break;
        }
        gone = true;
    }
}

}  // namespace karv::app
