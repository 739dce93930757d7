// The OBD-II ECU file of a conversation: PID registries, freeze frames, trouble
// codes and the VIN, replayed as recorded.
#include "buslog-import/ExportModels.h"
#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/Vin.h"
#include "model/BytesLess.h"

namespace karv::canlog {

// Each PID becomes one element with a two-digit hex id; one recorded answer gives a fixed "simple"
// reply, several give a "sequence" that loops through them in recorded order.
nlohmann::json pidRegistryJson(const PidRegistry& registry) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [key, values] : registry) {
        nlohmann::json element = {{"id", formatJsonHex(key, 2)}};
        if (values.size() == 1) {
            element["simple"] = bytesToHex(values.front());
        } else {
            nlohmann::json responses = nlohmann::json::array();
            for (const Bytes& v : values) responses.push_back(bytesToHex(v));
            element["sequence"] = {{"responses", std::move(responses)}, {"repeat", "loop"}};
        }
        out.push_back(std::move(element));
    }
    return out;
}

nlohmann::json buildObd2EcuSpec(const ConversationCandidate& candidate, const std::string& ecuName,
                                const std::string& fallbackVin) {
    // Starts from the candidate's VIN or the fallback; any later response carrying a VIN
    // overwrites it, so the last one found wins.
    std::string vin = candidate.vin ? *candidate.vin : fallbackVin;
    PidRegistry current, oxygen, monitoring, control, informational;
    std::map<uint8_t, PidRegistry> freezeFrames;
    std::map<Bytes, uint8_t, BytesLess> codes, permanent;

    // Codes are two-byte pairs after the service byte, and all-zero pairs are skipped as padding.
    // Example: 43 02 01 23 04 56 (even) starts at 2, 43 01 23 04 56 (odd) at 1, and both yield 01
    // 23 and 04 56. The bit is ORed in, so a code seen by services 03 and 07 ends with 0x0C.
    auto addCodes = [](std::map<Bytes, uint8_t, BytesLess>& table, const Bytes& a, uint8_t bit) {
        // The CAN form carries a count byte after the service byte (even length).
        for (size_t i = a.size() % 2 == 0 ? 2 : 1; i + 1 < a.size(); i += 2) {
            const Bytes code{a[i], a[i + 1]};
            if (code == Bytes{0, 0}) continue;
            table[code] |= bit;
        }
    };
    for (const RequestEntry& e : requestEntries(candidate)) {
        const Bytes& r = e.request;
        const uint8_t s = r[0];
        for (const Bytes& a : e.responses) {
            // Only positive responses (service byte plus 0x40) are used.
            if (a.empty() || a[0] != static_cast<uint8_t>(s | 0x40)) continue;
            if (auto found = extractVinFromMessageData(a)) vin = *found;
            // A PID answer counts only when byte 1 echoes the requested PID.
            const bool pidMatches = r.size() >= 2 && a.size() >= 2 && a[1] == r[1];
            switch (s) {
                case 0x01:
                case 0x05:
                case 0x06:
                case 0x08:
                case 0x09: {
                    if (!pidMatches) break;
                    PidRegistry& registry = s == 0x01 ? current
                                          : s == 0x05 ? oxygen
                                          : s == 0x06 ? monitoring
                                          : s == 0x08 ? control
                                                      : informational;
                    // The data after service and PID bytes is stored; each further answer appends,
                    // turning the PID into a sequence.
                    registry[r[1]].emplace_back(a.begin() + 2, a.end());
                    break;
                }
                case 0x02:
                    if (r.size() >= 3 && pidMatches) {
                        // Request 02 PID frame; the answer's data begins after service, PID and
                        // frame bytes, and is filed by frame number, then PID.
                        freezeFrames[r[2]][r[1]].push_back(a.size() > 3 ? Bytes(a.begin() + 3, a.end()) : Bytes{});
                    }
                    break;
                case 0x03: addCodes(codes, a, 0x08); break;
                case 0x07: addCodes(codes, a, 0x04); break;
                case 0x0A: addCodes(permanent, a, 0x08); break;
                default: break;
            }
        }
    }
    // Index 0 holds current data from service 01, and freeze frame n goes to index n + 1; gaps get
    // empty frames, so if only frame 2 was recorded there are four entries with indices 1 and 2
    // empty.
    nlohmann::json frames = nlohmann::json::array({{{"pids", pidRegistryJson(current)}}});
    for (const auto& [n, registry] : freezeFrames) {
        while (frames.size() < static_cast<size_t>(n) + 2) frames.push_back({{"pids", nlohmann::json::array()}});
        frames[static_cast<size_t>(n) + 1]["pids"] = pidRegistryJson(registry);
    }
    nlohmann::json dtcs = nlohmann::json::array();
    for (const auto& [code, status] : codes) dtcs.push_back(udsDtcItem(code, status));
    // The loader answers 09 02 with whatever VIN text it is given; the
    // placeholder is no VIN, so the ECU reports none.
    if (vin == kPlaceholderVin) vin.clear();
    nlohmann::json obd2 = {
        {"arbitrationInfo",
         {{"request", formatJsonHex(candidate.requestId, 0)},
          {"reply", formatJsonHex(candidate.responseId, 0)},
          {"auxiliary", auxiliaryIdsJson(candidate)}}},
        {"vin", vin},
        {"frames", std::move(frames)},
        {"informational", pidRegistryJson(informational)},
        {"oxygenSensorMonitoring", pidRegistryJson(oxygen)},
        {"onBoardMonitoring", pidRegistryJson(monitoring)},
        {"controlOperations", pidRegistryJson(control)},
        {"dtcs", std::move(dtcs)},
    };
    // Permanent codes appear only when any were seen.
    if (!permanent.empty()) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& [code, status] : permanent) items.push_back(udsDtcItem(code, status));
        obd2["permanentDtcs"] = std::move(items);
    }
    return {{"name", ecuName}, {"kind", "obd2"}, {"obd2", std::move(obd2)}};
}

}  // namespace karv::canlog
