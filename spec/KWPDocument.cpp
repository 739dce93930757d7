#include "spec/KWPDocument.h"

#include <string>
#include <utility>
#include <vector>

#include "spec/DocumentValues.h"
#include "spec/SharedRecords.h"

namespace karv {

using nlohmann::json;

namespace {

// A list member walked as the JSON library iterates it (absent: empty).
json listMember(const json& object, const char* key) {
    return object.value(key, json::array());
}

std::vector<KWPAction> parseActions(const json& object) {
    std::vector<KWPAction> actions;
    for (const json& item : listMember(object, "actions")) {
        if (auto action = parseKWPAction(item)) actions.push_back(std::move(*action));
    }
    return actions;
}

std::vector<uint8_t> threeBytes(const json& value) {
    std::vector<uint8_t> bytes = parseBytes(value);
    bytes.resize(3, 0);
    return bytes;
}

// Reads one identifier element; the caller masks the id to the table's width.
KWPIdentifier parseIdentifier(const json& element) {
    KWPIdentifier identifier;
    identifier.id = static_cast<uint32_t>(parseInt(element.at("id")));
    identifier.name = parseString(element, "name", "");
    identifier.delayMs = delayMember(element, "delayMs", "identifier delayMs");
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
        const Key key = static_cast<Key>(identifier.id);
        identifier.id = key;
        table.emplace(key, std::move(identifier));  // a later duplicate is read, then dropped
    }
    return table;
}

void readArbitration(const json& kwp, KWPSession& session) {
    const json& arbitration =
        (kwp.is_object() && kwp.contains("arbitration")) ? kwp["arbitration"] : kwp.at("arbitrationInfo");
    session.requestId = static_cast<uint32_t>(parseInt(arbitration.at("request")));
    session.replyId = static_cast<uint32_t>(parseInt(arbitration.at("reply")));
    session.auxiliaryIds.clear();
    for (const json& item : listMember(arbitration, "auxiliary")) {
        session.auxiliaryIds.push_back(static_cast<uint32_t>(parseInt(item)));
    }
    session.extendedRequest = parseOptionalByte(arbitration, "extendedRequest");
    session.extendedReply = parseOptionalByte(arbitration, "extendedReply");
    session.auxiliaryRequestExtensions.clear();
    for (const json& item : listMember(arbitration, "auxiliaryRequestExtensions")) {
        session.auxiliaryRequestExtensions.push_back(static_cast<uint8_t>(parseInt(item)));
    }
}

void readSecurityLevels(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "securityLevels")) {
        KWPSecurityLevel level;
        level.level = static_cast<uint8_t>(parseInt(element.at("level")));
        level.delay = delayMember(element, "delay", "security level delay");
        level.sessions = parseByteList(element, "sessions");
        level.keyTimeoutMs = parseInt(element.value("keyTimeoutMs", json(0)));
        for (const json& item : listMember(element, "seedKeyPairs")) {
            KWPSecuritySeedKeyPair pair;
            pair.seed = parseBytes(item.value("seed", json::array()));
            pair.key = parseBytes(item.value("key", json::array()));
            pair.keyResponse = parseBytes(item.value("keyResponse", item.value("response", json::array())));
            if (pair.seed.empty() && pair.key.empty()) continue;
            level.seedKeyPairs.push_back(std::move(pair));
        }
        level.actions = parseActions(element);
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
        for (const json& item : listMember(element, "securityLevels")) {
            routine.securityLevels.push_back(static_cast<uint8_t>(parseInt(item)));
        }
        for (const json& item : listMember(element, "responses")) {
            KWPRoutineResponse response;
            response.optionRecord = parseBytes(item.value("optionRecord", json::array()));
            response.delay = delayMember(item, "delay", "routine response delay");
            response.startResponse = parseBytes(item.value("startResponse", json::array()));
            if (const json* stop = findMember(item, "stopResponse")) response.stopResponse = parseBytes(*stop);
            if (const json* results = findMember(item, "resultsResponse")) {
                response.resultsResponse = parseBytes(*results);
            }
            routine.responses.push_back(std::move(response));
        }
        const uint32_t key = routine.id;
        session.routines.emplace(key, std::move(routine));  // the first routine of an id stays
    }
}

void readMemoryLayout(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "memoryLayout")) {
        KWPMemoryBlock block;
        block.id = static_cast<uint32_t>(parseUnsigned(element.value("id", json(0))));
        block.name = parseString(element, "name", "");
        block.address = parseUnsigned(element.at("address"));
        block.size = parseUnsigned(element.at("size"));
        checkMemoryBlockSize(block.size);
        block.mtu = static_cast<uint16_t>(parseUnsigned(element.at("mtu")));
        block.skipEraseCheck = element.value("skipEraseCheck", false);
        block.skipSizeCheck = element.value("skipSizeCheck", false);
        block.transferDataDelayMs = delayMember(element, "transferDataDelayMs", "memory block transferDataDelayMs");
        session.memoryLayout.push_back(std::move(block));
    }
}

KWPSessionProfile parseSessionProfile(const json& element) {
    KWPSessionProfile profile;
    profile.session = static_cast<uint8_t>(parseInt(element.at("session")));
    profile.responseData = parseBytes(element.value("responseData", json::array()));
    profile.delayMs = delayMember(element, "delayMs", "session profile delayMs");
    return profile;
}

