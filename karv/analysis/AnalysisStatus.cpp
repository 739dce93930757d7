// The live status document of a run and its ECU entries. Reads only.

#include <algorithm>
#include <set>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using Json = nlohmann::json;
using Bytes = VehicleAnalysis::Bytes;

// Builds the read-only JSON status document of a run: run-wide counters and settings, one entry
// per found route, a rate and time estimate from recent send times, a passive-listening section
// and per-route warnings. ecuEntry derives each entry's protocols, confidence, code count and
// identity texts from the route's stored samples, using troubleCodes and identityText. It also
// fills in the VIN that all entries share. Each IdentityLabel maps a sample key to a label and to
// the answer offset where its text starts.
struct IdentityLabel {
    const char* request;
    const char* label;
    size_t start;
};

// start skips the echoed bytes in front of the text: 62 F1 90 before a VIN gives 3, and 5A 90
// gives 2. Labels repeat across services; ecuEntry uses the first key that matches.
constexpr IdentityLabel kIdentityLabels[] = {
    {"09 02", "VIN", 3},
    {"09 04", "Calibration ID", 3},
    {"09 0A", "ECU name", 3},
    {"1A 80", "ECU identification", 2},
    {"1A 81", "ECU identification", 2},
    {"1A 90", "VIN", 2},
    {"1A 9B", "Hardware number", 2},
    {"22 F1 8A", "Supplier", 3},
    {"22 F1 8C", "Serial number", 3},
    {"22 F1 90", "VIN", 3},
    {"22 F1 91", "Hardware number", 3},
    {"22 F1 94", "Software number", 3},
    {"22 F1 95", "Software version", 3},
    {"22 F1 97", "System name", 3},
};

// Codes of a DTC-reading answer; false when the request reads no codes.
bool troubleCodes(const Bytes& request, const Bytes& answer, std::set<std::string>& codes) {
    // KWP answers hold 3-byte records from byte 2, and the first two bytes of each form the code:
    // 58 02 12 34 E0 56 78 E0 gives 12 34 and 56 78. Every request recognised here returns true
    // even with no codes, so an empty read still counts as read.
    if (analysis::isKwpDtcRequest(request)) {
        for (size_t k = 2; k + 2 < answer.size(); k += 3) {
            codes.insert(VehicleAnalysis::bytes(Bytes{answer[k], answer[k + 1]}));
        }
        return true;
    }
    if (request.size() == 1 && (request[0] == 0x03 || request[0] == 0x07 || request[0] == 0x0A)) {
        // Odd-length answers start at byte 1 and even ones at byte 2; zero pairs are padding, so
        // 43 01 33 00 00 gives only 01 33.
        for (size_t k = answer.size() % 2 == 0 ? 2 : 1; k + 1 < answer.size(); k += 2) {
            if (answer[k] == 0 && answer[k + 1] == 0) continue;
            codes.insert(VehicleAnalysis::bytes(Bytes{answer[k], answer[k + 1]}));
        }
        return true;
    }
    if (request.size() == 3 && request[0] == 0x19 && request[1] == 0x02) {
        // Reads 4-byte records from byte 3; the first three bytes of each form the code.
        for (size_t k = 3; k + 3 < answer.size(); k += 4) {
            codes.insert(VehicleAnalysis::bytes(Bytes{answer[k], answer[k + 1], answer[k + 2]}));
        }
        return true;
    }
    return false;
}

// Builds the text from start on and drops 0x00 and 0xFF bytes wherever they appear. Any other byte
// outside printable ASCII rejects the whole answer. Spaces at both ends are trimmed, and fewer
// than 3 characters left gives nothing.
std::optional<std::string> identityText(const Bytes& answer, size_t start) {
    if (answer.size() <= start) return std::nullopt;
    std::string text;
    for (size_t i = start; i < answer.size(); ++i) {
        const uint8_t c = answer[i];
        if (c == 0x00 || c == 0xFF) continue;
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(c));
    }
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (text.size() < 3) return std::nullopt;
    return text;
}

}  // namespace

