// "set_ecu_enabled" and "set_ecu_arming": one emulated ECU's reception and
// transmission on the simulation bus.
#include "karv/app/ControlRuntime.h"
#include "karv/app/EcuSelection.h"
#include "karv/app/ServiceOptions.h"
#include "spec/KLineEndpoint.h"

namespace karv::app {

using nlohmann::json;

namespace {

// Falls back to E_OP_INVALID and a generic message when the selector left either of them empty, so
// the error reply always carries a code and a message; the details go out as the selector filled
// them.
std::string selectionError(const std::optional<json>& id, const std::string& code, const std::string& message,
                           const json& details) {
    return replyText(errorResponse(id, code.empty() ? "E_OP_INVALID" : code,
                                   message.empty() ? "invalid ECU selector" : message, details));
}

}  // namespace

std::string ControlRuntime::applyEcuArmingLocked(const std::optional<json>& id, const RuntimeEcuInfo& ecu,
                                                 bool receive, bool transmit) {
    bus.setParticipantArming(*ecu.participant, receive, transmit);
    // The K-Line endpoint is reopened only when it binds this participant. A failed reopen is
    // stored in klineError and does not fail the request, so the reply is still ok.
    if (loadedRuntime && loadedRuntime->kline && loadedRuntime->kline->binds(ecu.participant)) {
        // The K-Line adapter holds a copy of the arming: reopen it with the new flags.
        stopKLineLocked();
        std::string error;
        if (!applyKLineLocked(currentOptions["services"], error)) klineError = error;
    }
    notifyStateChanged();
    // The status and the ECU snapshot are both taken after the arming changed, so the reply shows
    // the new flags.
    json result = buildStatusResult(false);
    const CapturedEcu snapshot = captureEcu(ecu, bus);
    // While a response is being assembled, the ECU entry is chained onto its deferred builder and
    // rendered when that builder runs; otherwise it goes straight into this result.
    if (currentResponse != nullptr) {
        currentResponse->deferredBuilder = ecuReplyBuilder(std::move(currentResponse->deferredBuilder), snapshot);
    } else {
        result["ecu"] = snapshot.render(false);
    }
    return replyText(okResponse(id, std::move(result)));
}

std::string ControlRuntime::handleSetEcuEnabled(const std::optional<json>& id, const json& params) {
    std::string code;
    std::string message;
    json details;
    const std::optional<RuntimeEcuInfo> ecu = selectRuntimeEcu(loadedRuntime.get(), params, code, message, details);
    if (!ecu) return selectionError(id, code, message, details);
    std::string badKey;
    // One flag arms reception and transmission together; a missing value and a non-boolean one get
    // the same refusal.
    const std::optional<bool> enabled = boolOption(params, {"enabled"}, badKey);
    if (!enabled) return replyText(errorResponse(id, "E_OP_INVALID", "enabled must be a boolean"));
    return applyEcuArmingLocked(id, *ecu, *enabled, *enabled);
}

std::string ControlRuntime::handleSetEcuArming(const std::optional<json>& id, const json& params) {
    std::string code;
    std::string message;
    json details;
    const std::optional<RuntimeEcuInfo> ecu = selectRuntimeEcu(loadedRuntime.get(), params, code, message, details);
    if (!ecu) return selectionError(id, code, message, details);
    const ParticipantArming current = bus.participantArming(*ecu->participant);
    std::string badKey;
    const std::optional<bool> enabled = boolOption(params, {"enabled"}, badKey);
    if (!badKey.empty()) return replyText(errorResponse(id, "E_OP_INVALID", badKey + " must be a boolean"));
    // Precedence is rx/tx key, then enabled, then the current arming. Example: current rx=true,
    // tx=false with {"enabled":false,"tx":true} gives receiveDefault false and transmit true, so
    // the result is rx=false, tx=true.
    const bool receiveDefault = enabled.value_or(current.receive);
    const bool transmitDefault = enabled.value_or(current.transmit);
    const std::optional<bool> receive = boolOption(params, {"rx_armed", "rxArmed", "rx"}, badKey);
    if (!badKey.empty()) return replyText(errorResponse(id, "E_OP_INVALID", badKey + " must be a boolean"));
    const std::optional<bool> transmit = boolOption(params, {"tx_armed", "txArmed", "tx"}, badKey);
    if (!badKey.empty()) return replyText(errorResponse(id, "E_OP_INVALID", badKey + " must be a boolean"));
    // A mistyped key has already been refused above, so this only catches a request that names
    // none of the three keys.
    if (!enabled && !receive && !transmit) {
        return replyText(errorResponse(id, "E_OP_INVALID",
                                       "set_ecu_arming requires enabled:boolean or rx_armed/tx_armed booleans"));
    }
    return applyEcuArmingLocked(id, *ecu, receive.value_or(receiveDefault), transmit.value_or(transmitDefault));
}

}  // namespace karv::app
