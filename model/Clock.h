#pragma once

#include <chrono>

namespace karv {

// Abstract time source in seconds; the origin is the clock's own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double seconds() const = 0;
};

// Steady-clock seconds since construction; never goes backwards.
class SystemClock : public Clock {
public:
    SystemClock() : start(std::chrono::steady_clock::now()) {}

    double seconds() const override {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    }

private:
    std::chrono::steady_clock::time_point start;
};

}  // namespace karv
