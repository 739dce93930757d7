#pragma once

// Entry forms that the UDS and KWP2000 ECU documents (and, for the CAN
// arbitration block, the OBD-II document) read alike: the arbitration block,
// action objects, security-level bodies with their seed/key pairs, routine
// answers, memory blocks and custom services. The documents differ only in
// the record types they fill and in the keys each reads on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "spec/DocumentValues.h"
#include "spec/SharedRecords.h"

namespace karv {

// A list member walked as the JSON library iterates it: an array's elements, an
// object's member values, nothing for null or an absent member, else the one
// value. The container must be an object (else the library's type error 306).
nlohmann::json listMember(const nlohmann::json& object, const char* key);

// A walked list member read item by item with parseInt, low 8 bits kept.
std::vector<uint8_t> byteListMember(const nlohmann::json& object, const char* key);

// The CAN identifiers and address bytes of an ECU.
struct ArbitrationFields {
    uint32_t request = 0;
    uint32_t reply = 0;
    std::vector<uint32_t> auxiliary;
    std::optional<uint8_t> extendedRequest;
    std::optional<uint8_t> extendedReply;
    std::vector<uint8_t> auxiliaryRequestExtensions;
};

// The protocol object's "arbitration" member when it has one, else its required
// "arbitrationInfo" (a protocol value that is not an object is the library's
// type error 304).
const nlohmann::json& arbitrationObject(const nlohmann::json& protocolObject);

// "request" and "reply" (required), then "auxiliary", "extendedRequest",
// "extendedReply" and "auxiliaryRequestExtensions", in that order.
ArbitrationFields parseArbitration(const nlohmann::json& arbitration);

// One action object before it becomes a UDS or KWP2000 action.
struct ActionFields {
    uint32_t kind = 0;  // 0 setArbitration, 1 selectMemoryBlock, 2 eraseSelectedMemoryBlock, 3 eraseMemoryBlock
    std::optional<uint32_t> request;
    std::optional<uint32_t> reply;
    std::optional<std::vector<uint32_t>> auxiliary;
    std::optional<uint32_t> blockId;
};

// Nothing for non-objects, unknown or missing kinds and block actions without
// an "id"; a "kind" that is not a text is parseString's type error.
std::optional<ActionFields> parseActionFields(const nlohmann::json& value);

// "matchType": exactly "prefix" gives 1, exactly "suffix" 2, any other text 0 (strict).
uint32_t parseMatchType(const nlohmann::json& service);

// The walked "actions" member of an object, each item through `parseAction`;
// items that give no action are dropped.
template <typename ParseAction>
auto parseActionList(const nlohmann::json& object, ParseAction parseAction) {
    using Action = typename std::invoke_result_t<ParseAction, const nlohmann::json&>::value_type;
    std::vector<Action> actions;
    for (const nlohmann::json& item : listMember(object, "actions")) {
        if (auto action = parseAction(item)) actions.push_back(std::move(*action));
    }
    return actions;
}

// A security level's keys after "level": "delay", "sessions", "keyTimeoutMs",
// "seedKeyPairs" (pairs with neither seed nor key are dropped) and "actions".
template <typename Level, typename ParseAction>
void readSecurityLevelBody(const nlohmann::json& element, Level& level, ParseAction parseAction) {
    using nlohmann::json;
    level.delay = delayMember(element, "delay", "security level delay");
    level.sessions = parseByteList(element, "sessions");
    level.keyTimeoutMs = parseInt(element.value("keyTimeoutMs", json(0)));
    for (const json& item : listMember(element, "seedKeyPairs")) {
        typename decltype(level.seedKeyPairs)::value_type pair;
        pair.seed = parseBytes(item.value("seed", json::array()));
        pair.key = parseBytes(item.value("key", json::array()));
        // "response" is looked up first: it is the fallback of "keyResponse".
        pair.keyResponse = parseBytes(item.value("keyResponse", item.value("response", json::array())));
        if (pair.seed.empty() && pair.key.empty()) continue;
        level.seedKeyPairs.push_back(std::move(pair));
    }
    level.actions = parseActionList(element, parseAction);
}

// A routine's walked "responses": "optionRecord", "delay", "startResponse",
// then "stopResponse" and "resultsResponse" only when present.
template <typename Response>
std::vector<Response> parseRoutineResponses(const nlohmann::json& routine) {
    using nlohmann::json;
    std::vector<Response> responses;
    for (const json& item : listMember(routine, "responses")) {
        Response response;
        response.optionRecord = parseBytes(item.value("optionRecord", json::array()));
        response.delay = delayMember(item, "delay", "routine response delay");
        response.startResponse = parseBytes(item.value("startResponse", json::array()));
        if (const json* stop = findMember(item, "stopResponse")) response.stopResponse = parseBytes(*stop);
        if (const json* results = findMember(item, "resultsResponse")) response.resultsResponse = parseBytes(*results);
        responses.push_back(std::move(response));
    }
    return responses;
}

// A memory block's "id", "name", "address", "size" (at most kMaxMemoryBlockSize),
// "mtu", "skipEraseCheck" and "skipSizeCheck", in that order.
template <typename Block>
Block parseMemoryBlock(const nlohmann::json& element) {
    using nlohmann::json;
    Block block;
    block.id = static_cast<uint32_t>(parseUnsigned(element.value("id", json(0))));
    block.name = parseString(element, "name", "");
    block.address = parseUnsigned(element.at("address"));
    block.size = parseUnsigned(element.at("size"));
    checkMemoryBlockSize(block.size);
    block.mtu = static_cast<uint16_t>(parseUnsigned(element.at("mtu")));
    block.skipEraseCheck = element.value("skipEraseCheck", false);
    block.skipSizeCheck = element.value("skipSizeCheck", false);
    return block;
}

// One custom service: "name", "matchType", "delay",
// "debugSwallowResponseLikeliness", "request", the replay schedule, the first
// response form that applies ("response", a non-empty "responses" array, a
// non-empty "replay" array) and "actions". Nothing when the request is empty;
// the check comes last, so every value is still read.
template <typename Service, typename ParseAction>
std::optional<Service> parseCustomService(const nlohmann::json& element, ParseAction parseAction) {
    using nlohmann::json;
    Service service;
    service.name = parseString(element, "name", "");
    service.matchType = static_cast<decltype(service.matchType)>(parseMatchType(element));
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
            typename Service::ReplayStep step{static_cast<uint64_t>(count), std::move(bytes)};
            service.replayQueue.push_back(step);
            service.replay.push_back(std::move(step));
        }
        service.replayLoop = element.value("replayLoop", false);
    }
    service.actions = parseActionList(element, parseAction);
    if (service.request.empty()) return std::nullopt;
    return service;
}

}  // namespace karv