void readCustomServices(const json& kwp, KWPSession& session) {
    for (const json& element : memberOrEmptyArray(kwp, "customServices")) {
        KWPCustomService service;
        service.name = parseString(element, "name", "");
        const std::string matchType = parseString(element, "matchType", "strict");
        service.matchType = matchType == "prefix"   ? KWPCustomService::prefix
                            : matchType == "suffix" ? KWPCustomService::suffix
                                                    : KWPCustomService::strict;
        service.delay = delayMember(element, "delay", "custom service delay");
        service.debugSwallowResponseLikeliness = parseDouble(element, "debugSwallowResponseLikeliness", 0.0);
        service.request = parseBytes(element.value("request", json::array()));
        service.responseReplay = parseResponseReplay(element);

        const json* responses = findMember(element, "responses");
        const json* replay = findMember(element, "replay");
        if (const json* response = findMember(element, "response")) {
            service.response = parseBytes(*response);
        } else if (responses != nullptr && responses->is_array() && !responses->empty()) {
            for (const json& item : *responses) {
                std::vector<uint8_t> bytes = parseBytes(item.value("response", json::array()));
                if (bytes.empty()) continue;
                service.responseDelays.push_back(delayMember(item, "delay", "custom service response delay"));
                service.responses.push_back(std::move(bytes));
            }
        } else if (replay != nullptr && replay->is_array() && !replay->empty()) {
            for (const json& item : *replay) {
                std::vector<uint8_t> bytes = parseBytes(item.value("response", json::array()));
                const int64_t count = int32Member(item, "count", 0);
                if (count < 1 || bytes.empty()) continue;
                KWPCustomService::ReplayStep step{static_cast<uint64_t>(count), std::move(bytes)};
                service.replayQueue.push_back(step);
                service.replay.push_back(std::move(step));
            }
            service.replayLoop = element.value("replayLoop", false);
        }
        service.actions = parseActions(element);
        if (service.request.empty()) continue;
        session.customServices.push_back(std::move(service));
    }
}

}  // namespace

std::map<uint8_t, KWPIdentifier> parseKWPByteIdentifiers(const json& list) {
    return parseIdentifierTable<uint8_t>(list);
}

std::optional<KWPAction> parseKWPAction(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string kind = parseString(value, "kind", "");
    const json* whatMember = findMember(value, "what");
    const json what = (whatMember != nullptr && whatMember->is_object()) ? *whatMember : json::object();

    KWPAction action;
    if (kind == "setArbitration") {
        action.kind = KWPAction::setArbitration;
        if (const json* request = findMember(what, "request")) {
            action.requestId = static_cast<uint32_t>(parseInt(*request));
        }
        if (const json* reply = findMember(what, "reply")) action.replyId = static_cast<uint32_t>(parseInt(*reply));
        if (const json* auxiliary = findMember(what, "auxiliary"); auxiliary != nullptr && auxiliary->is_array()) {
            std::vector<uint32_t> ids;
            for (const json& item : *auxiliary) ids.push_back(static_cast<uint32_t>(parseInt(item)));
            action.auxiliaryIds = std::move(ids);
        }
        return action;
    }
    if (kind == "eraseSelectedMemoryBlock") {
        action.kind = KWPAction::eraseSelectedMemoryBlock;
        return action;
    }
    if (kind == "selectMemoryBlock" || kind == "eraseMemoryBlock") {
        const json* id = findMember(what, "id");
        if (id == nullptr) return std::nullopt;
        action.kind = kind == "selectMemoryBlock" ? KWPAction::selectMemoryBlock : KWPAction::eraseMemoryBlock;
        action.memoryBlockId = static_cast<uint32_t>(parseUnsigned(*id));
        return action;
    }
    return std::nullopt;
}

KWPSession parseKWPSession(const json& document) {
    const json& kwp = document.at("kwp");
    KWPSession session;
    readArbitration(kwp, session);
    session.commonIdentifiers = parseIdentifierTable<uint16_t>(memberOrEmptyArray(kwp, "commonIdentifiers"));
    session.ecuIdentifiers = parseKWPByteIdentifiers(memberOrEmptyArray(kwp, "ecuIdentifiers"));
    session.localIdentifiers = parseKWPByteIdentifiers(memberOrEmptyArray(kwp, "localIdentifiers"));
    readSecurityLevels(kwp, session);
    readRoutines(kwp, session);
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
        if (!element.contains("responseData") && !element.contains("delayMs")) continue;
        KWPSessionProfile profile = parseSessionProfile(element);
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
    if (shared != nullptr && shared->is_object()) {
        endpoint.testerId = static_cast<uint32_t>(parseInt(shared->value("testerId", json(0x200))));
        endpoint.applicationType = static_cast<uint8_t>(parseInt(shared->value("applicationType", json(1))));
        const json* codec = findMember(*shared, "payloadCodec");
        if (codec != nullptr && codec->is_object()) {
            endpoint.defaultPrefix = static_cast<uint8_t>(parseInt(codec->value("defaultPrefix", json(0))));
            endpoint.pendingPrefix = static_cast<uint8_t>(parseInt(codec->value("pendingPrefix", json(0x80))));
        }
    }
    endpoint.fixedCanId = static_cast<uint32_t>(parseInt(tp20->at("fixedCanId")));
    endpoint.targetAddress = static_cast<uint8_t>(parseInt(tp20->at("targetAddress")));
    endpoint.rxIdP = static_cast<uint32_t>(parseInt(tp20->at("rxIdP")));

    const TP20TimingProfile defaults;
    endpoint.connectionAckProfiles.clear();
    for (const json& element : tp20->value("connectionAckProfiles", json::array())) {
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
    if (endpoint.connectionAckProfiles.empty()) endpoint.connectionAckProfiles.push_back(defaults);
    return endpoint;
}

}  // namespace karv
