#include "spec/UDSDocument.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/uds/TessaroExtension.h"
#include "spec/DocumentValues.h"
#include "spec/SharedRecords.h"

namespace karv {

using nlohmann::json;

namespace {

// A list member walked as the JSON library iterates it (absent: empty).
json listMember(const json& object, const char* key) {
    return object.value(key, json::array());
}

// An entry list: used only when the member is an array.
json entryList(const json& object, const char* key) {
    json list = object.value(key, json::array());
    return list.is_array() ? list : json::array();
}

std::vector<UDSAction> parseActions(const json& object) {
    std::vector<UDSAction> actions;
    for (const json& item : listMember(object, "actions")) {
        if (auto action = parseUDSAction(item)) actions.push_back(std::move(*action));
    }
    return actions;
}

std::vector<uint8_t> byteLevels(const json& object, const char* key) {
    std::vector<uint8_t> levels;
    for (const json& item : listMember(object, key)) levels.push_back(static_cast<uint8_t>(parseInt(item)));
    return levels;
}

void readArbitration(const json& uds, UDSSession& session) {
    const json& arbitration =
        (uds.is_object() && uds.contains("arbitration")) ? uds["arbitration"] : uds.at("arbitrationInfo");
    session.request = static_cast<uint32_t>(parseInt(arbitration.at("request")));
    session.reply = static_cast<uint32_t>(parseInt(arbitration.at("reply")));
    session.auxiliary.clear();
    for (const json& item : listMember(arbitration, "auxiliary")) {
        session.auxiliary.push_back(static_cast<uint32_t>(parseInt(item)));
    }
    session.extendedRequest = parseOptionalByte(arbitration, "extendedRequest");
    session.extendedReply = parseOptionalByte(arbitration, "extendedReply");
    session.auxiliaryRequestExtensions = byteLevels(arbitration, "auxiliaryRequestExtensions");
}

void readIdentifiers(const json& uds, UDSSession& session) {
    for (const json& element : entryList(uds, "identifiers")) {
        UDSIdentifier identifier;
        identifier.id = static_cast<uint16_t>(parseInt(element.at("id")));
        identifier.name = parseString(element, "name", "");
        identifier.delayMs = delayMember(element, "delayMs", "identifier delayMs");
        if (const json* content = findMember(element, "content")) {
            const std::string text = content->get<std::string>();
            identifier.bytes.assign(text.begin(), text.end());
        } else if (const json* bytes = findMember(element, "bytes")) {
            identifier.bytes = parseBytes(*bytes);
        }
        identifier.sequence = parseIdentifierSequence(element);
        identifier.readLevels = byteLevels(element, "readLevels");
        identifier.writeLevels = byteLevels(element, "writeLevels");
        const uint16_t key = identifier.id;
        session.identifiers.insert_or_assign(key, std::move(identifier));
    }
}

void readRoutines(const json& uds, UDSSession& session) {
    for (const json& element : entryList(uds, "routines")) {
        UDSRoutine routine;
        routine.id = static_cast<uint16_t>(parseInt(element.value("id", json(0))));
        routine.name = parseString(element, "name", "");
        routine.ignoreOptionRecord = element.value("ignoreOptionRecord", false);
        routine.securityLevels = byteLevels(element, "securityLevels");
        for (const json& item : listMember(element, "responses")) {
            UDSRoutineResponse response;
            response.optionRecord = parseBytes(item.value("optionRecord", json::array()));
            response.delay = delayMember(item, "delay", "routine response delay");
            response.startResponse = parseBytes(item.value("startResponse", json::array()));
            if (const json* stop = findMember(item, "stopResponse")) response.stopResponse = parseBytes(*stop);
            if (const json* results = findMember(item, "resultsResponse")) {
                response.resultsResponse = parseBytes(*results);
            }
            routine.responses.push_back(std::move(response));
        }
        routine.actions = parseActions(element);

        const auto existing = session.routines.find(routine.id);
        if (existing == session.routines.end()) {
            const uint16_t key = routine.id;
            session.routines.emplace(key, std::move(routine));
            continue;
        }
        // Several elements with one id add up to one routine.
        UDSRoutine& merged = existing->second;
        merged.ignoreOptionRecord = merged.ignoreOptionRecord || routine.ignoreOptionRecord;
        for (auto& response : routine.responses) merged.responses.push_back(std::move(response));
        merged.securityLevels.insert(merged.securityLevels.end(), routine.securityLevels.begin(),
                                     routine.securityLevels.end());
        for (auto& action : routine.actions) merged.actions.push_back(std::move(action));
    }
}

void readSecurityLevels(const json& uds, UDSSession& session) {
    for (const json& element : entryList(uds, "securityLevels")) {
        UDSSecurityLevel level;
        level.level = static_cast<uint8_t>(parseInt(element.value("level", json(0))));
        level.delay = delayMember(element, "delay", "security level delay");
        level.sessions = parseByteList(element, "sessions");
        level.keyTimeoutMs = parseInt(element.value("keyTimeoutMs", json(0)));
        for (const json& item : listMember(element, "seedKeyPairs")) {
            UDSSecuritySeedKeyPair pair;
            pair.seed = parseBytes(item.value("seed", json::array()));
            pair.key = parseBytes(item.value("key", json::array()));
            pair.keyResponse = parseBytes(item.value("keyResponse", item.value("response", json::array())));
            if (pair.seed.empty() && pair.key.empty()) continue;
            level.seedKeyPairs.push_back(std::move(pair));
        }
        level.actions = parseActions(element);
        session.securityLevels.push_back(std::move(level));
    }
}

void readMemoryLayout(const json& uds, UDSSession& session) {
    for (const json& element : entryList(uds, "memoryLayout")) {
        UDSMemoryBlock block;
        block.id = static_cast<uint32_t>(parseUnsigned(element.value("id", json(0))));
        block.name = parseString(element, "name", "");
        block.address = parseUnsigned(element.at("address"));
        block.size = parseUnsigned(element.at("size"));
        checkMemoryBlockSize(block.size);
        block.mtu = static_cast<uint16_t>(parseUnsigned(element.at("mtu")));
        block.skipEraseCheck = element.value("skipEraseCheck", false);
        block.skipSizeCheck = element.value("skipSizeCheck", false);
        session.memoryLayout.push_back(std::move(block));
    }
}

void readCustomServices(const json& uds, UDSSession& session) {
    for (const json& element : entryList(uds, "customServices")) {
        UDSCustomService service;
        service.name = parseString(element, "name", "");
        const std::string matchType = parseString(element, "matchType", "strict");
        service.matchType = matchType == "prefix"   ? UDSMatchType::prefix
                            : matchType == "suffix" ? UDSMatchType::suffix
                                                    : UDSMatchType::strict;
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
                UDSCustomService::ReplayStep step{static_cast<uint64_t>(count), std::move(bytes)};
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

void readTessaro(const json& uds, UDSSession& session) {
    const json* setting = nullptr;
    const json* extensions = findMember(uds, "extensions");
    if (extensions != nullptr && extensions->is_object() && extensions->contains("tessaro")) {
        setting = &(*extensions)["tessaro"];
    } else {
        setting = findMember(uds, "tessaro");
    }
    if (setting == nullptr) return;
    if (setting->is_boolean()) {
        if (setting->get<bool>()) session.extensions.push_back(std::make_unique<TessaroExtension>());
        return;
    }
    if (!setting->is_object() || !setting->value("enabled", true)) return;
    const auto number = [&](const char* key, uint64_t fallback) {
        return parseUnsigned(setting->value(key, json(fallback)));
    };
    const auto version = static_cast<uint16_t>(number("version", TessaroExtension::defaultVersion));
    const auto maximumBuffer = static_cast<uint16_t>(number("maximumBuffer", TessaroExtension::defaultMaximumBuffer));
    const auto recommendedBuffer =
        static_cast<uint16_t>(number("recommendedBuffer", TessaroExtension::defaultRecommendedBuffer));
    const auto baseAddress = static_cast<uint32_t>(number("baseAddress", TessaroExtension::defaultBaseAddress));
    session.extensions.push_back(
        std::make_unique<TessaroExtension>(version, maximumBuffer, recommendedBuffer, baseAddress));
}

uint8_t readDtcFormatIdentifier(const json& member) {
    uint64_t value = 0;
    bool trailing = false;
    if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        size_t used = 0;
        value = std::stoul(text, &used, 0);
        trailing = used != text.size();
    } else if (member.is_number_unsigned()) {
        value = member.get<uint64_t>();
    } else if (member.is_number_integer()) {
        value = static_cast<uint64_t>(member.get<int64_t>());
    } else {
        throw std::invalid_argument("dtcFormatIdentifier must be a byte integer or hex string");
    }
    if (value > 0xFF || trailing) throw std::invalid_argument("dtcFormatIdentifier must fit one byte");
    return static_cast<uint8_t>(value);
}

uint8_t readDtcStatusAvailabilityMask(const json& member) {
    uint64_t value = 0;
    if (member.is_string()) {
        value = std::stoul(member.get_ref<const std::string&>(), nullptr, 0);
    } else if (member.is_number_float()) {
        const double number = member.get<double>();
        if (!(number > -1.0 && number < 256.0)) {
            throw std::invalid_argument("dtcStatusAvailabilityMask must fit one byte");
        }
        value = static_cast<uint64_t>(number);
    } else {
        value = static_cast<uint64_t>(jsonInteger(member));  // the library's type error 302 for null, objects, arrays
    }
    if (value > 0xFF) throw std::invalid_argument("dtcStatusAvailabilityMask must fit one byte");
    return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<UDSAction> parseUDSAction(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string kind = parseString(value, "kind", "");
    const json* whatMember = findMember(value, "what");
    const json what = (whatMember != nullptr && whatMember->is_object()) ? *whatMember : json::object();

    UDSAction action;
    if (kind == "setArbitration") {
        action.kind = UDSActionKind::setArbitration;
        if (const json* request = findMember(what, "request")) action.request = static_cast<uint32_t>(parseInt(*request));
        if (const json* reply = findMember(what, "reply")) action.reply = static_cast<uint32_t>(parseInt(*reply));
        if (const json* auxiliary = findMember(what, "auxiliary"); auxiliary != nullptr && auxiliary->is_array()) {
            std::vector<uint32_t> ids;
            for (const json& item : *auxiliary) ids.push_back(static_cast<uint32_t>(parseInt(item)));
            action.auxiliary = std::move(ids);
        }
        return action;
    }
    if (kind == "eraseSelectedMemoryBlock") {
        action.kind = UDSActionKind::eraseSelectedMemoryBlock;
        return action;
    }
    if (kind == "selectMemoryBlock" || kind == "eraseMemoryBlock") {
        const json* id = findMember(what, "id");
        if (id == nullptr) return std::nullopt;
        action.kind = kind == "selectMemoryBlock" ? UDSActionKind::selectMemoryBlock : UDSActionKind::eraseMemoryBlock;
        action.id = static_cast<uint32_t>(parseUnsigned(*id));
        return action;
    }
    return std::nullopt;
}

UDSSession parseUDSSession(const json& document) {
    const json& uds = document.at("uds");
    UDSSession session;
    readArbitration(uds, session);
    session.p2ServerMax = parseDouble(uds, "p2ServerMax", 0.05);
    session.p2extServerMax = parseDouble(uds, "p2extServerMax", 2.0);
    session.s3SessionTimeout = parseDouble(uds, "s3SessionTimeout", 5.0);
    session.sessionRules = parseSessionRules(uds);
    session.pendingIntervalMs = static_cast<uint32_t>(parseInt(uds.value("pendingIntervalMs", json(0))));
    readIdentifiers(uds, session);
    readRoutines(uds, session);
    readSecurityLevels(uds, session);
    readMemoryLayout(uds, session);
    readCustomServices(uds, session);
    readTessaro(uds, session);
    for (DTC& code : parseDtcs(uds.value("dtcs", json::array()))) {
        session.dtcs.push_back(UDSDTC{std::move(code.bytes), code.status});
    }
    if (const json* format = findMember(uds, "dtcFormatIdentifier")) {
        session.dtcFormatIdentifier = readDtcFormatIdentifier(*format);
    }
    if (const json* mask = findMember(uds, "dtcStatusAvailabilityMask")) {
        session.dtcStatusAvailabilityMask = readDtcStatusAvailabilityMask(*mask);
    }
    for (const json& item : entryList(uds, "startupActions")) {
        if (auto action = parseUDSAction(item)) session.startupActions.push_back(std::move(*action));
    }
    session.dtcsClearingDelay = parseDouble(uds, "dtcsClearingDelay", 0.0);
    return session;
}

}  // namespace karv
