#include "karv/app/FairMutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "karv/app/ControlTestSupport.h"
#include "support/Preemption.h"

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

// Keeps one thread from running wherever it is: a signal makes it wait in
// the handler until thawed. A thread frozen inside a condition variable's
// wait cannot look at the mutex however often it is woken.
class ThreadFreezer {
public:
    ThreadFreezer() {
        struct sigaction action {};
        action.sa_handler = &ThreadFreezer::handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR2, &action, &previous_);
    }
    ~ThreadFreezer() {
        thaw();
        eventually([] { return !frozen_.load(); });
        ::sigaction(SIGUSR2, &previous_, nullptr);
    }
    ThreadFreezer(const ThreadFreezer&) = delete;
    ThreadFreezer& operator=(const ThreadFreezer&) = delete;

    bool freeze(std::thread& thread) {
        thaw_ = false;
        ::pthread_kill(thread.native_handle(), SIGUSR2);
        return eventually([] { return frozen_.load(); });
    }
    void thaw() { thaw_ = true; }

private:
    static void handler(int) {
        frozen_ = true;
        while (!thaw_.load()) {
            timespec const pause{0, 100000};
            ::nanosleep(&pause, nullptr);
        }
        frozen_ = false;
    }
    static inline std::atomic<bool> frozen_{false};
    static inline std::atomic<bool> thaw_{false};
    struct sigaction previous_ {};
};

// Threads a failed check leaves waiting are left behind (they own what they
// use) instead of ending the test program.
struct LeaveBehind {
    std::vector<std::thread>& threads;
    ~LeaveBehind() {
        for (auto& thread : threads) {
            if (thread.joinable()) thread.detach();
        }
    }
};

// Joins the threads once `done` holds within the bound; false, leaving them
// to LeaveBehind, when it does not.
template <class Done>
bool joinWhen(Done done, std::vector<std::thread>& threads, std::chrono::milliseconds bound) {
    if (!eventually(done, bound)) return false;
    for (auto& thread : threads) thread.join();
    return true;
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

TEST(FairMutex, LockCallersGoBeforeYieldingOnes) {
    // Patience far beyond the test, however slow the machine.
    FairMutex mutex(std::chrono::minutes(10));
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
    // Requests that come after the streams still go before them.
    first("request 1");
    ASSERT_TRUE(queued(mutex, 1, 2));
    first("request 2");
    ASSERT_TRUE(queued(mutex, 2, 2));
    mutex.unlock();
    for (auto& thread : threads) thread.join();
    std::vector<std::string> got = order.get();
    ASSERT_EQ(got.size(), 4u);
    std::sort(got.begin(), got.begin() + 2);
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"request 1", "request 2", "stream 1", "stream 2"}));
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

TEST(FairMutex, AStreamKeptFromLookingWhileAnotherRunsOutOfPatienceLeavesNobodyWaiting) {
    // Owned by the threads too: a caller that never gets the mutex outlives the test.
    struct Shared {
        FairMutex mutex{20ms};
        std::atomic<bool> firstDone{false};
        std::atomic<bool> secondDone{false};
    };
    auto shared = std::make_shared<Shared>();
    ThreadFreezer freezer;
    std::vector<std::thread> streams;
    LeaveBehind leave{streams};
    shared->mutex.lock();
    streams.emplace_back([shared] {
        shared->mutex.lockYielding();
        shared->firstDone = true;
        shared->mutex.unlock();
    });
    ASSERT_TRUE(queued(shared->mutex, 0, 1));
    ASSERT_TRUE(freezer.freeze(streams[0]));
    streams.emplace_back([shared] {
        shared->mutex.lockYielding();
        shared->secondDone = true;
        shared->mutex.unlock();
    });
    ASSERT_TRUE(queued(shared->mutex, 0, 2));
    // The first stream may be woken now, but it cannot look until thawed.
    shared->mutex.unlock();
    // The second stream's patience runs out: it has the mutex, or waits like a request.
    ASSERT_TRUE(eventually([&] { return shared->secondDone.load() || shared->mutex.waiting().first == 1; }));
    freezer.thaw();
    bool const served = joinWhen([&] { return shared->firstDone && shared->secondDone; }, streams, 10s);
    EXPECT_TRUE(served) << "a caller still waits for a free mutex";
    if (served) {
        shared->mutex.lock();
        shared->mutex.unlock();
    }
}

