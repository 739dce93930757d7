// Routes, probes and the plans that decide what is asked of each ECU.

#include <algorithm>
#include <stdexcept>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using Bytes = VehicleAnalysis::Bytes;

// Holds the route table and the request queues. addRoute keeps reply IDs unique, and enqueue sends
// functional probes to a shared queue and physical ones to their route's queue. enqueueDiscovery
// first identifies each route's protocol, then planRoute queues UDS, KWP2000 and OBD-II reads.
// Planning draws on earlier samples, for the VIN that selects vendor identifier lists and for the
// KWP2000 scaling table. sweepSkips keeps sweeps off identifiers the plan already covers, and
// finishListening turns CAN source addresses heard passively into listen targets.
VehicleAnalysis::Probe physical(uint64_t route, Bytes request) {
    VehicleAnalysis::Probe probe;
    probe.route = route;
    probe.request = std::move(request);
    return probe;
}

Bytes readIdentifier(uint16_t identifier) {
    return {0x22, static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier)};
}

bool vinCharacter(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
}

}  // namespace

// Writes uppercase hex with single spaces from start onward, the form used for sample keys.
// Example: {22 F1 90} gives "22 F1 90", and a start at or past the end gives an empty string.
std::string VehicleAnalysis::bytes(const Bytes& data, size_t start) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (start >= data.size()) return text;
    text.reserve((data.size() - start) * 3);
    for (size_t i = start; i < data.size(); ++i) {
        if (i != start) text.push_back(' ');
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0xF]);
    }
    return text;
}

// Routes are identified by reply ID. Adding the same pair again returns its index, reusing a reply
// ID with another request ID throws, and the table is capped at kMaxRoutes.
size_t VehicleAnalysis::addRoute(uint32_t requestId, uint32_t replyId) {
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].replyId != replyId) continue;
        if (routes[i].requestId == requestId) return i;
        throw std::invalid_argument("Reply IDs must be unique");
    }
    if (routes.size() >= kMaxRoutes) throw std::invalid_argument("Too many discovered ECU routes");
    routes.emplace_back(requestId, replyId);
    return routes.size() - 1;
}

void VehicleAnalysis::enqueue(Probe probe) {
    if (probe.functional) {
        functionalQueue.push_back(std::move(probe));
    } else {
        routes.at(probe.route).queue.push_back(std::move(probe));
    }
}

void VehicleAnalysis::enqueueDiscovery(size_t route) {
    // 80 is marked as queued because discovery sends 1A 80 itself, so queueKwpIdentifier will not
    // ask it a second time.
    routes.at(route).kwpIdentifiersQueued.insert(0x80);
    for (const Bytes& request : {Bytes{0x10, 0x01}, Bytes{0x3E, 0x00}, Bytes{0x3E}, Bytes{0x1A, 0x80}, Bytes{0x10, 0x81},
                                 Bytes{0x22, 0xF1, 0x90}, Bytes{0x01, 0x00}}) {
        enqueue(physical(route, request));
    }
}

void VehicleAnalysis::queueKwpIdentifier(size_t route, uint8_t option) {
    if (!routes.at(route).kwpIdentifiersQueued.insert(option).second) return;
    enqueue(physical(route, {0x1A, option}));
}

// Parses a 5A 81 answer into records of [length][identifier][scaling bytes], where length counts
// itself and the identifier. Parsing stops at a length below 2 or equal to FF, at a record running
// past the end, or when fewer than two bytes follow a record. Example: 5A 81 04 90 01 02 03 91 05
// gives 90 with 01 02 and 91 with 05.
std::vector<VehicleAnalysis::KwpScalingRecord> VehicleAnalysis::kwpScalingTable(const Bytes& answer) {
    std::vector<KwpScalingRecord> table;
    if (answer.size() < 4 || answer[0] != 0x5A || answer[1] != 0x81) return table;
    size_t p = 2;
    while (true) {
        const size_t length = answer[p];
        if (length < 2 || length == 0xFF || p + length > answer.size()) break;
        KwpScalingRecord record;
        record.identifier = answer[p + 1];
        record.scaling.assign(answer.begin() + static_cast<std::ptrdiff_t>(p + 2),
                              answer.begin() + static_cast<std::ptrdiff_t>(p + length));
        table.push_back(std::move(record));
        const size_t q = p + length;
        if (q + 1 >= answer.size()) break;
        p = q;
    }
    return table;
}

void VehicleAnalysis::queueKwpIdentifiers(size_t route, const std::optional<Bytes>& answer) {
    std::vector<KwpScalingRecord> table;
    if (answer) table = kwpScalingTable(*answer);
    // Without a usable table, every option 80-9F is asked, and queueKwpIdentifier skips options
    // already queued.
    if (table.empty()) {
        for (unsigned option = 0x80; option <= 0x9F; ++option) queueKwpIdentifier(route, static_cast<uint8_t>(option));
        return;
    }
    for (const KwpScalingRecord& record : table) queueKwpIdentifier(route, record.identifier);
}

