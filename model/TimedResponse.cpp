/*
 * Builds an ECU answer schedule. The final answer is placed at the start time plus the clamped
 * delay. When that is later than shortly before p2 expires, the gap is filled with
 * response-pending frames. Their spacing is the configured interval, capped at p2ext minus 100 ms
 * and never below the minimum step. All arithmetic runs in 64 bits, and each stored time saturates
 * to int32.
 */
#include "model/TimedResponse.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace karv {

namespace {

int32_t saturate32(int64_t value) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(value, lo, hi));
}

}  // namespace

int32_t appendDelayedResponse(std::vector<TimedResponse>& responses,
                              uint8_t serviceId,
                              std::vector<uint8_t> response,
                              int32_t delayMs,
                              PendingTiming const& timing,
                              int32_t startMs) {
    int64_t const p2 = std::max<int64_t>(timing.p2ServerMaxMs, 0);
    int64_t const delay = std::clamp<int64_t>(delayMs, 0, kMaxResponseDelayMs);
    int64_t const start = startMs;
    int64_t const answerAt = start + delay;

    // The first response-pending answer goes out a little before p2 expires.
    int64_t const lead = p2 - std::min<int64_t>((p2 + 1) / 2, 10);

    if (delay > lead) {
        int64_t const extendedLimit = static_cast<int64_t>(timing.p2extServerMaxMs) - 100;
        int64_t step = timing.pendingIntervalMs > 0
                           ? std::min<int64_t>(timing.pendingIntervalMs, extendedLimit)
                           : extendedLimit;
        // The floor keeps the loop finite even when p2ext is 100 or less, which makes
        // extendedLimit zero or negative.
        step = std::max<int64_t>(step, kMinResponsePendingStepMs);

        std::vector<uint8_t> const pending{0x7F, serviceId, 0x78};
        // Example: start 0, delay 100, p2 50, p2ext 5000, no interval. The step is 4900, so one
        // pending frame goes out at 40 and the answer at 100.
        for (int64_t at = start + lead; at < answerAt; at += step) {
            responses.push_back(TimedResponse{pending, saturate32(at)});
        }
    }

    int32_t const answerTime = saturate32(answerAt);
    responses.push_back(TimedResponse{std::move(response), answerTime});
    return answerTime;
}

}  // namespace karv
