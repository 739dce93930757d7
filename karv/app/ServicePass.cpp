/*
 * Applies a requested options document to the running services, one service at a time.
 * applyServices first checks the request against the resolved bus profile and this target's
 * adapters, before any service is touched. Then, for each service, it merges the stored settings
 * with nested and flat option keys, compares the result with what is running, and restarts,
 * updates in place, stops or leaves the service. A failing step returns false at once. Services
 * handled before that step keep their new state and stay listed in `restarted`. The Locked suffix
 * marks members that expect the caller to hold the runtime lock already.
 */
#include <exception>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// Used both as the fallback identity name and as the label pushed onto `restarted` for this
// service.
const std::string kElm327Label = "ELM327/STN2xxx";

// Where a key is looked up: inside the service's own member (nested) or in
// the services object itself (flat).
struct OptionKey {
    bool nested;
    const char* name;
};

// Returns a pointer into `services` or null. A nested key needs the service member to be an
// object; a boolean entry such as "elm327": true therefore yields no nested values, and only flat
// keys apply.
const json* lookUp(const json& services, std::string_view service, const OptionKey& key) {
    const json* scope = &services;
    if (key.nested) {
        const auto entry = services.find(std::string(service));
        if (entry == services.end() || !entry->is_object()) return nullptr;
        scope = &*entry;
    }
    const auto it = scope->find(key.name);
    return it == scope->end() ? nullptr : &*it;
}

// Each accepted value replaces the one before, so later keys win; values of
// the wrong JSON type are ignored.
void readString(const json& services, std::string_view service, std::initializer_list<OptionKey> keys,
                std::string& value) {
    // Example: with keys {nested "host", flat "elm327Host"}, nested "a" and flat "b", the value
    // ends as "b". A key that is absent leaves the value from earlier keys or the caller's
    // default.
    for (const OptionKey& key : keys) {
        const json* found = lookUp(services, service, key);
        if (found != nullptr && found->is_string()) value = found->get<std::string>();
    }
}

void readInteger(const json& services, std::string_view service, std::initializer_list<OptionKey> keys, int& value) {
    for (const OptionKey& key : keys) {
        const json* found = lookUp(services, service, key);
        // Only JSON integers count; floats and numeric strings leave `value` untouched. The result
        // is range-checked afterwards by the caller.
        if (found != nullptr && found->is_number_integer()) value = found->get<int32_t>();
    }
}

void readBoolean(const json& services, std::string_view service, std::initializer_list<OptionKey> keys,
                 bool& value) {
    for (const OptionKey& key : keys) {
        const json* found = lookUp(services, service, key);
        if (found != nullptr && found->is_boolean()) value = found->get<bool>();
    }
}

// 0 and negative values are refused, so every port that passes fits the uint16_t casts made later.
bool portInRange(int port) { return port >= 1 && port <= 65535; }

void bitrateOption(const json& value, uint32_t& bitrate) {
    // Unsigned is tested first because the library also reports unsigned numbers as integers.
    if (value.is_number_unsigned()) {
        bitrate = value.get<uint32_t>();
    } else if (value.is_number_integer() || value.is_number_float()) {
        const double v = value.get<double>();
        // Negative integers and values below 1 leave the bitrate unchanged; floats are truncated,
        // e.g. 500000.9 gives 500000.
        if (v >= 1.0) bitrate = static_cast<uint32_t>(v);
    }
}

void accessModeOption(const json& value, bool& listenOnly) {
    if (value.is_boolean()) {
        listenOnly = value.get<bool>();
    } else if (value.is_string()) {
        const std::string& mode = value.get_ref<const std::string&>();
        // Any other string, including "", selects normal access (false); other JSON types leave
        // the value as it was.
        listenOnly = mode == "listenOnly" || mode == "listen_only" || mode == "listen-only";
    }
}

