// Assembles the generated vehicle (vehicle text, ECU files, upload artifacts)
// and proves that it loads.
#include "buslog-import/GeneratedBundle.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "buslog-import/CustomServices.h"
#include "buslog-import/ExportModels.h"
#include "buslog-import/FakeClock.h"
#include "buslog-import/LogText.h"
#include "buslog-import/Vin.h"
#include "spec/PresetLoader.h"

namespace karv::canlog {

namespace {

// The ranges are compared directly, so the result does not depend on the C locale the way
// std::isalnum does.
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Identifiers are written with formatJsonHex at width 0, and the auxiliary list comes from
// auxiliaryIdsJson.
nlohmann::json arbitrationJson(const ConversationCandidate& c) {
    return {{"request", formatJsonHex(c.requestId, 0)},
            {"reply", formatJsonHex(c.responseId, 0)},
            {"auxiliary", auxiliaryIdsJson(c)}};
}

// A generated name that left the expected shape would be written by front
// ends at that path: refuse it outright.
const std::string& checkedName(const std::string& name) {
    // It returns its argument, so the check can wrap a name inline where the file is added. The
    // throw leaves buildGeneratedBundle before that file is stored.
    if (!isSafeGeneratedFileName(name)) throw std::runtime_error("generated file name is not safe: " + name);
    return name;
}

}  // namespace

// Only ASCII letters and digits survive, upper-cased. For example, "wvw zzz-1k" becomes
// "-WVWZZZ1K". The placeholder test runs after upper-casing and filtering, so a text that reduces
// to it also gives no suffix.
std::string vinFileSuffix(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (isAlnum(c)) kept.push_back(toUpperAscii(c));
    }
    if (kept.empty() || kept == kPlaceholderVin) return "";
    return "-" + kept;
}

// The stem must be non-empty and consist only of letters, digits and dashes. A dot or slash
// anywhere in it fails, so "ecus/../x.json" and "ecus/a.b.json" are both refused.
bool isSafeGeneratedFileName(std::string_view name) {
    std::string_view rest;
    if (name.starts_with("ecus/")) rest = name.substr(5);
    else if (name.starts_with("artifacts/")) rest = name.substr(10);
    else return false;
    std::string_view stem;
    if (rest.ends_with(".json")) stem = rest.substr(0, rest.size() - 5);
    else if (rest.ends_with(".bin")) stem = rest.substr(0, rest.size() - 4);
    else return false;
    if (stem.empty()) return false;
    for (char c : stem) {
        if (!isAlnum(c) && c != '-') return false;
    }
    return true;
}