// Marks the route planned, which opens accept's follow-up gate, then queues the reads for each
// protocol the route showed; swept leaves out the 256 reads 22 F1 00-FF.
void VehicleAnalysis::planRoute(size_t index, bool swept) {
    Route& route = routes.at(index);
    route.planned = true;
    if (route.kwp) {
        queueKwpIdentifier(index, 0x81);
        for (const Bytes* request : analysis::kKwpDtcRequests) enqueue(physical(index, *request));
    }
    if (!swept && (route.uds || route.udsInferred)) {
        for (unsigned low = 0; low <= 0xFF; ++low) enqueue(physical(index, {0x22, 0xF1, static_cast<uint8_t>(low)}));
    }
    if (route.uds) {
        for (uint8_t high : {0xF4, 0xF6, 0xF8}) enqueue(physical(index, {0x22, high, 0x00}));
        // The vendor list depends on a VIN already seen on any route; without one, only the
        // generic reads are queued.
        switch (analysis::vendorFromVin(knownVin())) {
            case analysis::Vendor::Bmw:
                for (uint16_t identifier : analysis::kBmwStandard) enqueue(physical(index, readIdentifier(identifier)));
                break;
            case analysis::Vendor::Vag:
                for (uint16_t identifier : analysis::kVagStandard) enqueue(physical(index, readIdentifier(identifier)));
                break;
            case analysis::Vendor::None:
                break;
        }
        // Fault memory starts with mask 0C, and accept narrows it when answers are too long.
        enqueue(physical(index, {0x19, 0x01, 0x0C}));
        enqueue(physical(index, {0x19, 0x02, 0x0C}));
    }
    if (route.obd2) {
        for (const Bytes& request : {Bytes{0x01, 0x00}, Bytes{0x02, 0x00, 0x00}, Bytes{0x05, 0x00}, Bytes{0x06, 0x00},
                                     Bytes{0x09, 0x00}, Bytes{0x03}, Bytes{0x07}, Bytes{0x0A}}) {
            enqueue(physical(index, request));
        }
    }
}

// Returns the first VIN found, checking routes in order and, per route, the UDS, OBD and KWP2000
// samples in that order. An answer qualifies only at exactly prefix plus 17 VIN characters (digits
// and capitals except I, O and Q). The result is empty when none qualifies.
std::string VehicleAnalysis::knownVin() const {
    struct Source {
        const char* key;
        size_t prefix;
    };
    static constexpr Source kSources[] = {{"22 F1 90", 3}, {"09 02", 3}, {"1A 90", 2}};
    for (const Route& route : routes) {
        for (const Source& source : kSources) {
            auto sample = route.samples.find(source.key);
            if (sample == route.samples.end()) continue;
            const Bytes& answer = sample->second.response;
            if (answer.size() != source.prefix + 17) continue;
            if (!std::all_of(answer.begin() + static_cast<std::ptrdiff_t>(source.prefix), answer.end(), vinCharacter)) {
                continue;
            }
            return std::string(answer.begin() + static_cast<std::ptrdiff_t>(source.prefix), answer.end());
        }
    }
    return {};
}

// For 22 sweeps, F1xx is left to planRoute and requests already asked are skipped. F4, F6 and F8
// identifiers are skipped once that page's 00 support map was answered, because its bitmap queues
// them.
bool VehicleAnalysis::sweepSkips(const Sweep& sweep, uint32_t identifier) const {
    const Route& route = routes.at(sweep.route);
    if (sweep.service == 0x22) {
        const auto high = static_cast<uint8_t>(identifier >> 8);
        if (high == 0xF1) return true;
        const Bytes request{0x22, high, static_cast<uint8_t>(identifier)};
        if (askedRequests.count({sweep.route, request}) != 0) return true;
        if (high == 0xF4 || high == 0xF6 || high == 0xF8) {
            return route.samples.count(bytes(Bytes{0x22, high, 0x00})) != 0;
        }
        return false;
    }
    if (sweep.service == 0x1A) return route.kwpIdentifiersQueued.count(static_cast<uint8_t>(identifier)) != 0;
    return false;
}

// Candidates are heard sources up to F0, other than the tester. Beyond kListenTargetsKept, the
// most often heard are kept (ties keep their earlier order) and the rest are counted in
// listenOverLimit. The kept ones are then sorted back by address.
void VehicleAnalysis::finishListening() {
    phase = "discovery";
    std::vector<std::pair<uint8_t, uint64_t>> candidates;
    for (const auto& [address, frames] : heardSources) {
        if (address > 0xF0 || address == canTesterAddress) continue;
        candidates.emplace_back(address, frames);
    }
    if (candidates.size() > kListenTargetsKept) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        listenOverLimit = candidates.size() - kListenTargetsKept;
        candidates.resize(kListenTargetsKept);
        std::sort(candidates.begin(), candidates.end());
    }
    for (const auto& candidate : candidates) listenTargets.push_back(candidate.first);
    listenPending = !listenTargets.empty();
}

}  // namespace karv