// Every kind of caller of the runtime mutex at once, on few CPUs beside busy
// loops (every other thread at low priority), with random holds and a short
// patience, so that callers are preempted anywhere in the lock's paths.
TEST(FairMutex, EveryCallerGetsItWithinABoundUnderPreemption) {
    enum Kind { Request, LoopTurn, Stream, Intake, Kinds };
    struct Shared {
        FairMutex mutex{1ms};
        std::atomic<bool> stop{false};
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> finished{0};
        std::atomic<int64_t> longestWaitUs[Kinds]{};
        std::atomic<uint64_t> taken[Kinds]{};
    };
    auto shared = std::make_shared<Shared>();
    cpu_set_t const cpus = karv::testing::fewCpus(2);
    karv::testing::BusyLoops busy(cpus);
    std::vector<Kind> const kinds{Request, LoopTurn, Stream, Stream, Stream, Stream, Stream, Stream, Intake};
    unsigned const seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::thread> threads;
    LeaveBehind leave{threads};
    for (size_t n = 0; n < kinds.size(); ++n) {
        threads.emplace_back([shared, cpus, kind = kinds[n], low = n % 2 == 1, seed = seed + static_cast<unsigned>(n)] {
            karv::testing::runCallingThreadOn(cpus, low ? 8 : 0);
            std::mt19937 random(seed);
            auto upTo = [&](int limit) { return std::uniform_int_distribution<int>(0, limit)(random); };
            while (!shared->stop.load()) {
                auto const start = std::chrono::steady_clock::now();
                switch (kind) {
                    case Request:
                    case LoopTurn:
                        shared->mutex.lock();
                        break;
                    case Stream:
                        shared->mutex.lockYielding();
                        break;
                    default: {
                        auto const giveUpAt = start + std::chrono::microseconds(upTo(3000));
                        if (!shared->mutex.lockUnless([&] { return std::chrono::steady_clock::now() >= giveUpAt; },
                                                      1ms)) {
                            continue;
                        }
                    }
                }
                auto const waited =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
                int64_t longest = shared->longestWaitUs[kind].load();
                while (waited.count() > longest &&
                       !shared->longestWaitUs[kind].compare_exchange_weak(longest, waited.count())) {
                }
                if (shared->inside.fetch_add(1) != 0) shared->overlapped = true;
                int const hold = upTo(9);
                if (hold < 4) {
                    auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(upTo(50));
                    while (std::chrono::steady_clock::now() < until) {
                    }
                } else if (hold < 7) {
                    std::this_thread::sleep_for(std::chrono::microseconds(upTo(200)));
                }
                shared->inside.fetch_sub(1);
                ++shared->taken[kind];
                shared->mutex.unlock();
                if (kind == LoopTurn) {
                    std::this_thread::sleep_for(1ms);
                } else if (kind != Stream) {
                    std::this_thread::sleep_for(std::chrono::microseconds(upTo(500)));
                }
            }
            ++shared->finished;
        });
    }
    // The load runs for a fixed time; every check below waits for its event.
    std::this_thread::sleep_for(4s);
    shared->stop = true;
    constexpr auto bound = 10s;
    bool const allFinished =
        joinWhen([&] { return shared->finished.load() == static_cast<int>(kinds.size()); }, threads, bound);
    EXPECT_TRUE(allFinished) << "a caller waited longer than " << bound.count() << " s";
    EXPECT_FALSE(shared->overlapped.load());
    char const* names[Kinds] = {"request", "loop turn", "stream", "intake"};
    for (int kind = 0; kind < Kinds; ++kind) {
        EXPECT_GT(shared->taken[kind].load(), 0u) << names[kind];
        EXPECT_LT(shared->longestWaitUs[kind].load(), std::chrono::microseconds(bound).count()) << names[kind];
    }
}

}  // namespace
}  // namespace karv::app
