// Vehicle analysis and vehicle discovery over the control API: starting a
// read-only analysis of a real vehicle over an external CAN adapter, DoIP or
// HSFZ, following it by run number, cancelling it and collecting its result.
// The handlers never wait for the vehicle; the control loop's pumps drive the
// runs under the same runtime mutex.
#include <chrono>
#include <exception>
#include <stdexcept>

#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"

namespace karv::app {

using nlohmann::json;

namespace {

// Error texts sent with E_ANALYSIS_STALE when a request's runId no longer matches the current run.
constexpr const char* kStaleAnalysis = "This analysis was replaced by another run";
constexpr const char* kStaleDiscovery = "This discovery was replaced by another run";

// A "runId" the request names and that differs, as a JSON value, from `current`.
bool staleRun(const json& params, const json& current) {
    const auto it = params.find("runId");
    // No runId means never stale. The comparison is JSON equality, so a string "3" against a
    // current 3 counts as stale.
    return it != params.end() && *it != current;
}

}  // namespace

// The injected source (tests) wins; otherwise the computer's own addresses are listed.
std::vector<desktop::EthernetAddress> ControlRuntime::ethernetAddressesLocked() const {
    return ethernetAddressSource ? ethernetAddressSource() : desktop::ethernetAddresses();
}

// Only one analysis at a time. A missing transport means "can"; any other string goes to the
// Ethernet path, which judges its value.
std::string ControlRuntime::handleAnalysisStart(const std::optional<json>& id, const json& params) {
    if (analysisRunning()) {
        return replyText(errorResponse(id, "E_ANALYSIS_ACTIVE", "An analysis is already running; cancel it first"));
    }
    // Outside the guarded region: a transport that is not a string is not a bad
    // option but a malformed request (answered as an internal error).
    const std::string transport = params.value("transport", std::string("can"));
    if (transport == "can") return analysisStartCanLocked(id, params);
    return analysisStartEthernetLocked(id, params);
}

// All options are parsed inside the try before anything running is touched, so a bad request
// leaves the External CAN service as it was. The run number is counter + 1, but the counter
// advances only once the run is committed. Example: with the counter at 4 the analysis is built as
// run 5; if the interface is missing, the counter stays 4.
std::string ControlRuntime::analysisStartCanLocked(const std::optional<json>& id, const json& params) {
    std::string selector;
    std::unique_ptr<VehicleAnalysis> analysis;
    control::ExternalCanAttachOptions options;
    try {
        selector = params.value("interface", std::string());
        if (selector.empty()) throw std::invalid_argument("Select an External CAN interface for analysis");
        analysis = std::make_unique<VehicleAnalysis>(params, analysisRunCounter + 1);
        options.canFd = params.value("canFd", false);
        options.bitrate = params.value("bitrate", uint32_t{500000});
        options.dataBitrate = params.value("dataBitrate", uint32_t{2000000});
        // Always transmitting, whatever the request says. Reception of all frames follows the
        // analysis's listening phase.
        options.listenOnly = false;
        // Termination is set only when present, so the option's default stays otherwise. A
        // non-boolean value throws and is answered as E_OP_INVALID.
        if (params.contains("termination")) options.termination = params.at("termination").get<bool>();
        options.receiveAll = analysis->listening();
    } catch (const std::exception& e) {
        return replyText(errorResponse(id, "E_OP_INVALID", e.what()));
    }

    stopExternalCanLocked();
    // Only the service's switch goes off: the adapter, bitrates and the other
    // options stay for the client to switch it on again.
    json& entry = currentOptions["services"]["externalCan"];
    // The entry may be an object of options or a bare boolean switch; both forms end up disabled.
    if (entry.is_object()) {
        entry["enabled"] = false;
    } else {
        entry = false;
    }
    // The revision bump, persistence and notification make the disabled switch visible to clients
    // and the saved config.
    ++revision;
    persistConfigIfHookedLocked();
    notifyStateChanged();

    // Any Ethernet diagnostic client is dropped, leaving the CAN adapter as the analysis's only
    // transport.
    diagnosticClient.reset();
    vehicleAnalysis = std::move(analysis);
    ++analysisRunCounter;
    // analysisBus points into the analysis object and stays valid only while vehicleAnalysis holds
    // that object. The trace sink is set under the bus's recursive mutex.
    analysisBus = &vehicleAnalysis->bus;
    {
        std::lock_guard<std::recursive_mutex> lock(analysisBus->mutex);
        analysisBus->setFrameTraceSink(frameTraceSink);
    }
    analysisReceiveAll = options.receiveAll;

    std::string error;
    if (!startExternalCanLocked(selector, options, error)) {
        // The run stays in place, marked failed, so status and result still report it under its
        // new run number.
        vehicleAnalysis->fail(error);
        stopExternalCanLocked();
        return replyText(errorResponse(id, "E_ANALYSIS_FAILED", error));
    }
    // Lets the measured adapter link round trip raise the analysis's timeout floor.
    accountForAdapterLinkLocked(selector);
    return replyText(okResponse(id, vehicleAnalysis->status()));
}

std::string ControlRuntime::analysisStartEthernetLocked(const std::optional<json>& id, const json& params) {
    auto client = std::make_unique<desktop::DiagnosticClient>();
    std::unique_ptr<VehicleAnalysis> analysis;
    try {
        analysis = std::make_unique<VehicleAnalysis>(params, analysisRunCounter + 1);
        const std::string transport = params.at("transport").get<std::string>();
        const std::string host = params.value("vehicleHost", std::string());
        // A missing port defaults to 13400 for "doip" and 6801 for anything else. Values outside
        // 1..65535, or activation types outside 0..255, are rejected. Example: a port of 70000
        // gives E_OP_INVALID.
        const int32_t port = params.value("vehiclePort", int32_t{transport == "doip" ? 13400 : 6801});
        const int32_t activationType = params.value("activationType", int32_t{0});
        if (host.empty() || port < 1 || port > 65535 || activationType < 0 || activationType > 255) {
            throw std::invalid_argument("Enter a vehicle host, valid TCP port and activation type");
        }
        std::string localAddress = params.value("vehicleLocalAddress", std::string());
        const std::string interfaceName = params.value("ethernetInterface", std::string());
        uint32_t interfaceIndex = 0;
        // The first inventory address that matches every given filter supplies both the local
        // address and the interface index. Example: with only "eth0" named, eth0's first listed
        // address is used.
        if (!localAddress.empty() || !interfaceName.empty()) {
            bool found = false;
            for (const desktop::EthernetAddress& address : ethernetAddressesLocked()) {
                if (!localAddress.empty() && address.address != localAddress) continue;
                if (!interfaceName.empty() && address.name != interfaceName) continue;
                localAddress = address.address;
                interfaceIndex = address.index;
                found = true;
                break;
            }
            if (!found) throw std::invalid_argument("Selected Ethernet interface is no longer available");
        }
        // Started before the commit, so if it throws, the previous analysis, client and run
        // counter are left untouched.
        client->start(transport, host, static_cast<uint16_t>(port), analysis->testerAddress,
                      static_cast<uint8_t>(activationType), localAddress, interfaceIndex);
    } catch (const std::exception& e) {
        return replyText(errorResponse(id, "E_OP_INVALID", e.what()));
    }

    diagnosticClient = std::move(client);
    vehicleAnalysis = std::move(analysis);
    ++analysisRunCounter;
    // The sender reaches whichever client the runtime holds when the analysis
    // sends; without one the request is refused rather than lost silently.
    vehicleAnalysis->setDiagnosticSender([this](uint16_t target, const VehicleAnalysis::Bytes& payload) {
        if (!diagnosticClient) throw std::runtime_error("Diagnostic transport is not connected");
        diagnosticClient->send(target, payload);
    });
    notifyStateChanged();
    return replyText(okResponse(id, vehicleAnalysis->status()));
}

std::string ControlRuntime::handleAnalysisRun(const std::optional<json>& id, const json& params,
                                              std::string_view method) {
    // With no analysis every method answers idle, without a stale check.
    if (!vehicleAnalysis) return replyText(okResponse(id, json{{"state", "idle"}}));
    json status = vehicleAnalysis->status();
    if (staleRun(params, status["runId"])) {
        return replyText(errorResponse(id, "E_ANALYSIS_STALE", kStaleAnalysis));
    }
    // Cancel drops the Ethernet client and, for a CAN run (analysisBus set), stops the External
    // CAN service. The status is then re-read so the reply shows the cancelled state.
    if (method == "analysis_cancel") {
        vehicleAnalysis->cancel();
        diagnosticClient.reset();
        if (analysisBus != nullptr) stopExternalCanLocked();
        notifyStateChanged();
        status = vehicleAnalysis->status();
    }
    // The stale check above applies to result too, so an old runId cannot fetch a newer run's
    // result.
    if (method == "analysis_result") return replyText(okResponse(id, vehicleAnalysis->result()));
    return replyText(okResponse(id, std::move(status)));
}

std::string ControlRuntime::handleAnalysisStatus(const std::optional<json>& id, const json& params) {
    return handleAnalysisRun(id, params, "analysis_status");
}

std::string ControlRuntime::handleAnalysisCancel(const std::optional<json>& id, const json& params) {
    return handleAnalysisRun(id, params, "analysis_cancel");
}

std::string ControlRuntime::handleAnalysisResult(const std::optional<json>& id, const json& params) {
    return handleAnalysisRun(id, params, "analysis_result");
}

std::string ControlRuntime::handleListEthernetInterfaces(const std::optional<json>& id, const json&) {
    return replyText(okResponse(id, desktop::ethernetInventory(ethernetAddressesLocked())));
}

// The new discovery is started before it replaces the old one, so a failing start keeps the
// previous run and counter. Start ignores any runId in the request.
std::string ControlRuntime::handleAnalysisDiscover(const std::optional<json>& id, const json& params) {
    auto discovery = ethernetAddressSource ? std::make_unique<desktop::VehicleDiscovery>(ethernetAddressSource)
                                           : std::make_unique<desktop::VehicleDiscovery>();
    try {
        discovery->start(params.value("transport", std::string()), params.value("ethernetInterface", std::string()));
    } catch (const std::exception& e) {
        return replyText(errorResponse(id, "E_OP_INVALID", e.what()));
    }
    vehicleDiscovery = std::move(discovery);
    // Advancing the counter makes later status or cancel calls that carry the old runId stale.
    ++discoveryRunCounter;
    return discoveryReplyLocked(id, params, false, false);
}

std::string ControlRuntime::handleAnalysisDiscoveryStatus(const std::optional<json>& id, const json& params) {
    return discoveryReplyLocked(id, params, false, true);
}

std::string ControlRuntime::handleAnalysisDiscoveryCancel(const std::optional<json>& id, const json& params) {
    return discoveryReplyLocked(id, params, true, true);
}

// Staleness is judged against the counter, not the discovery object, so it is checked even when no
// discovery exists. Example: with the counter at 0, runId 0 gets idle and runId 1 gets
// E_ANALYSIS_STALE. Status polls before answering so the vehicle list is current; cancel does not
// poll.
std::string ControlRuntime::discoveryReplyLocked(const std::optional<json>& id, const json& params, bool cancel,
                                                 bool checkRunId) {
    if (checkRunId && staleRun(params, json(discoveryRunCounter))) {
        return replyText(errorResponse(id, "E_ANALYSIS_STALE", kStaleDiscovery));
    }
    if (!vehicleDiscovery) return replyText(okResponse(id, json{{"state", "idle"}, {"vehicles", json::array()}}));
    if (cancel) {
        vehicleDiscovery->cancel();
    } else {
        vehicleDiscovery->poll(std::chrono::steady_clock::now());
    }
    json status = vehicleDiscovery->status();
    status["runId"] = discoveryRunCounter;
    return replyText(okResponse(id, std::move(status)));
}

}  // namespace karv::app
