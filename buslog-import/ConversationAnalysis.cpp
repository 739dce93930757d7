/*
 * Groups reassembled diagnostic messages by their unordered identifier pair and extended address.
 * Within each group it pairs every response with the newest pending request of the same service
 * from the last five seconds, and turns groups with enough paired traffic into scored candidates.
 * analyzeConversations drives the run: it builds the groups, calls analyzeGroup on each, adds the
 * unanswered requests counted outside the groups, and appends the candidates inferred from timing.
 * It then attaches the auxiliary request identifiers and stable-sorts everything by score.
 */
#include "buslog-import/ConversationAnalysis.h"

#include <algorithm>
#include <limits>
#include <map>

#include "buslog-import/IsoTpReassembly.h"
#include "buslog-import/Vin.h"

namespace karv::canlog {

namespace {

// Five seconds in microseconds. A request older than the response time minus this window can no
// longer be paired.
constexpr int64_t kPairWindowUs = 5000000;

// Only underflow can occur with the positive window used here. Saturating to the minimum means
// nothing counts as older than the limit.
int64_t satSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::numeric_limits<int64_t>::min();
    return r;
}

// Kept in arrival order; requestHex is the key under which paired answers are recorded.
struct PendingAnalysisRequest {
    uint8_t service = 0;
    int64_t timeUs = 0;
    std::string requestHex;
};

// Points into the caller's message vector; the time is computed once per message for sorting and
// pairing.
struct GroupRef {
    const IsoTpMessage* message;
    int64_t time;
};

std::optional<ConversationCandidate> analyzeGroup(const CandidateTriple& key, std::vector<GroupRef>& group) {
    // A stable sort keeps log order among messages with equal times, and that order decides which
    // request a response pairs with.
    std::stable_sort(group.begin(), group.end(), [](const GroupRef& a, const GroupRef& b) { return a.time < b.time; });
    std::map<uint32_t, uint64_t> requesters;
    std::map<uint32_t, uint64_t> responders;
    std::map<std::string, std::vector<uint8_t>> distinct;
    std::map<std::string, std::vector<std::vector<uint8_t>>> recorded;
    std::vector<PendingAnalysisRequest> pending;
    uint64_t requests = 0, responses = 0, matched = 0, expired = 0;
    int32_t uds = 0, kwp = 0, obd = 0;
    bool kwpIdentification = false;
    std::optional<std::string> firstVin;

    for (const GroupRef& ref : group) {
        const IsoTpMessage& m = *ref.message;
        // Dereferencing is sound because only messages passing takesPart are grouped.
        const uint8_t s = *messageService(m);
        const int64_t t = ref.time;
        if (m.direction == MessageDirection::Request) {
            ++requesters[m.canId];
            std::string text = bytesToHex(m.payload);
            if (!distinct.count(text)) distinct.emplace(text, m.payload);
            pending.push_back({s, t, std::move(text)});
            // Service votes: OBD services 0x01-0x0A add 2 to OBD, 0x1A adds 3 to KWP, and any
            // other service adds 2 to UDS.
            if (s >= 0x01 && s <= 0x0A) obd += 2;
            else if (s == 0x1A) kwp += 3;
            else uds += 2;
            ++requests;
            continue;
        }
        ++responders[m.canId];
        // This is the raw first byte, not the service, so a negative answer (0x7F) also adds to
        // the UDS vote.
        const uint8_t r = m.payload[0];
        if (r == 0x5A) kwp += 2;
        if (r >= 0x41 && r <= 0x4A) obd += 1;
        if (r >= 0x50) uds += 1;
        if (!firstVin) firstVin = extractVinFromMessageData(m.payload);
        auto entry = pending.end();
        // Searching from the newest entry pairs the response with the latest open request of its
        // service. std::prev(it.base()) gives the forward iterator to that element.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->service == s) {
                entry = std::prev(it.base());
                break;
            }
        }
        // A request at 1.0 s pairs with a response at 6.0 s, but not with one at 6.000001 s.
        if (entry != pending.end() && entry->timeUs >= satSub(t, kPairWindowUs)) {
            recorded[entry->requestHex].push_back(m.payload);
            // "7F xx 78" means the response is pending. It is recorded, but the request stays open
            // with its time moved to now, so the window starts again.
            if (m.payload.size() >= 3 && m.payload[0] == 0x7F && m.payload[2] == 0x78) {
                entry->timeUs = t;
            } else {
                // A 0x5A answer to 0x1A forces the "kwp" hint whatever the votes say.
                if (s == 0x1A && r == 0x5A) kwpIdentification = true;
                pending.erase(entry);
                ++matched;
            }
        }
        // Responses count whether or not they were paired.
        ++responses;
        const int64_t limit = satSub(t, kPairWindowUs);
        // Expiry scans from the front and stops at the first entry still inside the window.
        // Expired entries count as unmatched.
        while (!pending.empty() && pending.front().timeUs < limit) {
            pending.erase(pending.begin());
            ++expired;
        }
    }

    const uint64_t R = requests, S = responses, M = matched;
    // A group needs at least one request, one response and one pair to become a candidate.
    if (R < 1 || S < 1 || M < 1) return std::nullopt;
    const bool ratioOk = static_cast<double>(M) / static_cast<double>(R) >= 0.3 && M >= 2;
    if (!(R + S >= 4 || ratioOk)) return std::nullopt;

    // Returns the most frequent identifier. Because the map is ascending and the comparison is
    // strict, a tie goes to the lowest identifier.
    auto topOf = [](const std::map<uint32_t, uint64_t>& counts) {
        uint32_t best = 0;
        uint64_t bestCount = 0;
        for (const auto& [id, count] : counts) {
            if (count > bestCount) {
                best = id;
                bestCount = count;
            }
        }
        return best;
    };
    const auto [lower, upper, ext] = key;
    ConversationCandidate c;
    c.requestId = topOf(requesters);
    c.responseId = topOf(responders);
    // When one identifier dominated both roles, the ordered identifiers of the key are used
    // instead.
    if (c.requestId == c.responseId) {
        c.requestId = lower;
        c.responseId = upper;
    }
    // With extended address 0x05 the key reads "7E0-7E8-x05"; the key always uses the lower and
    // upper identifiers, whatever roles were chosen.
    c.key = plainHexText(lower) + "-" + plainHexText(upper);
    if (ext >= 0) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        c.key += "-x";
        c.key.push_back(kDigits[(ext >> 4) & 0x0F]);
        c.key.push_back(kDigits[ext & 0x0F]);
        c.extendedAddress = static_cast<uint8_t>(ext);
    }
    c.messageCount = R + S;
    c.requestCount = R;
    c.responseCount = S;
    c.matchedPairs = M;
    // Requests that expired plus those still open at the end of the group.
    c.unmatchedRequests = expired + pending.size();
    c.uniqueRequests = distinct.size();
    // With 10 requests, 10 responses, 8 pairs and 3 distinct requests, the raw score is 20 + 80 +
    // 6 = 106 before clamping.
    c.score = clampScore(static_cast<int64_t>(R + S) + 10 * static_cast<int64_t>(M) +
                         2 * static_cast<int64_t>(c.uniqueRequests));
    c.confidence = confidenceFor(R, S, M);
    // The TP2.0 channel, and with it part of the protocol hint, comes from the earliest message in
    // time order.
    const IsoTpMessage& first = *group.front().message;
    c.protocolHint = protocolHintFor(kwpIdentification, first.tp20.has_value(), uds, kwp, obd);
    c.vin = cleanVin(firstVin);
    c.requests = std::move(recorded);
    c.tp20 = first.tp20;
    return c;
}

