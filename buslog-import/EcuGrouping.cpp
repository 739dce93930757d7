// Turns the chosen conversations into the list of ECUs to emulate.
#include <algorithm>
#include <map>

#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/LogText.h"
#include "buslog-import/SpecText.h"

namespace karv::canlog {

// The physical identifier replaces the functional 0x7DF only for a plain ISO-TP candidate answered
// from 0x7E8 to 0x7EF. For example, request 0x7DF with response 0x7E9 is named from 0x7E1, so
// every functional and physical conversation with one ECU yields the same name.
std::string importedEcuName(const ConversationCandidate& c) {
    uint32_t id = c.requestId;
    if (!c.tp20 && c.requestId == 0x7DF && !c.extendedAddress && (c.responseId & ~7u) == 0x7E8) id = c.responseId - 8;
    std::string name = "ECU_" + plainHexText(id) + "_" + plainHexText(c.responseId);
    if (c.extendedAddress) name += "_EXT_" + plainHexText(*c.extendedAddress);
    if (c.tp20) name += "_TP20_" + plainHexText(c.tp20->targetAddress);
    return name;
}

namespace {

using RequestMap = std::map<std::string, std::vector<Bytes>>;

// The OBD-II engine never refuses a service: a request that the vehicle only
// ever refused stays with the ECU's other services, which replay the refusal.
bool answeredPositively(uint8_t service, const std::vector<Bytes>& responses) {
    // An answer counts as positive when it is non-empty and does not start with 0x7F. Only the
    // final answers picked by finalResponsesFor are checked, so an earlier answer in a sequence
    // does not count.
    const std::vector<Bytes> final = finalResponsesFor(service, responses);
    return std::any_of(final.begin(), final.end(), [](const Bytes& r) { return !r.empty() && r[0] != 0x7F; });
}

// Each response is appended only if it is not already in the list, so a merged request keeps its
// first-seen order without duplicates. The identifiers of `c` are then gathered, with its primary
// identifier last, so they can be added as auxiliaries of `e`.
void mergeInto(ConversationCandidate& e, const ConversationCandidate& c, const RequestMap& group) {
    for (const auto& [text, responses] : group) {
        std::vector<Bytes>& list = e.requests[text];
        for (const Bytes& r : responses) {
            if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
        }
    }
    std::vector<uint32_t> working = c.auxiliaryRequestIds;
    working.push_back(c.requestId);
    // An entry first keyed by the functional 0x7DF takes the first physical identifier merged into
    // it, and 0x7DF stays on as an auxiliary.
    if (e.requestId == 0x7DF && c.requestId != 0x7DF) {
        working.push_back(0x7DF);
        e.requestId = c.requestId;
    }
    for (uint32_t id : working) {
        if (id == e.requestId) continue;
        if (std::find(e.auxiliaryRequestIds.begin(), e.auxiliaryRequestIds.end(), id) == e.auxiliaryRequestIds.end()) {
            e.auxiliaryRequestIds.push_back(id);
        }
    }
    // After the swap above, the new primary identifier may already sit among the auxiliaries from
    // an earlier merge, so it is removed there.
    std::erase(e.auxiliaryRequestIds, e.requestId);
}

}  // namespace

std::vector<ConversationCandidate> groupCandidatesByEcu(const std::vector<ConversationCandidate>& candidates) {
    std::vector<ConversationCandidate> ecus;
    std::map<std::pair<std::string, std::string>, size_t> index;
    for (const ConversationCandidate& c : candidates) {
        std::string hint = toLower(c.protocolHint);
        // An OBD-II candidate's non-OBD requests default to UDS. Any request starting with 0x1A
        // moves them all to KWP2000 instead.
        if (hint == "obd2") {
            hint = "uds";
            for (const auto& [text, responses] : c.requests) {
                const Bytes bytes = parseLooseHexBytes(text);
                if (bytes.empty()) continue;
                if (bytes[0] == 0x1A) {
                    hint = "kwp";
                    break;
                }
            }
        }
        std::map<std::string, RequestMap> groups;
        for (const auto& [text, responses] : c.requests) {
            const Bytes bytes = parseLooseHexBytes(text);
            // Only service bytes 0x01 to 0x0A with at least one positive final answer form the
            // OBD-II group. For example, "01 0C" answered with "41 0C ..." goes to obd2, while "01
            // 0C" answered only with "7F 01 12" stays with the hint.
            const bool obd =
                !bytes.empty() && bytes[0] >= 0x01 && bytes[0] <= 0x0A && answeredPositively(bytes[0], responses);
            groups[obd ? "obd2" : hint].emplace(text, responses);
        }
        // The map's operator[] creates an empty group, so a candidate without requests still
        // becomes an ECU under its own protocol hint.
        if (c.requests.empty()) groups[c.protocolHint];
        const std::string name = importedEcuName(c);
        for (auto& [protocol, requests] : groups) {
            // The first (name, protocol) pair copies the whole candidate and later pairs merge
            // into it. The index keeps each entry's position, so the output follows the order of
            // first appearance.
            const auto found = index.find({name, protocol});
            if (found == index.end()) {
                ConversationCandidate entry = c;
                entry.protocolHint = protocol;
                entry.requests = requests;
                index.emplace(std::make_pair(name, protocol), ecus.size());
                ecus.push_back(std::move(entry));
            } else {
                mergeInto(ecus[found->second], c, requests);
            }
        }
    }
    // An ECU seen only through the functional identifier still receives the
    // tester's flow control on its physical one (the one its name carries):
    // without it no multi-frame answer of the emulated ECU could finish.
    for (ConversationCandidate& e : ecus) {
        if (e.requestId != 0x7DF || e.tp20 || e.extendedAddress || (e.responseId & ~7u) != 0x7E8) continue;
        e.requestId = e.responseId - 8;
        std::erase(e.auxiliaryRequestIds, e.requestId);
        if (std::find(e.auxiliaryRequestIds.begin(), e.auxiliaryRequestIds.end(), 0x7DFu) == e.auxiliaryRequestIds.end()) {
            e.auxiliaryRequestIds.push_back(0x7DF);
        }
    }
    return ecus;
}

}  // namespace karv::canlog
