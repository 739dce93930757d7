#include "karv/app/FairMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "karv/app/ControlTestSupport.h"

namespace karv::app {
namespace {

using namespace std::chrono_literals;
using karv::testing::eventually;

// Who got the mutex, in order.
struct Order {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(std::string name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(std::move(name));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

bool queued(FairMutex& mutex, size_t first, size_t yielding) {
    return eventually([&] {
        FairMutex::Waiting const w = mutex.waiting();
        return w.first == first && w.yielding == yielding;
    });
}

TEST(FairMutex, KeepsOutEveryOtherHolderUnderContention) {
    FairMutex mutex;
    std::atomic<bool> stop{false};
    uint64_t counter = 0;
    int inside = 0;
    bool overlapped = false;
    auto critical = [&] {
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard lock(mutex);
                critical();
            }
        });
        threads.emplace_back([&] {
            FairMutex::Yielding yielding(mutex);
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard lock(yielding);
                critical();
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(mutex.lockUnless([&] { return stop.load(); }, 1ms));
            critical();
            mutex.unlock();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, 3u * 20000 + 3u * 2000 + 2000);
}

TEST(FairMutex, LockCallersGoFirstInArrivalOrderThenYieldingOnes) {
    FairMutex mutex;
    Order order;
    mutex.lock();
    std::vector<std::thread> threads;
    auto yielding = [&](std::string name) {
        threads.emplace_back([&, name] {
            mutex.lockYielding();
            order.add(name);
            mutex.unlock();
        });
    };
    auto first = [&](std::string name) {
        threads.emplace_back([&, name] {
            mutex.lock();
            order.add(name);
            mutex.unlock();
        });
    };
    yielding("stream 1");
    ASSERT_TRUE(queued(mutex, 0, 1));
    yielding("stream 2");
    ASSERT_TRUE(queued(mutex, 0, 2));
    // Requests that come after the streams still go before them, in their own order.
    first("request 1");
    ASSERT_TRUE(queued(mutex, 1, 2));
    first("request 2");
    ASSERT_TRUE(queued(mutex, 2, 2));
    mutex.unlock();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"request 1", "request 2", "stream 1", "stream 2"}));
}

TEST(FairMutex, AYieldingCallerWaitsOnlyItsPatienceWhileRequestsKeepComing) {
    FairMutex mutex(20ms);
    std::atomic<bool> streamDone{false};
    std::atomic<bool> giveUp{false};
    // Two callers hand the mutex to each other without a gap: each holds it
    // long enough for the other to queue again.
    auto hammer = [&] {
        while (!streamDone.load() && !giveUp.load()) {
            std::lock_guard lock(mutex);
            std::this_thread::sleep_for(1ms);
        }
    };
    mutex.lock();
    std::thread a(hammer);
    ASSERT_TRUE(queued(mutex, 1, 0));
    std::thread stream([&] {
        mutex.lockYielding();
        streamDone = true;
        mutex.unlock();
    });
    ASSERT_TRUE(queued(mutex, 1, 1));
    std::thread b(hammer);
    mutex.unlock();
    bool const served = eventually([&] { return streamDone.load(); });
    giveUp = true;
    a.join();
    b.join();
    stream.join();
    EXPECT_TRUE(served);
}

TEST(FairMutex, LockUnlessLeavesTheLineWhenToldAndLeavesTheMutexUsable) {
    FairMutex mutex;
    std::atomic<bool> giveUp{false};
    std::atomic<int> result{-1};
    mutex.lock();
    std::thread waiter([&] { result = mutex.lockUnless([&] { return giveUp.load(); }, 1ms) ? 1 : 0; });
    ASSERT_TRUE(queued(mutex, 1, 0));
    giveUp = true;
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(queued(mutex, 0, 0));
    mutex.unlock();
    // Nobody is left in line: the mutex is free for every kind of caller.
    mutex.lockYielding();
    mutex.unlock();
    EXPECT_TRUE(mutex.lockUnless([] { return true; }, 1ms));
    mutex.unlock();
}

}  // namespace
}  // namespace karv::app
