/*
 * Tests three pieces of app code: pidExists, the OwnerWatchdog timer, and renderHealth. The
 * watchdog is built from a function that gives the owner's pid (or none), a liveness check, a
 * callback to run on firing, a grace period and a check interval. From the tests, the callback
 * runs once after checks have kept failing for the whole grace period; a live check, or having no
 * owner, restarts that period; and the destructor returns without waiting out the interval. The
 * health report is compared with /proc/self/status to confirm that peak memory is given in bytes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "karv/app/HealthReport.h"
#include "karv/app/OwnerWatchdog.h"

using namespace std::chrono_literals;
using karv::app::OwnerWatchdog;

namespace {

// A child that has exited and been reaped: its id is free.
uint32_t reapedPid() {
    // The child exits at once and waitpid reaps it, so its pid no longer names a process.
    pid_t const child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

}  // namespace

TEST(PidExists, Table) {
    EXPECT_FALSE(karv::app::pidExists(0));
    EXPECT_TRUE(karv::app::pidExists(static_cast<uint32_t>(getpid())));
    EXPECT_TRUE(karv::app::pidExists(1));  // exists, perhaps owned by someone else
    EXPECT_FALSE(karv::app::pidExists(reapedPid()));
    // Beyond pid_t: never handed to kill (4294967295 would be kill(-1, 0)).
    EXPECT_FALSE(karv::app::pidExists(4294967295u));
    // 2147483648 is one above the largest 32-bit signed value, so it cannot be a pid_t.
    EXPECT_FALSE(karv::app::pidExists(2147483648u));
}

TEST(OwnerWatchdog, FiresAfterGraceOnUninterruptedRun) {
    std::atomic<int> fired{0};
    std::atomic<int> checks{0};
    auto const start = std::chrono::steady_clock::now();
    std::atomic<int64_t> firedAfterMs{0};
    {
        // The owner is always pid 42 and every check fails, so only the grace period decides when
        // the watchdog fires.
        OwnerWatchdog dog([] { return std::optional<uint32_t>(42); },
                          [&](uint32_t) {
                              ++checks;
                              return false;
                          },
                          [&] {
                              firedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count();
                              ++fired;
                          },
                          100ms, 20ms);
        // Waits up to 500 × 5 ms = 2.5 s for it to fire; leaving the block destroys the watchdog.
        for (int i = 0; i < 500 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
    }
    // Exactly one firing, even though checks could keep running until the destructor.
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAfterMs.load(), 115);  // first failed check at ~20 ms, then the grace
    EXPECT_GE(checks.load(), 2);  // at least the first failed check and the one that fires
}

TEST(OwnerWatchdog, LiveCheckOrNoOwnerRestartsTheRun) {
    std::atomic<int> fired{0};
    std::atomic<int> calls{0};
    {
        // Gone, gone, alive, gone... : a single success every third check keeps it from firing.
        OwnerWatchdog dog([] { return std::optional<uint32_t>(42); },
                          [&](uint32_t) { return (++calls % 3) == 0; }, [&] { ++fired; }, 1000ms, 20ms);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(fired, 0);
    {
        // With no owner pid the failing check does not count against the grace period; even with a
        // 10 ms grace and 100 ms of waiting, the watchdog never fires.
        OwnerWatchdog dog([] { return std::optional<uint32_t>(); }, [](uint32_t) { return false; },
                          [&] { ++fired; }, 10ms, 5ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(fired, 0);
}

TEST(OwnerWatchdog, DestructorReturnsAtOnce) {
    auto const start = std::chrono::steady_clock::now();
    {
        // A 5 s interval; destruction must finish well under 2 s, so the wait between checks can
        // be cut short.
        OwnerWatchdog dog([] { return std::optional<uint32_t>(1); }, [](uint32_t) { return true; }, [] {}, 5000ms,
                          5000ms);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // not the rest of the interval
}

TEST(OwnerWatchdog, RejectsEmptyFunctions) {
    // An empty owner function makes the constructor throw std::invalid_argument.
    EXPECT_THROW(OwnerWatchdog({}, [](uint32_t) { return true; }, [] {}, 1ms, 1ms), std::invalid_argument);
}

TEST(HealthReport, ShapeAndPeakMemoryInBytes) {
    // The fields map to running true, rev 7, participants 3 and trace_entries 256, as the dump on
    // the next lines shows.
    auto const h = karv::app::renderHealth({true, 7, 3, 256});
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h["target"], "desktop");
    EXPECT_TRUE(h["timestamp"].is_number_float());
    // nlohmann's default object type keeps its keys sorted, so the dump lists them alphabetically.
    EXPECT_EQ(h["runtime"].dump(), R"({"participants":3,"rev":7,"running":true,"trace_entries":256})");
    ASSERT_TRUE(h["process"].contains("peak_rss_bytes"));
    // VmHWM of /proc/self/status is the same peak in kB.
    FILE* status = fopen("/proc/self/status", "r");
    ASSERT_NE(status, nullptr);
    char line[256];
    uint64_t hwmKb = 0;
    while (fgets(line, sizeof line, status)) {
        // The value is taken from the first line that matches "VmHWM: <n> kB".
        if (sscanf(line, "VmHWM: %lu kB", &hwmKb) == 1) break;
    }
    fclose(status);
    uint64_t const reported = h["process"]["peak_rss_bytes"].get<uint64_t>();
    // A multiple of 1024, as a kB figure times 1024 would be.
    EXPECT_EQ(reported % 1024, 0u);
    // Peak memory can grow between the report and the read of /proc, so up to 8 MiB of difference
    // is allowed.
    EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(hwmKb * 1024), 8.0 * 1024 * 1024);
    auto const later = karv::app::renderHealth({});
    // CPU times from a later report, with default fields, never go down.
    EXPECT_GE(later["process"]["user_cpu_seconds"].get<double>(), h["process"]["user_cpu_seconds"].get<double>());
    EXPECT_GE(later["process"]["system_cpu_seconds"].get<double>(), h["process"]["system_cpu_seconds"].get<double>());
}
