// A raw CAN log does not say whether its ISO-TP traffic uses normal or extended
// addressing: decode it both ways and keep the reading with better conversations.
#include <future>
#include <map>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/IsoTpReassembly.h"

namespace karv::canlog {

namespace {

// This matches 0x7DF, the range 0x7E0 to 0x7EF, and two 29-bit identifier patterns selected by
// their masks.
bool isDiagnosticPattern(uint32_t id) {
    return id == 0x7DF || (id >= 0x7E0 && id <= 0x7EF) || (id & 0x1FFE0000u) == 0x18DA0000u ||
           (id & 0x1FFF0000u) == 0x18CE0000u;
}

}  // namespace

// Each candidate scores 90 per matched pair, 120 per confidence rank, 8 per unique request, plus
// its request and response counts. With 2 pairs, high, 3 unique, 5 requests and 5 responses that
// is 180 + 360 + 24 + 5 + 5 = 574. Equal request and response ids cost 180; a VIN adds 220.
int32_t conversationQualityScore(const std::vector<ConversationCandidate>& candidates) {
    if (candidates.empty()) return 0;
    std::map<std::pair<uint32_t, uint32_t>, int64_t> best;
    for (const ConversationCandidate& c : candidates) {
        // Any confidence other than "high" or "medium" ranks as 1.
        const int64_t rank = c.confidence == "high" ? 3 : (c.confidence == "medium" ? 2 : 1);
        int64_t score = static_cast<int64_t>(c.matchedPairs) * 90 + rank * 120 +
                        static_cast<int64_t>(c.uniqueRequests) * 8 + static_cast<int64_t>(c.requestCount) +
                        static_cast<int64_t>(c.responseCount);
        if (c.requestId == c.responseId) score -= 180;
        if (c.vin) score += 220;
        const auto key = std::make_pair(c.requestId, c.responseId);
        const auto it = best.find(key);
        if (it == best.end() || score > it->second) best[key] = score;
    }
    int64_t total = 0;
    for (const auto& [key, score] : best) total += score;
    // Only the best candidate of each identifier pair counts; every further candidate for the same
    // pair costs 150.
    total -= 150 * static_cast<int64_t>(candidates.size() - best.size());
    return clampScore(total);
}

// Only complete, non-empty messages count. The service is read from byte 0 of a request, byte 1 of
// a 0x7F reply, or byte 0 minus 0x40 of any other reply, so 0x62 gives 0x22. Replies below 0x40
// are skipped.
int32_t isoTpScore(const std::vector<IsoTpMessage>& messages, IsoTpAddressing addressing) {
    int64_t total = 0;
    std::map<uint8_t, uint64_t> addresses;
    uint64_t counted = 0;
    for (const IsoTpMessage& m : messages) {
        if (!m.complete || m.payload.empty()) continue;
        uint8_t s;
        if (m.direction == MessageDirection::Request) {
            s = m.payload[0];
        } else if (m.payload[0] == 0x7F) {
            if (m.payload.size() < 2) continue;
            s = m.payload[1];
        } else if (m.payload[0] >= 0x40) {
            s = static_cast<uint8_t>(m.payload[0] - 0x40);
        } else {
            continue;
        }
        total += isAcceptedService(s) ? 2 : 1;
        if (isDiagnosticPattern(m.canId)) {
            total += 2;
            if (m.peerId) total += 2;
        } else if (m.peerId) {
            total += isDiagnosticPattern(*m.peerId) ? 3 : 2;
        }
        if (m.extendedAddress) {
            ++addresses[*m.extendedAddress];
            ++counted;
        }
    }
    // For the extended reading only, each distinct address costs 12. If the most frequent address
    // is under 60% of the addressed messages, 120 more is taken off; 5 of 10, for example, gives
    // 0.5.
    if (addressing == IsoTpAddressing::Extended && !addresses.empty()) {
        total -= 12 * static_cast<int64_t>(addresses.size());
        uint64_t most = 0;
        for (const auto& [address, count] : addresses) most = std::max(most, count);
        if (static_cast<double>(most) / static_cast<double>(counted) < 0.6) total -= 120;
    }
    return clampScore(total);
}

AddressedDecode decodeWithChosenAddressing(const std::vector<TimedFrame>& frames) {
    // The two readings are independent: the extended one runs on a second thread.
    auto readAs = [&frames](IsoTpAddressing addressing) {
        AddressedDecode reading;
        reading.decoded = decodeIsoTpMessages(frames, addressing);
        reading.candidates = analyzeConversations(reading.decoded.messages);
        return reading;
    };
    // The lambda captures `frames` by reference. That stays valid because get() is called before
    // this function returns.
    std::future<AddressedDecode> extendedReading = std::async(std::launch::async, readAs, IsoTpAddressing::Extended);
    AddressedDecode normal = readAs(IsoTpAddressing::Normal);
    AddressedDecode extended = extendedReading.get();
    const int32_t qN = conversationQualityScore(normal.candidates);
    const int32_t qE = conversationQualityScore(extended.candidates);
    // The conversation score decides first. If it ties, the ISO-TP score decides, and a further
    // tie keeps the normal reading.
    if (qN > qE) return normal;
    if (qE > qN) return extended;
    const int32_t sN = isoTpScore(normal.decoded.messages, IsoTpAddressing::Normal);
    const int32_t sE = isoTpScore(extended.decoded.messages, IsoTpAddressing::Extended);
    return sE > sN ? extended : normal;
}

DecodeResult decodeIsoTpMessages(const std::vector<TimedFrame>& frames) {
    return decodeWithChosenAddressing(frames).decoded;
}

}  // namespace karv::canlog
