/*
 * Builds the emulated ECUs of one vehicle from JSON, read either from files beside a vehicle file
 * or from an in-memory bundle of named documents. Both entry points parse the vehicle, then give a
 * VehicleBuild a resolver that turns an entry's "path" text into a per-ECU document. VehicleBuild
 * walks "ecus" in order: each entry is resolved or synthesized inline, parsed by the UDS, KWP or
 * OBD-II reader, checked for identifiers no CAN frame can carry and appended to the runtime.
 * Afterwards ECUs sharing a name are joined into protocol groups and the K-Line binding runs on
 * the finished runtime.
 */
#include "spec/PresetLoader.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "model/DiagnosticResponder.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/DocumentValues.h"
#include "spec/InlineEcuDocuments.h"
#include "spec/KLineBinding.h"
#include "spec/KWPDocument.h"
#include "spec/OBD2Document.h"
#include "spec/UDSDocument.h"

namespace karv {

using nlohmann::json;

TransportProfile parseTransportProfile(const json& vehicle) {
    const json* bus = findMember(vehicle, "bus");
    // A missing or non-object "bus" and any unrecognised profile text, e.g. "can", all give plain
    // isotp without an error.
    if (bus == nullptr || !bus->is_object()) return TransportProfile::isotp;
    const std::string text = parseString(*bus, "transportProfile", "isotp");
    if (text == "isotp_fd") return TransportProfile::isotpFd;
    if (text == "sae_tp20") return TransportProfile::saeTp20;
    return TransportProfile::isotp;
}

MinimumConsecutiveFrameSpacing parseMinimumConsecutiveFrameSpacing(const json& entry) {
    MinimumConsecutiveFrameSpacing spacing;
    const json* emulation = findMember(entry, "emulation");
    if (emulation == nullptr) return spacing;
    if (!emulation->is_object()) throw std::runtime_error("ECU emulation must be an object");

    if (const json* us = findMember(*emulation, "minimumConsecutiveFrameSpacingUs")) {
        // Floats and negative signed integers are refused here, so parseUnsigned sees only
        // non-negative integers; 4294967296 passes this test and is stopped by the range check.
        if (!us->is_number_integer() || (!us->is_number_unsigned() && us->get<int64_t>() < 0)) {
            throw std::runtime_error("minimumConsecutiveFrameSpacingUs must be a non-negative integer");
        }
        const uint64_t value = parseUnsigned(*us);
        if (value > 0xFFFFFFFFu) throw std::runtime_error("minimumConsecutiveFrameSpacingUs exceeds uint32 range");
        spacing.minimumConsecutiveFrameSpacingUs = static_cast<uint32_t>(value);
    }
    if (const json* ids = findMember(*emulation, "minimumConsecutiveFrameSpacingServiceIds")) {
        if (!ids->is_array()) throw std::runtime_error("minimumConsecutiveFrameSpacingServiceIds must be an array");
        for (const json& item : *ids) {
            const uint64_t value = parseUnsigned(item);
            // Each id must fit one byte: 0x22 is kept, 256 throws.
            if (value >= 0x100) {
                throw std::runtime_error("minimumConsecutiveFrameSpacingServiceIds contains a value above 0xFF");
            }
            spacing.minimumConsecutiveFrameSpacingServiceIds.push_back(static_cast<uint8_t>(value));
        }
    }
    return spacing;
}

namespace {

// An identifier the ECU answers on must fit a CAN frame; otherwise the ECU
// would load and then lose every answer (building the frame throws on the bus).
void checkAnswerIdentifier(const std::string& ecuName, const char* what, uint32_t id) {
    // 1 << 29 is 0x20000000, so 0x1FFFFFFF is the highest identifier accepted; the buffer holds
    // "0x" plus up to eight hex digits.
    if (id < (1u << 29)) return;
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(id));
    throw std::runtime_error("ECU '" + ecuName + "' " + what + " " + text + " exceeds the 29-bit range");
}

// A setArbitration action that an engine runs moves the reply identifier at
// run time; one no CAN frame can carry would silence the ECU from then on.
// Start-up actions are never applied, so they are left alone.
// `replyOf` gives the reply a setArbitration action sets, if any.
template <typename Action, typename ReplyOf>
void checkActionReplies(const std::string& ecuName, const std::vector<Action>& actions, ReplyOf replyOf) {
    for (const Action& action : actions) {
        if (const std::optional<uint32_t> reply = replyOf(action)) {
            checkAnswerIdentifier(ecuName, "setArbitration reply identifier", *reply);
        }
    }
}

// For UDS the routines, security levels and custom services are checked; the KWP overload below
// checks only security levels and custom services.
void checkActionReplies(const std::string& ecuName, const UDSSession& session) {
    const auto replyOf = [](const UDSAction& action) {
        return action.kind == UDSActionKind::setArbitration ? action.reply : std::nullopt;
    };
    for (const auto& [id, routine] : session.routines) checkActionReplies(ecuName, routine.actions, replyOf);
    for (const UDSSecurityLevel& level : session.securityLevels) checkActionReplies(ecuName, level.actions, replyOf);
    for (const UDSCustomService& service : session.customServices) {
        checkActionReplies(ecuName, service.actions, replyOf);
    }
}

void checkActionReplies(const std::string& ecuName, const KWPSession& session) {
    const auto replyOf = [](const KWPAction& action) {
        return action.kind == KWPAction::setArbitration ? action.replyId : std::nullopt;
    };
    for (const KWPSecurityLevel& level : session.securityLevels) checkActionReplies(ecuName, level.actions, replyOf);
    for (const KWPCustomService& service : session.customServices) {
        checkActionReplies(ecuName, service.actions, replyOf);
    }
}

json readJson(const std::filesystem::path& path) {
    // A directory opens as a stream here, but reading it fails with a
    // confusing stream error, so it is refused like any unopenable file.
    std::error_code ignored;
    std::ifstream input(path, std::ios::binary);
    // The error_code form of is_directory does not throw; a status it cannot read counts as not a
    // directory.
    if (!input || std::filesystem::is_directory(path, ignored)) {
        throw std::runtime_error("failed to open JSON file: " + path.string());
    }
    return parseDocumentStream(input);
}

// One load in progress: the vehicle's settings, the ECUs built so far and the
// state shared between its entries.
class VehicleBuild {
public:
    // Gives the per-ECU document that a file entry's "path" text names.
    using FileResolver = std::function<json(const std::string& pathText)>;

