// The vehicle specification of a run: every stored positive answer sorted into
// inline UDS, KWP2000 and OBD-II sections, one set per ECU, so that the
// emulated vehicle answers the same reads with the same bytes.

#include <algorithm>
#include <map>
#include <set>

#include "karv/analysis/VehicleAnalysis.h"
#include "model/kwp/KWPSession.h"

namespace karv {

namespace {

using Json = nlohmann::json;
using Bytes = VehicleAnalysis::Bytes;

// Indexed by bit position 0..7 of a DTC status byte. Bit 0 is the first name.
constexpr const char* kDtcStatusBitNames[] = {"testFailed",
                                              "testFailedThisOperationCycle",
                                              "pendingDTC",
                                              "confirmedDTC",
                                              "testNotCompletedSinceLastClear",
                                              "testFailedSinceLastClear",
                                              "testNotCompletedThisOperationCycle",
                                              "warningIndicatorRequested"};

// Names for identifiers 0xF180..0xF19F, indexed by did - 0xF180. For example, 0xF18C gives index
// 12, "ECU Serial Number".
constexpr const char* kStandardIdentifierNames[32] = {
    "Boot Software Identification",
    "Application Software Identification",
    "Application Data Identification",
    "Boot Software Fingerprint",
    "Application Software Fingerprint",
    "Application Data Fingerprint",
    "Active Diagnostic Session",
    "Vehicle Manufacturer Spare Part Number",
    "Vehicle Manufacturer ECU Software Number",
    "Vehicle Manufacturer ECU Software Version Number",
    "System Supplier Identifier",
    "ECU Manufacturing Date",
    "ECU Serial Number",
    "Supported Functional Units",
    "Vehicle Manufacturer Kit Assembly Part Number",
    "Regulation X Software Identification Numbers",
    "VIN",
    "Vehicle Manufacturer ECU Hardware Number",
    "System Supplier ECU Hardware Number",
    "System Supplier ECU Hardware Version Number",
    "System Supplier ECU Software Number",
    "System Supplier ECU Software Version Number",
    "Exhaust Regulation or Type Approval Number",
    "System Name or Engine Type",
    "Repair Shop Code or Tester Serial Number",
    "Programming Date",
    "Calibration Repair Shop Code or Calibration Equipment Serial Number",
    "Calibration Date",
    "Calibration Equipment Software Number",
    "ECU Installation Date",
    "ODX File",
    "Entity",
};

// Names the set bits from low to high. For example, status 0x09 sets bits 0 and 3, giving
// ["testFailed", "confirmedDTC"].
Json statusNames(uint8_t status) {
    Json names = Json::array();
    for (int bit = 0; bit < 8; ++bit) {
        if (status & (1u << bit)) names.push_back(kDtcStatusBitNames[bit]);
    }
    return names;
}

// Accepts digits and uppercase letters other than I, O and Q. Lowercase and spaces fail, so a
// padded answer is not taken as a VIN.
bool vinCharacter(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
}

// The sections of one route while its answers are walked.
struct Sections {
    Json uds = {{"identifiers", Json::array()}, {"dtcs", Json::array()}};
    Json kwp = {{"ecuIdentifiers", Json::array()},
                {"localIdentifiers", Json::array()},
                {"commonIdentifiers", Json::array()},
                {"sessionProfiles", Json::array()},
                {"dtcs", Json::array()}};
    // Frame slot 0 holds mode 01 PIDs. Mode 02 freeze frame n goes to slot n + 1, and more slots
    // are appended as needed.
    Json obd2 = {{"frames", Json::array({{{"pids", Json::array()}}, {{"pids", Json::array()}}})},
                 {"informational", Json::array()},
                 {"oxygenSensorMonitoring", Json::array()},
                 {"onBoardMonitoring", Json::array()},
                 {"dtcs", Json::array()},
                 {"permanentDtcs", Json::array()}};
    // Two-byte KWP codes already emitted, so a code reported by several reads keeps only its first
    // status.
    std::set<std::string> kwpCodes;
    Json obdCodes = Json::array();
    // Maps each OBD code to its entry in obdCodes, so a code seen by both 03 and 07 becomes one
    // entry with both status names, in first-seen order.
    std::map<std::string, size_t> obdCodePositions;
};

// Keeps the first VIN found across all routes. The answer length must fit exactly 17 characters
// after the header: 19 bytes with 2 header bytes for 1A 90, or 20 bytes with 3 header bytes for 22
// F1 90 and 09 02. A single byte outside the VIN character set rejects the whole answer.
void captureVin(std::string& vin, const Bytes& request, const Bytes& response) {
    if (!vin.empty()) return;
    size_t start = 0;
    if (request == Bytes{0x1A, 0x90} && response.size() == 19) {
        start = 2;
    } else if ((request == Bytes{0x22, 0xF1, 0x90} || request == Bytes{0x09, 0x02}) && response.size() == 20) {
        start = 3;
    } else {
        return;
    }
    if (!std::all_of(response.begin() + static_cast<std::ptrdiff_t>(start), response.end(), vinCharacter)) return;
    vin.assign(response.begin() + static_cast<std::ptrdiff_t>(start), response.end());
}

}  // namespace

// Splits the "1A 80" answer into one entry per record of the scaling table. Slices are taken in
// record order starting at byte 2, and each gets 5A and the record's identifier in front. For
// example, a first record with slices of 4 and 2 bytes takes bytes 2..5 and 6..7, and the next
// record starts at 8. Without records, the whole answer becomes a single 1A 80 entry.
void VehicleAnalysis::addKwpIdentifiersFromTables(const Route& route, const std::vector<KwpScalingRecord>& records,
                                                  Json& ecuIdentifiers) const {
    const auto table = route.samples.find("1A 80");
    if (table == route.samples.end()) return;
    const Bytes& answer = table->second.response;
    std::set<std::string> present;
    for (const Json& entry : ecuIdentifiers) present.insert(entry.value("id", std::string()));
    if (records.empty()) {
        ecuIdentifiers.push_back(analysis::kwpEcuIdentifier({0x1A, 0x80}, answer, std::nullopt));
        return;
    }
    size_t position = 2;
    for (const KwpScalingRecord& record : records) {
        Bytes built{0x5A, record.identifier};
        for (const KwpScalingSlice& slice : kwpScalingSlices(record.scaling)) {
            // Once the answer runs out, later records still get an entry holding only 5A and their
            // identifier.
            if (position >= answer.size()) break;
            const size_t left = answer.size() - position;
            const size_t take = std::min<size_t>(slice.size, left);
            built.insert(built.end(), answer.begin() + static_cast<std::ptrdiff_t>(position),
                         answer.begin() + static_cast<std::ptrdiff_t>(position + take));
            position += take;
        }
        // An identifier already read on its own keeps that entry, and the sliced copy is dropped.
        if (present.count(hex(record.identifier, 2)) == 0) {
            ecuIdentifiers.push_back(analysis::kwpEcuIdentifier({0x1A, record.identifier}, built, record.scaling));
        }
    }
    // The sort is stable, so entries with equal ids keep their insertion order, with read entries
    // ahead of sliced ones.
    std::stable_sort(ecuIdentifiers.begin(), ecuIdentifiers.end(), [](const Json& a, const Json& b) {
        return a.value("id", std::string()) < b.value("id", std::string());
    });
}

// Builds one spec entry per protocol a route speaks, so a route can yield up to three ECU entries
// sharing one name. The vendor comes from the VIN known before the walk and only selects
// identifier names and the svk flag.
Json VehicleAnalysis::vehicle() const {
    const analysis::Vendor vendor = analysis::vendorFromVin(knownVin());
    std::string vin;
    Json ecus = Json::array();

    for (const Route& route : routes) {
        Sections sections;
        std::vector<KwpScalingRecord> records;
        // The scaling table is parsed before the walk, so each single identifier read can carry
        // its own scaling.
        if (auto scaling = route.samples.find("1A 81"); scaling != route.samples.end()) {
            records = kwpScalingTable(scaling->second.response);
        }
        // When the full-mask DTC read exists, it is the only 19 02 read exported.
        const bool hasFullStatusList = route.samples.count("19 02 FF") != 0;

        for (const auto& [key, sample] : route.samples) {
            const Bytes& q = sample.request;
            const Bytes& r = sample.response;
            if (q.empty()) continue;
            if (q[0] == 0x1A && q.size() >= 2) {
                // Both tables are left out here. The 80 table is split after the walk by
                // addKwpIdentifiersFromTables.
                if (q[1] == 0x80 || q[1] == 0x81) continue;
                std::optional<Bytes> scaling;
                for (const KwpScalingRecord& record : records) {
                    if (record.identifier == q[1]) {
                        scaling = record.scaling;
                        break;
                    }
                }
                sections.kwp["ecuIdentifiers"].push_back(analysis::kwpEcuIdentifier(q, r, scaling));
                captureVin(vin, q, r);
            } else if (q[0] == 0x21 && q.size() >= 2) {
                sections.kwp["localIdentifiers"].push_back(analysis::identifier(q, r, false));
            } else if (q[0] == 0x22 && q.size() == 3) {
                const auto did = static_cast<uint16_t>((q[1] << 8) | q[2]);
                // On a KWP-only route, 22 reads go to KWP common identifiers without names. Any
                // other route treats them as UDS identifiers.
                if (route.kwp && !route.uds) {
                    sections.kwp["commonIdentifiers"].push_back(analysis::identifier(q, r, false));
                } else {
                    const bool svk = vendor == analysis::Vendor::Bmw &&
                                     (did == 0xF101 || did == 0xF102 || did == 0xF103 || did == 0xF141 || did == 0xF142);
                    Json entry = analysis::identifier(q, r, svk);
                    const char* name = analysis::vendorIdentifierName(vendor, did);
                    // A vendor name wins. Otherwise, only the standard 0xF180..0xF19F range gets a
                    // name, and other identifiers stay unnamed.
                    if (name == nullptr && did >= 0xF180 && did <= 0xF19F) name = kStandardIdentifierNames[did - 0xF180];
                    if (name != nullptr) entry["name"] = name;
                    sections.uds["identifiers"].push_back(std::move(entry));
                }
                captureVin(vin, q, r);
            } else if (analysis::isKwpDtcRequest(q)) {
                // Records are three bytes from index 2: two code bytes and a status byte. An
                // 8-byte answer gives records at 2 and 5, and an answer shorter than 5 bytes gives
                // none.
                if (r.size() < 5) continue;
                for (size_t k = 2; k + 2 < r.size(); k += 3) {
                    const std::string code = bytes(Bytes{r[k], r[k + 1]});
                    if (!sections.kwpCodes.insert(code).second) continue;
                    sections.kwp["dtcs"].push_back(
                        {{"bytes", bytes(Bytes{r[k], r[k + 1], r[k + 2]})}, {"status", statusNames(r[k + 2])}});
                }
            } else if (q[0] == 0x19 && q.size() == 3) {
                if (q[1] == 0x02) {
                    if (q[2] != 0xFF && hasFullStatusList) continue;
                    if (r.size() < 3) continue;
                    // Byte 2 is the availability mask. Records are four bytes from index 3, so an
                    // 11-byte answer gives records at 3 and 7.
                    sections.uds["dtcStatusAvailabilityMask"] = hex(r[2], 2);
                    if (r.size() > 6) {
                        for (size_t k = 3; k + 3 < r.size(); k += 4) {
                            sections.uds["dtcs"].push_back({{"bytes", bytes(Bytes{r[k], r[k + 1], r[k + 2]})},
                                                            {"status", statusNames(r[k + 3])}});
                        }
                    }
                } else if (q[1] == 0x01 && r.size() >= 6) {
                    // Needs at least 6 bytes. The format identifier is taken from byte 3.
                    sections.uds["dtcFormatIdentifier"] = hex(r[3], 2);
                }
            } else if (q == Bytes{0x10, 0x81}) {
                sections.kwp["sessionProfiles"].push_back({{"session", "0x81"}, {"responseData", bytes(r, 2)}});
            } else if (q == Bytes{0x10, 0x01}) {
                if (r.size() < 6) continue;
                // Bytes 2..3 are divided by 1000 and bytes 4..5 by 100. For example, 00 32 gives
                // 0.05 and 01 F4 gives 5.0.
                sections.uds["p2ServerMax"] = static_cast<double>((r[2] << 8) | r[3]) / 1000.0;
                sections.uds["p2extServerMax"] = static_cast<double>((r[4] << 8) | r[5]) / 100.0;
            } else if ((q[0] == 0x01 || q[0] == 0x02 || q[0] == 0x05 || q[0] == 0x06 || q[0] == 0x09) && q.size() >= 2) {
                const uint8_t pid = q[1];
                // PIDs whose low five bits are zero, such as 0x00, 0x20 and 0x40, are not stored,
                // but the answer still goes to VIN capture.
                if ((pid & 0x1F) != 0) {
                    Json entry = {{"id", hex(pid, 2)}, {"simple", bytes(r, q.size())}};
                    switch (q[0]) {
                        case 0x01: sections.obd2["frames"][0]["pids"].push_back(std::move(entry)); break;
                        case 0x02: {
                            // The third request byte is the freeze frame number, or 0 if absent.
                            // For example, 02 0C 03 goes to slot 4, and slots 2 to 4 are appended
                            // when missing.
                            const size_t frame = (q.size() >= 3 ? q[2] : 0) + 1u;
                            Json& frames = sections.obd2["frames"];
                            while (frames.size() <= frame) frames.push_back({{"pids", Json::array()}});
                            frames[frame]["pids"].push_back(std::move(entry));
                            break;
                        }
                        case 0x05: sections.obd2["oxygenSensorMonitoring"].push_back(std::move(entry)); break;
                        case 0x06: sections.obd2["onBoardMonitoring"].push_back(std::move(entry)); break;
                        default: sections.obd2["informational"].push_back(std::move(entry)); break;
                    }
                }
                captureVin(vin, q, r);
            } else if (q.size() == 1 && (q[0] == 0x03 || q[0] == 0x07 || q[0] == 0x0A)) {
                const char* statusName = q[0] == 0x07 ? "pendingDTC" : "confirmedDTC";
                // Even-length answers skip two header bytes and odd ones skip one, then read
                // two-byte codes. A 6-byte answer reads pairs at 2 and 4, and a 5-byte answer
                // reads pairs at 1 and 3. Pairs of 00 00 are padding and are skipped.
                for (size_t k = r.size() % 2 == 0 ? 2 : 1; k + 1 < r.size(); k += 2) {
                    if (r[k] == 0 && r[k + 1] == 0) continue;
                    const std::string code = bytes(Bytes{r[k], r[k + 1]});
                    // Permanent codes are not merged or deduplicated. Each pair becomes its own
                    // confirmed entry.
                    if (q[0] == 0x0A) {
                        sections.obd2["permanentDtcs"].push_back({{"bytes", code}, {"status", {"confirmedDTC"}}});
                        continue;
                    }
                    auto [it, added] = sections.obdCodePositions.try_emplace(code, sections.obdCodes.size());
                    if (added) sections.obdCodes.push_back({{"bytes", code}, {"status", Json::array()}});
                    sections.obdCodes[it->second]["status"].push_back(statusName);
                }
            }
        }
        // Merged OBD codes are appended only after the walk, since a later read may still add a
        // status.
        for (Json& entry : sections.obdCodes) sections.obd2["dtcs"].push_back(std::move(entry));
        // Splitting runs after the walk, so identifiers read on their own are already present and
        // win.
        if (route.samples.count("1A 80") != 0) {
            addKwpIdentifiersFromTables(route, records, sections.kwp["ecuIdentifiers"]);
        }

        // Uses 3 hex digits for identifiers below 0x800 and 8 otherwise.
        const std::string name = "ECU " + hex(route.requestId, route.requestId < 0x800 ? 3 : 8);
        Json auxiliary = Json::array();
        // DoIP/HSFZ routes get the functional address. On CAN, requests 0x7E0..0x7E7 get 0x7DF
        // (0x7E3 masked with ~7 is 0x7E0), 29-bit 0x18DAxxF1 requests get 0x18DB33F1, and any
        // other identifier gets none.
        if (transport != "can") {
            auxiliary.push_back(hex(functionalAddress, 2));
        } else if ((route.requestId & ~0x7u) == 0x7E0) {
            auxiliary.push_back("0x7DF");
        } else if ((route.requestId & 0x1FFF00FFu) == 0x18DA00F1u) {
            auxiliary.push_back("0x18DB33F1");
        }
        const Json arbitration = {
            {"request", hex(route.requestId, 2)}, {"reply", hex(route.replyId, 2)}, {"auxiliary", auxiliary}};
        // KWP sections take the arbitration under "arbitration"; UDS and OBD-II sections take it
        // under "arbitrationInfo".
        auto add = [&](const char* kind, Json section, const char* arbitrationKey) {
            section[arbitrationKey] = arbitration;
            ecus.push_back({{"name", name}, {"kind", kind}, {kind, std::move(section)}});
        };
        // Inferred UDS is exported only when the route is not KWP, so a KWP ECU is not also
        // presented as UDS.
        if (route.uds || (route.udsInferred && !route.kwp)) add("uds", std::move(sections.uds), "arbitrationInfo");
        if (route.kwp) add("kwp", std::move(sections.kwp), "arbitration");
        if (route.obd2) add("obd2", std::move(sections.obd2), "arbitrationInfo");
    }

    return {{"formatVersion", 2},
            {"name", name},
            {"vin", vin},
            {"bus",
             {{"mode", "virtual"},
              {"bitrate", bitrate},
              {"dataBitrate", dataBitrate},
              {"transportProfile", canFd ? "isotp_fd" : "isotp"},
              {"timingFactor", 0}}},
            {"ecus", std::move(ecus)}};
}

}  // namespace karv
