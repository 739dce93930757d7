// The content of a generated UDS ECU file from one conversation.
#include <map>

#include "buslog-import/CustomServices.h"
#include "buslog-import/ExportModels.h"
#include "buslog-import/SecurityPairs.h"
#include "buslog-import/Vin.h"
#include "model/BytesLess.h"

namespace karv::canlog {

// Keeps only printable ASCII bytes (0x20 to 0x7E) and drops the rest instead of replacing them, so
// {0x00, 'W', 0x0A, '1'} gives "W1" and an empty input gives an empty string.
std::string printableText(const Bytes& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b <= 0x7E) text.push_back(static_cast<char>(b));
    }
    return text;
}

// Walks the conversation's request entries once and picks a branch from the service byte: 10 for
// sessions, 22 for reads, 2E for writes, 31 sub-functions 01 to 03 for routines, and 19 02 for
// DTCs. Items are gathered in maps keyed by DID, routine or DTC code, so the output is in
// ascending key order and repeated requests merge. A request goes into handledRequests only when
// its final answers all fit the positive form that branch expects.
UdsExportModel buildUdsExportModel(const ConversationCandidate& candidate, const std::string& fallbackVin,
                                   const std::vector<TransferUpload>& uploads,
                                   const std::vector<IsoTpMessage>* messages) {
    UdsExportModel model;
    // This is only a starting value: a readable F190 read found later replaces it.
    model.vin = candidate.vin ? *candidate.vin : fallbackVin;
    const std::vector<RequestEntry> entries = requestEntries(candidate);

    // Security access.
    const std::set<std::string> seedsAccepted = acceptedSeedRequests(entries);
    model.handledRequests.insert(seedsAccepted.begin(), seedsAccepted.end());
    const std::vector<SecurityPair> pairs = securityPairs(candidate, entries, messages);
    for (const SecurityPair& p : pairs) {
        // The key request's sub-function byte; a positive key answer must be 67 followed by this
        // same byte.
        const uint8_t s = p.keyEntry->request[1];
        if (finalResponsesAreAllMatching(0x27, p.keyEntry->responses,
                                         [s](const Bytes& r) { return r.size() >= 2 && r[0] == 0x67 && r[1] == s; })) {
            model.handledRequests.insert(p.keyEntry->requestHex);
        }
        if (p.seedRequestHex) model.handledRequests.insert(*p.seedRequestHex);
    }
    model.securityLevels = securityLevelsJson(pairs);
    // A std::set removes duplicate levels and sorts them, so writeLevels lists each level once, in
    // ascending order.
    std::set<unsigned> levels;
    for (const SecurityPair& p : pairs) levels.insert(p.level);
    const std::vector<unsigned> levelList(levels.begin(), levels.end());

    std::map<uint16_t, nlohmann::json> identifiers;
    std::map<uint16_t, nlohmann::json> routines;
    std::map<std::pair<uint16_t, std::string>, nlohmann::json> routineResponses;
    // DTC codes map to the OR of every status byte seen for them, across all answers and entries.
    std::map<Bytes, uint8_t, BytesLess> dtcs;

    for (const RequestEntry& e : entries) {
        const Bytes& r = e.request;
        const size_t n = r.size();
        if (n == 2 && r[0] == 0x10) {
            const uint8_t q = r[1];
            for (const Bytes& a : e.responses) {
                if (a.size() < 6 || a[0] != 0x50 || a[1] != q) continue;
                // P2 comes in 1 ms units and P2* in 10 ms units, so both end up in seconds. For
                // example, 50 03 00 32 01 F4 gives p2 = 50/1000 = 0.05 and p2ext = 500/100 = 5.0.
                const double p2 = ((a[2] << 8) | a[3]) / 1000.0;
                const double p2ext = ((a[4] << 8) | a[5]) / 100.0;
                // Across all session answers, only the largest timing seen is kept.
                model.p2ServerMax = std::max(model.p2ServerMax, p2);
                model.p2extServerMax = std::max(model.p2extServerMax, p2ext);
            }
            // Older ECUs answer with a bare 50 (or 50 and the session): the
            // session changed all the same, and only the engine changes it.
            if (finalResponsesAreAllMatching(0x10, e.responses, [q](const Bytes& a) {
                    return !a.empty() && a[0] == 0x50 && (a.size() < 2 || a[1] == q);
                })) {
                model.handledRequests.insert(e.requestHex);
            }
        } else if (n == 3 && r[0] == 0x22) {
            // Only single-identifier reads: a read of several identifiers stays a
            // custom service with its recorded answer.
            const uint16_t did = static_cast<uint16_t>((r[1] << 8) | r[2]);
            std::vector<Bytes> values;
            for (const Bytes& a : e.responses) {
                if (a.size() >= 3 && a[0] == 0x62 && a[1] == r[1] && a[2] == r[2]) values.emplace_back(a.begin() + 3, a.end());
            }
            const std::vector<Bytes> distinct = uniquePayloads(values);
            // A read with no positive answer echoing its DID produces no identifier and stays
            // unhandled.
            if (distinct.empty()) continue;
            // The VIN is taken from the first distinct value, and only when cleanVin finds 17 VIN
            // characters in it; otherwise the earlier VIN stays.
            if (did == 0xF190) {
                if (auto vin = cleanVin(printableText(distinct.front()))) model.vin = *vin;
            }
            // Plain assignment, so a later read of the same DID replaces any record an earlier
            // read or write made for it, including its writeLevels.
            identifiers[did] = identifierItem(did, 4, commonDidName(did), distinct);
            // The read counts as handled only when every positive answer carried the same value
            // and all final answers are positive.
            if (distinct.size() == 1 && finalResponsesAreAllMatching(0x22, e.responses, [&](const Bytes& a) {
                    return a.size() >= 3 && a[0] == 0x62 && a[1] == r[1] && a[2] == r[2];
                })) {
                model.handledRequests.insert(e.requestHex);
            }
        } else if (n >= 3 && r[0] == 0x2E) {
            const uint16_t did = static_cast<uint16_t>((r[1] << 8) | r[2]);
            // The write is used only when all final answers are 6E echoing the DID; otherwise the
            // entry adds nothing.
            if (!finalResponsesAreAllMatching(0x2E, e.responses, [&](const Bytes& a) {
                    return a.size() >= 3 && a[0] == 0x6E && a[1] == r[1] && a[2] == r[2];
                })) {
                continue;
            }
            auto it = identifiers.find(did);
            // A write to a DID that no earlier read recorded gets a placeholder record of type
            // "unspecified" with empty bytes.
            if (it == identifiers.end()) {
                it = identifiers
                         .emplace(did, nlohmann::json{{"id", formatJsonHex(did, 4)},
                                                      {"name", commonDidName(did)},
                                                      {"type", "unspecified"},
                                                      {"bytes", ""}})
                         .first;
            }
            // Every security level seen anywhere in the conversation is attached, not just one
            // linked to this write.
            if (!levelList.empty()) it->second["writeLevels"] = levelList;
            model.handledRequests.insert(e.requestHex);
        } else if (n >= 4 && r[0] == 0x31 && r[1] >= 0x01 && r[1] <= 0x03) {
            const uint8_t sub = r[1];
            const uint16_t routine = static_cast<uint16_t>((r[2] << 8) | r[3]);
            // The option record is whatever follows the two routine-id bytes, and it may be empty.
            const Bytes option(r.begin() + 4, r.end());
            std::vector<Bytes> values;
            for (const Bytes& a : e.responses) {
                if (a.size() >= 4 && a[0] == 0x71 && a[1] == sub && a[2] == r[2] && a[3] == r[3]) {
                    values.emplace_back(a.begin() + 4, a.end());
                }
            }
            const std::vector<Bytes> distinct = uniquePayloads(values);
            // Routines whose positive answers disagree, or that have none, are skipped entirely.
            if (distinct.size() != 1) continue;
            const std::string optionText = bytesToHex(option);
            // There is one response object per routine and option-record hex, so start, stop and
            // results requests that share an option fill the same object. An empty option becomes
            // an empty JSON array.
            auto [rit, created] = routineResponses.try_emplace({routine, optionText});
            if (created) {
                rit->second = {{"optionRecord", option.empty() ? nlohmann::json::array() : nlohmann::json(optionText)},
                               {"delay", 0}};
            }
            // Indexed by sub, which the branch condition limits to 1 to 3, so the empty first slot
            // is never used.
            static constexpr const char* kKeys[] = {"", "startResponse", "stopResponse", "resultsResponse"};
            rit->second[kKeys[sub]] = bytesToHex(distinct.front());
            const std::string id = formatJsonHex(routine, 4);
            // Re-set on each routine request; its responses and ignoreOptionRecord are filled
            // after the loop.
            routines[routine] = {{"id", id}, {"name", "Routine_" + id.substr(2)}, {"ignoreOptionRecord", false},
                                 {"responses", nlohmann::json::array()}};
            if (finalResponsesAreAllMatching(0x31, e.responses, [&](const Bytes& a) {
                    return a.size() >= 4 && a[0] == 0x71 && a[1] == sub && a[2] == r[2] && a[3] == r[3];
                })) {
                model.handledRequests.insert(e.requestHex);
            }
        } else if (n >= 3 && r[0] == 0x19 && r[1] == 0x02) {
            bool found = false;
            // An answer has the form 59 02, then the status-availability mask at byte 2, then
            // 4-byte records made of a 3-byte code and a status byte. At least 7 bytes are needed
            // for one record.
            for (const Bytes& a : finalResponsesFor(0x19, e.responses)) {
                if (a.size() <= 6 || a[0] != 0x59 || a[1] != 0x02) continue;
                // Only whole records are read: with 11 bytes, i takes the values 3 and 7, and a
                // trailing partial record is ignored.
                for (size_t i = 3; i + 3 < a.size(); i += 4) {
                    const Bytes code(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i + 3));
                    // All-zero codes are skipped and do not count as found.
                    if (code == Bytes{0, 0, 0}) continue;
                    dtcs[code] |= a[i + 3];
                    found = true;
                }
            }
            // An answer that lists no DTCs leaves the request unhandled even when it is positive.
            if (found && finalResponsesAreAllMatching(0x19, e.responses, [](const Bytes& a) {
                    return a.size() >= 3 && a[0] == 0x59 && a[1] == 0x02;
                })) {
                model.handledRequests.insert(e.requestHex);
            }
        }
    }

    for (auto& [did, item] : identifiers) model.identifiers.push_back(std::move(item));
    for (const auto& [code, status] : dtcs) model.dtcs.push_back(udsDtcItem(code, status));
    for (auto& [routine, object] : routines) {
        nlohmann::json responses = nlohmann::json::array();
        // Collects every option variant recorded for this routine; routineResponses is ordered by
        // routine and then option hex.
        for (auto& [key, response] : routineResponses) {
            if (key.first == routine) responses.push_back(response);
        }
        // ignoreOptionRecord is true only when the routine has a single response object and its
        // option record is empty.
        object["ignoreOptionRecord"] = responses.size() == 1 && responses[0]["optionRecord"] == nlohmann::json::array();
        object["responses"] = std::move(responses);
        model.routines.push_back(std::move(object));
    }
    // This runs before the final pass, so requests marked only by that pass are not yet in the set
    // chooseMemoryLayout sees.
    model.memoryLayout = chooseMemoryLayout(uploads, entries, model.handledRequests);
    // The final pass adds any request that isNativelyHandledService accepts for "uds", whatever
    // the branches above decided.
    for (const RequestEntry& e : entries) {
        if (isNativelyHandledService(e.requestHex, e.responses, "uds")) model.handledRequests.insert(e.requestHex);
    }
    return model;
}

}  // namespace karv::canlog