    // `vehicle` is held by reference and must outlive the build; both entry points pass a local
    // that lives until run() returns. VIN and transport profile are read once here and applied to
    // every entry.
    VehicleBuild(const json& vehicle, const Clock& clock, FileResolver resolveFile)
        : vehicle(vehicle),
          clock(clock),
          resolveFile(std::move(resolveFile)),
          vin(vehicle.value("vin", std::string())),
          profile(parseTransportProfile(vehicle)) {}

    // Builds every entry of "ecus", the protocol groups and the K-Line binding.
    LoadedRuntime run() && {
        // run() is callable only on an rvalue because it moves the runtime out. Groups need every
        // ECU built first, and the K-Line binding sees the complete runtime; if any step throws,
        // the partly filled runtime dies with the VehicleBuild.
        for (const json& entry : vehicle.at("ecus")) buildEntry(entry);
        wireProtocolGroups();
        bindKLine(runtime, vehicle);
        return std::move(runtime);
    }

private:
    void buildEntry(const json& entry) {
        // The name falls back to the role, which falls back to "ECU", so several unnamed entries
        // share one name and end up in one protocol group.
        const std::string role = entry.value("role", std::string("ECU"));
        const std::string name = entry.value("name", role);
        // Spacing is parsed before the document, so an invalid "emulation" is reported even when
        // the document would fail too.
        const MinimumConsecutiveFrameSpacing spacing = parseMinimumConsecutiveFrameSpacing(entry);

        json document;
        if (entry.contains("path")) {
            document = resolveFile(entry["path"].get<std::string>());
            const std::string kind = document.value("kind", std::string());
            if (kind != "uds" && kind != "kwp" && kind != "obd2") {
                throw std::runtime_error("unsupported ECU spec kind: " + kind);
            }
        } else {
            const std::string protocol = entry.value("protocol", std::string());
            const std::string kind = entry.value("kind", std::string());
            // Protocol and kind are tested together in the order kwp, obd2, uds, so "protocol":
            // "uds" with "kind": "kwp" builds a KWP2000 ECU.
            if (protocol == "kwp" || kind == "kwp") {
                document = inlineKWPSpec(entry);
            } else if (protocol == "obd2" || kind == "obd2") {
                document = inlineOBD2Spec(entry, vin);
            } else if (protocol == "uds" || kind == "uds") {
                document = inlineUDSSpec(entry);
            } else {
                throw std::runtime_error("unsupported inline ECU protocol: " + protocol);
            }
        }
        buildEcu(name, document, spacing);
    }

