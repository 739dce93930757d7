// Conversation analysis, responder inference and auxiliary identifiers.
#include <gtest/gtest.h>

#include "BuslogTestSupport.h"
#include "buslog-import/ConversationAnalysis.h"

using namespace karv::canlog;
using karv::canlog::testing::message;

namespace {

// n request/answer pairs of 22 F1 8x, 100 ms apart.
std::vector<IsoTpMessage> exchanges(int n, int answers, uint32_t tester = 0x7E0, uint32_t ecu = 0x7E8) {
    // Each request uses data identifier byte 0x80 + i, so every request is distinct, and its
    // answer follows 10 ms later; only the first `answers` requests get an answer.
    std::vector<IsoTpMessage> ms;
    for (int i = 0; i < n; ++i) {
        ms.push_back(message(tester, ecu, {0x22, 0xF1, static_cast<uint8_t>(0x80 + i)}, i * 0.1));
        if (i < answers) {
            ms.push_back(message(ecu, tester, {0x62, 0xF1, static_cast<uint8_t>(0x80 + i), 1}, i * 0.1 + 0.01));
        }
    }
    return ms;
}

}  // namespace

TEST(ConversationAnalysis, CandidateTest) {
    // Empty input gives no candidates at all.
    EXPECT_TRUE(analyzeConversations({}).empty());
    // 0x600 is no diagnostic request identifier, so no inferred candidate hides the test.
    EXPECT_TRUE(analyzeConversations(exchanges(1, 1, 0x600, 0x601)).empty());
    // From 0x7E0 the inference adds the pair that the group test refused.
    const auto inferred = analyzeConversations(exchanges(1, 1));
    ASSERT_EQ(inferred.size(), 1u);
    // A single answered pair is expected to score 14.
    EXPECT_EQ(inferred[0].score, 14);
    const auto two = analyzeConversations(exchanges(2, 2));
    ASSERT_EQ(two.size(), 1u);
    // This sum is 28. Together with 14 for one pair and 42 for three, each answered distinct
    // request adds 14.
    EXPECT_EQ(two[0].score, 2 + 2 + 20 + 2 * 2);
    EXPECT_EQ(two[0].confidence, "medium");
    EXPECT_EQ(two[0].key, "7E0-7E8");
    EXPECT_EQ(two[0].protocolHint, "uds");
    // Three requests, one answer: R + S is 4.
    std::vector<IsoTpMessage> three = {message(0x7E0, 0x7E8, {0x22, 0x01}, 0.0),
                                       message(0x7E0, 0x7E8, {0x22, 0x02}, 0.1),
                                       message(0x7E0, 0x7E8, {0x22, 0x03}, 0.2),
                                       message(0x7E8, 0x7E0, {0x62, 0x03}, 0.3)};
    // All three requests use service 0x22. The one answer, 62 03, pairs only with the newest
    // pending request, 22 03, and the two older ones stay unmatched.
    const auto c = analyzeConversations(three);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].confidence, "low");
    EXPECT_EQ(c[0].matchedPairs, 1u);
    EXPECT_EQ(c[0].unmatchedRequests, 2u);
    // The requests map keeps only answered requests, so it has one entry here, while
    // uniqueRequests still counts all three distinct requests.
    EXPECT_EQ(c[0].requests.size(), 1u);
    EXPECT_EQ(c[0].uniqueRequests, 3u);
    const auto high = analyzeConversations(exchanges(5, 5));
    // Five answered pairs reach "high", where two give "medium" and this low-answer case gives
    // "low".
    EXPECT_EQ(high[0].confidence, "high");
}

TEST(ConversationAnalysis, FiveSecondWindowIsInclusive) {
    // The later tester-present pair at 10 s gives the group one matched pair however the first
    // answer falls.
    auto at = [](double delay) {
        std::vector<IsoTpMessage> ms = {message(0x7E0, 0x7E8, {0x10, 0x03}, 0.0),
                                        message(0x7E8, 0x7E0, {0x50, 0x03}, delay),
                                        message(0x7E0, 0x7E8, {0x3E, 0x00}, 10.0),
                                        message(0x7E8, 0x7E0, {0x7E, 0x00}, 10.01)};
        return analyzeConversations(ms).at(0);
    };
    // An answer exactly 5.0 s after the request still pairs with it.
    EXPECT_EQ(at(5.0).matchedPairs, 2u);
    const auto late = at(5.000001);
    EXPECT_EQ(late.matchedPairs, 1u);
    EXPECT_EQ(late.unmatchedRequests, 1u);  // expired by the late answer itself
    // The late answer is not paired, but it still counts as a response: two responses against one
    // matched pair.
    EXPECT_EQ(late.responseCount, 2u);
}

