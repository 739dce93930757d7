/*
 * Validates the vehicle's "kline" object and builds a KLineEndpoint from it. bindKLine first
 * rejects unknown keys, reads the link settings into one KLineConfig, turns the single
 * "ecu"/"ecuAddress" form into a one-element binding list and walks that list: the first binding
 * fills the endpoint itself, and each later one becomes a copy in its bindings. attachHandlers
 * links every binding to the OBD-II and KWP participants of the same name, so the runtime's
 * participants must already be loaded. The endpoint reaches the runtime only after every check has
 * passed.
 */
#include "spec/KLineBinding.h"

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"

namespace karv {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 10> kKLineKeys{
    "bus", "ecu", "ecuAddress", "ecus", "initMode", "initAddress", "testerAddress", "responseDelayUs", "baud",
    "keywords"};

// A JSON integer (either sign) within [minimum, maximum].
bool integerInRange(const json& value, int64_t minimum, int64_t maximum) {
    // Unsigned and signed JSON integers are stored differently, so each is read in its own type;
    // floats, strings and other values fail.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>() <= static_cast<uint64_t>(maximum) &&
               static_cast<int64_t>(value.get<uint64_t>()) >= minimum;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        return number >= minimum && number <= maximum;
    }
    return false;
}

int64_t klineInteger(const json& kline, const char* key, int64_t fallback, int64_t minimum, int64_t maximum) {
    const auto it = kline.find(key);
    if (it == kline.end()) return fallback;
    // An absent key gives the fallback unchecked; a present one must be an integer within the
    // range or the call throws.
    if (!integerInRange(*it, minimum, maximum)) throw std::runtime_error(std::string("invalid kline ") + key);
    return it->get<int64_t>();
}

void attachHandlers(KLineEndpoint& target, const LoadedRuntime& runtime) {
    for (const auto& participant : runtime.participants) {
        // Participants are matched by name; a name may carry one OBD-II and one KWP handler but
        // not two of either, and at least one is required.
        if (auto* obd2 = dynamic_cast<OBD2ECU*>(participant.get()); obd2 != nullptr && obd2->name == target.config.ecu) {
            if (target.obd2Ecu != nullptr) throw std::runtime_error("kline ECU has multiple OBD-II handlers");
            target.obd2 = obd2->session;
            target.obd2Ecu = obd2;
        } else if (auto* kwp = dynamic_cast<KWPECU*>(participant.get());
                   kwp != nullptr && kwp->name == target.config.ecu) {
            if (target.kwpEcu != nullptr) throw std::runtime_error("kline ECU has multiple KWP handlers");
            target.kwp = kwp->session;
            target.kwpEcu = kwp;
        }
    }
    if (target.obd2Ecu == nullptr && target.kwpEcu == nullptr) {
        throw std::runtime_error("kline ECU must name an OBD-II or KWP handler");
    }
}

}  // namespace

void bindKLine(LoadedRuntime& runtime, const json& vehicle) {
    if (!vehicle.is_object()) return;
    const auto found = vehicle.find("kline");
    if (found == vehicle.end()) return;
    const json& kline = *found;
    if (!kline.is_object()) throw std::runtime_error("kline must be an object");
    for (const auto& item : kline.items()) {
        bool known = false;
        // Any key outside kKLineKeys is rejected before anything is read.
        for (const std::string_view key : kKLineKeys) known = known || item.key() == key;
        if (!known) throw std::runtime_error("unsupported kline field: " + item.key());
    }

    KLineEndpoint endpoint;
    KLineConfig& config = endpoint.config;
    config.bus = kline.at("bus").get<std::string>();

    json bindings;
    if (kline.contains("ecus")) {
        // The list form and the single form exclude each other.
        if (kline.contains("ecu") || kline.contains("ecuAddress")) {
            throw std::runtime_error("kline ecus cannot be combined with ecu or ecuAddress");
        }
        bindings = kline["ecus"];
    } else {
        json single = json::object();
        single["ecu"] = kline.at("ecu");
        // The single form defaults its address to 16, i.e. 0x10, the same as the ecuAddress
        // default.
        single["address"] = kline.contains("ecuAddress") ? kline["ecuAddress"] : json(16);
        bindings = json::array({std::move(single)});
    }
    if (!bindings.is_array() || bindings.empty() || bindings.size() > 16) {
        throw std::runtime_error("kline requires 1-16 ECU bindings");
    }
    config.ecu = bindings[0].at("ecu").get<std::string>();
    config.initMode = kline.value("initMode", std::string("auto"));
    if (config.bus.empty() || config.ecu.empty() ||
        (config.initMode != "auto" && config.initMode != "fast" && config.initMode != "slow")) {
        throw std::runtime_error("invalid kline bus, ecu or initMode");
    }
    config.initAddress = static_cast<uint8_t>(klineInteger(kline, "initAddress", 0x33, 0, 255));
    config.ecuAddress = static_cast<uint8_t>(klineInteger(kline, "ecuAddress", 0x10, 0, 255));
    config.testerAddress = static_cast<uint8_t>(klineInteger(kline, "testerAddress", 0xF1, 0, 255));
    // responseDelayUs must lie in 25000..49000.
    config.responseDelayUs = static_cast<uint32_t>(klineInteger(kline, "responseDelayUs", 25000, 25000, 49000));
    // baud is only checked to be exactly 10400 when given; its value is not stored.
    klineInteger(kline, "baud", 10400, 10400, 10400);
    if (kline.contains("keywords") && kline["keywords"] != json::array({233, 143})) {
        throw std::runtime_error("unsupported kline addressing or keywords (requires E9/8F)");
    }

    std::set<std::string> names;
    std::set<uint8_t> addresses;
    for (size_t index = 0; index < bindings.size(); ++index) {
        const json& binding = bindings[index];
        // Each binding must be an object with exactly the two members "ecu" and "address"; any
        // extra member fails.
        if (!binding.is_object() || binding.size() != 2 || !binding.contains("ecu") || !binding.contains("address") ||
            !binding["ecu"].is_string() || !integerInRange(binding["address"], 0, 255)) {
            throw std::runtime_error("kline ECU binding requires ecu and address");
        }
        const std::string name = binding["ecu"].get<std::string>();
        const auto address = static_cast<uint8_t>(binding["address"].get<int64_t>());
        // The sets reject a repeated name or address; e.g. with tester 0xF1 and init 0x33,
        // addresses 0x10 and 0x11 pass while 0x33 fails.
        if (name.empty() || address == config.testerAddress || address == config.initAddress ||
            !names.insert(name).second || !addresses.insert(address).second) {
            throw std::runtime_error(
                "kline ECU names and addresses must be unique and differ from tester and functional addresses");
        }

        KLineEndpoint* target = &endpoint;
        // Bindings after the first go into endpoint.bindings; target points at the new back
        // element and is used before the next push_back can move it.
        if (index > 0) {
            KLineEndpoint further;
            further.config = config;  // the link settings as they stand now
            endpoint.bindings.push_back(std::move(further));
            target = &endpoint.bindings.back();
        }
        target->config.ecu = name;
        target->config.ecuAddress = address;
        if (index > 0) config.extraEcuAddresses.push_back(address);
        attachHandlers(*target, runtime);
    }

    endpoint.reset();
    // Live records are reset from the configured ones before the endpoint moves into the runtime;
    // a throw anywhere above returns before this line.
    runtime.kline = std::make_unique<KLineEndpoint>(std::move(endpoint));
}

}  // namespace karv
