/*
 * Normalises the two short vehicle forms into full documents. vehicleFromMaybeSingleEcuSpec wraps
 * a lone UDS, KWP or OBD-II ECU document into a vehicle whose "ecus" array holds that document as
 * its only entry, lifting the bus and a VIN to vehicle level. The inline*Spec functions go the
 * other way, turning one vehicle entry into a per-ECU document through inlineSpec, which each call
 * sets up with an InlineKind giving the protocol member, the blocks that count as arbitration and
 * the CAN ids to fall back to.
 */
#include "spec/InlineEcuDocuments.h"

#include <initializer_list>
#include <utility>

namespace karv {

using nlohmann::json;

json vehicleFromMaybeSingleEcuSpec(json document, std::string_view fallbackName) {
    if (document.is_object() && document.contains("ecus")) return document;

    // The kind comes from "kind", else from "protocol", else is empty; an empty or any other kind
    // returns the document as given.
    const std::string kind = document.value("kind", document.value("protocol", std::string()));
    if (kind != "uds" && kind != "kwp" && kind != "obd2") return document;

    json entry = document;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) {
        entry["name"] = fallbackName.empty() ? std::string("ECU") : std::string(fallbackName);
    }
    if (!entry.contains("protocol")) entry["protocol"] = kind;

    json vehicle = json::object();
    vehicle["name"] = document.value("name", std::string("Single ECU"));
    const auto bus = document.find("bus");
    vehicle["bus"] = (bus != document.end() && bus->is_object()) ? *bus : json::object();
    // The VIN is taken from the first of the "uds", "kwp" and "obd2" bodies, in that order, that
    // holds a string "vin"; the search stops there even when that string is empty, so a body with
    // "vin": "" hides a later non-empty one.
    for (const char* member : {"uds", "kwp", "obd2"}) {
        const auto body = document.find(member);
        if (body == document.end() || !body->is_object()) continue;
        const auto vin = body->find("vin");
        if (vin == body->end() || !vin->is_string()) continue;
        if (!vin->get_ref<const std::string&>().empty()) vehicle["vin"] = *vin;
        break;
    }
    vehicle["ecus"] = json::array({std::move(entry)});
    return vehicle;
}

namespace {

struct InlineKind {
    const char* kind;
    std::initializer_list<const char*> existingBlocks;
    const char* target;
    int defaultRequest;
    int defaultReply;
};

json inlineSpec(const json& entry, const InlineKind& form, const std::string* vin) {
    json document = json::object();
    document["kind"] = form.kind;
    // The name falls back to "role", then to "ECU".
    document["name"] = entry.value("name", entry.value("role", std::string("ECU")));
    json body = entry.value(form.kind, json::object());

    if (vin != nullptr && !(body.is_object() && body.contains("vin")) && !vin->empty()) {
        body["vin"] = *vin;  // a body that is neither null nor an object is the library's type error 305
    }
    bool hasBlock = false;
    if (body.is_object()) {
        for (const char* block : form.existingBlocks) hasBlock = hasBlock || body.contains(block);
    }
    // Without any of the listed blocks, one is built from the entry's "arbitration" object: each
    // field takes its first name, then its alternative, then the form's default; e.g. a UDS entry
    // without arbitration gets request 0x7E0, reply 0x7E8, null extended ids and empty auxiliary
    // lists.
    if (!hasBlock) {
        const json arbitration = entry.value("arbitration", json::object());
        json block = json::object();
        block["request"] = arbitration.value("request", arbitration.value("requestId", json(form.defaultRequest)));
        block["reply"] = arbitration.value("reply", arbitration.value("replyId", json(form.defaultReply)));
        block["auxiliary"] = arbitration.value("auxiliary", arbitration.value("auxiliaryIds", json::array()));
        block["extendedRequest"] = arbitration.value("extendedRequest", json());
        block["extendedReply"] = arbitration.value("extendedReply", json());
        block["auxiliaryRequestExtensions"] = arbitration.value("auxiliaryRequestExtensions", json::array());
        body[form.target] = std::move(block);
    }
    document[form.kind] = std::move(body);
    return document;
}

}  // namespace

json inlineUDSSpec(const json& entry) {
    return inlineSpec(entry, {"uds", {"arbitration", "arbitrationInfo"}, "arbitration", 0x7E0, 0x7E8}, nullptr);
}

json inlineKWPSpec(const json& entry) {
    return inlineSpec(entry, {"kwp", {"arbitration"}, "arbitration", 0x200, 0x208}, nullptr);
}

json inlineOBD2Spec(const json& entry, const std::string& vin) {
    return inlineSpec(entry, {"obd2", {"arbitrationInfo"}, "arbitrationInfo", 0x7E0, 0x7E8}, &vin);
}

}  // namespace karv
