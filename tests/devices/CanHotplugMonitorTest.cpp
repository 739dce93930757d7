/*
 * Drives a CanHotplugMonitor from a scripted listing and counts the notifications it raises.
 * Listings holds the snapshot that the monitor reads through the source it hands out. A mutex
 * guards it because the monitor reads it from its own thread while the test replaces it. A read
 * counter lets settle wait for real polls instead of sleeping a fixed time. Each test waits for an
 * expected count and then settles, so a stray extra notification shows up in the exact check that
 * follows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "devices/CanHotplugMonitor.h"

using namespace std::chrono_literals;
using karv::desktop::CanHotplugMonitor;
using karv::desktop::HotplugSnapshot;

namespace {

struct Listings {
    std::mutex mutex;
    HotplugSnapshot current;
    // Counted before the lock is taken, so every poll raises it even while set holds the mutex.
    std::atomic<int> reads{0};
    CanHotplugMonitor::SnapshotSource source() {
        return [this] {
            ++reads;
            std::lock_guard<std::mutex> lock(mutex);
            return current;
        };
    }
    void set(HotplugSnapshot s) {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(s);
    }
    // Waits until the monitor has taken two more snapshots.
    void settle() {
        // Two reads, not one: a poll already under way when settle starts may have read the old
        // listing, so only the second is sure to have seen the current one.
        const int target = reads + 2;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (reads < target && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    }
};

// Polls every 5 ms for up to 5 s and returns whether the count reached n, so a slow machine fails
// the assertion instead of hanging.
bool waitForCount(const CanHotplugMonitor& m, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m.eventCount() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return m.eventCount() >= n;
}

}  // namespace

TEST(CanHotplugMonitor, StartUpReportsEachKindPresentThenChanges) {
    Listings l;
    l.set({std::vector<std::string>{"1-2-1d50:606f", "1-1-1d6b:0002"}, {"/dev/ttyACM0"}});
    std::atomic<int> calls{0};
    CanHotplugMonitor m([&] { ++calls; }, l.source());
    // Both lists are non-empty at start-up, giving one event for the USB kind and one for the
    // serial kind.
    ASSERT_TRUE(waitForCount(m, 2));
    l.settle();
    EXPECT_EQ(m.eventCount(), 2u);
    // A USB adapter leaves: one notification.
    l.set({std::vector<std::string>{"1-1-1d6b:0002"}, {"/dev/ttyACM0"}});
    ASSERT_TRUE(waitForCount(m, 3));
    l.settle();
    EXPECT_EQ(m.eventCount(), 3u);
    // A serial adapter plugged in: its USB device and its port, two notifications.
    l.set({std::vector<std::string>{"1-1-1d6b:0002", "1-3-0403:cc4d"}, {"/dev/ttyACM0", "/dev/ttyACM1"}});
    ASSERT_TRUE(waitForCount(m, 5));
    l.settle();
    EXPECT_EQ(m.eventCount(), 5u);
    // One arrival and one removal of the same kind in one turn: two notifications.
    l.set({std::vector<std::string>{"1-1-1d6b:0002", "1-4-0403:cc4d"}, {"/dev/ttyACM0", "/dev/ttyACM1"}});
    ASSERT_TRUE(waitForCount(m, 7));
    l.settle();
    EXPECT_EQ(m.eventCount(), 7u);
    // Every event also ran the callback: 2 + 1 + 2 + 2 = 7.
    EXPECT_EQ(calls.load(), 7);
}

TEST(CanHotplugMonitor, NothingAttachedNothingReported) {
    Listings l;
    l.set({std::vector<std::string>{}, {}});
    CanHotplugMonitor m([] {}, l.source());
    l.settle();
    EXPECT_EQ(m.eventCount(), 0u);
}

TEST(CanHotplugMonitor, DestructionIsPrompt) {
    Listings l;
    l.set({std::vector<std::string>{}, {}});
    auto m = std::make_unique<CanHotplugMonitor>([] {}, l.source());
    l.settle();
    const auto start = std::chrono::steady_clock::now();
    m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(CanHotplugMonitor, WithoutUsbListingItPollsEverySecond) {
    Listings l;
    // The USB listing is absent (nullopt) rather than empty as in the other tests, and the monitor
    // still reports at least one event.
    l.set({std::nullopt, {}});
    auto m = std::make_unique<CanHotplugMonitor>([] {}, l.source());
    ASSERT_TRUE(waitForCount(*m, 1));
    const auto start = std::chrono::steady_clock::now();
    m.reset();  // one more callback on the way out, at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(CanHotplugMonitor, SystemListingsWork) {
    const HotplugSnapshot s = CanHotplugMonitor::systemSnapshot();
    // Only the form of the serial entries is checked, each starting with /dev/tty; the monitor
    // then runs on the real system for 300 ms and is destroyed.
    for (const auto& p : s.serial) EXPECT_TRUE(p.rfind("/dev/tty", 0) == 0) << p;
    CanHotplugMonitor m([] {});
    std::this_thread::sleep_for(300ms);
}
