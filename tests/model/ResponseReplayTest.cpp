/*
 * Checks ResponseReplay::next, which gives the responses of the current entry as many times as its
 * count says before moving on. The tests tell no answer at all, from an unconfigured replay, apart
 * from an empty list that means silence, and they cover looping, zero counts and copies.
 */
#include "model/ResponseReplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karv {
namespace {

// Plays `requests` requests and writes each answer as a letter ('-' silence).
std::string play(ResponseReplay& replay, int requests) {
    std::string out;
    for (int i = 0; i < requests; ++i) {
        auto const answer = replay.next();
        // '?' marks an empty optional, which an unconfigured replay returns.
        if (!answer) {
            out += '?';
        } else if (answer->empty()) {
            out += '-';
        } else {
            out += static_cast<char>(answer->front().payload.front());
        }
    }
    return out;
}

ResponseReplay script(bool loop) {
    ResponseReplay replay;
    // 'A' answers twice, then 'B' once; each entry holds one response with no delay.
    replay.entries = {{2, {{{'A'}, 0}}}, {1, {{{'B'}, 0}}}};
    replay.replayLoop = loop;
    return replay;
}

TEST(ResponseReplay, PlaysEntriesByCountThenStopsOrLoops) {
    ResponseReplay once = script(false);
    // Without looping, every request after the last entry gets an empty answer.
    EXPECT_EQ(play(once, 6), "AAB---");

    ResponseReplay looping = script(true);
    EXPECT_EQ(play(looping, 8), "AABAABAA");

    ResponseReplay unconfigured;
    EXPECT_EQ(play(unconfigured, 2), "??");
}

TEST(ResponseReplay, GivesEveryResponseOfAnEntryWithItsDelays) {
    ResponseReplay replay;
    std::vector<TimedResponse> const answer{{{0x7F, 0x31, 0x78}, 40}, {{0x71, 0x01}, 900}};
    replay.entries = {{1, answer}};
    EXPECT_EQ(replay.next(), answer);
    EXPECT_EQ(replay.next(), std::vector<TimedResponse>{});
}

TEST(ResponseReplay, ZeroCountEntryAnswersOnceAndCopiesAreIndependent) {
    ResponseReplay replay;
    // A count of 0 still answers once before the next entry.
    replay.entries = {{0, {{{'A'}, 0}}}, {1, {{{'B'}, 0}}}};
    EXPECT_EQ(play(replay, 3), "AB-");

    ResponseReplay original = script(false);
    EXPECT_EQ(play(original, 1), "A");
    ResponseReplay copy = original;  // the run-time state is copied with it
    EXPECT_EQ(play(copy, 2), "AB");
    EXPECT_EQ(play(original, 2), "AB");
}

}  // namespace
}  // namespace karv
