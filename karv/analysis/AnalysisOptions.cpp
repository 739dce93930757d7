// Construction of an analysis run: every option is checked with a fixed
// message before anything is attached, so no half-built run exists.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

// Turns the JSON options of a run into checked fields and throws std::invalid_argument at the
// first bad value. Numbers go through number, which accepts JSON integers or plain decimal or
// 0x-hex strings, and through setting, which adds a default and a range. The constructor checks
// name, depth and timing, then hands over to the CAN reader or the DoIP/HSFZ reader by transport.
// Each reader adds routes and queues the first discovery probes; the CAN reader also builds the
// reply ID list and attaches to the bus last.
constexpr uint32_t kFunctionalCanId = 0x7DF;
// The 11-bit and 29-bit functional request IDs are refused as physical routes and used for
// functional discovery.
constexpr uint32_t kFunctionalCanId29 = 0x18DB33F1;

// A key that is present must hold the right JSON type; nlohmann's get throws otherwise, so a wrong
// type is reported rather than replaced by the default.
bool booleanOption(const nlohmann::json& options, const char* key, bool defaultValue) {
    auto it = options.find(key);
    if (it == options.end()) return defaultValue;
    return it->get<bool>();
}

std::string textOption(const nlohmann::json& options, const char* key, const char* defaultValue) {
    auto it = options.find(key);
    if (it == options.end()) return defaultValue;
    return it->get<std::string>();
}

VehicleAnalysis::Probe functionalProbe(VehicleAnalysis::Bytes request, uint32_t target) {
    VehicleAnalysis::Probe probe;
    probe.request = std::move(request);
    probe.functional = true;
    probe.target = target;
    return probe;
}

}  // namespace

// Reads a non-negative integer up to maximum from a JSON number or string; floats, booleans and
// other types are rejected. Strings are decimal, or hex after 0x or 0X. Example: "0x7E0" gives
// 2016, while "7E0" and " 12" are rejected.
uint64_t VehicleAnalysis::number(const nlohmann::json& value, uint32_t maximum) {
    uint64_t result = 0;
    if (value.is_number_unsigned()) {
        result = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        const int64_t signedValue = value.get<int64_t>();
        if (signedValue < 0) throw std::invalid_argument("Expected a non-negative integer or hexadecimal string");
        result = static_cast<uint64_t>(signedValue);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // A leading minus is refused outright because strtoull would otherwise negate it.
        if (text.empty() || text[0] == '-') throw std::invalid_argument("Expected a non-negative number");
        const bool hexadecimal = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* digits = text.c_str() + (hexadecimal ? 2 : 0);
        // The standard conversion would skip blanks, take a sign or a second
        // prefix; the whole text must be one plain number.
        bool plain = *digits != '\0';
        // An empty digit string, such as a bare "0x", starts as not plain and is rejected.
        for (const char* c = digits; *c != '\0' && plain; ++c) {
            plain = hexadecimal ? std::isxdigit(static_cast<unsigned char>(*c)) != 0
                                : std::isdigit(static_cast<unsigned char>(*c)) != 0;
        }
        if (!plain) throw std::invalid_argument("Invalid number: " + text);
        errno = 0;
        const unsigned long long converted = std::strtoull(digits, nullptr, hexadecimal ? 16 : 10);
        // Only values beyond 64 bits set ERANGE; anything that fits is still checked against
        // maximum below.
        if (errno == ERANGE) throw std::invalid_argument("Number exceeds allowed range");
        result = converted;
    } else {
        throw std::invalid_argument("Expected a non-negative integer or hexadecimal string");
    }
    if (result > maximum) throw std::invalid_argument("Number exceeds allowed range");
    return result;
}

// The default is parsed like a given value, so both face the same range. The maximum is passed as
// uint32_t, so every caller's maximum must fit in 32 bits.
uint64_t VehicleAnalysis::setting(const nlohmann::json& options, const std::string& key, int64_t defaultValue,
                                  int64_t minimum, int64_t maximum) {
    auto it = options.find(key);
    const nlohmann::json value = it != options.end() ? *it : nlohmann::json(defaultValue);
    const uint64_t result = number(value, static_cast<uint32_t>(maximum));
    if (result < static_cast<uint64_t>(minimum)) throw std::invalid_argument(key + " is below the allowed minimum");
    return result;
}

