// Conversations that the peer identifiers of the messages do not show: several
// ECUs answering one request, and ECUs that also answer the functional 0x7DF.
#include <algorithm>
#include <limits>
#include <map>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/IsoTpReassembly.h"
#include "buslog-import/Vin.h"

namespace karv::canlog {

namespace {

// Half a second after each request during which responses from other identifiers count as its
// answers. The next request from the same sender can end this window sooner.
constexpr int64_t kDiagnosticWindowUs = 500000;
// Largest gap allowed between a functional request (on kFunctionalId) and a later answer of the
// same service for the two to be linked.
constexpr int64_t kFunctionalWindowUs = 300000;
constexpr uint32_t kFunctionalId = 0x7DF;

// Accepts 0xF0–0xFF, 0x700–0x7FF and 0xE00–0xEFF, plus 29-bit identifiers whose bits 17–28 match
// 0x18DA. Bit 16 is masked off, so both 0x18DA10F1 and 0x18DB33F1 pass.
bool isDiagnosticRequestId(uint32_t id) {
    return (id >= 0xF0 && id <= 0xFF) || (id >= 0x700 && id <= 0x7FF) || (id >= 0xE00 && id <= 0xEFF) ||
           (id & 0x1FFE0000u) == 0x18DA0000u;
}

// On overflow this returns the largest value, so an overflowing distance counts as too far and
// fails the window tests below instead of wrapping negative.
int64_t saturatingDifference(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
}

// On overflow this clamps to the largest value instead of wrapping, so a request stamped near the
// maximum keeps an open-ended window rather than an empty one.
int64_t satAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
}

// Totals for one (requester, responder) pair across all of the requester's requests. The three
// counters are each raised once for every answered request.
struct BroadcastStats {
    uint64_t matchedPairs = 0;
    uint64_t requestCount = 0;
    uint64_t responseCount = 0;
    // Keyed by the hex text of the request. Only the first payload seen for each text is kept.
    std::map<std::string, std::vector<uint8_t>> distinctRequests;
    // For each request text, one answer payload per time that request was answered.
    std::map<std::string, std::vector<std::vector<uint8_t>>> requests;
    // Taken from the first answer that yields a VIN. Later answers never replace it.
    std::optional<std::string> vin;
    // The three evidence scores feed protocolHintFor.
    int32_t udsEvidence = 0;
    int32_t kwpEvidence = 0;
    int32_t obdEvidence = 0;
    bool kwpIdentification = false;
};

// Holds a pointer into the caller's message vector, so that vector must outlive every Timed built
// from it.
struct Timed {
    const IsoTpMessage* message;
    int64_t time;
};

// The latest time of an ascending list that is not later than t.
std::optional<int64_t> latestNotAfter(const std::vector<int64_t>& times, int64_t t) {
    // upper_bound finds the first time later than t, and the element before it is the answer. With
    // times {10, 20, 30}: t = 20 gives 20, and t = 5 gives nullopt.
    auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return std::nullopt;
    return *std::prev(it);
}

}  // namespace