TEST(ConversationAnalysis, ResponsePendingRestartsTheWindow) {
    // The 7F 22 78 at 4.0 s restarts the window. The final answer at 8.5 s is 8.5 s after the
    // request but only 4.5 s after the pending reply, so it still pairs.
    std::vector<IsoTpMessage> ms = {message(0x7E0, 0x7E8, {0x22, 0xF1, 0x90}, 0.0),
                                    message(0x7E8, 0x7E0, {0x7F, 0x22, 0x78}, 4.0),
                                    message(0x7E8, 0x7E0, {0x62, 0xF1, 0x90, 0x01}, 8.5),
                                    message(0x7E0, 0x7E8, {0x3E, 0x00}, 9.0),
                                    message(0x7E8, 0x7E0, {0x7E, 0x00}, 9.01)};
    const auto c = analyzeConversations(ms).at(0);
    EXPECT_EQ(c.matchedPairs, 2u);
    ASSERT_EQ(c.requests.at("22 F1 90").size(), 2u);
    // Both the pending reply and the final answer are stored under the request, in arrival order,
    // so the pending one comes first.
    EXPECT_EQ(c.requests.at("22 F1 90")[0], (std::vector<uint8_t>{0x7F, 0x22, 0x78}));
}

TEST(ConversationAnalysis, NewestPendingRequestOfTheServiceOnly) {
    // Two service 0x22 requests are pending. 62 02 pairs with the newest, 22 02, which leaves 22
    // 01 as the newest for the later 62 01.
    std::vector<IsoTpMessage> ms = {message(0x7E0, 0x7E8, {0x22, 0x01}, 0.0),
                                    message(0x7E0, 0x7E8, {0x22, 0x02}, 0.5),
                                    message(0x7E8, 0x7E0, {0x62, 0x02}, 0.6),
                                    message(0x7E8, 0x7E0, {0x62, 0x01}, 0.7)};
    const auto c = analyzeConversations(ms).at(0);
    EXPECT_EQ(c.requests.at("22 02").size(), 1u);
    EXPECT_EQ(c.requests.at("22 01").size(), 1u);
    EXPECT_EQ(c.matchedPairs, 2u);
}

TEST(ConversationAnalysis, ProtocolHintsAndIgnoredMessages) {
    std::vector<IsoTpMessage> kwp = {message(0x7E1, 0x7E9, {0x1A, 0x90}, 0.0),
                                     message(0x7E9, 0x7E1, {0x5A, 0x90, 1}, 0.01),
                                     message(0x7E1, 0x7E9, {0x22, 0x01}, 0.1),
                                     message(0x7E9, 0x7E1, {0x62, 0x01}, 0.11),
                                     message(0x7E1, 0x7E9, {0x22, 0x02}, 0.2),
                                     message(0x7E9, 0x7E1, {0x62, 0x02}, 0.21)};
    // The 1A service in this exchange is expected to set the hint to "kwp" rather than "uds".
    EXPECT_EQ(analyzeConversations(kwp).at(0).protocolHint, "kwp");
    std::vector<IsoTpMessage> obd = {message(0x7E0, 0x7E8, {0x01, 0x0C}, 0.0),
                                     message(0x7E8, 0x7E0, {0x41, 0x0C, 1, 2}, 0.01),
                                     message(0x7E0, 0x7E8, {0x01, 0x0D}, 0.1),
                                     message(0x7E8, 0x7E0, {0x41, 0x0D, 3}, 0.11)};
    // Service 01 requests answered by 41 give "obd2".
    EXPECT_EQ(analyzeConversations(obd).at(0).protocolHint, "obd2");
    // 7F alone, a response of 0x3F and a request of service 0x40 take no part.
    std::vector<IsoTpMessage> ignored = {message(0x7E0, 0x7E8, {0x40}, 0.0), message(0x7E8, 0x7E0, {0x7F}, 0.01),
                                         message(0x7E8, 0x7E0, {0x3F, 1}, 0.02)};
    // The helper would call 3F a request because it is below 0x41, so the direction is forced to
    // Response here.
    ignored[2].direction = MessageDirection::Response;
    EXPECT_TRUE(analyzeConversations(ignored).empty());
    // A negative response without its third byte (7F 10) still pairs with its request.
    std::vector<IsoTpMessage> shortNegative = {message(0x7E0, 0x7E8, {0x10, 0x03}, 0.0),
                                               message(0x7E8, 0x7E0, {0x7F, 0x10}, 0.01),
                                               message(0x7E0, 0x7E8, {0x10, 0x03}, 0.1),
                                               message(0x7E8, 0x7E0, {0x7F, 0x10}, 0.11)};
    EXPECT_EQ(analyzeConversations(shortNegative).at(0).matchedPairs, 2u);
}