// Requests that no answer was paired with (no peer identifier), and requests
// whose first frame no flow control accepted, per (identifier, extended
// address or -1). They belong to no conversation by their identifiers, yet
// the conversation whose tester sends on that identifier left them
// unanswered. Conversations that only the timing shows count their requests
// themselves.
std::map<std::pair<uint32_t, int32_t>, uint64_t> unansweredRequests(const std::vector<IsoTpMessage>& messages) {
    std::map<std::pair<uint32_t, int32_t>, uint64_t> counts;
    for (const IsoTpMessage& m : messages) {
        if (m.direction != MessageDirection::Request || m.payload.empty()) continue;
        if (!isAcceptedService(m.payload[0])) continue;
        // Requests that are complete and have a peer are the ones grouped into conversations, so
        // they are left out here.
        if (m.complete && m.peerId) continue;
        ++counts[{m.canId, m.extendedAddress ? static_cast<int32_t>(*m.extendedAddress) : -1}];
    }
    return counts;
}

}  // namespace

// All three counts must reach a level: 5 requests, 5 responses and 4 pairs give "medium".
std::string confidenceFor(uint64_t requests, uint64_t responses, uint64_t matched) {
    if (requests >= 5 && responses >= 5 && matched >= 5) return "high";
    if (requests >= 2 && responses >= 2 && matched >= 2) return "medium";
    return "low";
}

