/*
 * Tests for the JSON parsers of shared records: session rules, timed response replays, identifier
 * sequences and trouble codes. Each test parses a document written with the _j literal. It checks
 * defaults, entries that are skipped or truncated, and later entries that replace earlier ones.
 * Refusals are compared by exact message, either with errorOf or with the expectRefusals helper
 * from the shared test support.
 */
#include "spec/SharedRecords.h"

#include <gtest/gtest.h>

#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

TEST(SessionRulesDocument, DefinitionsSkipsAndReplacements) {
    // The number 5 and the entry without "session" are skipped, which leaves sessions 3, 2, 4 and
    // 6. The entry with session "103" lands on key 3 and replaces "first".
    const SessionRules rules = parseSessionRules(R"({
        "rejectUnlistedSessions": true,
        "sessions": [
            5, {"name": "no session"},
            {"session": 3, "name": "first"},
            {"session": "103", "name": "Extended", "p2ServerMax": 0.1, "p2extServerMax": "5",
             "timingParameters": "01 02 03 04 05", "requiresSecurityLevels": [1, "3"],
             "reachableFrom": "01"},
            {"session": 2, "timingParameters": [32]},
            {"session": 4, "timingParameters": []},
            {"session": 6, "timingParameters": null}
        ]})"_j);
    EXPECT_TRUE(rules.rejectUnlistedSessions);
    ASSERT_EQ(rules.sessions.size(), 4u);
    const auto& extended = rules.sessions.at(3);
    EXPECT_EQ(extended.name, "Extended");  // the later definition of session 3 replaces the first
    EXPECT_EQ(extended.p2ServerMax, 0.1);
    EXPECT_FALSE(extended.p2extServerMax.has_value());  // only JSON numbers count
    EXPECT_EQ(extended.timingParameters, (Bytes{1, 2, 3}));
    // Security levels may mix numbers and numeric strings; "3" reads as 3.
    EXPECT_EQ(extended.requiresSecurityLevels, (Bytes{1, 3}));
    // "reachableFrom" given as a string yields no entries.
    EXPECT_TRUE(extended.reachableFrom.empty());
    EXPECT_EQ(rules.sessions.at(2).timingParameters, (Bytes{0x20, 0, 0}));
    EXPECT_EQ(rules.sessions.at(4).timingParameters, (Bytes{0, 0, 0}));
    EXPECT_EQ(rules.sessions.at(6).timingParameters, (Bytes{0, 0, 0}));

    // An object instead of an array for "sessions" yields no sessions, and the string "true" is
    // not taken as a boolean.
    EXPECT_TRUE(parseSessionRules(R"({"sessions": {"session": 3}})"_j).sessions.empty());
    EXPECT_FALSE(parseSessionRules(R"({"rejectUnlistedSessions": "true"})"_j).rejectUnlistedSessions);
}

TEST(ResponseReplayDocument, EntriesTimesAndCounts) {
    // An entry with no "afterMs" gets delay 0. A response may be a hex string, a spaced hex string
    // or a byte array. A count of 2.9 becomes 2. A missing "responses" gives an empty list, and
    // the count defaults to 1.
    const ResponseReplay replay = parseResponseReplay(R"({
        "replayLoop": true,
        "responseReplay": [
            {"responses": [{"response": "6201"}, {"afterMs": 0, "response": [98, 2]},
                           {"afterMs": 50, "response": "62 03"}]},
            {"count": 2.9, "responses": []},
            {"count": 3}
        ]})"_j);
    EXPECT_TRUE(replay.replayLoop);
    ASSERT_EQ(replay.entries.size(), 3u);
    EXPECT_EQ(replay.entries[0].count, 1u);
    EXPECT_EQ(replay.entries[0].responses,
              (std::vector<TimedResponse>{{{0x62, 0x01}, 0}, {{0x62, 0x02}, 0}, {{0x62, 0x03}, 50}}));
    EXPECT_EQ(replay.entries[1].count, 2u);
    EXPECT_TRUE(replay.entries[2].responses.empty());
    EXPECT_EQ(replay.position, 0u);

    const ResponseReplay none = parseResponseReplay("{}"_j);
    EXPECT_FALSE(none.replayLoop);
    EXPECT_TRUE(none.entries.empty());
}

