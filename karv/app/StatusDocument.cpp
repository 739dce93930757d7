#include "karv/app/StatusDocument.h"

#include "karv/app/ServiceOptions.h"

namespace karv::app {

namespace {

template <typename T>
nlohmann::json orNull(std::optional<T> const& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string serviceDisplayName(std::string const& key) {
    if (key == "canBus") return "Internal Bus";
    if (key == "externalCan") return "External CAN";
    if (key == "externalKLine") return "K-Line";
    if (key == "elm327") return "ELM327/STN2xxx";
    if (key == "hsfz") return "HSFZ";
    if (key == "doip") return "DoIP";
    if (key == "enetServiceBroker") return "ENET Service Broker";
    if (key == "nodalink") return "Nodalink";
    if (key == "logger") return "Logger";
    return key;
}

std::string serviceShortName(std::string const& key) {
    if (key == "canBus") return "Intern";
    if (key == "externalCan") return "CAN";
    if (key == "elm327") return "ELM327";
    if (key == "enetServiceBroker") return "ESB";
    return serviceDisplayName(key);
}

nlohmann::json CapturedService::render(nlohmann::json const& servicesOptions, bool kLineAdapterPresent) const {
    nlohmann::json entry{
        {"name", name.empty() ? serviceDisplayName(key) : name},
        {"connected", connected},
        {"clients", clients},
        {"last_rx", orNull(lastRx)},
        {"last_tx", orNull(lastTx)},
        {"rx_bytes", rxBytes},
        {"tx_bytes", txBytes},
        {"rx_messages", rxMessages},
        {"tx_messages", txMessages},
        {"tester_port", orNull(testerPort)},
        {"broker_host", orNull(brokerHost)},
        {"broker_name", orNull(brokerName)},
        {"listen_host", orNull(listenHost)},
        {"listen_display_host", orNull(listenHost)},
        {"listen_port", orNull(listenPort)},
        {"listen_is_wildcard", listenIsWildcard},
        {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)},
    };
    if (showsVehiclePort) entry["vehicle_port"] = orNull(vehiclePort);
    if (showsUdpPort) entry["udp_port"] = orNull(udpPort);
    if (mode) entry["mode"] = *mode;
    if (showsCanSettings) {
        entry["bitrate"] = orNull(bitrate);
        entry["data_bitrate"] = orNull(dataBitrate);
        entry["reconnecting"] = reconnecting;
    }
    if (busHealth) entry["bus_health"] = *busHealth;
    if (suppressedEchoFrames) entry["suppressed_echo_frames"] = *suppressedEchoFrames;
    if (extraStatus) entry.update(extraStatus());

    bool const available = isServiceAvailable(key, kLineAdapterPresent && isKLineService);
    bool const enabled = serviceEnabled(servicesOptions, key);
    std::string state;
    if (!available) {
        state = "unavailable";
    } else if (!enabled) {
        state = "disabled";
    } else if (!error.empty()) {
        state = "error";
    } else {
        state = active ? "active" : "idle";
    }
    nlohmann::json identity{
        {"key", key}, {"short_name", serviceShortName(key)}, {"available", available}, {"enabled", enabled}, {"state", state}};
    if (!available) {
        identity["unavailable_reason"] =
            (key == "enetServiceBroker" || key == "hsfz" || key == "doip") ? "server_not_implemented"
                                                                           : "unsupported_on_target";
    }
    entry.update(identity);
    if (isKLineService) {
        entry.erase("unavailable_reason");
        if (!kLineAdapterPresent) entry["unavailable_reason"] = "unsupported_on_target";
    }
    return entry;
}

nlohmann::json traceEntryJson(CANTraceEntry const& entry) {
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < entry.frame.length && i < entry.frame.data.size(); ++i) data.push_back(entry.frame.data[i]);
    return nlohmann::json{
        {"arbitrationId", entry.frame.id},
        {"data", std::move(data)},
        // The emulated vehicle's point of view: what a tester handed in was received.
        {"direction", entry.direction == TraceDirection::Tx ? "rx" : "tx"},
        {"extended", entry.frame.extended},
        {"fd", entry.frame.isFD},
        {"length", entry.frame.length},
        {"sequence", entry.sequence},
        {"timestamp", entry.timestamp},
    };
}

nlohmann::json CapturedStatus::render() const {
    nlohmann::json connectionLog{{"active", connectionLogActive}, {"historyCount", connectionLogHistoryCount}};
    if (connectionLogActive) {
        connectionLog["sessionId"] = connectionLogSessionId;
        connectionLog["service"] = connectionLogService;
        connectionLog["peer"] = connectionLogPeer;
        connectionLog["startedAt"] = connectionLogStartedAt;
        connectionLog["eventCount"] = connectionLogEventCount;
    }
    nlohmann::json document{
        {"running", running},
        {"recovery", {{"reason", recoveryReason}, {"required", !recoveryReason.empty()}, {"retry_method", "start"}}},
        {"apiVersion", 6},
        {"api_version", 1},
        {"rev", rev},
        {"activePreset", activePreset.empty() ? nlohmann::json(nullptr) : nlohmann::json(activePreset)},
        {"specPath", specPath},
        {"canTraceLog", canTraceLog},
        {"options", options ? *options : nlohmann::json(nullptr)},
        {"alerts", nlohmann::json::array()},
        {"connectionLog", std::move(connectionLog)},
        {"service_capabilities", serviceCapabilities(kLineAdapterPresent)},
        {"participants", participants},
        {"trace_entries", traceEntries},
    };
    document["can_interfaces_revision"] = canInterfacesRevision;
    document["vehicleAnalysis"] = vehicleAnalysis;
    if (!running) return document;

    bool const traced = trace && !trace->empty();
    nlohmann::json snapshot{
        {"timestamp", timestamp},
        {"last_activity", traced ? nlohmann::json(timestamp) : nlohmann::json(0)},
        {"trace_entries", traceEntries},
        {"trace_total", traceTotal},
        {"recent_frames", nlohmann::json::array()},
        {"recent_can_frames", nlohmann::json::array()},
        {"services", nlohmann::json::array()},
        {"ecus", nlohmann::json::array()},
    };
    if (trace) {
        auto& texts = snapshot["recent_frames"];
        auto& frames = snapshot["recent_can_frames"];
        for (auto const& entry : *trace) {
            texts.push_back(entry.toString());
            frames.push_back(traceEntryJson(entry));
        }
    }
    nlohmann::json servicesOptions = nlohmann::json::object();
    if (options && options->is_object()) {
        if (auto it = options->find("services"); it != options->end()) servicesOptions = *it;
    }
    auto& serviceList = snapshot["services"];
    for (auto const& service : services) serviceList.push_back(service.render(servicesOptions, kLineAdapterPresent));
    auto& ecuList = snapshot["ecus"];
    for (auto const& ecu : ecus) ecuList.push_back(ecu.render(true));
    document["snapshot"] = std::move(snapshot);
    return document;
}

}  // namespace karv::app