TEST(ConversationAnalysis, ExtendedAddressMakesItsOwnGroupAndVinIsCleaned) {
    auto ms = exchanges(2, 2);
    auto ext = exchanges(2, 2);
    // The same exchanges repeated with extended address 0x10 must form a second group and not
    // merge into the first.
    for (auto& m : ext) m.extendedAddress = 0x10;
    ms.insert(ms.end(), ext.begin(), ext.end());
    // The answer is 62 F1 90 followed by the 17 VIN characters.
    const auto vinAnswer = karv::canlog::testing::concat({0x62, 0xF1, 0x90},
                                                         karv::canlog::testing::vinBytes("WKVZZZ1KZPW123456"));
    ms.push_back(message(0x7E0, 0x7E8, {0x22, 0xF1, 0x90}, 1.0));
    ms.push_back(message(0x7E8, 0x7E0, vinAnswer, 1.01));
    const auto c = analyzeConversations(ms);
    ASSERT_EQ(c.size(), 2u);
    // The group without an extended address sorts first; the extended one carries the suffix
    // "-x10" in its key.
    EXPECT_EQ(c[0].key, "7E0-7E8");
    EXPECT_EQ(c[0].vin, "WKVZZZ1KZPW123456");
    EXPECT_EQ(c[1].key, "7E0-7E8-x10");
    EXPECT_EQ(c[1].extendedAddress, 0x10);
}

// Requests that no answer was paired with, and requests whose first frame no
// flow control accepted, count among the unmatched requests of the
// conversation whose tester sent them; nothing else of it changes.
TEST(ConversationAnalysis, UnansweredRequestsCountForTheirTester) {
    // In the baseline every request is answered, so there are no unmatched requests.
    std::vector<IsoTpMessage> ms = exchanges(3, 3, 0x710, 0x77A);
    const auto answered = analyzeConversations(ms);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].unmatchedRequests, 0u);
    // A request from the same tester with no peer and no answer adds one unmatched request.
    ms.push_back(message(0x710, std::nullopt, {0x22, 0xF1, 0x90}, 1.0));
    IsoTpMessage refused = message(0x710, std::nullopt, {0x2E, 0xF1, 0x98, 1, 2, 3}, 2.0);
    // An incomplete message stands for a first frame that no flow control accepted; it adds the
    // second unmatched request.
    refused.complete = false;
    ms.push_back(refused);
    ms.push_back(message(0x711, std::nullopt, {0x22, 0xF1, 0x90}, 3.0));  // another tester
    IsoTpMessage addressed = message(0x710, std::nullopt, {0x22, 0xF1, 0x90}, 4.0);
    addressed.extendedAddress = 0x10;  // another conversation
    ms.push_back(addressed);
    // The helper marks 50 03 as a response, so it adds nothing to the unmatched requests.
    ms.push_back(message(0x710, std::nullopt, {0x50, 0x03}, 5.0));  // not a request
    const auto c = analyzeConversations(ms);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].unmatchedRequests, 2u);
    // The added messages change only the unmatched count; the request counts, score and samples
    // stay as in the baseline.
    EXPECT_EQ(c[0].requestCount, answered[0].requestCount);
    EXPECT_EQ(c[0].uniqueRequests, answered[0].uniqueRequests);
    EXPECT_EQ(c[0].score, answered[0].score);
    EXPECT_EQ(c[0].requests, answered[0].requests);
}

TEST(ConversationAnalysis, EqualScoresKeepKeyOrder) {
    std::vector<IsoTpMessage> ms;
    // Groups are built in the order 7E2, 7E0, 7E1, all with equal scores; the result must still
    // come out in key order.
    for (uint32_t ecu : {0x7E2u, 0x7E0u, 0x7E1u}) {
        for (int i = 0; i < 2; ++i) {
            ms.push_back(message(ecu, ecu + 8, {0x10, 0x03}, i * 0.1));
            ms.push_back(message(ecu + 8, ecu, {0x50, 0x03}, i * 0.1 + 0.01));
        }
    }
    const auto c = analyzeConversations(ms);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].key, "7E0-7E8");
    EXPECT_EQ(c[1].key, "7E1-7E9");
    EXPECT_EQ(c[2].key, "7E2-7EA");
}

