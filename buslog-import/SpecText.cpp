/*
 * Turns conversation data into pieces of a specification document. Request entries come from the
 * candidate's request texts. Responses are filtered of response-pending answers and tested as a
 * group. Values are written in "0x" hex form. Identifier, DID-name and DTC items are built as
 * JSON, and the document is dumped with two-space indentation.
 */
#include "buslog-import/SpecText.h"

#include "buslog-import/LogText.h"

namespace karv::canlog {

// A text that parses to no bytes is skipped. Each kept entry copies the responses recorded for its
// text.
std::vector<RequestEntry> requestEntries(const ConversationCandidate& candidate) {
    std::vector<RequestEntry> entries;
    entries.reserve(candidate.requests.size());
    for (const auto& [text, responses] : candidate.requests) {
        Bytes request = parseRequestHex(text);
        if (request.empty()) continue;
        entries.push_back({text, std::move(request), responses});
    }
    return entries;
}

Bytes parseRequestHex(const std::string& text) {
    Bytes bytes;
    // Each whitespace-separated token contributes exactly one byte, as parseHexByte returns it.
    for (const std::string& token : splitWhitespace(text)) bytes.push_back(parseHexByte(token));
    return bytes;
}

// Keeps the first occurrence of each payload in input order, so [A, B, A] becomes [A, B]. The
// check compares against every kept payload, which is quadratic in the count.
std::vector<Bytes> uniquePayloads(const std::vector<Bytes>& payloads) {
    std::vector<Bytes> unique;
    for (const Bytes& p : payloads) {
        bool seen = false;
        for (const Bytes& u : unique) {
            if (u == p) {
                seen = true;
                break;
            }
        }
        if (!seen) unique.push_back(p);
    }
    return unique;
}

bool isResponsePending(const Bytes& payload, uint8_t service) {
    return payload.size() >= 3 && payload[0] == 0x7F && payload[1] == service && payload[2] == 0x78;
}

std::vector<Bytes> finalResponsesFor(uint8_t service, const std::vector<Bytes>& responses) {
    std::vector<Bytes> final;
    for (const Bytes& r : responses) {
        if (!isResponsePending(r, service)) final.push_back(r);
    }
    return final;
}

bool finalResponsesAreAllMatching(uint8_t service, const std::vector<Bytes>& responses,
                                  const std::function<bool(const Bytes&)>& predicate) {
    const std::vector<Bytes> final = finalResponsesFor(service, responses);
    // Responses that are all pending, or no responses at all, never count as matching.
    if (final.empty()) return false;
    for (const Bytes& r : final) {
        if (!predicate(r)) return false;
    }
    return true;
}

std::string formatJsonHex64(uint64_t value, size_t width) {
    // A zero value skips plainHexText, and the minimum of one digit makes it "0x0". With width 4
    // it becomes "0x0000". Longer digit strings are never shortened.
    std::string digits = value == 0 ? std::string() : plainHexText(value);
    const size_t minimum = std::max<size_t>(width, value == 0 ? 1 : 0);
    if (digits.size() < minimum) digits.insert(digits.begin(), minimum - digits.size(), '0');
    return "0x" + digits;
}

std::string formatJsonHex(uint32_t value, size_t width) { return formatJsonHex64(value, width); }

nlohmann::json auxiliaryIdsJson(const ConversationCandidate& candidate) {
    nlohmann::json ids = nlohmann::json::array();
    // Width 0 means no padding, so each identifier uses only as many digits as its value needs.
    for (uint32_t id : candidate.auxiliaryRequestIds) ids.push_back(formatJsonHex(id, 0));
    return ids;
}

nlohmann::json identifierItem(uint32_t id, size_t digits, std::string name, const std::vector<Bytes>& payloads) {
    nlohmann::json item = nlohmann::json::object();
    item["id"] = formatJsonHex(id, digits);
    item["name"] = std::move(name);
    item["type"] = "unspecified";
    // Exactly one payload gives a fixed "bytes" value. Zero or several give a looping "sequence",
    // which is an empty array when there are none.
    if (payloads.size() == 1) {
        item["bytes"] = bytesToHex(payloads.front());
    } else {
        nlohmann::json responses = nlohmann::json::array();
        for (const Bytes& p : payloads) responses.push_back(bytesToHex(p));
        item["sequence"] = {{"responses", std::move(responses)}, {"repeat", "loop"}};
    }
    return item;
}

// Known names cover 0xF186–0xF1A0 except 0xF18F. Any other value falls to the "DID_" form.
std::string commonDidName(uint16_t did) {
    switch (did) {
        case 0xF186: return "ActiveDiagnosticSession";
        case 0xF187: return "SparePartNumber";
        case 0xF188: return "SoftwareVersion";
        case 0xF189: return "ApplicationSoftwareVersion";
        case 0xF18A: return "SystemSupplier";
        case 0xF18B: return "ECUManufacturingDate";
        case 0xF18C: return "ECUSerialNumber";
        case 0xF18D: return "SupportedFunctionalUnits";
        case 0xF18E: return "VehicleManufacturerKitAssemblyPartNumber";
        case 0xF190: return "VIN";
        case 0xF191: return "HardwareVersion";
        case 0xF192: return "SystemSupplierECUHardwareNumber";
        case 0xF193: return "SystemSupplierECUHardwareVersionNumber";
        case 0xF194: return "SystemSupplierECUSoftwareNumber";
        case 0xF195: return "SystemSupplierECUSoftwareVersionNumber";
        case 0xF196: return "ExhaustRegulationOrTypeApprovalNumber";
        case 0xF197: return "SystemNameOrEngineType";
        case 0xF198: return "RepairShopCodeOrTesterSerialNumber";
        case 0xF199: return "ProgrammingDate";
        case 0xF19A: return "CalibrationRepairShopCodeOrCalibrationEquipmentSerialNumber";
        case 0xF19B: return "CalibrationDate";
        case 0xF19C: return "CalibrationEquipmentSoftwareNumber";
        case 0xF19D: return "ECUInstallationDate";
        case 0xF19E: return "ODXFileIdentifier";
        case 0xF19F: return "ODXFileVersion";
        case 0xF1A0: return "ASAM_ODX_FileVersion";
        default: return "DID_" + plainHexText(did);
    }
}

nlohmann::json udsDtcItem(const Bytes& code, uint8_t status) {
    // The names are indexed by status bit, lowest first. Status 0x09 sets bits 0 and 3, giving
    // ["testFailed", "confirmedDTC"].
    static constexpr const char* kNames[] = {
        "testFailed",       "testFailedThisOperationCycle",      "pendingDTC",
        "confirmedDTC",     "testNotCompletedSinceLastClear",    "testFailedSinceLastClear",
        "testNotCompletedThisOperationCycle", "warningIndicatorRequested"};
    nlohmann::json names = nlohmann::json::array();
    for (int bit = 0; bit < 8; ++bit) {
        if (status & (1u << bit)) names.push_back(kNames[bit]);
    }
    // A status of 0 still yields a non-empty list.
    if (names.empty()) names.push_back("none");
    return {{"bytes", bytesToHex(code)}, {"status", std::move(names)}};
}

std::string dumpDocument(const nlohmann::json& document) { return document.dump(2); }

}  // namespace karv::canlog
