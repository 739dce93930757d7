// A mutex with two classes of callers: lock() callers are served first, in
// the order they came; lockYielding() callers get it while no lock() caller
// wants it, or once they have waited `patience`.
//
// The runtime mutex is taken by every control request, every turn of the
// control loop and every pass of every status stream. Under traffic each
// stream starts its next pass as soon as the last one is done, so with a plain
// mutex a request (or the loop turn that runs the bus timers) competes with
// every subscriber and can be passed over again and again for milliseconds.
// Here a request waits for the hold in progress and the requests queued before
// it, and the streams share every moment nobody else needs the mutex.
//
// Waking a sleeping thread takes tens to hundreds of microseconds on a busy
// machine, so the mutex is never handed to a sleeper that a lock() caller
// would then wait for: a lock() caller spins briefly first and takes the
// mutex the moment it is passed on, and a woken lockYielding() caller only
// gets a chance to take it, which a lock() caller arriving in between wins.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace karv::app {

class FairMutex {
public:
    explicit FairMutex(std::chrono::milliseconds patience = std::chrono::milliseconds(50)) : patience_(patience) {}
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(guard_);
        if (takeFree()) return;
        Waiter self;
        first_.push_back(&self);
        guard.unlock();
        if (spinUntilGranted(self)) return;
        guard.lock();
        self.sleeping = true;
        self.wake.wait(guard, [&] { return self.granted.load(std::memory_order_acquire); });
    }

    // Waits like lock(), looking at `giveUp` every `interval`; when that says
    // so before the mutex was handed over, leaves the line and returns false.
    template <class GiveUp>
    bool lockUnless(GiveUp giveUp, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> guard(guard_);
        if (takeFree()) return true;
        Waiter self;
        self.sleeping = true;
        first_.push_back(&self);
        while (!self.granted.load(std::memory_order_acquire)) {
            self.wake.wait_for(guard, interval);
            if (self.granted.load(std::memory_order_acquire)) break;
            if (giveUp()) {
                first_.erase(std::find(first_.begin(), first_.end(), &self));
                return false;
            }
        }
        return true;
    }

    // Takes the mutex while no lock() caller waits for it; after `patience`
    // it queues behind those that wait, so it is never passed over for good.
    void lockYielding() {
        std::unique_lock<std::mutex> guard(guard_);
        if (!held_ && first_.empty() && yielding_.empty() && !chanceGiven_) {
            held_ = true;
            return;
        }
        Waiter self;
        self.sleeping = true;
        yielding_.push_back(&self);
        auto const promoteAt = std::chrono::steady_clock::now() + patience_;
        for (;;) {
            bool const chance = self.wake.wait_until(
                guard, promoteAt, [&] { return self.granted.load(std::memory_order_relaxed); });
            if (!chance) {
                yielding_.erase(std::find(yielding_.begin(), yielding_.end(), &self));
                first_.push_back(&self);
                self.wake.wait(guard, [&] { return self.granted.load(std::memory_order_acquire); });
                return;
            }
            // Woken with a chance, not the mutex: a lock() caller may have
            // taken it meanwhile; then this caller is next again.
            chanceGiven_ = false;
            if (!held_ && first_.empty()) {
                held_ = true;
                return;
            }
            self.granted.store(false, std::memory_order_relaxed);
            yielding_.push_front(&self);
        }
    }

    void unlock() {
        std::lock_guard<std::mutex> guard(guard_);
        if (!first_.empty()) {
            // Handed over: the mutex stays held. A waiter that still spins
            // takes it without being touched again; a sleeping one is woken
            // while the guard is held, so it cannot leave (and free its entry)
            // before the notification is done.
            Waiter* next = first_.front();
            first_.pop_front();
            bool const sleeping = next->sleeping;
            next->granted.store(true, std::memory_order_release);
            if (sleeping) next->wake.notify_one();
            return;
        }
        held_ = false;
        if (!yielding_.empty() && !chanceGiven_) {
            Waiter* next = yielding_.front();
            yielding_.pop_front();
            chanceGiven_ = true;
            next->granted.store(true, std::memory_order_relaxed);
            next->wake.notify_one();
        }
    }

    // Callers waiting in each class, for tests that wait until a thread is queued.
    struct Waiting {
        size_t first = 0;
        size_t yielding = 0;
    };
    Waiting waiting() {
        std::lock_guard<std::mutex> guard(guard_);
        return {first_.size(), yielding_.size()};
    }

    // lockYielding() and unlock() for std::lock_guard.
    class Yielding {
    public:
        explicit Yielding(FairMutex& mutex) : mutex_(mutex) {}
        void lock() { mutex_.lockYielding(); }
        void unlock() { mutex_.unlock(); }

    private:
        FairMutex& mutex_;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        // For a lock() caller: the mutex is its. For a lockYielding() caller
        // still in its own line: it may try to take it.
        std::atomic<bool> granted{false};
        bool sleeping = false;  // under the guard
    };

    // How long a lock() caller spins before it sleeps: longer than nearly every
    // hold under load, so a request takes the mutex the moment it is handed
    // over instead of waiting to be woken; few callers spin, and only while
    // another one holds it.
    static constexpr std::chrono::microseconds kSpin{1500};

    // Takes the mutex when it is free and no lock() caller waits; the guard is held.
    bool takeFree() {
        if (held_ || !first_.empty()) return false;
        held_ = true;
        return true;
    }

    static bool spinUntilGranted(Waiter& self) {
        auto const until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned n = 1;; ++n) {
            if (self.granted.load(std::memory_order_acquire)) return true;
            if (n % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::yield();
            }
        }
    }

    std::chrono::milliseconds const patience_;
    std::mutex guard_;
    bool held_ = false;
    bool chanceGiven_ = false;  // a woken lockYielding() caller has yet to look
    std::deque<Waiter*> first_;
    std::deque<Waiter*> yielding_;
};

}  // namespace karv::app
