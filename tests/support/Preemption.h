#pragma once
// A busy machine on demand: threads (or a child process) squeezed onto a few
// CPUs at low priority beside busy loops, so that they are preempted at any
// instruction, including while they hold a lock or have just been woken.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace karv::testing {

// The first `count` CPUs this process may run on (all of them when it has fewer).
inline cpu_set_t fewCpus(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &few);
            ++taken;
        }
    }
    return few;
}

// Moves the calling thread onto `cpus` at `niceness`. Only ever lowers the
// priority, which needs no privileges; a refusal leaves the thread as it was.
inline void runCallingThreadOn(const cpu_set_t& cpus, int niceness) {
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

// One spinning thread per CPU of `cpus`, at the default priority, until destroyed.
class BusyLoops {
public:
    explicit BusyLoops(const cpu_set_t& cpus) {
        for (int n = 0; n < CPU_COUNT(&cpus); ++n) {
            threads_.emplace_back([this, cpus] {
                runCallingThreadOn(cpus, 0);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace karv::testing
