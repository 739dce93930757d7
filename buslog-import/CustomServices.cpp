/*
 * Decides which recorded requests of a candidate the engine's own handlers already answer, and
 * turns the rest into JSON service entries. isHandledByKwpBaseHandler and isNativelyHandledService
 * each test one request against the final answers chosen by finalResponsesFor. customServicesJson
 * walks the recorded requests in key order and skips those in the handled set, those handled
 * natively and positively answered 0x36 transfers. It collapses runs of equal answers into replay
 * steps and finally puts the TransferData prefix entries ahead of all other entries.
 */
#include "buslog-import/CustomServices.h"

#include <algorithm>
#include <map>

namespace karv::canlog {

namespace {

// The KWP services the base handler answers itself.
bool isKwpBaseService(uint8_t sid) {
    static constexpr uint8_t kBase[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x17, 0x18, 0x1A, 0x20, 0x21, 0x22, 0x23,
                                        0x27, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x3D, 0x3E, 0x83, 0x85};
    return std::find(std::begin(kBase), std::end(kBase), sid) != std::end(kBase);
}

bool isFaultMemoryService(uint8_t sid) {
    return sid == 0x12 || sid == 0x13 || sid == 0x14 || sid == 0x17 || sid == 0x18;
}

// Needs at least "7F sid code".
bool isNegativeAnswerTo(const Bytes& r, uint8_t sid) { return r.size() >= 3 && r[0] == 0x7F && r[1] == sid; }

// The KWP2000 engine writes no codes for 0x13 and 0x18, so it can only stand
// in for an answer that reports an empty fault memory.
bool isPositiveAnswerTo(const Bytes& r, uint8_t sid) {
    // A positive answer carries the service plus 0x40, such as 0x58 for 0x18.
    if (r.empty() || r[0] != static_cast<uint8_t>(sid + 0x40)) return false;
    // Only "53", "53 00", "58" or "58 00" pass; an answer like "58 01 ..." lists codes and must be
    // replayed.
    if (sid == 0x13 || sid == 0x18) return r.size() <= 2 && (r.size() < 2 || r[1] == 0x00);
    return true;
}

// "22 F1 90" becomes "Service_22_F1_90".
std::string serviceName(const std::string& text) {
    std::string name = "Service_" + text;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

}  // namespace

bool isHandledByKwpBaseHandler(const Bytes& request, const std::vector<Bytes>& responses) {
    if (request.empty()) return false;
    const uint8_t sid = request[0];
    if (!isKwpBaseService(sid)) return false;
    const std::vector<Bytes> final = finalResponsesFor(sid, responses);
    // Without final answers the request is not covered by the base handler and stays a custom
    // entry.
    if (final.empty()) return false;
    // Each final answer must be a negative answer to this service or, for fault-memory services,
    // an empty-memory positive one. Any other answer means the recording must be replayed.
    for (const Bytes& r : final) {
        if (isNegativeAnswerTo(r, sid)) continue;
        if (isFaultMemoryService(sid) && isPositiveAnswerTo(r, sid)) continue;
        return false;
    }
    return true;
}

bool isNativelyHandledService(const std::string& requestText, const std::vector<Bytes>& responses,
                              std::string_view protocol) {
    if (responses.empty()) return false;
    const Bytes request = parseRequestHex(requestText);
    const bool uds = protocol == "uds";
    // The KWP base check applies only when the protocol is not UDS.
    if (!uds && isHandledByKwpBaseHandler(request, responses)) return true;
    if (request.empty()) return false;
    const uint8_t sid = request[0];
    Bytes expected;
    if (sid == 0x11) {
        if (request.size() != 2) return false;
        const uint8_t sub = request[1];
        // Only reset subfunctions 01-05 and 80 count; "11 01" must be answered by exactly "51 01".
        if (!((sub >= 0x01 && sub <= 0x05) || sub == 0x80)) return false;
        expected = {0x51, sub};
    } else if (sid == 0x3E && request.size() == 1) {
        // A bare tester-present request expects "7E 00" under UDS and "7E" otherwise.
        expected = uds ? Bytes{0x7E, 0x00} : Bytes{0x7E};
    } else if (sid == 0x3E && request.size() == 2) {
        const uint8_t sub = request[1];
        if (uds) {
            // Under UDS, subfunctions 00, 30, 32 and 33 are echoed; otherwise only 00 is accepted.
            if (sub != 0x00 && sub != 0x30 && sub != 0x32 && sub != 0x33) return false;
            expected = {0x7E, sub};
        } else {
            if (sub != 0x00) return false;
            expected = {0x7E, 0x00};
        }
    } else {
        return false;
    }
    const std::vector<Bytes> final = finalResponsesFor(sid, responses);
    // Every final answer must equal the expected one, and an empty final list passes this loop.
    for (const Bytes& r : final) {
        if (r != expected) return false;
    }
    return true;
}

nlohmann::json customServicesJson(const ConversationCandidate& candidate, const std::set<std::string>& handled,
                                  std::string_view protocol) {
    const bool uds = protocol == "uds";
    nlohmann::json services = nlohmann::json::array();
    bool transferAnswered = false;
    // UDS testers check the block sequence counter, so each counter gets its
    // own prefix entry; a counter-less request falls back to the generic one.
    std::set<uint8_t> transferCounters;
    bool transferWithoutCounter = false;
    // The map order makes the entries come out sorted by request text.
    for (const auto& [text, responses] : candidate.requests) {
        if (text.empty() || responses.empty()) continue;
        if (handled.count(text)) continue;
        const Bytes request = parseRequestHex(text);
        // A transfer with at least one positive 0x76 answer is not replayed; only its counter is
        // kept for a prefix entry.
        if (!request.empty() && request[0] == 0x36) {
            const bool positive = std::any_of(responses.begin(), responses.end(),
                                              [](const Bytes& r) { return !r.empty() && r[0] == 0x76; });
            if (positive) {
                transferAnswered = true;
                // The second byte is the block sequence counter.
                if (request.size() >= 2) transferCounters.insert(request[1]);
                else transferWithoutCounter = true;
                continue;
            }
        }
        if (isNativelyHandledService(text, responses, protocol)) continue;
        // Response-pending answers are the engine's own business: replay the
        // final answers only, unless nothing else was recorded.
        std::vector<Bytes> answers = request.empty() ? responses : finalResponsesFor(request[0], responses);
        // If only pending answers were recorded, they are replayed after all.
        if (answers.empty()) answers = responses;
        // The answers replay in the order the ECU gave them; a run of equal
        // answers is one step with its count.
        std::vector<std::pair<Bytes, uint64_t>> runs;
        for (const Bytes& r : answers) {
            // Answers A, A, B, A make the runs (A,2), (B,1), (A,1).
            if (!runs.empty() && runs.back().first == r) ++runs.back().second;
            else runs.emplace_back(r, 1);
        }
        nlohmann::json entry = {{"name", serviceName(text)}, {"request", text}, {"matchType", "strict"}, {"delay", 0}};
        // A single run becomes a plain response regardless of its count.
        if (runs.size() == 1) {
            entry["response"] = bytesToHex(runs.front().first);
        } else {
            nlohmann::json replay = nlohmann::json::array();
            for (const auto& [payload, count] : runs) {
                replay.push_back({{"count", count}, {"response", bytesToHex(payload)}});
            }
            entry["replay"] = std::move(replay);
            entry["replayLoop"] = true;
        }
        services.push_back(std::move(entry));
    }
    if (transferAnswered) {
        nlohmann::json front = nlohmann::json::array();
        if (uds) {
            // The set gives ascending counters; counter 0x01 gives request "36 01" with response
            // "76 01".
            for (uint8_t counter : transferCounters) {
                const std::string nn = bytesToHex({counter});
                front.push_back({{"name", "TransferData_" + nn},
                                 {"request", "36 " + nn},
                                 {"matchType", "prefix"},
                                 {"delay", 0},
                                 {"response", "76 " + nn}});
            }
        }
        // Outside UDS only the generic entry is written; under UDS it is written only when some
        // transfer had no counter.
        if (!uds || transferWithoutCounter) {
            front.push_back(
                {{"name", "TransferData"}, {"request", "36"}, {"matchType", "prefix"}, {"delay", 0}, {"response", "76"}});
        }
        // The transfer entries end up ahead of every strict entry.
        for (auto& s : services) front.push_back(std::move(s));
        services = std::move(front);
    }
    return services;
}

}  // namespace karv::canlog
