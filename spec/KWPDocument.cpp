/*
 * Turns the "kwp" member of a per-ECU document into a KWPSession and reads an ECU's TP2.0
 * endpoint. parseKWPSession fills the session part by part through small readers built on the
 * shared document helpers, taking absent lists as empty. Where several elements share a key, the
 * map-filling readers keep the first, except that "sessions" entries carrying answer data
 * overwrite "sessionProfiles". parseTP20Endpoint combines the ECU's own "transport"."tp20" ids
 * with vehicle-wide defaults from "bus"."tp20".
 */
#include "spec/KWPDocument.h"

#include <string>
#include <utility>
#include <vector>

#include "spec/DocumentValues.h"
#include "spec/EcuDocumentEntries.h"
#include "spec/SharedRecords.h"

namespace karv {

using nlohmann::json;

namespace {

std::vector<uint8_t> threeBytes(const json& value) {
    std::vector<uint8_t> bytes = parseBytes(value);
    // Shorter values are padded with zeros and longer ones truncated, so the session gets exactly
    // three bytes; e.g. [5, 6] becomes [5, 6, 0].
    bytes.resize(3, 0);
    return bytes;
}

// Reads one identifier element; the caller masks the id to the table's width.
KWPIdentifier parseIdentifier(const json& element) {
    KWPIdentifier identifier;
    identifier.id = static_cast<uint32_t>(parseInt(element.at("id")));
    identifier.name = parseString(element, "name", "");
    identifier.delayMs = delayMember(element, "delayMs", "identifier delayMs");
    // "bytes" takes precedence over "content"; content text is stored byte for byte, and with
    // neither the identifier has no data.
    if (const json* bytes = findMember(element, "bytes")) {
        identifier.bytes = parseBytes(*bytes);
    } else if (const json* content = findMember(element, "content")) {
        const std::string text = content->get<std::string>();
        identifier.bytes.assign(text.begin(), text.end());
    }
    identifier.sequence = parseIdentifierSequence(element);
    return identifier;
}

template <typename Key>
std::map<Key, KWPIdentifier> parseIdentifierTable(const json& list) {
    std::map<Key, KWPIdentifier> table;
    if (!list.is_array()) return table;
    for (const json& element : list) {
        KWPIdentifier identifier = parseIdentifier(element);
        // The cast keeps only the key's width, so an id of 0x1234 becomes 0x34 in a one-byte
        // table; the stored id is rewritten to match.
        const Key key = static_cast<Key>(identifier.id);
        identifier.id = key;
        table.emplace(key, std::move(identifier));  // a later duplicate is read, then dropped
    }
    return table;
}

void readArbitration(const json& kwp, KWPSession& session) {
    // The arbitration object is parsed once and its fields moved into the session.
    ArbitrationFields arbitration = parseArbitration(arbitrationObject(kwp));
    session.requestId = arbitration.request;
    session.replyId = arbitration.reply;
    session.auxiliaryIds = std::move(arbitration.auxiliary);
    session.extendedRequest = arbitration.extendedRequest;
    session.extendedReply = arbitration.extendedReply;
    session.auxiliaryRequestExtensions = std::move(arbitration.auxiliaryRequestExtensions);
}

void readSecurityLevels(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "securityLevels")) {
        KWPSecurityLevel level;
        level.level = static_cast<uint8_t>(parseInt(element.at("level")));
        readSecurityLevelBody(element, level, parseKWPAction);
        if (level.seedKeyPairs.empty()) continue;  // a level nobody can unlock is left out
        session.securityLevels.push_back(std::move(level));
    }
}

void readRoutines(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "routines")) {
        KWPRoutine routine;
        routine.id = static_cast<uint32_t>(parseInt(element.at("id")));
        routine.name = parseString(element, "name", "");
        routine.ignoreOptionRecord = element.value("ignoreOptionRecord", false);
        routine.securityLevels = byteListMember(element, "securityLevels");
        routine.responses = parseRoutineResponses<KWPRoutineResponse>(element);
        const uint32_t key = routine.id;
        session.routines.emplace(key, std::move(routine));  // the first routine of an id stays
    }
}

void readMemoryLayout(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "memoryLayout")) {
        KWPMemoryBlock block = parseMemoryBlock<KWPMemoryBlock>(element);
        block.transferDataDelayMs = delayMember(element, "transferDataDelayMs", "memory block transferDataDelayMs");
        session.memoryLayout.push_back(std::move(block));
    }
}

KWPSessionProfile parseSessionProfile(const json& element) {
    KWPSessionProfile profile;
    profile.session = static_cast<uint8_t>(parseInt(element.at("session")));
    // An absent "responseData" gives an empty answer.
    profile.responseData = parseBytes(element.value("responseData", json::array()));
    profile.delayMs = delayMember(element, "delayMs", "session profile delayMs");
    return profile;
}

void readCustomServices(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "customServices")) {
        // Elements the generic parser declines are skipped without error.
        if (auto service = parseCustomService<KWPCustomService>(element, parseKWPAction)) {
            session.customServices.push_back(std::move(*service));
        }
    }
}

}  // namespace

std::map<uint8_t, KWPIdentifier> parseKWPByteIdentifiers(const json& list) {
    return parseIdentifierTable<uint8_t>(list);
}

std::optional<KWPAction> parseKWPAction(const json& value) {
    std::optional<ActionFields> fields = parseActionFields(value);
    if (!fields) return std::nullopt;
    // The kind, ids, auxiliary list and block id from the generic action fields are copied into a
    // KWPAction; no further checking happens here.
    return KWPAction{fields->kind, fields->request, fields->reply, std::move(fields->auxiliary), fields->blockId};
}