GeneratedBundle buildGeneratedBundle(const std::vector<ConversationCandidate>& candidates, std::string_view vehicleName,
                                     std::string_view vin, const std::vector<IsoTpMessage>* messages) {
    // The given VIN text wins only when it keeps at least one letter or digit and is not the
    // placeholder. Otherwise the loop stops at the first candidate for which cleanVin yields a
    // value, and with none the placeholder is used.
    std::optional<std::string> chosen;
    if (!vinFileSuffix(vin).empty()) chosen = cleanVin(std::string(vin));
    for (size_t i = 0; !chosen && i < candidates.size(); ++i) chosen = cleanVin(candidates[i].vin);
    const std::string chosenVin = chosen ? *chosen : kPlaceholderVin;

    // The bus defaults to ISO-TP. The first TP2.0 candidate switches the whole bus to sae_tp20
    // with its channel parameters, and the break means later TP2.0 candidates are not consulted.
    nlohmann::json bus = {{"transportProfile", "isotp"}};
    for (const ConversationCandidate& c : candidates) {
        if (!c.tp20) continue;
        bus["transportProfile"] = "sae_tp20";
        bus["tp20"] = {{"testerId", formatJsonHex(c.tp20->setupRequestId, 0)},
                       {"applicationType", formatJsonHex(c.tp20->applicationType, 2)},
                       {"payloadCodec",
                        {{"defaultPrefix", formatJsonHex(c.tp20->defaultPrefix, 2)},
                         {"pendingPrefix", formatJsonHex(c.tp20->pendingPrefix, 2)}}}};
        break;
    }
    nlohmann::json vehicle = {{"name", vehicleName.empty() ? std::string("Imported Vehicle") : std::string(vehicleName)},
                              {"vin", chosenVin},
                              {"bus", std::move(bus)},
                              {"ecus", nlohmann::json::array()}};
    GeneratedBundle bundle;
    // The suffix is taken from the chosen VIN, so a placeholder VIN gives stems such as
    // "imported-ecu-1".
    const std::string suffix = vinFileSuffix(chosenVin);
    const std::vector<ConversationCandidate> ecus = groupCandidatesByEcu(candidates);
    for (size_t i = 0; i < ecus.size(); ++i) {
        const ConversationCandidate& entry = ecus[i];
        const std::string name = importedEcuName(entry);
        // Numbering is 1-based in the order returned by groupCandidatesByEcu. For example, the
        // third ECU of VIN "WVWZZZ1KZ6W000001" gets "imported-WVWZZZ1KZ6W000001-ecu-3".
        const std::string stem = "imported" + suffix + "-ecu-" + std::to_string(i + 1);
        const std::string path = "ecus/" + stem + ".json";
        const std::string protocol = toLower(entry.protocolHint);
        std::vector<TransferUpload> uploads;
        if (messages && !messages->empty()) uploads = collectTransferUploads(entry, messages);
        for (size_t k = 0; k < uploads.size(); ++k) {
            // The number is formatJsonHex's two-digit text without its first two characters. The
            // path is set before the export model is built, because the uploads with their paths
            // are handed to the builders below.
            uploads[k].artifactPath =
                "artifacts/" + stem + "-memory-" + formatJsonHex(static_cast<uint32_t>(k + 1), 2).substr(2) + "-upload.bin";
            bundle.artifacts.push_back({checkedName(uploads[k].artifactPath),
                                        std::string(uploads[k].data.begin(), uploads[k].data.end())});
        }
        nlohmann::json document;
        // The lower-cased hint selects the writer: "obd2", "kwp", and any other value gives UDS.
        if (protocol == "obd2") {
            document = buildObd2EcuSpec(entry, name, chosenVin);
        } else if (protocol == "kwp") {
            KwpExportModel m = buildKwpExportModel(entry, chosenVin, uploads, messages);
            // KWP2000 timing is fixed here, unlike UDS, which takes its p2 values from the model.
            nlohmann::json kwp = {{"arbitration", arbitrationJson(entry)},
                                  {"vin", m.vin},
                                  {"p2ServerMax", 0.05},
                                  {"p2extServerMax", 2.0},
                                  {"s3SessionTimeout", 5.0},
                                  {"commonIdentifiers", std::move(m.commonIdentifiers)},
                                  {"ecuIdentifiers", std::move(m.ecuIdentifiers)},
                                  {"localIdentifiers", std::move(m.localIdentifiers)},
                                  {"routines", std::move(m.routines)},
                                  {"sessionProfiles", std::move(m.sessionProfiles)},
                                  {"securityLevels", std::move(m.securityLevels)},
                                  {"memoryLayout", std::move(m.memoryLayout)},
                                  {"dtcs", std::move(m.dtcs)},
                                  {"customServices", customServicesJson(entry, m.handledRequests, "kwp")},
                                  {"startupActions", nlohmann::json::array()}};
            document = {{"name", name}, {"kind", "kwp"}, {"kwp", std::move(kwp)}};
            // Only TP2.0 entries get a transport block. A KWP2000 document without one on a TP2.0
            // bus is refused by validateGeneratedBundle.
            if (entry.tp20) {
                document["transport"] = {{"tp20",
                                          {{"fixedCanId", formatJsonHex(entry.tp20->setupResponseId, 0)},
                                           {"targetAddress", formatJsonHex(entry.tp20->targetAddress, 2)},
                                           {"rxIdP", formatJsonHex(entry.tp20->requestDataId, 0)}}}};
            }
        } else {
            UdsExportModel m = buildUdsExportModel(entry, chosenVin, uploads, messages);
            nlohmann::json uds = {{"arbitration", arbitrationJson(entry)},
                                  {"vin", m.vin},
                                  {"p2ServerMax", m.p2ServerMax},
                                  {"p2extServerMax", m.p2extServerMax},
                                  {"s3SessionTimeout", 5.0},
                                  {"identifiers", std::move(m.identifiers)},
                                  {"routines", std::move(m.routines)},
                                  {"securityLevels", std::move(m.securityLevels)},
                                  {"memoryLayout", std::move(m.memoryLayout)},
                                  {"dtcs", std::move(m.dtcs)},
                                  {"customServices", customServicesJson(entry, m.handledRequests, "uds")},
                                  {"startupActions", nlohmann::json::array()}};
            document = {{"name", name}, {"kind", "uds"}, {"uds", std::move(uds)}};
        }
        vehicle["ecus"].push_back({{"name", name}, {"path", path}});
        // The vehicle list and ecuFiles are filled in the same loop, so entry i of one matches
        // entry i of the other.
        bundle.ecuFiles.push_back({checkedName(path), dumpDocument(document)});
    }
    bundle.vehicleJson = dumpDocument(vehicle);
    return bundle;
}

bool validateGeneratedBundle(const GeneratedBundle& bundle, std::string& error) {
    try {
        // With the clock fixed, two validations of the same bundle cannot differ because of time.
        const FakeClock clock(0.0);
        {
            // The runtime lives only in this scope. Loading it is the proof, and it is released
            // before the JSON checks below.
            LoadedRuntime runtime = PresetLoader::loadVehicleBundle(bundle.vehicleJson, bundle.ecuFiles, clock);
        }
        // A KWP2000 ECU without a TP2.0 channel ignores every frame on a TP2.0
        // bus: such a vehicle loads but cannot answer.
        const nlohmann::json vehicle = nlohmann::json::parse(bundle.vehicleJson);
        // value() returns "" for a missing profile, so such a vehicle is treated as not TP2.0 and
        // no KWP2000 check runs.
        const bool tp20Bus = vehicle.contains("bus") && vehicle["bus"].value("transportProfile", "") == "sae_tp20";
        if (tp20Bus) {
            for (const BundleFile& file : bundle.ecuFiles) {
                const nlohmann::json document = nlohmann::json::parse(file.content);
                // Only KWP2000 documents need a transport block here; UDS and OBD-II documents are
                // not inspected.
                if (document.value("kind", "") == "kwp" && !document.contains("transport")) {
                    error = "generated vehicle mixes TP2.0 and ISO-TP KWP2000 ECUs on one bus; select one kind with "
                            "--select-candidates-json";
                    return false;
                }
            }
        }
        // The message is cleared on success, so the caller never sees a stale one next to true.
        error.clear();
        return true;
    } catch (const std::exception& e) {
        // Loader refusals and JSON parse errors both arrive here, and their message becomes the
        // error text.
        error = e.what();
        return false;
    }
}

}  // namespace karv::canlog