// HSFZ and DoIP: host, TCP and UDP port from the short keys, the flat-named
// keys inside the member, then the flat keys.
bool serviceEndpointOption(const json& services, std::string& error, std::string_view service,
                           const char* hostKey, const char* portKey, const char* tcpPortKey, const char* udpPortKey,
                           const std::string& rememberedHost, uint16_t rememberedTcp, uint16_t rememberedUdp,
                           uint16_t defaultTcp, uint16_t defaultUdp, bool present, std::string& host, int& tcpPort,
                           int& udpPort) {
    // Without a running server the host defaults to all interfaces and the ports to the caller's
    // defaults; with one, the running settings are the base the options change.
    host = present ? rememberedHost : "0.0.0.0";
    tcpPort = present ? rememberedTcp : defaultTcp;
    udpPort = present ? rememberedUdp : defaultUdp;
    // Key order sets precedence: nested "host", then the nested service-named key, then the flat
    // key, which wins.
    readString(services, service, {{true, "host"}, {true, hostKey}, {false, hostKey}}, host);
    readInteger(services, service,
                {{true, "port"}, {true, "tcpPort"}, {true, portKey}, {true, tcpPortKey}, {false, portKey},
                 {false, tcpPortKey}},
                tcpPort);
    readInteger(services, service, {{true, "udpPort"}, {true, udpPortKey}, {false, udpPortKey}}, udpPort);
    // Both ports are checked only after all keys are read, so an out-of-range value is refused
    // even when a later key supplied it.
    if (!portInRange(tcpPort)) {
        error = std::string(tcpPortKey) + " must be in range 1..65535";
        return false;
    }
    if (!portInRange(udpPort)) {
        error = std::string(udpPortKey) + " must be in range 1..65535";
        return false;
    }
    return true;
}

// The VIN the vehicle text names: its root "vin", else that of "uds", "kwp" or "obd2".
std::string vehicleVin(const std::string& vehicleText, const std::string& fallback) {
    // Empty text, a parse failure, a non-object document or a document without any string "vin"
    // all give `fallback`.
    if (vehicleText.empty()) return fallback;
    try {
        const json vehicle = json::parse(vehicleText);
        if (!vehicle.is_object()) return fallback;
        if (const auto vin = vehicle.find("vin"); vin != vehicle.end() && vin->is_string()) {
            return vin->get<std::string>();
        }
        // A root "vin" wins over the members; among the members the first string found in this
        // order wins.
        for (const char* member : {"uds", "kwp", "obd2"}) {
            const auto it = vehicle.find(member);
            if (it == vehicle.end() || !it->is_object()) continue;
            const auto vin = it->find("vin");
            if (vin != it->end() && vin->is_string()) return vin->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return fallback;
}

// The DoIP tester address: null and "" clear it; anything else must read as 0..65535.
bool readTesterAddress(const json& services, std::optional<uint16_t>& address, std::string& error) {
    // The flat key is read after the nested one, so a flat null clears an address that the nested
    // key set.
    for (const OptionKey key : {OptionKey{true, "testerAddress"}, OptionKey{false, "doipTesterAddress"}}) {
        const json* found = lookUp(services, "doip", key);
        if (found == nullptr) continue;
        if (found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty())) {
            address.reset();
            continue;
        }
        const std::optional<uint32_t> value = parseUnsignedOption(*found);
        // Example: 4096 and "" are accepted (the latter as a clear); 70000 is refused with the
        // error.
        if (!value || *value > 0xFFFF) {
            error = "doipTesterAddress must be in range 0..65535";
            return false;
        }
        // The range check above makes this narrowing lossless.
        address = static_cast<uint16_t>(*value);
    }
    return true;
}

}  // namespace