// Pairs each diagnostic request with the responses of the same service that follow it within the
// window. Identifiers that answered one request are each recorded once, in ascending order.
// Requester and responder pairs already in `existing` are dropped.
std::vector<ConversationCandidate> inferBroadcastResponderCandidates(const std::vector<IsoTpMessage>& messages,
                                                                     const std::set<CandidateTriple>& existing) {
    std::vector<Timed> ordered;
    for (const IsoTpMessage& m : messages) {
        // Only complete messages with a payload are kept, which makes the later reads of
        // payload[0] valid.
        if (m.complete && !m.payload.empty()) ordered.push_back({&m, messageTimeMicros(m)});
    }
    // The stable sort keeps input order among equal times. Both per-key lists below are built from
    // this order, which lets lower_bound bisect them.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Timed& a, const Timed& b) { return a.time < b.time; });

    // Responses are keyed by messageService, while requests are looked up below by their raw first
    // byte. A match therefore depends on those two keys agreeing.
    std::map<uint8_t, std::vector<Timed>> responsesByService;
    std::map<uint32_t, std::vector<Timed>> requestsBySender;
    for (const Timed& t : ordered) {
        const auto s = messageService(*t.message);
        if (!s || !isAcceptedService(*s)) continue;
        if (t.message->direction == MessageDirection::Response) responsesByService[*s].push_back(t);
        else requestsBySender[t.message->canId].push_back(t);
    }

    std::map<std::pair<uint32_t, uint32_t>, BroadcastStats> stats;
    for (const auto& [requester, requests] : requestsBySender) {
        // Requests from identifiers outside the diagnostic ranges are never paired.
        if (!isDiagnosticRequestId(requester)) continue;
        for (size_t i = 0; i < requests.size(); ++i) {
            const IsoTpMessage& request = *requests[i].message;
            const uint8_t s = request.payload[0];
            const int64_t t = requests[i].time;
            const auto list = responsesByService.find(s);
            if (list == responsesByService.end()) continue;
            int64_t windowEnd = satAdd(t, kDiagnosticWindowUs);
            // The window is inclusive at both ends. A request at 1,000,000 µs with the next one at
            // 1,200,000 µs takes responses from 1,000,000 to 1,200,000. Without a next request, it
            // would run to 1,500,000.
            if (i + 1 < requests.size()) windowEnd = std::min(windowEnd, requests[i + 1].time);
            const std::vector<Timed>& responses = list->second;
            // The first response of this service at or after the request time.
            auto it = std::lower_bound(responses.begin(), responses.end(), t,
                                       [](const Timed& r, int64_t value) { return r.time < value; });
            // emplace keeps only the earliest response from each identifier inside the window.
            std::map<uint32_t, const IsoTpMessage*> answers;
            for (; it != responses.end() && it->time <= windowEnd; ++it) {
                const IsoTpMessage& response = *it->message;
                // A response on the requester's own identifier, or one naming a different peer,
                // cannot be an answer to this request.
                if (response.canId == requester) continue;
                if (response.peerId && *response.peerId != requester) continue;
                answers.emplace(response.canId, &response);
            }
            const std::string text = bytesToHex(request.payload);
            for (const auto& [responder, answer] : answers) {
                BroadcastStats& st = stats[{requester, responder}];
                ++st.matchedPairs;
                ++st.requestCount;
                ++st.responseCount;
                st.distinctRequests.emplace(text, request.payload);
                st.requests[text].push_back(answer->payload);
                if (!st.vin) st.vin = extractVinFromMessageData(answer->payload);
                // Request services 0x01–0x0A add 2 to OBD, 0x1A adds 3 to KWP, and any other
                // service adds 2 to UDS.
                if (s >= 0x01 && s <= 0x0A) st.obdEvidence += 2;
                else if (s == 0x1A) st.kwpEvidence += 3;
                else st.udsEvidence += 2;
                // These checks use the answer's first byte and can overlap. Request 1A with answer
                // 5A gives KWP 3 + 2 = 5, UDS +1 (0x5A ≥ 0x50), and sets kwpIdentification.
                const uint8_t r = answer->payload[0];
                if (r == 0x5A) {
                    st.kwpEvidence += 2;
                    if (s == 0x1A) st.kwpIdentification = true;
                }
                if (r >= 0x41 && r <= 0x4A) st.obdEvidence += 1;
                if (r >= 0x50) st.udsEvidence += 1;
            }
        }
    }

    std::vector<ConversationCandidate> candidates;
    for (auto& [pair, st] : stats) {
        const auto [requester, responder] = pair;
        // A pair counts as known when any existing triple has the same first two members, whatever
        // its third member is.
        const bool known = std::any_of(existing.begin(), existing.end(), [&ids = pair](const CandidateTriple& e) {
            return std::get<0>(e) == ids.first && std::get<1>(e) == ids.second;
        });
        if (known) continue;
        ConversationCandidate c;
        c.key = plainHexText(requester) + "-" + plainHexText(responder);
        c.requestId = requester;
        c.responseId = responder;
        c.messageCount = st.requestCount + st.responseCount;
        c.requestCount = st.requestCount;
        c.responseCount = st.responseCount;
        c.matchedPairs = st.matchedPairs;
        c.unmatchedRequests = st.requestCount > st.matchedPairs ? st.requestCount - st.matchedPairs : 0;
        c.uniqueRequests = st.distinctRequests.size();
        // With 3 answered requests of 2 distinct texts, the sum is 3 + 3 + 10·3 + 2·2 = 40, which
        // clampScore then bounds.
        c.score = clampScore(static_cast<int64_t>(st.requestCount + st.responseCount) +
                             10 * static_cast<int64_t>(st.matchedPairs) + 2 * static_cast<int64_t>(c.uniqueRequests));
        c.confidence = confidenceFor(st.requestCount, st.responseCount, st.matchedPairs);
        c.protocolHint = protocolHintFor(st.kwpIdentification, false, st.udsEvidence, st.kwpEvidence, st.obdEvidence);
        c.vin = cleanVin(st.vin);
        // The stats entry is not read after this, so its requests are moved rather than copied.
        c.requests = std::move(st.requests);
        candidates.push_back(std::move(c));
    }
    return candidates;
}