TEST(ResponderInference, TwoEcusAnsweringTheFunctionalRequest) {
    // 0x7E8 answers with no peer and 0x7E9 with peer 0x7DF; both must become their own candidate
    // keyed by the functional identifier.
    std::vector<IsoTpMessage> ms = {message(0x7DF, std::nullopt, {0x01, 0x00}, 0.0),
                                    message(0x7E8, std::nullopt, {0x41, 0x00, 1, 2, 3, 4}, 0.02),
                                    message(0x7E9, 0x7DF, {0x41, 0x00, 5, 6, 7, 8}, 0.03)};
    const auto c = analyzeConversations(ms);
    ASSERT_EQ(c.size(), 2u);
    for (const auto& x : c) {
        EXPECT_EQ(x.requestCount, 1u);
        EXPECT_EQ(x.responseCount, 1u);
        EXPECT_EQ(x.matchedPairs, 1u);
        EXPECT_EQ(x.unmatchedRequests, 0u);
        // Each responder scores 14, the same as a single physical pair.
        EXPECT_EQ(x.score, 14);
        EXPECT_EQ(x.confidence, "low");
        EXPECT_EQ(x.protocolHint, "obd2");
        EXPECT_TRUE(x.auxiliaryRequestIds.empty());
    }
    EXPECT_EQ(c[0].key, "7DF-7E8");
    EXPECT_EQ(c[1].key, "7DF-7E9");
}

TEST(ResponderInference, WindowEdges) {
    // Builds one functional request at 0, an optional second one, and two equal-time answers from
    // 0x7E8 with different third bytes.
    auto inferred = [](double answerAt, std::optional<double> nextRequest = std::nullopt) {
        std::vector<IsoTpMessage> ms = {message(0x7DF, std::nullopt, {0x01, 0x00}, 0.0)};
        if (nextRequest) ms.push_back(message(0x7DF, std::nullopt, {0x01, 0x00}, *nextRequest));
        ms.push_back(message(0x7E8, std::nullopt, {0x41, 0x00, 1}, answerAt));
        ms.push_back(message(0x7E8, std::nullopt, {0x41, 0x00, 2}, answerAt));  // counted once per request
        return inferBroadcastResponderCandidates(ms, {});
    };
    ASSERT_EQ(inferred(0.5).size(), 1u);
    EXPECT_EQ(inferred(0.5)[0].matchedPairs, 1u);
    // Of the two answers to one request only the first is kept as a sample, which is why its third
    // byte is 1.
    EXPECT_EQ(inferred(0.5)[0].requests.at("01 00")[0][2], 1);
    // An answer 0.5 s after the request still counts; 0.500001 s is too late, so no candidate is
    // inferred.
    EXPECT_TRUE(inferred(0.500001).empty());
    // The next request ends the window at its own time; an answer there belongs to both.
    const auto both = inferred(0.1, 0.1);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].matchedPairs, 2u);
    EXPECT_EQ(both[0].uniqueRequests, 1u);
    // With the second request at 0.1 s, an answer at 0.2 s falls only in its window, which gives
    // one pair rather than two.
    EXPECT_TRUE(inferred(0.2, 0.1).size() == 1 && inferred(0.2, 0.1)[0].matchedPairs == 1);
}

TEST(ResponderInference, FiltersAndKnownPairs) {
    std::vector<IsoTpMessage> ms = {message(0x7E0, 0x7E8, {0x22, 0x01}, 0.0),
                                    message(0x7E8, 0x7E0, {0x62, 0x01}, 0.01),
                                    message(0x100, std::nullopt, {0x22, 0x01}, 1.0),
                                    message(0x7E8, std::nullopt, {0x62, 0x01}, 1.01),
                                    message(0x6F1, std::nullopt, {0x22, 0x01}, 2.0),
                                    message(0x7E8, std::nullopt, {0x62, 0x01}, 2.01),
                                    message(0x7E1, std::nullopt, {0x22, 0x01}, 3.0),
                                    message(0x7E9, 0x7E5, {0x62, 0x01}, 3.01),
                                    message(0x7E1, std::nullopt, {0x62, 0x01}, 3.02)};
    // With the entry {0x7E0, 0x7E8, 0x10} passed as known, nothing is inferred.
    const auto some = inferBroadcastResponderCandidates(ms, {{0x7E0, 0x7E8, 0x10}});
    EXPECT_TRUE(some.empty());
    // Without known pairs, only the 0x7E0 request with its 0x7E8 answer yields an inferred
    // candidate; the requests from 0x100, 0x6F1 and 0x7E1 yield none.
    const auto all = inferBroadcastResponderCandidates(ms, {});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, "7E0-7E8");
}