bool ControlRuntime::applyServices(const json& busOptions, const json& services, std::vector<std::string>& restarted,
                                   std::string& error) {
    // The bus is resolved against the current vehicle text so that the profile checks and the
    // External CAN defaults below see the same bus settings.
    const json resolvedBus = resolveRuntimeBusOptions(currentVehicleText, busOptions);
    if (!validateServicesForTransportProfile(resolvedBus, services, error)) return false;
    // The result is inverted compared with the line above: this helper returns true when it
    // refused the options.
    if (rejectUnavailableEnabledServices(services, error, hasKLineAdapter())) return false;

    // ELM327.
    {
        const bool present = elm327.server.has_value();
        std::string host = elm327.host;
        // The host base is always the stored host, even when no server runs, while the port falls
        // back to 35000.
        int port = present ? elm327.port : 35000;
        std::string name = elm327.identityName;
        readString(services, "elm327", {{true, "host"}, {false, "elm327Host"}}, host);
        readInteger(services, "elm327", {{true, "port"}, {false, "elm327Port"}}, port);
        readString(services, "elm327", {{true, "name"}, {false, "elm327Name"}}, name);
        if (!portInRange(port)) {
            error = "elm327Port must be in range 1..65535";
            return false;
        }
        // An empty name from the options falls back to the label instead of being used.
        if (name.empty()) name = kElm327Label;
        const bool enabled = serviceEnabled(services, "elm327");
        // `same` is false whenever no server runs, so an enabled but stopped service is always
        // started.
        const bool same = present && host == elm327.host && port == elm327.port && name == elm327.identityName;
        if (enabled && !same) {
            stopELM327Locked();
            // The name is stored before the start call, because startELM327Locked passes
            // elm327.identityName to the server.
            elm327.identityName = name;
            if (!startELM327Locked(host, static_cast<uint16_t>(port), error)) return false;
            restarted.push_back(kElm327Label);
        } else if (present && !enabled) {
            stopELM327Locked();
            restarted.push_back(kElm327Label);
        }
    }

    // One VIN from the vehicle text, falling back to the stored HSFZ VIN, serves as the default
    // for HSFZ, DoIP and the ENET broker.
    const std::string vin = vehicleVin(currentVehicleText, hsfz.vin);

    // HSFZ.
    {
        const bool present = hsfz.server.has_value();
        std::string host;
        int tcpPort = 0;
        int udpPort = 0;
        if (!serviceEndpointOption(services, error, "hsfz", "hsfzHost", "hsfzPort", "hsfzTcpPort", "hsfzUdpPort",
                                   hsfz.host, hsfz.tcpPort, hsfz.udpPort, 6801, 6811, present, host, tcpPort,
                                   udpPort)) {
            return false;
        }
        // A running server keeps its VIN unless the options name one; an empty result falls back
        // to the vehicle VIN below.
        std::string hsfzVin = present ? hsfz.vin : vin;
        std::string diagnosticAddress = hsfz.diagnosticAddress;
        std::string mac = hsfz.mac;
        readString(services, "hsfz", {{true, "vin"}, {false, "hsfzVin"}}, hsfzVin);
        readString(services, "hsfz", {{true, "diagAddr"}, {false, "hsfzDiagAddr"}}, diagnosticAddress);
        readString(services, "hsfz", {{true, "bmwMac"}, {false, "hsfzBmwMac"}}, mac);
        if (hsfzVin.empty()) hsfzVin = vin;
        if (diagnosticAddress.empty()) diagnosticAddress = "10";
        if (mac.empty()) mac = "112233445566";
        const bool enabled = serviceEnabled(services, "hsfz");
        const bool endpointSame = present && host == hsfz.host && tcpPort == hsfz.tcpPort && udpPort == hsfz.udpPort;
        // This comparison does not check `present`; it is used only on the
        // enabled-and-endpoint-unchanged path, where a server is running.
        const bool announcementSame = hsfzVin == hsfz.vin && diagnosticAddress == hsfz.diagnosticAddress &&
                                      mac == hsfz.mac;
        if (enabled && !endpointSame) {
            // The announcement fields are stored before the start call, which receives only the
            // endpoint.
            hsfz.vin = hsfzVin;
            hsfz.diagnosticAddress = diagnosticAddress;
            hsfz.mac = mac;
            if (!startHSFZLocked(host, static_cast<uint16_t>(tcpPort), static_cast<uint16_t>(udpPort), error)) {
                return false;
            }
            restarted.push_back("HSFZ");
        } else if (enabled && !announcementSame) {
            hsfz.vin = hsfzVin;
            hsfz.diagnosticAddress = diagnosticAddress;
            hsfz.mac = mac;
            hsfz.server->setVehicleAnnouncement(hsfz.vin, hsfz.diagnosticAddress, hsfz.mac);
        } else if (present && !enabled) {
            stopHSFZLocked();
            restarted.push_back("HSFZ");
        }
    }

    // DoIP.
    {
        const bool present = doip.server.has_value();
        std::string host;
        int tcpPort = 0;
        int udpPort = 0;
        if (!serviceEndpointOption(services, error, "doip", "doipHost", "doipPort", "doipTcpPort", "doipUdpPort",
                                   doip.host, doip.tcpPort, doip.udpPort, 13400, 13400, present, host, tcpPort,
                                   udpPort)) {
            return false;
        }
        std::string doipVin = present ? doip.vin : vin;
        readString(services, "doip", {{true, "vin"}, {false, "doipVin"}}, doipVin);
        if (doipVin.empty()) doipVin = vin;
        // The stored tester address is the base, so an absent key keeps it and null or "" clears
        // it.
        std::optional<uint16_t> tester = doip.testerAddress;
        if (!readTesterAddress(services, tester, error)) return false;
        const bool enabled = serviceEnabled(services, "doip");
        const bool endpointSame = present && host == doip.host && tcpPort == doip.tcpPort && udpPort == doip.udpPort;
        const bool announcementSame = doipVin == doip.vin && tester == doip.testerAddress;
        if (enabled && !endpointSame) {
            doip.vin = doipVin;
            doip.testerAddress = tester;
            if (!startDoIPLocked(host, static_cast<uint16_t>(tcpPort), static_cast<uint16_t>(udpPort), error)) {
                return false;
            }
            restarted.push_back("DoIP");
        } else if (enabled && !announcementSame) {
            doip.vin = doipVin;
            doip.testerAddress = tester;
            // As with HSFZ, a changed VIN or tester address alone updates the running server
            // without a restart.
            doip.server->setVehicleAnnouncement(doip.vin);
            doip.server->setTesterAddress(doip.testerAddress);
        } else if (present && !enabled) {
            stopDoIPLocked();
            restarted.push_back("DoIP");
        }
    }

    // ENET service broker.
    {
        const bool present = enet.present();
        std::string enetVin = present ? enet.vin : vin;
        std::string url = present ? enet.url : std::string();
        std::string mode = present ? enet.mode : std::string("isotp");
        readString(services, "enetServiceBroker", {{true, "vin"}, {false, "enetServiceBrokerVin"}}, enetVin);
        readString(services, "enetServiceBroker",
                   {{true, "url"}, {false, "enetServiceBrokerUrl"}, {true, "brokerUrl"}}, url);
        readString(services, "enetServiceBroker", {{true, "mode"}, {false, "enetServiceBrokerMode"}}, mode);
        if (enetVin.empty()) enetVin = vin;
        if (mode.empty()) mode = "isotp";
        const bool enabled = serviceEnabled(services, "enetServiceBroker");
        // The broker has no in-place update: any change of VIN, URL or mode while enabled starts
        // it again.
        const bool same = present && enetVin == enet.vin && url == enet.url && mode == enet.mode;
        if (enabled && !same) {
            if (!startENETBrokerLocked(enetVin, url, mode, error)) return false;
            restarted.push_back("ENET Service Broker");
        } else if (present && !enabled) {
            stopENETBrokerLocked();
            restarted.push_back("ENET Service Broker");
        }
    }

    // K-Line.
    if (!applyKLineLocked(services, error)) return false;

    // External CAN.
    {
        // The stored selector is the base; an enabled External CAN with no selector from either
        // source is refused below.
        std::string selector = externalCan.selector;
        readString(services, "externalCan",
                   {{true, "interface"}, {true, "externalCanInterface"}, {false, "externalCanInterface"}}, selector);
        control::ExternalCanAttachOptions options;
        // CAN FD defaults to on only when the resolved bus uses the "isotp_fd" profile; the canFd
        // keys override that.
        options.canFd = resolvedBus.is_object() && resolvedBus.value("transportProfile", json()) == "isotp_fd";
        readBoolean(services, "externalCan", {{true, "canFd"}, {false, "externalCanCanFd"}}, options.canFd);
        // The bitrate is taken from, in rising precedence: 500000, the resolved bus "bitrate",
        // then nested and flat options.
        options.bitrate = 500000;
        if (resolvedBus.is_object() && resolvedBus.contains("bitrate")) {
            bitrateOption(resolvedBus["bitrate"], options.bitrate);
        }
        for (const OptionKey key : {OptionKey{true, "bitrate"}, OptionKey{false, "externalCanBitrate"}}) {
            if (const json* v = lookUp(services, "externalCan", key)) bitrateOption(*v, options.bitrate);
        }
        options.dataBitrate = 2000000;
        for (const OptionKey key : {OptionKey{true, "dataBitrate"}, OptionKey{false, "externalCanDataBitrate"}}) {
            if (const json* v = lookUp(services, "externalCan", key)) bitrateOption(*v, options.dataBitrate);
        }
        // listenOnly has four sources in rising precedence: nested accessMode, nested listenOnly,
        // flat accessMode, flat listenOnly.
        options.listenOnly = false;
        if (const json* v = lookUp(services, "externalCan", {true, "accessMode"})) {
            accessModeOption(*v, options.listenOnly);
        }
        readBoolean(services, "externalCan", {{true, "listenOnly"}}, options.listenOnly);
        if (const json* v = lookUp(services, "externalCan", {false, "externalCanAccessMode"})) {
            accessModeOption(*v, options.listenOnly);
        }
        readBoolean(services, "externalCan", {{false, "externalCanListenOnly"}}, options.listenOnly);
        for (const OptionKey key : {OptionKey{true, "termination"}, OptionKey{false, "externalCanTermination"}}) {
            const json* v = lookUp(services, "externalCan", key);
            // Termination has no default here; without a boolean key it keeps whatever the options
            // struct starts with.
            if (v != nullptr && v->is_boolean()) options.termination = v->get<bool>();
        }
        options.receiveAll = false;
        const bool enabled = serviceEnabled(services, "externalCan");
        if (enabled && selector.empty()) {
            error = "externalCanInterface is required when enabling externalCan";
            return false;
        }
        const bool active = externalCan.attached;
        // The comparison uses `attached` rather than a server member, so a detached interface with
        // the same settings is attached again.
        const bool same = active && selector == externalCan.selector && options.canFd == externalCan.canFd &&
                          options.bitrate == externalCan.bitrate && options.dataBitrate == externalCan.dataBitrate &&
                          options.listenOnly == externalCan.listenOnly &&
                          options.termination == externalCan.termination;
        if (enabled && !same) {
            // The old attachment is always stopped first, so a start failure leaves External CAN
            // detached.
            stopExternalCanLocked();
            if (!startExternalCanLocked(selector, options, error)) return false;
            restarted.push_back("External CAN");
        } else if (active && !enabled) {
            stopExternalCanLocked();
            restarted.push_back("External CAN");
        }
    }

    // Logger.
    bool ok = true;
    // The logger step reports failure through `ok` rather than a return value, and may add its own
    // entries to `restarted`.
    applyLoggerStepLocked(services, restarted, error, ok);
    if (!ok) return false;

    // Nodalink adapter emulation.
    {
        const bool present = nodalink.present();
        std::string host = present ? nodalink.host : "0.0.0.0";
        int port = present ? nodalink.port : 8129;
        std::string serial = present ? nodalink.serial : std::string();
        readString(services, "nodalink", {{true, "host"}, {true, "nodalinkHost"}, {false, "nodalinkHost"}}, host);
        readInteger(services, "nodalink", {{true, "port"}, {true, "nodalinkPort"}, {false, "nodalinkPort"}}, port);
        readString(services, "nodalink", {{true, "serial"}, {true, "nodalinkSerial"}, {false, "nodalinkSerial"}},
                   serial);
        if (!portInRange(port)) {
            error = "nodalinkPort must be in range 1..65535";
            return false;
        }
        const bool enabled = serviceEnabled(services, "nodalink");
        const bool same = present && host == nodalink.host && port == nodalink.port && serial == nodalink.serial;
        if (enabled && !same) {
            // The serial is stored before the start call, because only host and port are passed to
            // startNodalinkLocked.
            nodalink.serial = serial;
            if (!startNodalinkLocked(host, static_cast<uint16_t>(port), error)) return false;
            restarted.push_back("Nodalink");
        } else if (present && !enabled) {
            stopNodalinkLocked();
            restarted.push_back("Nodalink");
        }
    }
    return true;
}