std::string protocolHintFor(bool kwpIdentification, bool tp20, int32_t uds, int32_t kwp, int32_t obd) {
    // "kwp" wins a tie with OBD but must strictly beat UDS, and "obd2" must strictly beat both;
    // uds 4, kwp 4, obd 2 gives "uds".
    if (kwpIdentification || tp20 || (kwp > uds && kwp >= obd)) return "kwp";
    if (obd > uds && obd > kwp) return "obd2";
    return "uds";
}

std::vector<ConversationCandidate> analyzeConversations(const std::vector<IsoTpMessage>& messages) {
    std::map<CandidateTriple, std::vector<GroupRef>> groups;
    for (const IsoTpMessage& m : messages) {
        // Messages without a peer identifier never form a group here.
        if (!takesPart(m) || !m.peerId) continue;
        const uint32_t lower = std::min(m.canId, *m.peerId);
        const uint32_t upper = std::max(m.canId, *m.peerId);
        const int32_t ext = m.extendedAddress ? static_cast<int32_t>(*m.extendedAddress) : -1;
        groups[{lower, upper, ext}].push_back({&m, messageTimeMicros(m)});
    }
    std::vector<ConversationCandidate> candidates;
    std::set<CandidateTriple> existing;
    const auto unanswered = unansweredRequests(messages);
    for (auto& [key, group] : groups) {
        if (auto candidate = analyzeGroup(key, group)) {
            const int32_t ext = std::get<2>(key);
            // The unanswered count is looked up under the candidate's chosen request identifier
            // and the group's extended address.
            if (const auto found = unanswered.find({candidate->requestId, ext}); found != unanswered.end()) {
                candidate->unmatchedRequests += found->second;
            }
            // Records the pairs that already have a candidate by identifiers, before the
            // timing-based inference runs.
            existing.insert({candidate->requestId, candidate->responseId,
                             candidate->extendedAddress ? static_cast<int32_t>(*candidate->extendedAddress) : -1});
            candidates.push_back(std::move(*candidate));
        }
    }
    for (ConversationCandidate& inferred : inferBroadcastResponderCandidates(messages, existing)) {
        candidates.push_back(std::move(inferred));
    }
    // Runs after the inferred candidates have been appended, so every candidate gets its auxiliary
    // identifiers.
    for (ConversationCandidate& c : candidates) c.auxiliaryRequestIds = auxiliaryRequestIdsFor(c, messages);
    // Stable, so that equal scores keep a reproducible order: later selection
    // steps name candidates by their position.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ConversationCandidate& a, const ConversationCandidate& b) { return a.score > b.score; });
    return candidates;
}

}  // namespace karv::canlog