// Times must not decrease within an entry. A missing "afterMs" counts as 0, so it is refused after
// 50. 1e30 fails the same cap as 600001, while strings and booleans fail as non-numbers.
TEST(ResponseReplayDocument, RefusedReplays) {
    expectRefusals([](const json& document) { parseResponseReplay(document); }, {
        {R"({"responseReplay": [{"responses": [{"afterMs": 50, "response": "01"}, {"afterMs": 20, "response": "01"}]}]})",
         "responseReplay times must be nonnegative and ordered"},
        {R"({"responseReplay": [{"responses": [{"afterMs": 50, "response": "01"}, {"response": "01"}]}]})",
         "responseReplay times must be nonnegative and ordered"},
        {R"({"responseReplay": [{"responses": [{"afterMs": -1, "response": "01"}]}]})",
         "responseReplay times must be nonnegative and ordered"},
        {R"({"responseReplay": [{"count": 0}]})", "responseReplay count must be positive"},
        {R"({"responseReplay": [{"count": -2}]})", "responseReplay count must be positive"},
        {R"({"responseReplay": [{"count": "2"}]})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"responseReplay": [{"count": true}]})", "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"responseReplay": [{"responses": [{"response": []}]}]})", "responseReplay payload must not be empty"},
        {R"({"responseReplay": [{"responses": [{"response": ""}]}]})", "responseReplay payload must not be empty"},
        {R"({"responseReplay": [{"responses": [{"afterMs": 5}]}]})", "[json.exception.out_of_range.403] key 'response' not found"},
        {R"({"responseReplay": [7]})", "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"responseReplay": [{"responses": ["01"]}]})", "[json.exception.type_error.306] cannot use value() with string"},
        {R"({"responseReplay": [{"responses": [{"afterMs": 600001, "response": "01"}]}]})",
         "responseReplay afterMs must not exceed 600000 ms"},
        {R"({"responseReplay": [{"responses": [{"afterMs": 1e30, "response": "01"}]}]})",
         "responseReplay afterMs must not exceed 600000 ms"},
    });
    // The 600000 ms limit is inclusive.
    EXPECT_EQ(parseResponseReplay(R"({"responseReplay": [{"responses": [{"afterMs": 600000, "response": "01"}]}]})"_j)
                  .entries[0].responses[0].delayMs, 600000);
}

TEST(IdentifierSequenceDocument, ArrayAndObjectForms) {
    // The array form loops by default, and each element may be a hex string or a byte array.
    const auto array = parseIdentifierSequence(R"({"sequence": ["01", "0x02", [3]]})"_j);
    EXPECT_EQ(array.responses, (std::vector<Bytes>{{1}, {2}, {3}}));
    EXPECT_TRUE(array.loop);

    // "once" turns looping off. The number 5 among the responses becomes an empty response rather
    // than a refusal.
    const auto once = parseIdentifierSequence(R"({"sequence": {"repeat": "once", "responses": ["01", 5]}})"_j);
    EXPECT_FALSE(once.loop);
    EXPECT_EQ(once.responses, (std::vector<Bytes>{{1}, {}}));
    // "Loop" with a capital L does not turn looping on.
    EXPECT_FALSE(parseIdentifierSequence(R"({"sequence": {"repeat": "Loop"}})"_j).loop);
    EXPECT_TRUE(parseIdentifierSequence(R"({"sequence": {"responses": "01"}})"_j).responses.empty());
    // Non-array "responses" or a non-object "sequence" give no responses. A document that is not
    // an object keeps the looping default.
    EXPECT_TRUE(parseIdentifierSequence(R"({"sequence": 5})"_j).responses.empty());
    EXPECT_TRUE(parseIdentifierSequence(json(5)).loop);
}

TEST(TroubleCodeDocument, StatusNamesAndFailures) {
    // Status names set bits, and a repeated name counts once: testFailed (0x01) plus confirmedDTC
    // (0x08) gives 0x09. An unknown name adds nothing, and a single name may be given as a string
    // (pendingDTC, 0x04). The last five names give 0x02 + 0x10 + 0x20 + 0x40 + 0x80 = 0xF2.
    const auto codes = parseDtcs(R"([
        {"bytes": "01 23 45", "status": ["confirmedDTC", "testFailed", "confirmedDTC"]},
        {"status": ["unknownName"]},
        {"bytes": [1], "status": "pendingDTC"},
        {"status": ["testFailedThisOperationCycle", "testNotCompletedSinceLastClear", "testFailedSinceLastClear",
                    "testNotCompletedThisOperationCycle", "warningIndicatorRequested"]}
    ])"_j);
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[0], (DTC{{0x01, 0x23, 0x45}, 0x09}));
    EXPECT_EQ(codes[1], (DTC{{}, 0x00}));
    EXPECT_EQ(codes[2], (DTC{{0x01}, 0x04}));
    EXPECT_EQ(codes[3].status, 0xF2);
    // A document that is not an array yields no codes. A numeric status name or a non-object entry
    // throws.
    EXPECT_TRUE(parseDtcs(R"({"bytes": "01"})"_j).empty());
    EXPECT_EQ(errorOf([] { parseDtcs(R"([{"status": [8]}])"_j); }),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(errorOf([] { parseDtcs(R"(["0123"])"_j); }),
              "[json.exception.type_error.306] cannot use value() with string");
}

}  // namespace
}  // namespace karv
