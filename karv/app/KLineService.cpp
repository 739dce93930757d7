/*
 * Configures the external K-Line service from the services JSON. When the service is disabled, it
 * closes the adapter and resets the endpoint. When it is enabled, it checks for the adapter, the
 * loaded endpoint and the interface and bus options, then opens or updates the adapter with a
 * prepared copy of the endpoint. klineLinkKept chooses update over open, and each path that reads
 * it also clears it. Refusals go to both klineError and the caller's error, and stopKLineLocked is
 * the shared teardown.
 */
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceOptions.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"

namespace karv::app {

using nlohmann::json;

namespace {

// A participant without an arming entry counts as armed both ways.
ParticipantArming armingOf(VirtualBus& bus, const Participant* participant) {
    // A binding that lacks this ECU therefore reads as armed neither way.
    if (participant == nullptr) return {false, false};
    return bus.participantArming(*participant);
}

}  // namespace

bool ControlRuntime::applyKLineLocked(const json& services, std::string& error) {
    KLineEndpoint* endpoint = loadedRuntime ? loadedRuntime->kline.get() : nullptr;
    if (!serviceEnabled(services, "externalKLine")) {
        klineLinkKept = false;
        if (klineAdapter) klineAdapter->close();
        if (endpoint != nullptr) endpoint->reset();
        klineError.clear();
        return true;
    }
    auto refuse = [&](const std::string& message) {
        klineError = message;
        error = message;
        return false;
    };
    if (!klineAdapter) return refuse("externalKLine service is not available on this target");
    if (endpoint == nullptr) return refuse("externalKLine requires a loaded vehicle with a kline binding");
    {
        const std::string message = "externalKLine requires interface onboard and the vehicle's kline bus";
        const auto entry = services.find("externalKLine");
        if (entry == services.end() || !entry->is_object()) return refuse(message);
        std::string interfaceName = "onboard";
        if (const auto it = entry->find("interface"); it != entry->end()) {
            if (!it->is_string()) return refuse(message);
            interfaceName = it->get<std::string>();
        }
        const auto busName = entry->find("bus");
        // The bus option must be a string equal to the endpoint's configured bus name, compared as
        // JSON values.
        if (busName == entry->end() || !busName->is_string() || *busName != json(endpoint->config.bus)) {
            return refuse(message);
        }
        // A missing interface defaults to "onboard", so only a non-string or any other name is
        // refused.
        if (interfaceName != "onboard") return refuse(message);
    }
    // The link is worth running only if some ECU of some binding is armed both to receive and to
    // transmit.
    bool anyArmed = false;
    endpoint->forEach([&](const KLineEndpoint& binding) {
        for (const Participant* ecu : {static_cast<const Participant*>(binding.obd2Ecu),
                                       static_cast<const Participant*>(binding.kwpEcu)}) {
            if (ecu == nullptr) continue;
            const ParticipantArming arming = armingOf(bus, ecu);
            if (arming.receive && arming.transmit) anyArmed = true;
        }
    });
    // With no such ECU the service is stopped, yet the apply still counts as a success.
    if (!anyArmed) {
        stopKLineLocked();
        return true;
    }
    // An adapter that is already open with no kept link is left running as it is.
    if (klineAdapter->isOpen() && !klineLinkKept) {
        klineError.clear();
        return true;
    }
    endpoint->reset();
    // The adapter gets a copy that holds each binding's arming as seen now, with its ECU pointers
    // nulled.
    KLineEndpoint copy = *endpoint;
    copy.forEach([&](KLineEndpoint& binding) {
        binding.obd2Arming = armingOf(bus, binding.obd2Ecu);
        binding.kwpArming = armingOf(bus, binding.kwpEcu);
        binding.obd2Ecu = nullptr;
        binding.kwpEcu = nullptr;
    });
    copy.reset();
    // A kept link is updated in place; if the update fails, the service is stopped and the
    // adapter's error is kept.
    if (klineLinkKept) {
        klineLinkKept = false;
        if (klineAdapter->update(std::move(copy), error)) {
            klineError.clear();
            return true;
        }
        stopKLineLocked();
        klineError = error;
        return false;
    }
    if (klineAdapter->open(std::move(copy), clock, error)) {
        klineError.clear();
        return true;
    }
    klineError = error;
    return false;
}

void ControlRuntime::stopKLineLocked() {
    klineLinkKept = false;
    if (klineAdapter) klineAdapter->close();
    if (loadedRuntime && loadedRuntime->kline) loadedRuntime->kline->reset();
}

}  // namespace karv::app