std::vector<uint32_t> auxiliaryRequestIdsFor(const ConversationCandidate& candidate,
                                             const std::vector<IsoTpMessage>& messages) {
    // Q is the candidate's physical request identifier and P its responder. Together they decide
    // which requests and answers are collected.
    const uint32_t Q = candidate.requestId;
    const uint32_t P = candidate.responseId;
    // A functional candidate has no auxiliary identifier besides itself.
    if (Q == kFunctionalId) return {};
    // Times of P's answers, with the answer times of functional and physical (Q) requests grouped
    // by service key.
    std::vector<std::pair<int64_t, uint8_t>> answers;
    std::map<uint8_t, std::vector<int64_t>> functional;
    std::map<uint8_t, std::vector<int64_t>> physical;
    for (const IsoTpMessage& m : messages) {
        if (!m.complete || m.payload.empty()) continue;
        const auto s = messageService(m);
        if (!s || !isAcceptedService(*s)) continue;
        const int64_t t = messageTimeMicros(m);
        if (m.direction == MessageDirection::Response) {
            if (m.canId == P) answers.emplace_back(t, *s);
        } else if (m.canId == kFunctionalId) {
            functional[*s].push_back(t);
        } else if (m.canId == Q) {
            physical[*s].push_back(t);
        }
    }
    if (answers.empty()) return {};
    // A functional request of any service, combined with a responder in 0x7E8–0x7EF, is enough by
    // itself; no timing check is made.
    if (!functional.empty() && P >= 0x7E8 && P <= 0x7EF) return {kFunctionalId};
    // Merged and Nodalink inputs need not be in time order: the searches below
    // bisect, so the lists are sorted first.
    for (auto& [s, times] : functional) std::sort(times.begin(), times.end());
    for (auto& [s, times] : physical) std::sort(times.begin(), times.end());
    // `near` counts answers that follow a functional request of their service within the window.
    // `better` counts those where the functional request is also the closer explanation.
    uint64_t near = 0;
    uint64_t better = 0;
    for (const auto& [t, s] : answers) {
        const auto f = functional.find(s);
        if (f == functional.end()) continue;
        const auto latestFunctional = latestNotAfter(f->second, t);
        if (!latestFunctional) continue;
        const int64_t fd = saturatingDifference(t, *latestFunctional);
        if (fd > kFunctionalWindowUs) continue;
        ++near;
        const auto p = physical.find(s);
        const auto latestPhysical = p == physical.end() ? std::nullopt : latestNotAfter(p->second, t);
        if (!latestPhysical) {
            ++better;
            continue;
        }
        const int64_t pd = saturatingDifference(t, *latestPhysical);
        // With an answer at 1,000,000 µs and a functional request at 900,000 (fd = 100,000): a
        // physical request at 950,000 (pd = 50,000) is closer, so only `near` rises. A physical
        // request at 600,000 (pd = 400,000) is outside the window, so `better` rises too.
        if (pd > kFunctionalWindowUs || fd < pd) ++better;
    }
    // One answer that the functional request explains better, or two that merely follow one, are
    // enough.
    if (better >= 1 || near >= 2) return {kFunctionalId};
    return {};
}

}  // namespace karv::canlog
