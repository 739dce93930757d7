/*
 * Pairs the seeds and keys of service 0x27 exchanges and renders them as JSON security levels. Odd
 * sub-functions request seeds and even ones send keys. A positive answer is 0x67 followed by the
 * same sub-function. securityPairs walks the candidate's messages in order when candidateMessages
 * returns any, and otherwise falls back to the order of the request entries; deduplication happens
 * inside the shared `add` step. securityLevelsJson then groups the pairs by level.
 * acceptedSeedRequests independently marks seed requests whose final answers are all positive.
 */
#include "buslog-import/SecurityPairs.h"

#include <map>
#include <tuple>

#include "buslog-import/MemoryLayout.h"

namespace karv::canlog {

namespace {

// Reads e.request[1], so every caller checks isSecurityEntry first.
std::vector<Bytes> positiveAnswers(const RequestEntry& e) {
    std::vector<Bytes> positive;
    for (const Bytes& r : e.responses) {
        if (r.size() >= 2 && r[0] == 0x67 && r[1] == e.request[1]) positive.push_back(r);
    }
    return positive;
}

bool isSecurityEntry(const RequestEntry& e) { return e.request.size() >= 2 && e.request[0] == 0x27; }

}  // namespace

std::set<std::string> acceptedSeedRequests(const std::vector<RequestEntry>& entries) {
    std::set<std::string> accepted;
    for (const RequestEntry& e : entries) {
        // Only seed requests (odd sub-function) that received at least one positive answer are
        // considered.
        if (!isSecurityEntry(e) || (e.request[1] & 1) == 0 || positiveAnswers(e).empty()) continue;
        const uint8_t s = e.request[1];
        // Response-pending answers (7F 27 78) are ignored here. [7F 27 78, 67 01 AA BB] is
        // accepted, but [67 01 AA BB, 7F 27 35] is not.
        if (finalResponsesAreAllMatching(0x27, e.responses,
                                         [s](const Bytes& r) { return r.size() >= 2 && r[0] == 0x67 && r[1] == s; })) {
            accepted.insert(e.requestHex);
        }
    }
    return accepted;
}

std::vector<SecurityPair> securityPairs(const ConversationCandidate& candidate,
                                        const std::vector<RequestEntry>& entries,
                                        const std::vector<IsoTpMessage>* messages) {
    std::vector<SecurityPair> pairs;
    // Identical (level, seed, key) triples are written only once, whichever path found them.
    std::set<std::tuple<uint8_t, std::string, std::string>> written;
    // Key requests carrying at least one key byte and a positive answer, keyed by their exact hex
    // text. Recorded key messages are matched against this text.
    std::map<std::string, const RequestEntry*> keyEntries;
    for (const RequestEntry& e : entries) {
        if (isSecurityEntry(e) && (e.request[1] & 1) == 0 && e.request.size() >= 3 && !positiveAnswers(e).empty()) {
            keyEntries.emplace(e.requestHex, &e);
        }
    }
    auto add = [&](const RequestEntry& keyEntry, const Bytes& seed, std::optional<std::string> seedText) {
        // The level is the key sub-function minus one. For example, key request 27 02 11 22 gives
        // level 0x01 and key 11 22.
        const uint8_t level = static_cast<uint8_t>(keyEntry.request[1] - 1);
        const Bytes key(keyEntry.request.begin() + 2, keyEntry.request.end());
        if (!written.emplace(level, bytesToHex(seed), bytesToHex(key)).second) return;
        SecurityPair pair;
        pair.level = level;
        pair.seed = seed;
        pair.key = key;
        const Bytes first = positiveAnswers(keyEntry).front();
        if (first.size() > 2) pair.keyResponse = Bytes(first.begin() + 2, first.end());
        // The pointer refers into `entries`, which must therefore outlive the returned pairs.
        pair.keyEntry = &keyEntry;
        pair.seedRequestHex = std::move(seedText);
        pairs.push_back(std::move(pair));
    };

    const std::vector<const IsoTpMessage*> ordered = candidateMessages(candidate, messages);
    if (!ordered.empty()) {
        // For each seed sub-function, the seed bytes of its latest positive answer, plus the
        // latest seed request text seen before that answer.
        std::map<uint8_t, std::pair<Bytes, std::optional<std::string>>> latestSeed;
        std::map<uint8_t, std::string> latestSeedRequest;
        for (const IsoTpMessage* m : ordered) {
            const Bytes& p = m->payload;
            if (m->direction == MessageDirection::Request) {
                if (p.size() < 2 || p[0] != 0x27) continue;
                if (p[1] & 1) {
                    latestSeedRequest[p[1]] = bytesToHex(p);
                    continue;
                }
                const auto entry = keyEntries.find(bytesToHex(p));
                if (entry == keyEntries.end()) continue;
                // A key with no earlier seed answer of its level is still recorded, with an empty
                // seed and no request text.
                const auto seed = latestSeed.find(static_cast<uint8_t>(p[1] - 1));
                if (seed == latestSeed.end()) add(*entry->second, {}, std::nullopt);
                else add(*entry->second, seed->second.first, seed->second.second);
            } else if (p.size() >= 2 && p[0] == 0x67 && (p[1] & 1)) {
                std::optional<std::string> requestText;
                if (const auto it = latestSeedRequest.find(p[1]); it != latestSeedRequest.end()) {
                    requestText = it->second;
                }
                latestSeed[p[1]] = {Bytes(p.begin() + 2, p.end()), requestText};
            }
        }
        // Once messages exist, the entry fallback is never used, even when no key request matched.
        return pairs;
    }

    std::map<uint8_t, std::pair<Bytes, std::string>> seeds;
    for (const RequestEntry& e : entries) {
        if (!isSecurityEntry(e)) continue;
        const std::vector<Bytes> positive = positiveAnswers(e);
        if (positive.empty()) continue;
        const uint8_t s = e.request[1];
        if (s & 1) {
            std::vector<Bytes> data;
            for (const Bytes& r : positive) data.emplace_back(r.begin() + 2, r.end());
            // A later seed entry of the same level overwrites this one. Each entry contributes the
            // data of its first distinct positive answer.
            seeds[s] = {uniquePayloads(data).front(), e.requestHex};
            continue;
        }
        // A key request with no key bytes is skipped.
        if (e.request.size() < 3) continue;
        const auto seed = seeds.find(static_cast<uint8_t>(s - 1));
        if (seed == seeds.end()) add(e, {}, std::nullopt);
        else add(e, seed->second.first, seed->second.second);
    }
    return pairs;
}

nlohmann::json securityLevelsJson(const std::vector<SecurityPair>& pairs) {
    // std::map keeps the levels in ascending order for the output array.
    std::map<uint8_t, nlohmann::json> levels;
    for (const SecurityPair& p : pairs) {
        auto [it, created] = levels.try_emplace(p.level);
        if (created) {
            // The level uses two digits (1 becomes "0x01"). Delay is always written as 0.
            it->second = {{"level", formatJsonHex(p.level, 2)}, {"seedKeyPairs", nlohmann::json::array()}, {"delay", 0}};
        }
        nlohmann::json pair = {{"seed", bytesToHex(p.seed)}, {"key", bytesToHex(p.key)}};
        if (p.keyResponse) pair["keyResponse"] = bytesToHex(*p.keyResponse);
        it->second["seedKeyPairs"].push_back(std::move(pair));
    }
    nlohmann::json out = nlohmann::json::array();
    for (auto& [level, object] : levels) out.push_back(std::move(object));
    return out;
}

}  // namespace karv::canlog