VehicleAnalysis::VehicleAnalysis(const nlohmann::json& options, uint64_t runIdValue) : runId(runIdValue) {
    if (!options.is_object()) throw std::invalid_argument("Analysis options must be an object");

    name = textOption(options, "name", "Analyzed vehicle");
    if (name.empty() || name.size() > 128) throw std::invalid_argument("Vehicle name must contain 1 to 128 bytes");
    depth = textOption(options, "depth", "standard");
    if (depth != "basic" && depth != "standard" && depth != "deep") {
        throw std::invalid_argument("depth must be basic, standard or deep");
    }
    // Order matters: adaptiveTiming picks the timeoutMs default, and timeoutMs is the minimum for
    // pendingTimeoutMs and caps adaptiveFloorMs. Example: timeoutMs 50 with the default floor of
    // 60 gives adaptiveFloorMs 50.
    adaptiveTiming = booleanOption(options, "adaptiveTiming", true);
    timeoutMs = static_cast<uint32_t>(setting(options, "timeoutMs", adaptiveTiming ? 600 : 250, 50, 5000));
    intervalMs = static_cast<uint32_t>(setting(options, "intervalMs", 0, 0, 5000));
    const auto floor = static_cast<uint32_t>(setting(options, "adaptiveFloorMs", 60, 10, 5000));
    adaptiveFloorMs = std::min(timeoutMs, floor);
    pendingTimeoutMs = static_cast<uint32_t>(setting(options, "pendingTimeoutMs", 5000, timeoutMs, 30000));
    // The upper bound of 604800000 ms is seven days.
    maxDurationMs = static_cast<uint32_t>(setting(options, "maxDurationMs", 0, 0, 604800000));

    transport = textOption(options, "transport", "can");
    if (transport != "can" && transport != "doip" && transport != "hsfz") {
        throw std::invalid_argument("Analysis transport must be can, doip or hsfz");
    }
    if (transport == "can") {
        readCanOptions(options);
    } else {
        readDiagnosticOptions(options);
    }
}

VehicleAnalysis::~VehicleAnalysis() = default;

// DoIP and HSFZ use diagnostic addresses rather than CAN IDs, so CAN-only options are refused;
// passiveListenMs is allowed only as the integer 0.
void VehicleAnalysis::readDiagnosticOptions(const nlohmann::json& options) {
    const auto listen = options.find("passiveListenMs");
    if (options.contains("routes") || booleanOption(options, "canFd", false) ||
        (listen != options.end() && !(listen->is_number_integer() && listen->get<int64_t>() == 0))) {
        throw std::invalid_argument("CAN routes, CAN FD and passive listening cannot be used with DoIP or HSFZ");
    }
    // DoIP addresses are 16-bit and HSFZ addresses 8-bit, and the default tester and functional
    // addresses differ per transport.
    const int64_t addressMaximum = transport == "doip" ? 0xFFFF : 0xFF;
    testerAddress =
        static_cast<uint16_t>(setting(options, "testerAddress", transport == "doip" ? 0x0E80 : 0xF4, 1, addressMaximum));
    functionalAddress = static_cast<uint16_t>(
        setting(options, "functionalAddress", transport == "doip" ? 0xE400 : 0xDF, 1, addressMaximum));
    if (testerAddress == functionalAddress) throw std::invalid_argument("Tester and functional addresses must differ");
    discoveryTimeoutMs = static_cast<uint32_t>(setting(options, "discoveryTimeoutMs", 1500, 50, 10000));
    maxParallelEcus = parallelLimit = setting(options, "maxParallelEcus", 8, 1, 64);
    functionalSweep = booleanOption(options, "functionalSweep", false);

    const auto targets = options.find("targets");
    const bool hasTargets = targets != options.end();
    if (hasTargets) {
        if (!targets->is_array() || targets->empty() || targets->size() > 256) {
            throw std::invalid_argument("targets must contain 1 to 256 physical ECU addresses");
        }
        // Each target becomes a route whose request and reply address are equal. A repeated target
        // maps to the existing route because addRoute returns it, and DoIP addresses from E400 up
        // are refused.
        for (const auto& element : *targets) {
            const uint64_t address = number(element, static_cast<uint32_t>(addressMaximum));
            if (address == 0 || address == testerAddress || address == functionalAddress ||
                (transport == "doip" && address >= 0xE400)) {
                throw std::invalid_argument("Use physical ECU addresses in targets");
            }
            addRoute(static_cast<uint32_t>(address), static_cast<uint32_t>(address));
        }
    }
    // Functional discovery is on by default only when no targets are given. It queues six
    // functional probes to functionalAddress: tester present in two forms, two UDS identifier
    // reads, a KWP2000 identification read and an OBD support map.
    if (booleanOption(options, "functionalDiscovery", !hasTargets)) {
        for (const Bytes& request : {Bytes{0x3E, 0x00}, Bytes{0x3E}, Bytes{0x22, 0xF1, 0x90}, Bytes{0x22, 0xF1, 0x01},
                                     Bytes{0x1A, 0x80}, Bytes{0x01, 0x00}}) {
            enqueue(functionalProbe(request, functionalAddress));
        }
    }
    // Given targets get the physical discovery probes at once.
    for (size_t route = 0; route < routes.size(); ++route) enqueueDiscovery(route);
}