// Fills vin only while it is empty and only from a 17-character VIN text, so the caller's first
// route in order wins.
Json VehicleAnalysis::ecuEntry(const Route& route, std::string& vin) const {
    Json protocols = Json::array();
    // Inferred UDS is listed only when the route is not KWP. Confidence is inferred when inferred
    // UDS is the only ground and unresolved when no protocol is known.
    if (route.uds || (route.udsInferred && !route.kwp)) protocols.push_back("uds");
    if (route.kwp) protocols.push_back("kwp");
    if (route.obd2) protocols.push_back("obd2");
    std::string confidence = protocols.empty() ? "unresolved" : "confirmed";
    if (route.udsInferred && !route.uds && !route.kwp) confidence = "inferred";

    uint64_t data = 0;
    uint64_t ecu = 0;
    uint64_t local = 0;
    // Stays empty unless some sample is a DTC read, so dtcs is null when codes were never read and
    // 0 when a read found none.
    std::optional<std::set<std::string>> codes;
    Json identity = Json::array();
    for (const auto& [key, sample] : route.samples) {
        const Bytes& request = sample.request;
        const Bytes& answer = sample.response;
        if (request.empty()) continue;
        if (request[0] == 0x22) ++data;
        if (request[0] == 0x21) ++local;
        if (request[0] == 0x1A) ++ecu;
        std::set<std::string> found;
        if (troubleCodes(request, answer, found)) {
            if (!codes) codes.emplace();
            codes->insert(found.begin(), found.end());
            continue;
        }
        // The SVK record starts after the 3 echoed bytes; a length that fits no layout adds
        // nothing.
        if (key == "22 F1 01" && answer.size() >= 3) {
            if (auto texts = decodeBmwSvk(std::span<const uint8_t>(answer).subspan(3))) {
                for (const std::string& text : *texts) identity.push_back({{"label", "BMW SVK"}, {"value", text}});
            }
            continue;
        }
        for (const IdentityLabel& label : kIdentityLabels) {
            if (key != label.request) continue;
            if (auto text = identityText(answer, label.start)) {
                if (vin.empty() && std::string_view(label.label) == "VIN" && text->size() == 17) vin = *text;
                identity.push_back({{"label", label.label}, {"value", *text}});
            }
            break;
        }
    }

    Json negatives = Json::object();
    for (const auto& [key, count] : route.negativeResponses) negatives[key] = count;
    Json entry = Json::object();
    entry["confidence"] = confidence;
    entry["dtcs"] = codes ? Json(codes->size()) : Json(nullptr);
    entry["faultMemory"] = route.faultMemory.empty() ? Json(nullptr) : Json(route.faultMemory);
    entry["identifiers"] = {{"data", data}, {"ecu", ecu}, {"local", local}};
    entry["identity"] = std::move(identity);
    entry["negativeResponses"] = std::move(negatives);
    entry["protocols"] = std::move(protocols);
    entry["replyId"] = route.replyId;
    entry["requestId"] = route.requestId;
    entry["responses"] = route.samples.size();
    entry["timeouts"] = route.timeouts;
    return entry;
}

// Counts functional and open requests, queued probes and unsent sweep identifiers, minus the ones
// sweepSkips rejects. Skips are checked only in the 22 windows F1xx, F4xx, F6xx and F8xx and over
// the whole 1A range, so a skip elsewhere still counts. Only the unsent part of a window is
// checked: next 0xF150 checks F150 to F1FF.
uint64_t VehicleAnalysis::remainingPlannedRequests() const {
    uint64_t total = functionalQueue.size() + openRequests.size();
    for (const Route& route : routes) {
        total += route.queue.size();
        for (const Sweep& sweep : route.sweeps) {
            if (sweep.last < sweep.next) continue;
            uint64_t open = sweep.last - sweep.next + 1;
            auto skipped = [&](uint32_t from, uint32_t to) {
                const uint32_t lo = std::max(from, sweep.next);
                const uint32_t hi = std::min(to, sweep.last);
                for (uint32_t i = lo; i <= hi && lo <= hi; ++i) {
                    if (sweepSkips(sweep, i)) --open;
                }
            };
            if (sweep.service == 0x22) {
                for (uint32_t high : {0xF1u, 0xF4u, 0xF6u, 0xF8u}) skipped(high << 8, (high << 8) | 0xFF);
            } else if (sweep.service == 0x1A) {
                skipped(0, 0xFF);
            }
            total += open;
        }
    }
    return total;
}

