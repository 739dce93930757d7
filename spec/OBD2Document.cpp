/*
 * Reads the "obd2" member of one per-ECU document into an OBD2Session: arbitration identifiers,
 * VIN, frames of PID entries, the informational and monitoring PID lists and the trouble-code
 * lists. Each PID entry becomes a PIDValue of the first form it carries, and the stored, pending
 * and permanent code lists are split by status bits. markFunctionalMultiframeResponder expects one
 * call per OBD-II ECU of a vehicle, in load order, with one shared set.
 */
#include "spec/OBD2Document.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "spec/DocumentValues.h"
#include "spec/EcuDocumentEntries.h"
#include "spec/SharedRecords.h"

namespace karv {

using nlohmann::json;

namespace {

// The static null lets a missing member be passed on by reference; parsePidArray and parseDtcs
// both turn it into an empty result.
const json& memberOrNull(const json& object, const char* key) {
    static const json null;
    const json* member = findMember(object, key);
    return member != nullptr ? *member : null;
}

std::vector<std::vector<uint8_t>> byteStrings(const json& array) {
    std::vector<std::vector<uint8_t>> values;
    for (const json& element : array) values.push_back(parseBytes(element));
    return values;
}

PIDValue parseDynamic(const json& dynamic) {
    PIDValue value;
    value.kind = PIDValue::Kind::Dynamic;
    DynamicGenerator& generator = value.dynamic;
    generator.function = parseString(dynamic, "function", "constant");
    generator.min = parseDouble(dynamic, "min", 0.0);
    generator.max = parseDouble(dynamic, "max", 0.0);
    generator.period = parseDouble(dynamic, "period", 0.0);
    generator.offset = parseDouble(dynamic, "offset", 0.0);
    generator.interpolation = parseString(dynamic, "interpolation", "smooth");
    if (const json* loop = findMember(dynamic, "loop"); loop != nullptr && loop->is_object()) {
        generator.startTime = parseDouble(*loop, "startTime", 0.0);
        generator.endTime = parseDouble(*loop, "endTime", 1.0);
        generator.mode = parseString(*loop, "mode", "forward");
    }
    if (const json* nodes = findMember(dynamic, "nodes"); nodes != nullptr && nodes->is_array()) {
        for (const json& node : *nodes) {
            generator.nodes.push_back(CurveNode{parseDouble(node, "time", 0.0), parseDouble(node, "value", 0.0)});
        }
        // The stable sort by time keeps nodes with equal times in document order, e.g. times 2, 0,
        // 2 become 0, 2, 2 with the two 2s in their original order.
        std::stable_sort(generator.nodes.begin(), generator.nodes.end(),
                         [](const CurveNode& a, const CurveNode& b) { return a.time < b.time; });
    }
    const json encoding = dynamic.value("encoding", json::object());
    value.encodingType = parseString(encoding, "type", "uint8");
    value.encodingScale = parseDouble(encoding, "scale", 1.0);
    value.encodingOffset = parseDouble(encoding, "offset", 0.0);
    return value;
}

// The first present form wins: "simple", then an object "dynamic", then "sequence"; a sequence
// object loops unless its "repeat" is text other than "loop". With none of them the value stays as
// default-constructed.
PIDValue parsePidValue(const json& entry) {
    PIDValue value;
    if (const json* simple = findMember(entry, "simple")) {
        value.simple = parseBytes(*simple);
        return value;
    }
    if (const json* dynamic = findMember(entry, "dynamic"); dynamic != nullptr && dynamic->is_object()) {
        return parseDynamic(*dynamic);
    }
    if (const json* sequence = findMember(entry, "sequence")) {
        value.kind = PIDValue::Kind::Sequence;
        if (sequence->is_array()) {
            value.responses = byteStrings(*sequence);
        } else if (sequence->is_object()) {
            value.loop = parseString(*sequence, "repeat", "loop") == "loop";
            if (const json* responses = findMember(*sequence, "responses");
                responses != nullptr && responses->is_array()) {
                value.responses = byteStrings(*responses);
            }
        }
    }
    return value;
}

// Covers the six C-locale whitespace characters; they are dropped from the VIN text below.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

PIDMap parsePidArray(const json& value) {
    PIDMap map;
    if (!value.is_array()) return map;
    for (const json& entry : value) {
        // Only the low eight bits of the id are kept, so 0x10C and 0x0C land on the same key; an
        // entry without "id" throws.
        const auto key = static_cast<uint8_t>(parseInt(entry.at("id")));
        PIDValue pid = parsePidValue(entry);
        map.emplace(key, std::move(pid));  // a later entry of the same id is read, then dropped
    }
    return map;
}

OBD2Session parseOBD2Session(const json& document) {
    OBD2Session session;
    const json& obd2 = document.at("obd2");
    ArbitrationFields arbitration = parseArbitration(obd2.at("arbitrationInfo"));
    session.requestId = arbitration.request;
    session.replyId = arbitration.reply;
    session.auxiliaryIds = std::move(arbitration.auxiliary);
    session.extendedRequest = arbitration.extendedRequest;
    session.extendedReply = arbitration.extendedReply;
    session.auxiliaryRequestExtensions = std::move(arbitration.auxiliaryRequestExtensions);

    session.vin = parseString(obd2, "vin", "");
    if (const json* frames = findMember(obd2, "frames"); frames != nullptr && frames->is_array()) {
        for (const json& element : *frames) {
            // An element without "pids" gives an empty frame; the frame count is checked only at
            // the end, after every other member has been read.
            session.frames.push_back(OBD2Frame{parsePidArray(element.value("pids", json::array()))});
        }
    }
    session.informational = parsePidArray(memberOrNull(obd2, "informational"));
    // An explicit informational entry 0x02 wins; otherwise one is built as 0x01 followed by the
    // VIN characters without whitespace, e.g. "AB C1" gives 01 41 42 43 31.
    if (!session.vin.empty() && session.informational.count(0x02) == 0) {
        PIDValue vin;
        vin.simple.push_back(0x01);
        for (const char c : session.vin) {
            if (!isBlank(c)) vin.simple.push_back(static_cast<uint8_t>(c));
        }
        session.informational.emplace(0x02, std::move(vin));
    }
    session.oxygenSensorMonitoring = parsePidArray(memberOrNull(obd2, "oxygenSensorMonitoring"));
    session.onBoardMonitoring = parsePidArray(memberOrNull(obd2, "onBoardMonitoring"));
    session.controlOperations = parsePidArray(memberOrNull(obd2, "controlOperations"));

    const std::vector<DTC> codes = parseDtcs(memberOrNull(obd2, "dtcs"));
    for (const DTC& code : codes) {
        // A code can land in both lists: status 0x0C is stored and pending, 0x08 stored only, 0x01
        // in neither.
        if ((code.status & 0x08) != 0) session.storedDtcs.push_back(code);
        if ((code.status & 0x04) != 0) session.pendingDtcs.push_back(code);
    }
    // A present "permanentDtcs" replaces the derivation even when it is not an array, which then
    // gives no permanent codes; derived codes need both 0x04 and 0x08 set.
    if (const json* permanent = findMember(obd2, "permanentDtcs")) {
        session.permanentDtcs = parseDtcs(*permanent);
    } else {
        for (const DTC& code : codes) {
            if ((code.status & 0x0C) == 0x0C) session.permanentDtcs.push_back(code);
        }
    }
    if (session.frames.empty()) throw std::runtime_error("OBD2 ECU needs at least one frame");
    return session;
}

void markFunctionalMultiframeResponder(OBD2Session& session, std::set<uint32_t>& seen) {
    session.multiframeSuppressedIds.clear();
    // An identifier already in `seen` from an earlier ECU, or repeated in this ECU's own list, is
    // suppressed; only its first occurrence is left off the suppressed list.
    for (const uint32_t id : session.auxiliaryIds) {
        if (!seen.insert(id).second) session.multiframeSuppressedIds.push_back(id);
    }
}

}  // namespace karv
