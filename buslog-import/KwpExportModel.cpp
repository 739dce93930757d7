// The content of a generated KWP2000 ECU file from one conversation.
#include <map>

#include "buslog-import/CustomServices.h"
#include "buslog-import/ExportModels.h"
#include "buslog-import/SecurityPairs.h"
#include "buslog-import/Vin.h"
#include "model/BytesLess.h"

namespace karv::canlog {

namespace {

// Names for identification options 0x80 to 0x9F. Any other option gets a name built from its hex
// value.
std::string ecuIdentificationName(uint8_t option) {
    switch (option) {
        case 0x80: return "ECUIdentificationDataTable";
        case 0x81: return "ECUIdentificationScalingTable";
        case 0x86: return "ActiveDiagnosticSession";
        case 0x87: return "VehicleManufacturerSparePartNumber";
        case 0x88: return "VehicleManufacturerECUSoftwareNumber";
        case 0x89: return "VehicleManufacturerECUSoftwareVersionNumber";
        case 0x8A: return "SystemSupplierIdentifier";
        case 0x8B: return "ECUManufacturingDate";
        case 0x8C: return "ECUSerialNumber";
        case 0x8D: return "SupportedFunctionalUnits";
        case 0x8E: return "VehicleManufacturerKitAssemblyPartNumber";
        case 0x90: return "VIN";
        case 0x91: return "VehicleManufacturerECUHardwareNumber";
        case 0x92: return "SystemSupplierECUHardwareNumber";
        case 0x93: return "SystemSupplierECUHardwareVersionNumber";
        case 0x94: return "SystemSupplierECUSoftwareNumber";
        case 0x95: return "SystemSupplierECUSoftwareVersionNumber";
        case 0x96: return "ExhaustRegulationOrTypeApprovalNumber";
        case 0x97: return "SystemNameOrEngineType";
        case 0x98: return "RepairShopCodeOrTesterSerialNumber";
        case 0x99: return "ProgrammingDate";
        case 0x9A: return "CalibrationRepairShopCodeOrCalibrationEquipmentSerialNumber";
        case 0x9B: return "CalibrationDate";
        case 0x9C: return "CalibrationEquipmentSoftwareNumber";
        case 0x9D: return "ECUInstallationDate";
        case 0x9E: return "ODXFileIdentifier";
        case 0x9F: return "ODXFileVersion";
        default: return "KWP_ECU_Identifier_" + plainHexText(option);
    }
}

// The data (after `header` bytes) of the responses that begin with `lead`.
std::vector<Bytes> positiveData(const RequestEntry& e, const Bytes& lead, size_t header) {
    std::vector<Bytes> data;
    for (const Bytes& a : e.responses) {
        if (a.size() < lead.size() || a.size() < header) continue;
        if (!std::equal(lead.begin(), lead.end(), a.begin())) continue;
        data.emplace_back(a.begin() + static_cast<long>(header), a.end());
    }
    return data;
}

// The test given to finalResponsesAreAllMatching requires at least two bytes that start with the
// lead.
bool accepted(const RequestEntry& e, uint8_t service, const Bytes& lead) {
    return finalResponsesAreAllMatching(service, e.responses, [&](const Bytes& a) {
        return a.size() >= std::max<size_t>(lead.size(), 2) && std::equal(lead.begin(), lead.end(), a.begin());
    });
}

}  // namespace

KwpExportModel buildKwpExportModel(const ConversationCandidate& candidate, const std::string& vehicleVin,
                                   const std::vector<TransferUpload>& uploads,
                                   const std::vector<IsoTpMessage>* messages) {
    KwpExportModel model;
    // The candidate's VIN is preferred. A valid 1A 90 answer below replaces it.
    model.vin = candidate.vin ? *candidate.vin : vehicleVin;
    const std::vector<RequestEntry> entries = requestEntries(candidate);

    // Security access is handled first, marking the requests of seed and key pairs as handled.
    const std::set<std::string> seedsAccepted = acceptedSeedRequests(entries);
    model.handledRequests.insert(seedsAccepted.begin(), seedsAccepted.end());
    const std::vector<SecurityPair> pairs = securityPairs(candidate, entries, messages);
    for (const SecurityPair& p : pairs) {
        model.handledRequests.insert(p.keyEntry->requestHex);
        if (p.seedRequestHex) model.handledRequests.insert(*p.seedRequestHex);
    }
    model.securityLevels = securityLevelsJson(pairs);

    // The maps are keyed by identifier, so every list built after the loop comes out in ascending
    // order.
    std::map<uint8_t, nlohmann::json> sessions, ecuIds, localIds;
    std::map<uint16_t, nlohmann::json> commonIds;
    std::map<Bytes, uint8_t, BytesLess> dtcs;
    std::map<uint8_t, nlohmann::json> routines;
    std::map<std::pair<uint8_t, std::string>, nlohmann::json> routineEntries;

    for (const RequestEntry& e : entries) {
        const Bytes& r = e.request;
        const size_t n = r.size();
        const uint8_t sid = r[0];
        // Session control with one sub-byte makes a profile only when there is exactly one
        // distinct positive answer. Otherwise the request is neither listed nor handled.
        if (n == 2 && sid == 0x10) {
            const uint8_t s = r[1];
            const auto distinct = uniquePayloads(positiveData(e, {0x50, s}, 2));
            if (distinct.size() != 1) continue;
            sessions[s] = {{"session", formatJsonHex(s, 2)}, {"responseData", bytesToHex(distinct.front())}, {"delayMs", 0}};
            if (accepted(e, 0x10, {0x50, s})) model.handledRequests.insert(e.requestHex);
        } else if (sid == 0x12 || sid == 0x13 || sid == 0x14 || sid == 0x17 || sid == 0x18) {
            const std::vector<Bytes> final = finalResponsesFor(sid, e.responses);
            if (sid == 0x17) {
                for (const Bytes& a : final) {
                    if (a.size() < 6 || a[0] != 0x57) continue;
                    // Records of four bytes follow the two-byte header: three code bytes, then a
                    // status. Response 57 01 12 34 56 08 gives code 12 34 56 with status 08. A
                    // repeated code keeps the last status.
                    for (size_t i = 5; i < a.size(); i += 4) dtcs[Bytes{a[i - 3], a[i - 2], a[i - 1]}] = a[i];
                }
            } else if (sid == 0x12 && n >= 5) {
                for (const Bytes& a : final) {
                    if (a.empty() || a[0] != 0x52) continue;
                    const Bytes code{r[n - 2], r[n - 1]};
                    if (code != Bytes{0, 0}) dtcs.emplace(code, 0x08);
                    break;
                }
            }
            if (isHandledByKwpBaseHandler(r, e.responses)) model.handledRequests.insert(e.requestHex);
        } else if (n >= 2 && sid == 0x1A) {
            const uint8_t o = r[1];
            const auto distinct = uniquePayloads(positiveData(e, {0x5A, o}, 2));
            if (distinct.empty()) continue;
            if (o == 0x90) {
                // The VIN is taken from the first distinct answer only if cleanVin accepts its
                // printable text.
                if (auto vin = cleanVin(printableText(distinct.front()))) model.vin = *vin;
            }
            ecuIds[o] = identifierItem(o, 2, ecuIdentificationName(o), distinct);
            // Handled only when the answer never varied and the final responses match.
            if (distinct.size() == 1 && accepted(e, 0x1A, {0x5A, o})) model.handledRequests.insert(e.requestHex);
        } else if (n >= 2 && sid == 0x21) {
            const uint8_t id = r[1];
            const auto distinct = uniquePayloads(positiveData(e, {0x61, id}, 2));
            if (distinct.empty()) continue;
            localIds[id] = identifierItem(id, 2, "KWP_Local_Identifier_" + plainHexText(id), distinct);
            if (distinct.size() == 1 && accepted(e, 0x21, {0x61, id})) model.handledRequests.insert(e.requestHex);
        } else if (n == 3 && sid == 0x22) {
            // Only single-identifier reads make entries; longer reads stay
            // custom services with their recorded answers.
            const uint16_t d = static_cast<uint16_t>(r[1] * 256 + r[2]);
            // Request 22 F1 90 gives identifier 0xF190 and expects answers starting 62 F1 90.
            const auto distinct = uniquePayloads(positiveData(e, {0x62, r[1], r[2]}, 3));
            if (distinct.empty()) continue;
            commonIds[d] = identifierItem(d, 4, commonDidName(d), distinct);
            if (distinct.size() == 1 && accepted(e, 0x22, {0x62, r[1], r[2]})) model.handledRequests.insert(e.requestHex);
        } else if (n >= 2 && (sid == 0x31 || sid == 0x32 || sid == 0x33)) {
            // Services 0x31, 0x32 and 0x33 fill the start, stop and results responses, chosen by
            // sid minus 0x31.
            const uint8_t routine = r[1];
            const uint8_t positive = static_cast<uint8_t>(sid + 0x40);
            const auto distinct = uniquePayloads(positiveData(e, {positive, routine}, 2));
            if (distinct.size() != 1) continue;
            const Bytes option(r.begin() + 2, r.end());
            const std::string optionText = bytesToHex(option);
            // Entries are keyed by routine and option bytes. A start and a results request with
            // the same option share one entry, while different options make separate entries.
            auto [it, created] = routineEntries.try_emplace({routine, optionText});
            if (created) {
                // An empty option is stored as an empty array, not an empty string.
                it->second = {{"optionRecord", option.empty() ? nlohmann::json::array() : nlohmann::json(optionText)},
                              {"delay", 0}};
            }
            static constexpr const char* kKeys[] = {"startResponse", "stopResponse", "resultsResponse"};
            it->second[kKeys[sid - 0x31]] = bytesToHex(distinct.front());
            // The routine object is reset each time with empty responses; they are filled in after
            // the loop.
            routines[routine] = {{"id", formatJsonHex(routine, 2)},
                                 {"name", "KWP_Routine_" + plainHexText(routine)},
                                 {"ignoreOptionRecord", false},
                                 {"responses", nlohmann::json::array()}};
            if (accepted(e, sid, {positive, routine})) model.handledRequests.insert(e.requestHex);
        }
    }

    for (auto& [id, item] : commonIds) model.commonIdentifiers.push_back(std::move(item));
    for (auto& [id, item] : ecuIds) model.ecuIdentifiers.push_back(std::move(item));
    for (auto& [id, item] : localIds) model.localIdentifiers.push_back(std::move(item));
    for (auto& [id, item] : sessions) model.sessionProfiles.push_back(std::move(item));
    for (const auto& [code, status] : dtcs) {
        nlohmann::json names = nlohmann::json::array();
        // Bit 0x04 means pending and bit 0x08 means confirmed, and a status with neither counts as
        // confirmed. 0x0C gives both names, and 0x00 gives only "confirmedDTC".
        if (status & 0x04) names.push_back("pendingDTC");
        if ((status & 0x08) || names.empty()) names.push_back("confirmedDTC");
        model.dtcs.push_back({{"bytes", bytesToHex(code)}, {"status", std::move(names)}});
    }
    for (auto& [routine, object] : routines) {
        nlohmann::json responses = nlohmann::json::array();
        for (auto& [key, entry] : routineEntries) {
            if (key.first == routine) responses.push_back(entry);
        }
        // The option is ignored only when there is a single response whose option is empty.
        const bool noOption = responses.size() == 1 && (responses[0]["optionRecord"] == nlohmann::json::array() ||
                                                         responses[0]["optionRecord"] == "");
        object["ignoreOptionRecord"] = noOption;
        object["responses"] = std::move(responses);
        model.routines.push_back(std::move(object));
    }
    // The layout sees the handled set as it stands here; requests marked by the loop below are not
    // yet in it.
    model.memoryLayout = chooseMemoryLayout(uploads, entries, model.handledRequests);
    for (const RequestEntry& e : entries) {
        if (isNativelyHandledService(e.requestHex, e.responses, "kwp")) model.handledRequests.insert(e.requestHex);
    }
    return model;
}

}  // namespace karv::canlog
