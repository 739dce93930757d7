#pragma once

#include <atomic>
#include <cstdint>

namespace karv {

// Decides whether a custom service swallows its answer (a test aid that makes
// an ECU drop answers now and then). Each protocol keeps one process-wide
// generator state; ECUs on different buses may run on different threads, so the
// state advances atomically. At or above 1 every answer is swallowed and at or
// below 0 none is; only a likeliness in between advances the generator.
inline bool swallowsAnswer(std::atomic<uint32_t>& state, double likeliness) {
    if (!(likeliness > 0.0)) {
        return false;
    }
    if (likeliness >= 1.0) {
        return true;
    }
    uint32_t current = state.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        next = current * 1664525u + 1013904223u;
    } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
    double const draw = static_cast<double>(next >> 8) / 16777216.0;
    return draw < likeliness;
}

}  // namespace karv