Json VehicleAnalysis::status() const {
    using std::chrono::duration;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const bool can = transport == "can";
    Json document = Json::object();
    document["adaptiveFloorMs"] = adaptiveFloorMs;
    document["adaptiveTiming"] = adaptiveTiming;
    document["backPressure"] = backPressureEvents;
    document["completedRequests"] = completedRequests;

    // Functional requests report their target address; physical ones report their route's request
    // id.
    auto requestIdOf = [this](const Open& open) -> uint32_t {
        return open.functional ? open.target : routes[open.route].requestId;
    };
    document["currentRequest"] = openRequests.empty() ? std::string() : bytes(openRequests.front().request);
    document["currentRequestId"] = openRequests.empty() ? Json(nullptr) : Json(requestIdOf(openRequests.front()));
    document["depth"] = depth;
    document["discardedAnswers"] = discardedAnswers;
    document["discoveryTimeoutMs"] = can ? Json(nullptr) : Json(discoveryTimeoutMs);

    std::string vin;
    Json ecus = Json::array();
    for (const Route& route : routes) {
        if (route.found) ecus.push_back(ecuEntry(route, vin));
    }
    document["ecus"] = std::move(ecus);
    // Elapsed time is 0 before the first poll and is never negative.
    document["elapsedMs"] = started ? std::max<int64_t>(0, duration_cast<milliseconds>(now - startedAt).count()) : 0;
    document["error"] = error;

    const uint64_t remaining = remainingPlannedRequests();
    Json rate = nullptr;
    Json estimate = nullptr;
    // Needs at least 16 send times. For example, 16 sends over 1500 ms make 15 gaps of 100 ms,
    // which gives 10 requests per second, and 50 remaining requests give 5000 ms.
    if (sendTimes.size() >= 16) {
        const double span = duration<double, std::milli>(sendTimes.back() - sendTimes.front()).count();
        if (span > 0) {
            const double perRequest = span / static_cast<double>(sendTimes.size() - 1);
            rate = 1000.0 / perRequest;
            estimate = static_cast<uint64_t>(perRequest * static_cast<double>(remaining));
        }
    }
    document["estimatedRemainingMs"] = estimate;
    document["functionalAddress"] = can ? Json(nullptr) : Json(functionalAddress);
    document["functionalSweep"] = functionalSweep;

    Json inFlight = Json::array();
    for (const Open& open : openRequests) {
        // Shows only the entry's own deadline, floored at 0.
        const int64_t left = duration_cast<milliseconds>(open.deadline - now).count();
        inFlight.push_back(
            {{"deadlineMs", std::max<int64_t>(0, left)}, {"request", bytes(open.request)}, {"requestId", requestIdOf(open)}});
    }
    document["inFlight"] = std::move(inFlight);
    document["intervalMs"] = pauseMs();
    document["linkRoundTripMs"] =
        linkRoundTrip ? Json{{"max", linkRoundTrip->second}, {"median", linkRoundTrip->first}} : Json(nullptr);
    document["maxParallelEcus"] = maxParallelEcus;
    document["name"] = name;
    document["negativeResponses"] = negativeResponses;
    document["parallelLimit"] = parallelLimit;

    if (passiveListenMs == 0) {
        document["passive"] = nullptr;
    } else {
        Json probed = Json::array();
        for (uint32_t id : listenProbedRoutes) probed.push_back(hex(id, 8));
        Json sources = Json::array();
        for (const auto& [address, frames] : heardSources) {
            sources.push_back({{"address", hex(address, 2)}, {"frames", frames}});
        }
        document["passive"] = {{"alreadyFound", listenAlreadyFound},
                               {"extendedFrames", passiveExtendedFrames},
                               {"frames", passiveFrames},
                               {"listenMs", passiveListenMs},
                               {"overLimit", listenOverLimit},
                               {"probedRoutes", std::move(probed)},
                               {"sourceAddresses", std::move(sources)},
                               {"testerAddress", hex(canTesterAddress, 2)}};
    }
    const bool anyPlanned = std::any_of(routes.begin(), routes.end(), [](const Route& route) { return route.planned; });
    // Discovery is reported as standard once any route is planned.
    document["phase"] = phase == "discovery" && anyPlanned ? std::string("standard") : phase;
    document["positiveResponses"] = positiveResponses;
    document["remainingPlannedRequests"] = remaining;
    document["requests"] = requests;
    document["requestsPerSecond"] = rate;
    document["retries"] = retries;
    document["runId"] = runId;
    document["state"] = state;
    document["testerAddress"] = can ? static_cast<uint32_t>(canTesterAddress) : static_cast<uint32_t>(testerAddress);
    // Shows currentTimeoutMs when it is positive, and the configured timeoutMs otherwise.
    document["timeoutMs"] = currentTimeoutMs > 0 ? currentTimeoutMs : timeoutMs;
    document["timeouts"] = timeouts;
    document["transport"] = transport;
    document["vin"] = vin;

    Json warnings = Json::array();
    // Adds a warning for each unreachable route and for each unread or partial fault memory, so
    // one route can add two.
    for (const Route& route : routes) {
        const std::string ecu = "ECU " + hex(route.requestId, 2);
        if (route.unreachable) {
            warnings.push_back(ecu + ": the gateway reported it unreachable; its remaining requests were skipped");
        }
        if (route.faultMemory == "unread") {
            warnings.push_back(ecu + ": fault memory not read (" + route.faultMemoryDetail +
                               "); the spec replays it as empty");
        } else if (route.faultMemory == "partial") {
            warnings.push_back(ecu + ": fault memory read with " + route.faultMemoryDetail);
        }
    }
    document["warnings"] = std::move(warnings);
    return document;
}

}  // namespace karv
