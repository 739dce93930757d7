#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace karv::app {

// Whether the process exists: false for 0, true for this process, otherwise
// a signal-0 probe where only "no such process" counts as gone. An id beyond
// the largest positive pid_t is never handed to kill (4294967295 would probe
// every process as -1) and counts as gone.
bool pidExists(uint32_t pid);

// A thread that checks the owning process every interval and, once the owner
// has been gone for the grace period, runs the owner-gone action (which, in
// the control server, ends the process). The control server destroys it at
// the end of an orderly shutdown, so a server that stops in time never
// reaches the action.
class OwnerWatchdog {
public:
    using OwnerGetter = std::function<std::optional<uint32_t>()>;
    using LivenessTest = std::function<bool(uint32_t)>;
    using Action = std::function<void()>;

    OwnerWatchdog(OwnerGetter owner, LivenessTest alive, Action onGone, std::chrono::milliseconds grace,
                  std::chrono::milliseconds interval);
    ~OwnerWatchdog();
    OwnerWatchdog(OwnerWatchdog const&) = delete;
    OwnerWatchdog& operator=(OwnerWatchdog const&) = delete;

private:
    void run(OwnerGetter owner, LivenessTest alive, Action onGone, std::chrono::milliseconds grace,
             std::chrono::milliseconds interval);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace karv::app
