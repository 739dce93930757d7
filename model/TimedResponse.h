#pragma once

#include <cstdint>
#include <vector>

namespace karv {

// One answer of an emulated ECU: the response bytes (service id first) and the
// delay after which they go on the bus. A delay below 1 means "at once".
struct TimedResponse {
    std::vector<uint8_t> payload;
    int32_t delayMs = 0;

    bool operator==(TimedResponse const&) const = default;
};

// Timing with which an ECU keeps a tester waiting for a slow answer.
struct PendingTiming {
    int32_t p2ServerMaxMs = 0;      // how long the tester waits for the first answer
    int32_t p2extServerMaxMs = 0;   // how long it waits after a response-pending answer
    int32_t pendingIntervalMs = 0;  // spacing of response-pending answers; <= 0: not configured
};

// Longest delay a single answer may have. Larger requested delays are held to
// this value so that a schedule stays short enough to live on the bus timeline
// (at the 10 ms minimum step it still holds at most 60001 response-pending
// entries). Vehicle documents are refused beyond it.
inline constexpr int32_t kMaxResponseDelayMs = 600000;

// Smallest spacing between two response-pending answers.
inline constexpr int32_t kMinResponsePendingStepMs = 10;

// Appends `response` to `responses`, due `delayMs` after `startMs`, preceded by
// response-pending answers (7F serviceId 78) when the delay is longer than the
// tester's p2 time allows. Returns the time of the appended answer, so that
// several answers can be chained by passing it as the next start.
//
// Negative delays count as 0 and delays above kMaxResponseDelayMs count as that
// maximum; times are computed in 64 bits and the returned time saturates to the
// 32-bit range.
int32_t appendDelayedResponse(std::vector<TimedResponse>& responses,
                              uint8_t serviceId,
                              std::vector<uint8_t> response,
                              int32_t delayMs,
                              PendingTiming const& timing,
                              int32_t startMs);

}  // namespace karv
