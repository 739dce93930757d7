/*
 * Checks appendDelayedResponse, which appends the answer to a service at start plus delay
 * milliseconds, preceded by response-pending entries for that service while the wait is long, and
 * returns the answer's time so that calls can be chained. The table pins the pending schedule
 * against the timing values. The other tests cover appending to a filled list, the maximum delay
 * and saturation at the 32-bit limits.
 */
#include "model/TimedResponse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace karv {
namespace {

// The pending entry for service 0x22 is 0x7F, the service and code 0x78, and every entry before
// the answer must equal it.
std::vector<uint8_t> const kPending{0x7F, 0x22, 0x78};
std::vector<uint8_t> const kAnswer{0x62, 0xF1, 0x90};

// The due times of the response-pending entries before the answer.
std::vector<int32_t> pendingTimes(std::vector<TimedResponse> const& list) {
    std::vector<int32_t> times;
    // Every entry but the last is expected to be a pending one; the last is checked as the answer
    // separately.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        EXPECT_EQ(list[i].payload, kPending) << "entry " << i;
        times.push_back(list[i].delayMs);
    }
    return times;
}

// timing is the PendingTiming passed, delay and start are the call's arguments, pending holds the
// expected due times of the pending entries, and answerAt is the expected answer time.
struct ScheduleCase {
    const char* name;
    PendingTiming timing;
    int32_t delay;
    int32_t start;
    std::vector<int32_t> pending;
    int32_t answerAt;
};

TEST(AppendDelayedResponse, SchedulesMatchTheResponsePendingRule) {
    // With p2 50 the first pending entry is due at 40, so a delay of 40 needs none and 41 needs
    // one. With p2* 5000 further entries follow every 4900, giving 40, 4940 and 9840 before an
    // answer at 12000. A start of 100 shifts every time by 100.
    std::vector<ScheduleCase> const cases{
        {"no delay", {50, 5000, 0}, 0, 0, {}, 0},
        {"no delay keeps start", {50, 5000, 0}, 0, 300, {}, 300},
        {"delay equal to lead", {50, 5000, 0}, 40, 0, {}, 40},
        {"delay just past lead", {50, 5000, 0}, 41, 0, {40}, 41},
        {"long delay", {50, 5000, 0}, 12000, 0, {40, 4940, 9840}, 12000},
        {"chained from start", {50, 5000, 0}, 12000, 100, {140, 5040, 9940}, 12100},
        {"interval below p2*", {50, 5000, 2000}, 5000, 0, {40, 2040, 4040}, 5000},
        {"interval above p2*", {50, 5000, 8000}, 10000, 0, {40, 4940, 9840}, 10000},
        {"tiny p2* gives minimum step", {50, 50, 0}, 70, 0, {40, 50, 60}, 70},
        {"p2 of 10", {10, 5000, 0}, 6, 0, {5}, 6},
        {"p2 of 0", {0, 5000, 0}, 1, 0, {0}, 1},
        {"negative p2 counts as 0", {-20, 5000, 0}, 1, 0, {0}, 1},
        {"negative delay counts as 0", {50, 5000, 0}, -500, 20, {}, 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimedResponse> list;
        int32_t const at = appendDelayedResponse(list, 0x22, kAnswer, c.delay, c.timing, c.start);
        EXPECT_EQ(at, c.answerAt);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back(), (TimedResponse{kAnswer, c.answerAt}));
        EXPECT_EQ(pendingTimes(list), c.pending);
    }
}

TEST(AppendDelayedResponse, AppendsToExistingListAndChains) {
    std::vector<TimedResponse> list{{{0x50, 0x03}, 0}};
    PendingTiming const timing{50, 5000, 0};
    int32_t const first = appendDelayedResponse(list, 0x31, {0x71, 0x01}, 100, timing, 0);
    // Chained from the first answer at 100, the second answer is due at 200 and its pending entry
    // at 140.
    int32_t const second = appendDelayedResponse(list, 0x31, {0x71, 0x02}, 100, timing, first);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 200);
    std::vector<TimedResponse> const expected{
        {{0x50, 0x03}, 0},
        {{0x7F, 0x31, 0x78}, 40},
        {{0x71, 0x01}, 100},
        {{0x7F, 0x31, 0x78}, 140},
        {{0x71, 0x02}, 200},
    };
    EXPECT_EQ(list, expected);
}

TEST(AppendDelayedResponse, LongestAllowedDelayKeepsTheExactSchedule) {
    // The longest delay a vehicle may configure, at the smallest step.
    PendingTiming const timing{50, 50, 0};
    std::vector<TimedResponse> list;
    int32_t const at = appendDelayedResponse(list, 0x22, kAnswer, kMaxResponseDelayMs, timing, 0);
    EXPECT_EQ(at, kMaxResponseDelayMs);
    // Pending at 40, 50, ..., 599990, then the answer.
    ASSERT_EQ(list.size(), size_t{(599990 - 40) / 10 + 1 + 1});
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        ASSERT_EQ(list[i].delayMs, i == 0 ? 40 : 40 + static_cast<int32_t>(i) * 10);
    }
    // The last pending entry comes strictly before the answer.
    EXPECT_LT(list[list.size() - 2].delayMs, at);
    EXPECT_EQ(list.back().payload, kAnswer);
}

TEST(AppendDelayedResponse, HugeValuesStayBoundedAndDoNotOverflow) {
    PendingTiming const extreme{INT32_MAX, INT32_MAX, INT32_MAX};
    PendingTiming const tight{50, 50, 0};

    // A delay beyond the maximum is held to it: the answer comes at the maximum
    // and the schedule is exactly the one of the maximum delay.
    std::vector<TimedResponse> held;
    std::vector<TimedResponse> atMax;
    // INT32_MAX as the delay is held to kMaxResponseDelayMs and yields the same list as that
    // delay.
    EXPECT_EQ(appendDelayedResponse(held, 0x22, kAnswer, INT32_MAX, tight, 0), kMaxResponseDelayMs);
    appendDelayedResponse(atMax, 0x22, kAnswer, kMaxResponseDelayMs, tight, 0);
    EXPECT_EQ(held, atMax);

    // Starts near the end of the 32-bit range saturate instead of wrapping.
    std::vector<TimedResponse> late;
    int32_t const at = appendDelayedResponse(late, 0x22, kAnswer, kMaxResponseDelayMs, tight,
                                             INT32_MAX - 5);
    EXPECT_EQ(at, INT32_MAX);
    // The saturated list is no longer than the one built from start 0, and no entry falls before
    // the start.
    EXPECT_LE(late.size(), atMax.size());
    for (auto const& entry : late) {
        EXPECT_GE(entry.delayMs, INT32_MAX - 5);
    }

    // Huge timing values: no overflow, one pending entry at most.
    std::vector<TimedResponse> wide;
    EXPECT_EQ(appendDelayedResponse(wide, 0x22, kAnswer, kMaxResponseDelayMs, extreme, 0),
              kMaxResponseDelayMs);
    EXPECT_EQ(wide.size(), 1u);  // the lead is far beyond the delay
}

}  // namespace
}  // namespace karv
