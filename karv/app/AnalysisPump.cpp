// The control loop's share of a vehicle analysis and a vehicle discovery:
// both have no thread of their own, so every turn polls them here, under the
// runtime mutex, and releases an analysis's transport once the run has ended.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "devices/nodalink/NodalinkCanDevice.h"
#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

// Discovery has no thread, so its sockets are read and its probes resent only by this per-turn
// poll and by status requests.
void ControlRuntime::pollVehicleDiscoveryLocked() {
    if (vehicleDiscovery) vehicleDiscovery->poll(std::chrono::steady_clock::now());
}

// An Ethernet run is driven through the diagnostic client. Its poll hands received payloads,
// rejections and acknowledgements to the analysis through the three callbacks. Exceptions fail the
// analysis instead of reaching the loop. Once the run ends the client is released, and the early
// return keeps the CAN checks below from running.
void ControlRuntime::pollVehicleAnalysisLocked() {
    if (!vehicleAnalysis) return;
    VehicleAnalysis& analysis = *vehicleAnalysis;

    if (diagnosticClient) {
        try {
            diagnosticClient->poll(
                [&analysis](uint16_t source, uint16_t target, const desktop::DiagnosticClient::Bytes& payload) {
                    analysis.feedDiagnostic(source, target, payload, std::chrono::steady_clock::now());
                },
                [&analysis](std::optional<uint16_t> source, bool unreachable) {
                    analysis.rejected(source, unreachable ? VehicleAnalysis::Rejection::Unreachable
                                                          : VehicleAnalysis::Rejection::Busy);
                },
                [&analysis](uint16_t source) { analysis.acknowledged(source, std::chrono::steady_clock::now()); });
            // The analysis's own timers advance only while the transport reports Ready.
            if (diagnosticClient && diagnosticClient->state() == desktop::DiagnosticClient::State::Ready) {
                analysis.poll(std::chrono::steady_clock::now());
            }
        } catch (const std::exception& e) {
            analysis.fail(e.what());
        }
        if (!analysis.running()) {
            diagnosticClient.reset();
            notifyStateChanged();
        }
        return;
    }

    // A CAN analysis: only while the external adapter serves its bus.
    if (analysisBus == nullptr) return;
    // Every error source is checked on each turn, and any non-empty text fails the run.
    if (!externalCan.lastError.empty()) analysis.fail(externalCan.lastError);
    if (externalCanBackend) {
        const std::string backendError = externalCanBackend->lastError();
        if (!backendError.empty()) analysis.fail(backendError);
    }
    // A lost adapter also leaves its own error texts behind ("CAN adapter
    // disconnected" and the like); the user is told what to do instead.
    if (externalCan.device && (!externalCan.device->isOpen() || externalCan.device->reconnecting())) {
        // Reconnecting counts as lost too, and the device's own error text is then not used.
        analysis.fail("CAN adapter disconnected; reconnect it and start a new analysis");
    } else {
        if (externalCan.device) {
            const std::string deviceError = externalCan.device->lastError();
            if (!deviceError.empty()) analysis.fail(deviceError);
        }
        if (externalCan.bridge) {
            const std::string bridgeError = externalCan.bridge->lastTransmitError();
            if (!bridgeError.empty()) analysis.fail(bridgeError);
        }
    }
    try {
        analysis.poll(std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
        analysis.fail(e.what());
    }
    // When the analysis leaves its listening phase, promiscuous reception is turned off once.
    // Clearing the flag keeps later turns from repeating the call.
    if (analysisReceiveAll && !analysis.listening()) {
        analysisReceiveAll = false;
        if (externalCan.device) externalCan.device->setPromiscuous(false);
    }
    // Any end of the run, whether done, failed or cancelled, releases the adapter.
    if (!analysis.running()) {
        stopExternalCanLocked();
        notifyStateChanged();
    }
}

// With a measured round trip the floor becomes 3 × ceil(max) + 20 ms, never lowered and capped at
// timeoutMs. Example: max 12.3 ms gives 3 × 13 + 20 = 59. A non-finite max counts as 0 (floor need
// 20), and the clamp bounds the integer math. Without a measurement, Nodalink selectors get a 150
// ms floor, also capped.
void ControlRuntime::accountForAdapterLinkLocked(const std::string& selector) {
    if (!vehicleAnalysis) return;
    VehicleAnalysis& analysis = *vehicleAnalysis;
    const auto roundTrip = externalCan.device ? externalCan.device->linkRoundTrip() : std::nullopt;
    if (roundTrip) {
        analysis.linkRoundTrip = std::make_pair(roundTrip->medianMs, roundTrip->maxMs);
        const double maxMs = std::isfinite(roundTrip->maxMs) ? std::clamp(roundTrip->maxMs, 0.0, 1.0e6) : 0.0;
        const int64_t needed = 3 * static_cast<int64_t>(std::ceil(maxMs)) + 20;
        const int64_t floor = std::max<int64_t>(analysis.adaptiveFloorMs, needed);
        analysis.adaptiveFloorMs = static_cast<uint32_t>(std::min<int64_t>(analysis.timeoutMs, floor));
        // Text longer than the buffer is truncated by snprintf.
        char text[96];
        std::snprintf(text, sizeof text, "Adapter link round trip %.1f ms median, %.1f ms max over %u pings",
                      roundTrip->medianMs, roundTrip->maxMs, static_cast<unsigned>(roundTrip->pings));
        emitConsoleLog(ConsoleLogLevel::Info, "services", text);
        return;
    }
    if (desktop::NodalinkCanDevice::matchesSelector(selector) || selector == "nodalink") {
        analysis.adaptiveFloorMs = std::min(analysis.timeoutMs, std::max<uint32_t>(analysis.adaptiveFloorMs, 150));
    }
}

}  // namespace karv::app
