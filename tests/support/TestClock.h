#pragma once

#include <atomic>

#include "model/Clock.h"

namespace karv {

// A clock the test moves by hand: seconds() returns exactly what was set.
// Usage: karv::TestClock clock; clock.advance(0.05); bus.serviceDue(clock.seconds());
class TestClock : public karv::Clock {
public:
    explicit TestClock(double start = 0.0) : now(start) {}

    double seconds() const override { return now.load(); }
    void set(double value) { now.store(value); }
    void advance(double delta) { now.store(now.load() + delta); }

private:
    std::atomic<double> now;
};

}  // namespace karv