KWPSession parseKWPSession(const json& document) {
    // at throws when the document has no "kwp" member; every reader below works on that member
    // only.
    const json& kwp = document.at("kwp");
    KWPSession session;
    readArbitration(kwp, session);
    // Common identifiers use two-byte keys; ECU and local identifiers use one-byte keys.
    session.commonIdentifiers = parseIdentifierTable<uint16_t>(memberOrEmptyArray(kwp, "commonIdentifiers"));
    session.ecuIdentifiers = parseKWPByteIdentifiers(memberOrEmptyArray(kwp, "ecuIdentifiers"));
    session.localIdentifiers = parseKWPByteIdentifiers(memberOrEmptyArray(kwp, "localIdentifiers"));
    readSecurityLevels(kwp, session);
    readRoutines(kwp, session);
    // Parsed codes are re-wrapped as KWPDTC, moving their bytes.
    for (DTC& code : parseDtcs(memberOrEmptyArray(kwp, "dtcs"))) {
        session.dtcs.push_back(KWPDTC{std::move(code.bytes), code.status});
    }
    readMemoryLayout(kwp, session);
    if (const json* timing = findMember(kwp, "timingParameters")) session.timingParameters = threeBytes(*timing);
    session.p2extServerMax = parseDouble(kwp, "p2extServerMax", 2.0);
    for (const json& element : memberOrEmptyArray(kwp, "sessionProfiles")) {
        KWPSessionProfile profile = parseSessionProfile(element);
        const uint8_t key = profile.session;
        session.sessionProfiles.emplace(key, std::move(profile));  // the first profile of a session stays
    }
    session.sessionRules = parseSessionRules(kwp);
    session.stopDiagnosticSession = parseFlag(kwp, "stopDiagnosticSession", true);
    session.p2ServerMax = parseDouble(kwp, "p2ServerMax", 0.05);
    session.pendingIntervalMs = static_cast<uint32_t>(parseInt(kwp.value("pendingIntervalMs", json(0))));
    // Session definitions may also carry the answer data of their session; the
    // last one of a session wins over "sessionProfiles".
    for (const json& element : memberOrEmptyArray(kwp, "sessions")) {
        if (!element.is_object() || !element.contains("session")) continue;
        // Only definitions with answer data or a delay take part; a match replaces both fields, so
        // e.g. a session giving only "delayMs" clears responseData stored from "sessionProfiles".
        if (!element.contains("responseData") && !element.contains("delayMs")) continue;
        KWPSessionProfile profile = parseSessionProfile(element);
        // operator[] creates the profile when the session had none.
        KWPSessionProfile& stored = session.sessionProfiles[profile.session];
        stored.session = profile.session;
        stored.responseData = std::move(profile.responseData);
        stored.delayMs = profile.delayMs;
    }
    readCustomServices(kwp, session);
    return session;
}

std::optional<TP20EndpointConfig> parseTP20Endpoint(const json& ecuDocument, const json& vehicleDocument) {
    const json* transport = findMember(ecuDocument, "transport");
    const json* tp20 = transport != nullptr ? findMember(*transport, "tp20") : nullptr;
    if (tp20 == nullptr || !tp20->is_object()) return std::nullopt;

    TP20EndpointConfig endpoint;
    const json* bus = findMember(vehicleDocument, "bus");
    const json* shared = bus != nullptr ? findMember(*bus, "tp20") : nullptr;
    // Without a shared "bus"."tp20" object, the tester id, application type and prefixes keep the
    // endpoint's default-constructed values; with one, each absent member falls back to the
    // literal shown.
    if (shared != nullptr && shared->is_object()) {
        endpoint.testerId = static_cast<uint32_t>(parseInt(shared->value("testerId", json(0x200))));
        endpoint.applicationType = static_cast<uint8_t>(parseInt(shared->value("applicationType", json(1))));
        const json* codec = findMember(*shared, "payloadCodec");
        if (codec != nullptr && codec->is_object()) {
            endpoint.defaultPrefix = static_cast<uint8_t>(parseInt(codec->value("defaultPrefix", json(0))));
            endpoint.pendingPrefix = static_cast<uint8_t>(parseInt(codec->value("pendingPrefix", json(0x80))));
        }
    }
    // These three ids are required; at throws when one is missing.
    endpoint.fixedCanId = static_cast<uint32_t>(parseInt(tp20->at("fixedCanId")));
    endpoint.targetAddress = static_cast<uint8_t>(parseInt(tp20->at("targetAddress")));
    endpoint.rxIdP = static_cast<uint32_t>(parseInt(tp20->at("rxIdP")));

    const TP20TimingProfile defaults;
    // The default-constructed list is discarded so that only the document's profiles, or the
    // single default below, remain.
    endpoint.connectionAckProfiles.clear();
    for (const json& element : tp20->value("connectionAckProfiles", json::array())) {
        // Each profile member missing from an element falls back to the same member of a default
        // TP20TimingProfile.
        const auto byte = [&](const char* key, uint8_t fallback) {
            return static_cast<uint8_t>(parseInt(element.value(key, json(fallback))));
        };
        TP20TimingProfile profile;
        profile.blockSize = byte("blockSize", defaults.blockSize);
        profile.t1 = byte("t1", defaults.t1);
        profile.t2 = byte("t2", defaults.t2);
        profile.t3 = byte("t3", defaults.t3);
        profile.t4 = byte("t4", defaults.t4);
        endpoint.connectionAckProfiles.push_back(profile);
    }
    // An absent or empty list yields one default profile, so the list is never empty on return.
    if (endpoint.connectionAckProfiles.empty()) endpoint.connectionAckProfiles.push_back(defaults);
    return endpoint;
}

}  // namespace karv
