/*
 * Reads the "uds" member of a per-ECU document into a UDSSession. parseUDSSession fills timing
 * defaults and session rules, runs one reader per member list (identifiers, routines, security
 * levels, memory layout, custom services, the Tessaro extension), then reads trouble codes, their
 * format and availability mask, and start-up actions. Each reader appends to or keys into the
 * session passed by reference, and absent lists read as empty. Actions go through parseUDSAction,
 * which maps the shared action fields onto UDSAction.
 */
#include "spec/UDSDocument.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/uds/TessaroExtension.h"
#include "spec/DocumentValues.h"
#include "spec/EcuDocumentEntries.h"
#include "spec/SharedRecords.h"

namespace karv {

using nlohmann::json;

namespace {

void readArbitration(const json& uds, UDSSession& session) {
    ArbitrationFields arbitration = parseArbitration(arbitrationObject(uds));
    session.request = arbitration.request;
    session.reply = arbitration.reply;
    session.auxiliary = std::move(arbitration.auxiliary);
    session.extendedRequest = arbitration.extendedRequest;
    session.extendedReply = arbitration.extendedReply;
    session.auxiliaryRequestExtensions = std::move(arbitration.auxiliaryRequestExtensions);
}

void readIdentifiers(const json& uds, UDSSession& session) {
    for (const json& element : memberOrEmptyArray(uds, "identifiers")) {
        UDSIdentifier identifier;
        // Only the low 16 bits of the id are kept, so 0x1F190 is stored under 0xF190; a later
        // element with the same id replaces the earlier one.
        identifier.id = static_cast<uint16_t>(parseInt(element.at("id")));
        identifier.name = parseString(element, "name", "");
        identifier.delayMs = delayMember(element, "delayMs", "identifier delayMs");
        // "content" wins over "bytes", and its characters are copied as raw bytes.
        if (const json* content = findMember(element, "content")) {
            const std::string text = content->get<std::string>();
            identifier.bytes.assign(text.begin(), text.end());
        } else if (const json* bytes = findMember(element, "bytes")) {
            identifier.bytes = parseBytes(*bytes);
        }
        identifier.sequence = parseIdentifierSequence(element);
        identifier.readLevels = byteListMember(element, "readLevels");
        identifier.writeLevels = byteListMember(element, "writeLevels");
        const uint16_t key = identifier.id;
        session.identifiers.insert_or_assign(key, std::move(identifier));
    }
}

void readRoutines(const json& uds, UDSSession& session) {
    for (const json& element : memberOrEmptyArray(uds, "routines")) {
        UDSRoutine routine;
        // A routine without "id" is routine 0.
        routine.id = static_cast<uint16_t>(parseInt(element.value("id", json(0))));
        routine.name = parseString(element, "name", "");
        routine.ignoreOptionRecord = element.value("ignoreOptionRecord", false);
        routine.securityLevels = byteListMember(element, "securityLevels");
        routine.responses = parseRoutineResponses<UDSRoutineResponse>(element);
        routine.actions = parseActionList(element, parseUDSAction);

        // Merging keeps the first element's id and name; the flag is OR'ed and lists are appended
        // in document order, e.g. levels [1] then [3] give [1, 3], repeats kept.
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
    for (const json& element : memberOrEmptyArray(uds, "securityLevels")) {
        // Levels are kept in document order; repeated level numbers are not merged.
        UDSSecurityLevel level;
        level.level = static_cast<uint8_t>(parseInt(element.value("level", json(0))));
        readSecurityLevelBody(element, level, parseUDSAction);
        session.securityLevels.push_back(std::move(level));
    }
}

void readMemoryLayout(const json& uds, UDSSession& session) {
    for (const json& element : memberOrEmptyArray(uds, "memoryLayout")) {
        session.memoryLayout.push_back(parseMemoryBlock<UDSMemoryBlock>(element));
    }
}

void readCustomServices(const json& uds, UDSSession& session) {
    for (const json& element : memberOrEmptyArray(uds, "customServices")) {
        // A service the parser returns empty for is skipped.
        if (auto service = parseCustomService<UDSCustomService>(element, parseUDSAction)) {
            session.customServices.push_back(std::move(*service));
        }
    }
}

void readTessaro(const json& uds, UDSSession& session) {
    const json* setting = nullptr;
    const json* extensions = findMember(uds, "extensions");
    // "extensions"."tessaro" takes precedence over a top-level "tessaro" when both exist.
    if (extensions != nullptr && extensions->is_object() && extensions->contains("tessaro")) {
        setting = &(*extensions)["tessaro"];
    } else {
        setting = findMember(uds, "tessaro");
    }
    if (setting == nullptr) return;
    // true adds an extension with default settings and false adds none; an object with "enabled":
    // false, or any other type, also adds none.
    if (setting->is_boolean()) {
        if (setting->get<bool>()) session.extensions.push_back(std::make_unique<TessaroExtension>());
        return;
    }
    if (!setting->is_object() || !setting->value("enabled", true)) return;
    const auto number = [&](const char* key, uint64_t fallback) {
        return parseUnsigned(setting->value(key, json(fallback)));
    };
    // Each number is cut to its field width without a range check, e.g. a maximumBuffer of 70000
    // becomes 4464.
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
        // Base 0 lets the text carry its own base: "0x12" and "18" both give 18, and "022" is
        // octal 18; stoul throws on text without a leading number.
        value = std::stoul(text, &used, 0);
        trailing = used != text.size();
    } else if (member.is_number_unsigned()) {
        value = member.get<uint64_t>();
    } else if (member.is_number_integer()) {
        // A negative integer wraps to a huge unsigned value and is then rejected by the byte
        // check, e.g. -1; floats fall through to the throw below.
        value = static_cast<uint64_t>(member.get<int64_t>());
    } else {
        throw std::invalid_argument("dtcFormatIdentifier must be a byte integer or hex string");
    }
    // Text with anything after the number, e.g. "0x12z", is rejected just like a value above 0xFF.
    if (value > 0xFF || trailing) throw std::invalid_argument("dtcFormatIdentifier must fit one byte");
    return static_cast<uint8_t>(value);
}

uint8_t readDtcStatusAvailabilityMask(const json& member) {
    uint64_t value = 0;
    if (member.is_string()) {
        value = std::stoul(member.get_ref<const std::string&>(), nullptr, 0);
    } else if (member.is_number_float()) {
        const double number = member.get<double>();
        // Floats inside (-1, 256) are truncated toward zero, e.g. 255.9 gives 255 and -0.5 gives
        // 0.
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
    std::optional<ActionFields> fields = parseActionFields(value);
    // An item the shared parser rejects gives no action; callers skip it.
    if (!fields) return std::nullopt;
    return UDSAction{static_cast<UDSActionKind>(fields->kind), fields->request, fields->reply,
                     std::move(fields->auxiliary), fields->blockId};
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
    // Only bytes and status are carried over; a "dtcs" that is not an array gives no codes.
    for (DTC& code : parseDtcs(uds.value("dtcs", json::array()))) {
        session.dtcs.push_back(UDSDTC{std::move(code.bytes), code.status});
    }
    // Format identifier and availability mask are set only when present; otherwise the session's
    // own defaults stand.
    if (const json* format = findMember(uds, "dtcFormatIdentifier")) {
        session.dtcFormatIdentifier = readDtcFormatIdentifier(*format);
    }
    if (const json* mask = findMember(uds, "dtcStatusAvailabilityMask")) {
        session.dtcStatusAvailabilityMask = readDtcStatusAvailabilityMask(*mask);
    }
    // Items that parse to no action are dropped, so the list can be shorter than the document's.
    for (const json& item : memberOrEmptyArray(uds, "startupActions")) {
        if (auto action = parseUDSAction(item)) session.startupActions.push_back(std::move(*action));
    }
    session.dtcsClearingDelay = parseDouble(uds, "dtcsClearingDelay", 0.0);
    return session;
}

}  // namespace karv
