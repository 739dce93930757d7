// The runtime mutex, with two classes of callers: lock() and lockUnless()
// callers (control requests, turns of the control loop, the external CAN
// intake) go first; lockYielding() callers (passes of status streams) take it
// while none of those waits, or once they have waited `patience`.
//
// Under traffic each stream starts its next pass as soon as the last one is
// done, so with a plain mutex a request (or the loop turn that runs the bus
// timers) competes with every subscriber and can be passed over again and
// again for milliseconds. Here a stream gives way to every request that waits.
//
// Nothing is handed over: whoever takes the mutex takes it itself, under
// `state_`, after looking at the state there. A waiter only needs to be woken
// whenever the state may let it in (see the invariant beside the state).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace karv::app {

class FairMutex {
public:
    explicit FairMutex(std::chrono::milliseconds patience = std::chrono::milliseconds(50)) : patience_(patience) {}
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(state_);
        if (takeIfFree()) return;
        ++pressing_;
        guard.unlock();
        if (spinUntilTaken()) return;
        guard.lock();
        pressers_.wait(guard, [&] { return !held_; });
        takeAsPresser();
    }

    // Waits like lock(), looking at `giveUp` every `interval`; when that says
    // so before the mutex was taken, stops waiting and returns false.
    template <class GiveUp>
    bool lockUnless(GiveUp giveUp, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> guard(state_);
        if (takeIfFree()) return true;
        ++pressing_;
        while (!pressers_.wait_for(guard, interval, [&] { return !held_; })) {
            if (giveUp()) {
                --pressing_;
                // The streams may have given way to this caller alone.
                wakeIfFree();
                return false;
            }
        }
        takeAsPresser();
        return true;
    }

    // Takes the mutex while no lock() or lockUnless() caller waits; once it
    // has waited `patience`, it waits like them, so it is never passed over
    // for good.
    void lockYielding() {
        std::unique_lock<std::mutex> guard(state_);
        ++yielding_;
        bool const entered = yielders_.wait_until(guard, std::chrono::steady_clock::now() + patience_,
                                                  [&] { return !held_ && pressing_ == 0; });
        --yielding_;
        if (entered) {
            held_ = true;
            return;
        }
        ++pressing_;
        pressers_.wait(guard, [&] { return !held_; });
        takeAsPresser();
    }

    void unlock() {
        std::lock_guard<std::mutex> guard(state_);
        held_ = false;
        wakeIfFree();
    }

    // Callers waiting in each class, for tests that wait until a thread is
    // queued: `first` counts lock() and lockUnless() callers and streams past
    // their patience; `yielding` the streams within it.
    struct Waiting {
        size_t first = 0;
        size_t yielding = 0;
    };
    Waiting waiting() {
        std::lock_guard<std::mutex> guard(state_);
        return {pressing_, yielding_};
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
    // How long a lock() caller watches the mutex before it sleeps. Waking a
    // sleeping thread takes tens to hundreds of microseconds on a busy
    // machine, while the streams give way and the mutex stays idle; most
    // holds are shorter than this, so a request usually takes the mutex the
    // moment it is released. Few callers watch, and only while it is held.
    static constexpr std::chrono::microseconds kSpin{1500};

    bool takeIfFree() {
        if (held_) return false;
        held_ = true;
        return true;
    }

    void takeAsPresser() {
        --pressing_;
        held_ = true;
    }

    // Called under `state_` after every change that may let a waiter in: the
    // mutex was released, or a presser stopped waiting. Every presser is
    // woken (there are few); of the streams only one, since all of them
    // waking for every release kept the machine busy with streams that went
    // back to sleep, and the requests waited longer for it.
    void wakeIfFree() {
        if (held_) return;
        if (pressing_ > 0) {
            pressers_.notify_all();
        } else if (yielding_ > 0) {
            yielders_.notify_one();
        }
    }

    // Watches the mutex without the state lock for a while; true when it was
    // taken. Whether it is free is decided under `state_`, as everywhere.
    bool spinUntilTaken() {
        auto const until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned n = 1;; ++n) {
            if (!held_.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> guard(state_);
                if (!held_) {
                    takeAsPresser();
                    return true;
                }
            }
            if (n % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::yield();
            }
        }
    }

    std::chrono::milliseconds const patience_;

    // Invariant: while `held_` is false and callers wait, one of them that
    // may take it is awake (running, or woken since the mutex became free) and
    // takes it when it looks; the mutex never stays free with every waiter
    // asleep. It holds because:
    //  - every caller takes the mutex itself, under `state_`, whenever its
    //    condition holds: a presser when it is free, a yielder when it is free
    //    and `pressing_` is 0. A caller whose condition holds never sleeps
    //    (the condition variables check before they wait).
    //  - the conditions change only in two ways that can let a caller in: the
    //    mutex is released (unlock) or `pressing_` drops while it is free (a
    //    lockUnless() caller gives up). Both call wakeIfFree(): while pressers
    //    wait, all of them wake and the first to look takes the mutex;
    //    otherwise one yielder wakes.
    //  - a woken yielder that does not take the mutex finds it held (its
    //    holder's unlock wakes again) or finds a presser waiting (the pressers
    //    were all woken: a presser never starts waiting on a free mutex).
    //  - a yielder whose patience runs out becomes a presser and checks the
    //    mutex itself before it sleeps; so even a wake-up lost on the way
    //    delays a yielder by at most its patience.
    // A lock() caller that watches instead of sleeping counts in `pressing_`
    // and looks at the mutex under `state_` before it sleeps.
    std::mutex state_;
    std::atomic<bool> held_{false};  // written under `state_`; read outside it only by watching lock() callers
    size_t pressing_ = 0;            // lock() and lockUnless() callers waiting, and yielders past their patience
    size_t yielding_ = 0;            // lockYielding() callers within their patience
    std::condition_variable pressers_;
    std::condition_variable yielders_;
};

}  // namespace karv::app
