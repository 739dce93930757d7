#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace karv::desktop {

// Maps an adapter's free-running 32-bit microsecond counter onto wall-clock
// time: the first frame of a session gets the host's time, later ones that
// time plus the adapter time elapsed since, counting the counter's wraps by
// comparing with the host's own clock between frames.
class WrappingDeviceClock {
public:
    uint64_t stamp(uint32_t deviceTime) {
        const int64_t hostNow = steadyMicros();
        if (!initialised_) {
            baseUs_ = wallMicros();
            elapsedUs_ = 0;
            initialised_ = true;
        } else {
            const int64_t delta = static_cast<int64_t>(deviceTime) - static_cast<int64_t>(lastDevice_);
            const double wraps = std::round(static_cast<double>(hostNow - lastHostUs_ - delta) / 4294967296.0);
            elapsedUs_ += delta + static_cast<int64_t>(wraps) * 4294967296LL;
        }
        lastDevice_ = deviceTime;
        lastHostUs_ = hostNow;
        return static_cast<uint64_t>(baseUs_ + elapsedUs_);
    }
    void reset() { *this = WrappingDeviceClock{}; }

    static int64_t steadyMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int64_t wallMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

private:
    bool initialised_ = false;
    int64_t baseUs_ = 0;
    uint32_t lastDevice_ = 0;
    int64_t lastHostUs_ = 0;
    int64_t elapsedUs_ = 0;
};

}  // namespace karv::desktop