// CAN runs use CAN IDs, so DoIP-only options are refused. Without explicit routes, passive
// listening defaults to 2000 ms; with routes it defaults to 0.
void VehicleAnalysis::readCanOptions(const nlohmann::json& options) {
    if (options.contains("targets") || options.contains("functionalAddress")) {
        throw std::invalid_argument("targets and functionalAddress require DoIP or HSFZ");
    }
    if (booleanOption(options, "functionalSweep", false)) {
        throw std::invalid_argument("functionalSweep requires DoIP or HSFZ");
    }
    maxParallelEcus = parallelLimit = setting(options, "maxParallelEcus", 1, 1, 16);
    flowControlStMinMs = static_cast<uint8_t>(setting(options, "flowControlStMinMs", 1, 0, 127));
    bitrate = static_cast<uint32_t>(setting(options, "bitrate", 500000, 10000, 1000000));
    dataBitrate = static_cast<uint32_t>(setting(options, "dataBitrate", 2000000, 10000, 8000000));
    canFd = booleanOption(options, "canFd", false);

    const auto routeList = options.find("routes");
    const bool hasRoutes = routeList != options.end();
    passiveListenMs = static_cast<uint32_t>(setting(options, "passiveListenMs", hasRoutes ? 0 : 2000, 0, 10000));
    canTesterAddress = static_cast<uint8_t>(setting(options, "testerAddress", 0xF9, 0, 253));
    // A nonzero listen time starts the run in the listening phase, and finishListening moves it on
    // to discovery.
    if (passiveListenMs >= 1) phase = "listening";

    if (hasRoutes) {
        if (!routeList->is_array() || routeList->empty() || routeList->size() > 256) {
            throw std::invalid_argument("routes must contain 1 to 256 request/reply address pairs");
        }
        for (const auto& element : *routeList) {
            const auto request = static_cast<uint32_t>(number(element.at("requestId"), 0x1FFFFFFF));
            const auto reply = static_cast<uint32_t>(number(element.at("replyId"), 0x1FFFFFFF));
            // Both IDs must be 11-bit (up to 7FF) or both 29-bit; for example, 7E0 with 18DAF110
            // is refused.
            if (request == reply || ((request <= 0x7FF) != (reply <= 0x7FF))) {
                throw std::invalid_argument("Request and reply must be different IDs of the same CAN address width");
            }
            if (request == kFunctionalCanId || request == kFunctionalCanId29) {
                throw std::invalid_argument("Use physical request IDs in routes; functional discovery is automatic");
            }
            addRoute(request, reply);
        }
    } else {
        // Without routes, the eight standard OBD pairs 7E0-7E7 / 7E8-7EF are added, and
        // defaultRoutesPending records that they still await physical discovery.
        for (uint32_t k = 0; k < 8; ++k) addRoute(0x7E0 + k, 0x7E8 + k);
        defaultRouteCount = 8;
        defaultRoutesPending = true;
    }

    const bool functional = booleanOption(options, "functionalDiscovery", !hasRoutes);
    if (!functional) {
        defaultRoutesPending = false;
        for (size_t route = 0; route < routes.size(); ++route) enqueueDiscovery(route);
    } else {
        // Functional discovery asks 01 00 on both the 11-bit and the 29-bit functional ID.
        // Explicit routes are also probed physically, but default routes are not.
        enqueue(functionalProbe({0x01, 0x00}, kFunctionalCanId));
        enqueue(functionalProbe({0x01, 0x00}, kFunctionalCanId29));
        if (hasRoutes) {
            for (size_t route = 0; route < routes.size(); ++route) enqueueDiscovery(route);
        }
    }

    // The acceptance list is built only for explicit routes. It holds their reply IDs; with
    // functional discovery also 7E8-7EF and the 256 IDs 18DAF100-18DAF1FF; with listening also
    // 18DA<tester><source> for sources 0-240 except the tester.
    if (hasRoutes) {
        for (const Route& route : routes) acceptanceIds.push_back(route.replyId);
        if (functional) {
            for (uint32_t id = 0x7E8; id <= 0x7EF; ++id) acceptanceIds.push_back(id);
            for (uint32_t address = 0; address <= 0xFF; ++address) acceptanceIds.push_back(0x18DAF100 + address);
        }
        if (passiveListenMs >= 1) {
            for (uint32_t source = 0; source <= 240; ++source) {
                if (source == canTesterAddress) continue;
                acceptanceIds.push_back(0x18DA0000 + (static_cast<uint32_t>(canTesterAddress) << 8) + source);
            }
        }
    }
    // Attaching is the last step, so a throw above never leaves the bus attached to a half-built
    // run.
    bus.attach(*this);
}

}  // namespace karv
