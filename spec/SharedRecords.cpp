/*
 * Parses the JSON record forms that the UDS, KWP2000 and OBD-II readers share: session
 * definitions, timed response replays, identifier response sequences and trouble-code lists. Each
 * function takes the enclosing object, reads only its own members and returns a fresh value;
 * absent members give empty results, while values of the wrong form throw in most cases.
 */
#include "spec/SharedRecords.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "spec/DocumentValues.h"

namespace karv {

using nlohmann::json;

SessionRules parseSessionRules(const json& protocolObject) {
    SessionRules rules;
    rules.rejectUnlistedSessions = parseFlag(protocolObject, "rejectUnlistedSessions", false);
    for (const json& element : memberOrEmptyArray(protocolObject, "sessions")) {
        const json* sessionMember = findMember(element, "session");
        if (sessionMember == nullptr) continue;  // malformed definitions are skipped

        DiagnosticSessionDefinition definition;
        definition.session = static_cast<uint8_t>(parseInt(*sessionMember));
        definition.name = parseString(element, "name", "");
        definition.p2ServerMax = parseOptionalDouble(element, "p2ServerMax");
        definition.p2extServerMax = parseOptionalDouble(element, "p2extServerMax");
        if (const json* timing = findMember(element, "timingParameters")) {
            std::vector<uint8_t> bytes = parseBytes(*timing);
            // Timing bytes are padded with zeros or cut to exactly three: 01 becomes 01 00 00, and
            // five bytes keep the first three.
            bytes.resize(3, 0);
            definition.timingParameters = std::move(bytes);
        }
        definition.requiresSecurityLevels = parseByteList(element, "requiresSecurityLevels");
        definition.reachableFrom = parseByteList(element, "reachableFrom");
        const uint8_t key = definition.session;
        // A later definition of the same session number replaces the earlier one.
        rules.sessions.insert_or_assign(key, std::move(definition));
    }
    return rules;
}

ResponseReplay parseResponseReplay(const json& serviceObject) {
    ResponseReplay replay;
    replay.replayLoop = serviceObject.value("replayLoop", false);
    for (const json& element : serviceObject.value("responseReplay", json::array())) {
        ResponseReplayEntry entry;
        const int64_t count = integerMember(element, "count", 1, false);
        // The count defaults to 1; zero or negative counts throw.
        if (count < 1) throw std::runtime_error("responseReplay count must be positive");
        entry.count = static_cast<uint64_t>(count);

        int64_t previousMs = 0;
        for (const json& response : element.value("responses", json::array())) {
            const int64_t timeMs = int32Member(response, "afterMs", 0);
            // previousMs starts at 0, so a negative first time fails this check; times 0, 100, 100
            // are accepted and 100, 50 throws.
            if (timeMs < previousMs) {
                throw std::runtime_error("responseReplay times must be nonnegative and ordered");
            }
            checkDelay(timeMs, "responseReplay afterMs");
            previousMs = timeMs;
            std::vector<uint8_t> payload = parseBytes(response.at("response"));
            // response.at throws when "response" is missing; an entry with no responses at all is
            // still kept.
            if (payload.empty()) throw std::runtime_error("responseReplay payload must not be empty");
            entry.responses.push_back(TimedResponse{std::move(payload), static_cast<int32_t>(timeMs)});
        }
        replay.entries.push_back(std::move(entry));
    }
    return replay;
}

IdentifierSequence parseIdentifierSequence(const json& identifierObject) {
    IdentifierSequence sequence;
    const json* member = findMember(identifierObject, "sequence");
    if (member == nullptr) return sequence;
    // A sequence that is neither array nor object, or an object without a "responses" array, gives
    // no responses; an object whose "repeat" is anything but "loop" does not loop.
    if (member->is_array()) {
        for (const json& value : *member) sequence.responses.push_back(parseBytes(value));
    } else if (member->is_object()) {
        sequence.loop = parseString(*member, "repeat", "loop") == "loop";
        const json* responses = findMember(*member, "responses");
        if (responses != nullptr && responses->is_array()) {
            for (const json& value : *responses) sequence.responses.push_back(parseBytes(value));
        }
    }
    return sequence;
}

namespace {

constexpr std::array<std::pair<const char*, uint8_t>, 8> kStatusBits{{
    {"testFailed", 0x01},
    {"testFailedThisOperationCycle", 0x02},
    {"pendingDTC", 0x04},
    {"confirmedDTC", 0x08},
    {"testNotCompletedSinceLastClear", 0x10},
    {"testFailedSinceLastClear", 0x20},
    {"testNotCompletedThisOperationCycle", 0x40},
    {"warningIndicatorRequested", 0x80},
}};

}  // namespace

std::vector<DTC> parseDtcs(const json& list) {
    std::vector<DTC> codes;
    if (!list.is_array()) return codes;
    for (const json& element : list) {
        DTC code;
        // A code without "bytes" keeps empty bytes.
        if (const json* bytes = findMember(element, "bytes")) code.bytes = parseBytes(*bytes);
        // Status names are OR'ed into the mask, e.g. "pendingDTC" and "confirmedDTC" give 0x0C;
        // unknown names are ignored and non-string items throw.
        for (const json& item : element.value("status", json::array())) {
            const std::string name = item.get<std::string>();
            for (const auto& [statusName, mask] : kStatusBits) {
                if (name == statusName) code.status |= mask;
            }
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

}  // namespace karv