bool ControlRuntime::startELM327Locked(const std::string& host, uint16_t port, std::string& error) {
    // Any running server is stopped and destroyed first, so a failed start leaves the service
    // without a server.
    stopELM327Locked();
    elm327.server.reset();
    try {
        elm327.server.emplace();
        elm327.server->setEventSink([this](const ServiceEvent& event) { queueServiceEvent(elm327.events, event); });
        // The adapter waits for ECU answers on the control loop's thread,
        // which holds the runtime mutex: the hook takes only the bus mutex.
        elm327.server->timerHook = [this] {
            // The recursive mutex lets the hook run even when the bus lock is already held further
            // up the same thread.
            std::lock_guard<std::recursive_mutex> lock(bus.mutex);
            bus.serviceDue(clock.seconds());
        };
        elm327.server->start(bus, host, port, elm327.identityName);
        elm327.host = host;
        // The port is taken from the server after start rather than from the argument, so the log
        // and the stored state show the port it reports.
        elm327.port = elm327.server->port();
        elm327.lastError.clear();
        emitConsoleLog(ConsoleLogLevel::Info, "services",
                       "ELM327/STN TCP service listening on " + elm327.host + ":" + std::to_string(elm327.port));
        return true;
    } catch (const std::exception& e) {
        elm327.server.reset();
        // The failure is kept in lastError for status reports and also returned through `error` to
        // the caller.
        elm327.lastError = e.what();
        error = e.what();
        emitConsoleLog(ConsoleLogLevel::Error, "services", "Failed to start ELM327/STN TCP service: " + error);
        return false;
    }
}

}  // namespace karv::app
