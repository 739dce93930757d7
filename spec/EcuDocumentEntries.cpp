/*
 * Reads the entry forms that the ECU documents share: walked list members, the arbitration block,
 * action objects and the match type. Values go through the DocumentValues readers, so hex text,
 * integer wrapping and errors match the rest of the documents.
 */
#include "spec/EcuDocumentEntries.h"

namespace karv {

using nlohmann::json;

json listMember(const json& object, const char* key) {
    // value() returns a copy, so the walked list does not depend on the document; an absent member
    // gives an empty array.
    return object.value(key, json::array());
}

std::vector<uint8_t> byteListMember(const json& object, const char* key) {
    std::vector<uint8_t> bytes;
    // Example: the items 0x10, "FF" and 0x1FF give 0x10, 0xFF and 0xFF.
    for (const json& item : listMember(object, key)) bytes.push_back(static_cast<uint8_t>(parseInt(item)));
    return bytes;
}

const json& arbitrationObject(const json& protocolObject) {
    // contains is checked first, so the const operator[] only reads a member that exists;
    // "arbitration" wins when both keys are present.
    if (protocolObject.is_object() && protocolObject.contains("arbitration")) return protocolObject["arbitration"];
    return protocolObject.at("arbitrationInfo");
}

ArbitrationFields parseArbitration(const json& arbitration) {
    ArbitrationFields fields;
    // Hex text such as "7E0" gives 0x7E0; a negative integer keeps its 32-bit pattern, so -1 gives
    // 0xFFFFFFFF.
    fields.request = static_cast<uint32_t>(parseInt(arbitration.at("request")));
    fields.reply = static_cast<uint32_t>(parseInt(arbitration.at("reply")));
    for (const json& item : listMember(arbitration, "auxiliary")) {
        fields.auxiliary.push_back(static_cast<uint32_t>(parseInt(item)));
    }
    fields.extendedRequest = parseOptionalByte(arbitration, "extendedRequest");
    fields.extendedReply = parseOptionalByte(arbitration, "extendedReply");
    fields.auxiliaryRequestExtensions = byteListMember(arbitration, "auxiliaryRequestExtensions");
    return fields;
}

std::optional<ActionFields> parseActionFields(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string kind = parseString(value, "kind", "");
    const json* whatMember = findMember(value, "what");
    // A missing or non-object "what" acts as an empty object, so every findMember below returns
    // null and the optional fields stay empty.
    const json what = (whatMember != nullptr && whatMember->is_object()) ? *whatMember : json::object();

    ActionFields action;
    if (kind == "setArbitration") {
        action.kind = 0;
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
        action.kind = 2;
        return action;
    }
    if (kind == "selectMemoryBlock" || kind == "eraseMemoryBlock") {
        const json* id = findMember(what, "id");
        if (id == nullptr) return std::nullopt;
        action.kind = kind == "selectMemoryBlock" ? 1 : 3;
        // The id is read as 64 bits, and only its low 32 bits are kept.
        action.blockId = static_cast<uint32_t>(parseUnsigned(*id));
        return action;
    }
    return std::nullopt;
}

uint32_t parseMatchType(const json& service) {
    // Matching is exact and case-sensitive: "Prefix" or an absent member gives 0.
    const std::string matchType = parseString(service, "matchType", "strict");
    if (matchType == "prefix") return 1;
    if (matchType == "suffix") return 2;
    return 0;
}

}  // namespace karv
