/*
 * Turns a merged log analysis into one JSON report. buildImportReport collects the addressing,
 * counts, metadata and source list, and renders the conversation candidates through candidateJson:
 * the first 20, or all of them when asked. hexId and serviceIdOfRequestText format the identifiers
 * and request texts inside each candidate entry. dumpReport then serialises the finished object as
 * indented text.
 */
#include "buslog-import/ImportReport.h"

#include <algorithm>

namespace karv::canlog {

// Digits are produced from the lowest nibble up, each inserted in front. For 0x7E8 the loop yields
// 8, then E, then 7, giving "0x7E8". The do-while runs at least once, so 0 still gets one digit.
std::string hexId(uint32_t id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[id & 0x0F]);
        id >>= 4;
    } while (id);
    return "0x" + digits;
}

// An empty or all-blank text gives begin == end, so the result is an empty string. For "22 F1 90"
// the result is "22".
std::string serviceIdOfRequestText(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto begin = std::find_if_not(text.begin(), text.end(), blank);
    const auto end = std::find_if(begin, text.end(), blank);
    return std::string(begin, end);
}

// Every request text goes into "requests" with its response count. Only the first five request
// texts visited also get an entry in "request_response_samples", each holding at most two
// responses.
nlohmann::json candidateJson(const ConversationCandidate& c) {
    nlohmann::json j = nlohmann::json::object();
    nlohmann::json auxiliary = nlohmann::json::array();
    for (uint32_t id : c.auxiliaryRequestIds) auxiliary.push_back(hexId(id));
    j["auxiliary_request_ids"] = std::move(auxiliary);
    j["confidence"] = c.confidence;
    if (c.extendedAddress) j["extended_addr"] = static_cast<unsigned>(*c.extendedAddress);
    j["key"] = c.key;
    j["matched_pairs"] = c.matchedPairs;
    j["message_count"] = c.messageCount;
    j["protocol_hint"] = c.protocolHint;
    j["request_count"] = c.requestCount;
    j["request_id"] = hexId(c.requestId);
    nlohmann::json samples = nlohmann::json::object();
    nlohmann::json requests = nlohmann::json::array();
    size_t listed = 0;
    for (const auto& [text, responses] : c.requests) {
        requests.push_back({{"request", text}, {"response_count", responses.size()},
                            {"service_id", serviceIdOfRequestText(text)}});
        // Once five samples are listed, later requests still appear in "requests" but get no
        // sample.
        if (listed < 5) {
            nlohmann::json pair = nlohmann::json::array();
            for (size_t i = 0; i < responses.size() && i < 2; ++i) pair.push_back(responses[i]);
            samples[text] = std::move(pair);
            ++listed;
        }
    }
    j["request_response_samples"] = std::move(samples);
    j["requests"] = std::move(requests);
    j["response_count"] = c.responseCount;
    j["response_id"] = hexId(c.responseId);
    j["score"] = c.score;
    j["unique_requests"] = c.uniqueRequests;
    j["unmatched_requests"] = c.unmatchedRequests;
    if (c.vin) j["vin"] = *c.vin;
    return j;
}

nlohmann::json buildImportReport(const std::vector<std::string>& inputs, const MergedAnalysis& merged,
                                 bool allCandidates) {
    const AnalysisResult& r = merged.result;
    nlohmann::json report = nlohmann::json::object();
    // Any value other than Extended is reported as "normal".
    report["addressing"] = r.addressing == IsoTpAddressing::Extended ? "extended" : "normal";
    report["candidateCount"] = r.candidates.size();
    // Without allCandidates the list is capped at 20, while candidateCount above still reports the
    // full number.
    const size_t listed = allCandidates ? r.candidates.size() : std::min<size_t>(20, r.candidates.size());
    nlohmann::json candidates = nlohmann::json::array();
    for (size_t i = 0; i < listed; ++i) candidates.push_back(candidateJson(r.candidates[i]));
    report["candidates"] = std::move(candidates);
    report["frames"] = r.frames.size();
    report["lines_seen"] = r.linesSeen;
    report["lines_skipped"] = r.linesSkipped;
    // Requests whose first frame was never accepted are kept for the
    // conversation analysis only; they are not messages of the log.
    report["messages"] = static_cast<uint64_t>(std::count_if(r.messages.begin(), r.messages.end(),
                                                             [](const IsoTpMessage& m) { return m.complete; }));
    nlohmann::json metadata = nlohmann::json::object();
    // The VIN is written both inside metadata and as a top-level key.
    if (r.vin) {
        metadata["vin"] = *r.vin;
        report["vin"] = *r.vin;
    }
    if (r.protocol) metadata["protocol"] = *r.protocol;
    // These entries are applied after the VIN and protocol, so a metadata key named "vin" or
    // "protocol" replaces the value set just above.
    for (const auto& [key, value] : r.metadata) metadata[key] = value;
    report["metadata"] = std::move(metadata);
    // With no inputs the source is an empty string, while "sources" is an empty array.
    report["source"] = inputs.empty() ? std::string() : inputs.front();
    report["sourceType"] = merged.sourceType;
    report["sources"] = inputs;
    report["warnings"] = r.warnings.size();
    return report;
}

std::string dumpReport(const nlohmann::json& report) {
    // With the replace handler, invalid UTF-8 in request texts is substituted rather than making
    // dump throw.
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace karv::canlog
