/*
 * Reads ODX XML into a Database of request and response PDUs, data-object bit lengths and
 * diagnostic layers, then works out a layer's inherited services and the constant leading bytes of
 * a PDU. collectDocument parses one text with pugixml, walks the whole tree for each element name,
 * and merges by ID with insert_or_assign, so a later element or document with the same ID replaces
 * an earlier one. collectLayerServices recurses over parent references, with an in-progress set
 * against cycles and a shared ResolutionBudget against fan-out. codedConstPrefix reads the
 * collected PDUs and uses paramWidth and the DOP bit lengths to place each constant byte.
 */
#include "diagdb-import/Database.h"

#include <map>

#include <stdexcept>
#include <utility>

namespace karv::odx {

// Only these six ASCII whitespace bytes count; other bytes, including any part of a multi-byte
// UTF-8 space, are kept.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strips from both ends; an empty or all-space text yields an empty string because begin reaches
// end in the first loop.
std::string trimAscii(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Accepts only plain decimal digits, with no sign, spaces or prefix; any base other than 10 and
// the empty text give nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view text, int base) {
    if (text.empty() || base != 10) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    size_t start = 0;
    while (start < text.size() && text[start] == '0') ++start;
    // UINT64_MAX has 20 digits, so more significant digits can never fit and are rejected before
    // the loop.
    if (text.size() - start > 20) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Guards value * 10 + digit against passing UINT64_MAX: value 1844674407370955161 with
        // digit 5 passes and gives UINT64_MAX, but with digit 6 the bound drops to
        // 1844674407370955160 and the parse fails.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Both walks are iterative: a deeply nested document must not exhaust the stack.
void collectNodesByName(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out) {
    // Depth-first, document-order walk of everything below node, excluding node itself; matches
    // are appended in the order they appear.
    pugi::xml_node current = node.first_child();
    while (current && current != node) {
        if (current.type() == pugi::node_element && name == current.name()) out.push_back(current);
        if (current.first_child()) {
            current = current.first_child();
            continue;
        }
        while (current != node && !current.next_sibling()) current = current.parent();
        if (current == node) break;
        current = current.next_sibling();
    }
}

// Concatenates every text and CDATA node below node in document order, each followed by a space so
// text split by child elements does not run together; parseLayer trims the trailing space.
void appendDescendantText(pugi::xml_node node, std::string& out) {
    pugi::xml_node current = node.first_child();
    while (current && current != node) {
        const pugi::xml_node_type type = current.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata) {
            out += current.value();
            out += ' ';
        }
        // Only elements are descended into; otherwise the walk matches collectNodesByName.
        if (type == pugi::node_element && current.first_child()) {
            current = current.first_child();
            continue;
        }
        while (current != node && !current.next_sibling()) current = current.parent();
        if (current == node) break;
        current = current.next_sibling();
    }
}

// Gives an empty string for a null node or a missing child, so callers can chain through absent
// elements; only the first child with that name is read, and its text is trimmed.
std::string childText(pugi::xml_node node, const char* name) {
    if (!node) return "";
    const pugi::xml_node child = node.child(name);
    if (!child) return "";
    return trimAscii(child.text().get());
}

std::optional<uint64_t> directBitLength(pugi::xml_node node) {
    // A BIT-LENGTH inside DIAG-CODED-TYPE wins; a direct BIT-LENGTH child is the fallback, and
    // missing or non-decimal values give nullopt.
    if (const pugi::xml_node coded = node.child("DIAG-CODED-TYPE")) {
        if (auto bits = parseUnsigned(childText(coded, "BIT-LENGTH"))) return bits;
    }
    return parseUnsigned(childText(node, "BIT-LENGTH"));
}

namespace {

// Tries xsi:type, then a plain type, then any attribute whose name ends in ":type", so another
// namespace prefix still matches; empty when none is present.
std::string paramType(pugi::xml_node param) {
    if (const pugi::xml_attribute a = param.attribute("xsi:type")) return a.value();
    if (const pugi::xml_attribute a = param.attribute("type")) return a.value();
    for (const pugi::xml_attribute a : param.attributes()) {
        const std::string_view name = a.name();
        if (name.size() >= 5 && name.substr(name.size() - 5) == ":type") return a.value();
    }
    return "";
}

// Missing or non-decimal children stay nullopt, and a missing DOP-REF leaves dopRef empty.
Param parseParam(pugi::xml_node element) {
    Param param;
    param.type = paramType(element);
    param.bytePosition = parseUnsigned(childText(element, "BYTE-POSITION"));
    param.bitLength = directBitLength(element);
    param.byteLength = parseUnsigned(childText(element, "BYTE-LENGTH"));
    param.codedValue = parseUnsigned(childText(element, "CODED-VALUE"));
    param.requestBytePos = parseUnsigned(childText(element, "REQUEST-BYTE-POS"));
    param.dopRef = element.child("DOP-REF").attribute("ID-REF").value();
    return param;
}

Layer parseLayer(pugi::xml_node element) {
    Layer layer;
    layer.id = element.attribute("ID").value();
    layer.shortName = childText(element, "SHORT-NAME");
    // longName and description stay unset, not empty, when the element holds no text.
    if (std::string longName = childText(element, "LONG-NAME"); !longName.empty()) layer.longName = std::move(longName);
    if (const pugi::xml_node desc = element.child("DESC")) {
        std::string text;
        appendDescendantText(desc, text);
        text = trimAscii(text);
        if (!text.empty()) layer.description = std::move(text);
    }
    // PARENT-REF entries keep document order, which decides which parent wins on a duplicate short
    // name during resolution.
    for (const pugi::xml_node ref : element.child("PARENT-REFS").children("PARENT-REF")) {
        ParentRef parent;
        parent.idRef = ref.attribute("ID-REF").value();
        for (const pugi::xml_node comm : ref.child("NOT-INHERITED-DIAG-COMMS").children("NOT-INHERITED-DIAG-COMM")) {
            const std::string name = comm.child("DIAG-COMM-SNREF").attribute("SHORT-NAME").value();
            // Empty short names are not recorded, so they never block a service.
            if (!name.empty()) parent.notInherited.insert(name);
        }
        layer.parentRefs.push_back(std::move(parent));
    }
    // Only DIAG-SERVICE children are read; other kinds of entry under DIAG-COMMS are ignored.
    for (const pugi::xml_node diag : element.child("DIAG-COMMS").children("DIAG-SERVICE")) {
        RawService service;
        service.id = diag.attribute("ID").value();
        service.shortName = childText(diag, "SHORT-NAME");
        if (std::string semantic = diag.attribute("SEMANTIC").value(); !semantic.empty()) {
            service.semantic = std::move(semantic);
        }
        service.requestRef = diag.child("REQUEST-REF").attribute("ID-REF").value();
        for (const pugi::xml_node ref : diag.child("POS-RESPONSE-REFS").children("POS-RESPONSE-REF")) {
            std::string id = ref.attribute("ID-REF").value();
            if (!id.empty()) service.posResponseRefs.push_back(std::move(id));
        }
        layer.services.push_back(std::move(service));
    }
    return layer;
}

// Elements without an ID are skipped. The ID is copied before the call because pdu itself is moved
// into the map in the same call.
void collectPdus(const pugi::xml_document& document, const char* name, std::map<std::string, Pdu>& into) {
    std::vector<pugi::xml_node> nodes;
    collectNodesByName(document, name, nodes);
    for (const pugi::xml_node node : nodes) {
        Pdu pdu = parsePdu(node);
        if (pdu.id.empty()) continue;
        std::string id = pdu.id;
        into.insert_or_assign(std::move(id), std::move(pdu));
    }
}

}  // namespace

// Params keep their PARAMS order, which codedConstPrefix relies on to find the leading constants.
Pdu parsePdu(pugi::xml_node element) {
    Pdu pdu;
    pdu.id = element.attribute("ID").value();
    pdu.shortName = childText(element, "SHORT-NAME");
    for (const pugi::xml_node param : element.child("PARAMS").children("PARAM")) pdu.params.push_back(parseParam(param));
    return pdu;
}

void collectDocument(Database& database, std::string_view text) {
    pugi::xml_document document;
    // If parsing fails, the exception is thrown before anything is merged, so the database is left
    // as it was.
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (parsed.status != pugi::status_ok) {
        throw std::runtime_error(std::string("failed to parse ODX XML: ") + parsed.description());
    }

    std::vector<pugi::xml_node> nodes;
    // A DATA-OBJECT-PROP without an ID or a readable bit length contributes nothing.
    collectNodesByName(document, "DATA-OBJECT-PROP", nodes);
    for (const pugi::xml_node node : nodes) {
        const std::string id = node.attribute("ID").value();
        if (id.empty()) continue;
        if (const auto bits = directBitLength(node)) database.dopBitLengths.insert_or_assign(id, *bits);
    }
    collectPdus(document, "REQUEST", database.requests);
    collectPdus(document, "POS-RESPONSE", database.posResponses);

    // All three layer kinds share one map, so an ID used by two kinds keeps the last one
    // collected, with ECU-VARIANT collected last. ecuVariantIds gets every ECU variant that has an
    // ID, even when an ID repeats.
    for (const char* kind : {"PROTOCOL", "BASE-VARIANT", "ECU-VARIANT"}) {
        nodes.clear();
        collectNodesByName(document, kind, nodes);
        const bool ecuVariant = std::string_view(kind) == "ECU-VARIANT";
        for (const pugi::xml_node node : nodes) {
            Layer layer = parseLayer(node);
            if (layer.id.empty()) continue;
            if (ecuVariant) database.ecuVariantIds.push_back(layer.id);
            std::string id = layer.id;
            database.layers.insert_or_assign(std::move(id), std::move(layer));
        }
    }
}

namespace {

// The counter is never rolled back, so every call within one resolution draws on the same
// allowance, and the first call that goes past the limit throws.
void charge(ResolutionBudget& budget, uint64_t amount) {
    budget.used += amount;
    if (budget.used > budget.limit) {
        throw std::runtime_error("ODX layer inheritance too large: parent references repeat layers too often");
    }
}

}  // namespace

std::vector<RawService> collectLayerServices(const std::string& layerId, const Database& database,
                                             std::set<std::string>& inProgress, ResolutionBudget& budget) {
    // A layer already on the current path (a cycle) or an unknown ID yields no services, not an
    // error.
    if (inProgress.count(layerId) != 0) return {};
    const auto found = database.layers.find(layerId);
    if (found == database.layers.end()) return {};
    // inProgress holds exactly the layers on the current recursion path, so its size is the
    // nesting depth.
    if (inProgress.size() >= ResolutionBudget::kMaxDepth) {
        throw std::runtime_error("ODX layer inheritance too deep: " + layerId);
    }
    // Each visit costs one unit, so a layer reached through many paths is charged every time it is
    // reached.
    charge(budget, 1);
    const Layer& layer = found->second;
    inProgress.insert(layerId);
    // The nearest definition of a short name wins: a layer's own service
    // replaces an inherited one at its place, and between parents the first
    // reference's stays. Services without a short name are never merged.
    std::vector<RawService> services;
    std::map<std::string, size_t> positionByName;
    try {
        // The order of parent references decides ties: among parents, the first reference that
        // passes on a short name keeps it.
        for (const ParentRef& parent : layer.parentRefs) {
            std::vector<RawService> inherited = collectLayerServices(parent.idRef, database, inProgress, budget);
            charge(budget, inherited.size());
            for (RawService& service : inherited) {
                // The exclusion list applies only to what this particular reference passes on.
                if (parent.notInherited.count(service.shortName) != 0) continue;
                if (!service.shortName.empty()) {
                    if (positionByName.count(service.shortName) != 0) continue;
                    positionByName.emplace(service.shortName, services.size());
                }
                services.push_back(std::move(service));
            }
        }
    } catch (...) {
        // The layer is taken off the path before rethrowing, so inProgress stays consistent for a
        // caller that catches and reuses it.
        inProgress.erase(layerId);
        throw;
    }
    charge(budget, layer.services.size());
    for (const RawService& own : layer.services) {
        if (!own.shortName.empty()) {
            // Example: the parents pass on A and B, and the layer's own services are B2 and C,
            // both with B's short name for B2; the result is A, B2, C, with B2 in B's place.
            const auto [position, added] = positionByName.emplace(own.shortName, services.size());
            if (!added) {
                services[position->second] = own;
                continue;
            }
        }
        services.push_back(own);
    }
    inProgress.erase(layerId);
    return services;
}

// Each call starts a fresh budget of kMaxWork.
std::vector<RawService> collectLayerServices(const std::string& layerId, const Database& database,
                                             std::set<std::string>& inProgress) {
    ResolutionBudget budget;
    return collectLayerServices(layerId, database, inProgress, budget);
}

// BYTE-LENGTH wins, then the param's own bit length rounded up to whole bytes (12 bits gives 2),
// then the referenced DOP's bit length rounded the same way; anything else counts as one byte. A
// zero length gives width zero.
uint64_t paramWidth(const Param& param, const Database& database) {
    if (param.byteLength) return *param.byteLength;
    if (param.bitLength) return *param.bitLength / 8 + (*param.bitLength % 8 != 0 ? 1 : 0);
    if (!param.dopRef.empty()) {
        const auto found = database.dopBitLengths.find(param.dopRef);
        if (found != database.dopBitLengths.end()) return found->second / 8 + (found->second % 8 != 0 ? 1 : 0);
    }
    return 1;
}

std::vector<uint8_t> codedConstPrefix(const Pdu* pdu, const Database& database) {
    std::vector<uint8_t> prefix;
    if (pdu == nullptr) return prefix;
    uint64_t cursor = 0;
    // Only the leading run of constant params counts: the first param of any other type ends the
    // prefix.
    for (const Param& param : pdu->params) {
        if (param.type != "CODED-CONST" && param.type != "PHYS-CONST" && param.type != "PHYSICAL-CONSTANT") break;
        // An explicit BYTE-POSITION moves the cursor, otherwise the param follows the previous
        // one; bytes skipped over by a jump stay zero.
        if (param.bytePosition) cursor = *param.bytePosition;
        const uint64_t width = paramWidth(param, database);
        // A constant without a coded value writes zero bytes.
        const uint64_t value = param.codedValue.value_or(0);
        // The second test catches wraparound of cursor + width; together the tests keep the resize
        // at or below kMaxPduBytes.
        if (cursor + width > kMaxPduBytes || cursor + width < cursor) {
            throw std::runtime_error("ODX constant parameter lies beyond any plausible PDU length");
        }
        // Only grows, so a param placed back inside earlier bytes overwrites them instead of
        // shrinking the prefix.
        if (prefix.size() < cursor + width) prefix.resize(cursor + width, 0);
        for (uint64_t i = 0; i < width; ++i) {
            // Big-endian: 0x22F1 at width 2 gives 22 F1. For widths over 8, the leading bytes
            // whose shift reaches 64 are written as zero, which avoids a shift wider than the
            // type.
            const uint64_t shift = 8 * (width - 1 - i);
            prefix[cursor + i] = shift >= 64 ? 0 : static_cast<uint8_t>((value >> shift) & 0xFF);
        }
        cursor += width;
    }
    return prefix;
}

}  // namespace karv::odx