    void buildEcu(const std::string& name, const json& document, const MinimumConsecutiveFrameSpacing& spacing) {
        const std::string kind = document.value("kind", std::string());
        // Any kind other than "uds" and "kwp" is read as OBD-II, where parseOBD2Session throws if
        // the document has no "obd2".
        std::unique_ptr<DiagnosticResponder> ecu;
        if (kind == "uds") {
            UDSSession session = parseUDSSession(document);
            session.transportProfile = profile;
            checkAnswerIdentifier(name, "reply identifier", session.reply);
            checkActionReplies(name, session);
            ecu = std::make_unique<UDSECU>(name, std::move(session), &clock,
                                           spacing.minimumConsecutiveFrameSpacingUs,
                                           spacing.minimumConsecutiveFrameSpacingServiceIds);
        } else if (kind == "kwp") {
            KWPSession session = parseKWPSession(document);
            session.transportProfile = profile;
            session.tp20 = parseTP20Endpoint(document, vehicle);
            // Under sae_tp20 with a TP2.0 endpoint only the endpoint's set-up identifier is
            // checked; the reply identifier and the setArbitration replies are skipped.
            if (profile == TransportProfile::saeTp20 && session.tp20) {
                checkAnswerIdentifier(name, "TP2.0 set-up answer identifier", session.tp20->fixedCanId);
            } else {
                checkAnswerIdentifier(name, "reply identifier", session.replyId);
                checkActionReplies(name, session);
            }
            ecu = std::make_unique<KWPECU>(name, std::move(session), &clock,
                                           spacing.minimumConsecutiveFrameSpacingUs,
                                           spacing.minimumConsecutiveFrameSpacingServiceIds);
        } else {
            OBD2Session session = parseOBD2Session(document);
            session.transportProfile = profile;
            checkAnswerIdentifier(name, "reply identifier", session.replyId);
            // The shared functionalIds set makes entry order decide which OBD-II ECU answers
            // multi-frame on a functional identifier that several list.
            markFunctionalMultiframeResponder(session, functionalIds);
            // UDS and KWP ECUs take the clock by pointer plus the spacing settings; the OBD-II ECU
            // takes the clock by reference and no spacing.
            ecu = std::make_unique<OBD2ECU>(name, std::move(session), clock);
        }
        // The raw pointer is taken before the move into participants; moving the unique_ptr leaves
        // the ECU in place, so the pointer stays valid as long as the runtime.
        protocolGroups[name].push_back(ecu.get());
        runtime.participants.push_back(std::move(ecu));
    }

    // ECUs built under one name answer as one group.
    void wireProtocolGroups() {
        for (const auto& [name, members] : protocolGroups) {
            // A name with one ECU gets no group and keeps its protocolGroup as constructed; groups
            // form in name order, each listing its members in build order.
            if (members.size() < 2) continue;
            const auto group = std::make_shared<const DiagnosticResponder::ProtocolGroup>(members);
            for (DiagnosticResponder* member : members) member->protocolGroup = group;
        }
    }

    const json& vehicle;
    const Clock& clock;
    FileResolver resolveFile;
    std::string vin;
    TransportProfile profile;
    LoadedRuntime runtime;
    std::map<std::string, std::vector<DiagnosticResponder*>> protocolGroups;
    std::set<uint32_t> functionalIds;
};

}  // namespace

LoadedRuntime PresetLoader::loadVehicle(const std::filesystem::path& path, const Clock& clock) {
    // The file stem, e.g. "engine" for "presets/engine.json", is handed to
    // vehicleFromMaybeSingleEcuSpec along with the parsed file.
    const json vehicle = vehicleFromMaybeSingleEcuSpec(readJson(path), path.stem().string());
    const std::filesystem::path base = path.parent_path();
    // Path texts resolve against the vehicle file's directory, and an absolute one replaces it
    // under std::filesystem's operator/. The lambda holds `base` by reference, which lives until
    // run() returns.
    return VehicleBuild(vehicle, clock, [&base](const std::string& pathText) { return readJson(base / pathText); })
        .run();
}

LoadedRuntime PresetLoader::loadVehicleBundle(std::string_view vehicleJson, const std::vector<BundleFile>& files,
                                              const Clock& clock) {
    const json vehicle = vehicleFromMaybeSingleEcuSpec(parseDocumentText(vehicleJson), "InlineECU");
    // The vehicle's own settings are read before the files are looked at.
    (void)vehicle.value("vin", std::string());
    (void)parseTransportProfile(vehicle);

    std::unordered_map<std::string, json> index;
    for (const BundleFile& file : files) {
        // Names are compared after normalizeBundleFileName, so two files that normalize to one
        // name are rejected as duplicates even if spelled differently.
        std::string name = normalizeBundleFileName(file.name);
        if (index.count(name) != 0) throw std::runtime_error("duplicate bundle ECU file: " + name);
        json document;
        try {
            document = parseDocumentText(file.content);
        } catch (const std::exception& error) {
            // The parse error is rethrown with the normalized file name, so the message tells
            // which bundle file failed.
            throw std::runtime_error("failed to parse bundle ECU file '" + name + "': " + error.what());
        }
        index.emplace(std::move(name), std::move(document));
    }
    return VehicleBuild(vehicle, clock,
                        [&index](const std::string& pathText) {
                            // The lambda returns the indexed document by value, so each entry
                            // naming a file gets its own copy; files no entry names are parsed but
                            // never used.
                            const std::string name = normalizeBundleFileName(pathText);
                            const auto found = index.find(name);
                            if (found == index.end()) {
                                throw std::runtime_error("inline vehicle JSON cannot resolve ECU path: " + name);
                            }
                            return found->second;
                        })
        .run();
}

}  // namespace karv