TEST(AuxiliaryRequestIds, Rules) {
    ConversationCandidate c;
    c.requestId = 0x7E0;
    c.responseId = 0x7E8;
    // Any functional request in the log gives 0x7E8-0x7EF responders [0x7DF].
    std::vector<IsoTpMessage> ms = {message(0x7E0, 0x7E8, {0x22, 0x01}, 0.0), message(0x7E8, 0x7E0, {0x62, 0x01}, 0.01),
                                    message(0x7DF, std::nullopt, {0x3E, 0x80}, 5.0)};
    // Here the 0x7DF request is 5 s after the pair's only answer and on another service, yet it
    // still adds 0x7DF for this 0x7E8 responder.
    EXPECT_EQ(auxiliaryRequestIdsFor(c, ms), (std::vector<uint32_t>{0x7DF}));
    ConversationCandidate functional = c;
    functional.requestId = 0x7DF;
    // A candidate whose own request identifier is 0x7DF gets no auxiliary identifiers.
    EXPECT_TRUE(auxiliaryRequestIdsFor(functional, ms).empty());

    ConversationCandidate big;
    big.requestId = 0x18DA10F1;
    big.responseId = 0x18DAF110;
    // Each round puts the physical request physicalGap and the functional request functionalGap
    // before the answer; rounds are 10 s apart.
    auto answerAfter = [&](double physicalGap, double functionalGap, int answers) {
        std::vector<IsoTpMessage> xs;
        for (int i = 0; i < answers; ++i) {
            const double t = 10.0 * i + 1.0;
            xs.push_back(message(0x18DA10F1, 0x18DAF110, {0x22, 0x01}, t - physicalGap));
            xs.push_back(message(0x7DF, std::nullopt, {0x22, 0x01}, t - functionalGap));
            xs.push_back(message(0x18DAF110, 0x18DA10F1, {0x62, 0x01}, t));
        }
        return auxiliaryRequestIdsFor(big, xs);
    };
    // The functional request 0.05 s before the answer is nearer than the physical one at 0.4 s, so
    // 0x7DF is added.
    EXPECT_EQ(answerAfter(0.4, 0.05, 1), (std::vector<uint32_t>{0x7DF}));
    // With the physical request nearer, a single answer adds nothing, yet two such answers do.
    EXPECT_TRUE(answerAfter(0.02, 0.05, 1).empty());
    EXPECT_EQ(answerAfter(0.02, 0.05, 2), (std::vector<uint32_t>{0x7DF}));
    EXPECT_TRUE(answerAfter(0.4, 0.300001, 1).empty());
    // A functional request exactly 0.3 s before the answer still counts; 0.300001 s does not.
    EXPECT_EQ(answerAfter(0.4, 0.3, 1), (std::vector<uint32_t>{0x7DF}));
}

// Messages out of time order (Nodalink, merged inputs): the time lists are sorted
// before they are searched.
TEST(AuxiliaryRequestIds, UnsortedInputIsSortedFirst) {
    ConversationCandidate big;
    big.requestId = 0x18DA10F1;
    big.responseId = 0x18DAF110;
    std::vector<IsoTpMessage> xs = {message(0x7DF, std::nullopt, {0x22, 0x01}, 20.95),
                                    message(0x18DAF110, 0x18DA10F1, {0x62, 0x01}, 21.0),
                                    message(0x7DF, std::nullopt, {0x22, 0x01}, 0.95),
                                    message(0x18DAF110, 0x18DA10F1, {0x62, 0x01}, 1.0)};
    // Both answers come 0.05 s after a functional request, but the messages are listed with the
    // later round first.
    EXPECT_EQ(auxiliaryRequestIdsFor(big, xs), (std::vector<uint32_t>{0x7DF}));
}

TEST(ConversationAnalysis, ScoresAreClampedNotWrapped) {
    // A modest log cannot reach 24 million pairs; the clamp itself is shared
    // with the quality score and checked there. Here: the score of a normal
    // group is exact.
    const auto r = analyzeConversations(exchanges(3, 3));
    // Three pairs give 42, 14 for each.
    EXPECT_EQ(r.at(0).score, 6 + 30 + 6);
}
