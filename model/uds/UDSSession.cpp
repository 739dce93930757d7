/*
 * Holds the core of the UDS session. It dispatches each request to its service and works out the
 * timing of response-pending answers. It also covers session control, reset, communication
 * control, tester present, and the snapshot and restore of the runtime configuration. handleSingle
 * picks a handler by service id; a handler returns an answer payload, or nothing when the suppress
 * bit asks for silence. restoreInitialConfiguration does nothing until
 * captureInitialRuntimeConfiguration has run.
 */
#include "model/uds/UDSSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/uds/UDSEngineDetail.h"

namespace karv {

using namespace uds_detail;

namespace {

// Seconds scaled by `factor` and truncated toward zero, held to the int64 range
// (a value that is not a number gives 0).
int64_t scaledTruncated(double seconds, double factor) {
    // Example: 0.05 s with factor 1000 gives 50; infinities are caught by the limits below.
    double const value = std::trunc(seconds * factor);
    if (std::isnan(value)) {
        return 0;
    }
    // The limit sits below the int64 maximum of about 9.223e18, so the cast below is defined for
    // every value that passes.
    constexpr double limit = 9.2e18;
    if (value >= limit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

int32_t clampToInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace

DiagnosticSessionDefinition const* UDSSession::sessionDefinition(uint8_t session) const {
    auto const found = sessionRules.sessions.find(session);
    return found == sessionRules.sessions.end() ? nullptr : &found->second;
}

std::optional<std::vector<uint8_t>> UDSSession::handleSingle(std::vector<uint8_t> const& request) {
    if (request.empty()) {
        // An empty request has no service id, so the negative answer names 0x00.
        return negative(0x00, incorrectMessageLength);
    }
    switch (request[0]) {
    case 0x10: return diagnosticSessionControl(request);
    case 0x11: return ecuReset(request);
    case 0x14: return clearDiagnosticInformation(request);
    case 0x19: return readDTCInformation(request);
    // 0x22 and 0x24 share one handler, told apart by the flag.
    case 0x22: return readDataByIdentifier(request, false);
    case 0x23: return readMemoryByAddress(request);
    case 0x24: return readDataByIdentifier(request, true);
    case 0x27: return securityAccess(request);
    case 0x28: return communicationControl(request);
    case 0x2A: return readDataByPeriodicIdentifier(request);
    case 0x2C: return dynamicallyDefineIdentifier(request);
    case 0x2E: return writeDataByIdentifier(request);
    case 0x2F: return inputOutputControl(request);
    case 0x31: return routineControl(request);
    case 0x34:
    case 0x35: return requestTransfer(request);
    case 0x36: return transferData(request);
    case 0x37: return requestTransferExit(request);
    case 0x3D: return writeMemoryByAddress(request);
    case 0x3E: return testerPresent(request);
    case 0x85: return controlDTCSetting(request);
    // Any other id, including a positive response id sent back to the ECU, is answered with
    // serviceNotSupported.
    default: return negative(request[0], serviceNotSupported);
    }
}

PendingTiming UDSSession::pendingTiming() const {
    double p2 = p2ServerMax;
    double p2ext = p2extServerMax;
    // The active session's definition overrides whichever P2 time it sets; the other time keeps
    // the session-wide default.
    if (DiagnosticSessionDefinition const* definition = sessionDefinition(activeSession)) {
        if (definition->p2ServerMax) {
            p2 = *definition->p2ServerMax;
        }
        if (definition->p2extServerMax) {
            p2ext = *definition->p2extServerMax;
        }
    }
    PendingTiming timing;
    // Times are held in seconds and reported in whole milliseconds, clamped to the int32 range.
    timing.p2ServerMaxMs = clampToInt32(scaledTruncated(p2, 1000.0));
    timing.p2extServerMaxMs = clampToInt32(scaledTruncated(p2ext, 1000.0));
    timing.pendingIntervalMs = clampToInt32(static_cast<int64_t>(pendingIntervalMs));
    return timing;
}

std::vector<TimedResponse> UDSSession::delayedResponses(uint8_t serviceId, std::vector<uint8_t> response,
                                                        int32_t delayMs) const {
    std::vector<TimedResponse> responses;
    // The answer list is built with the timing of the session active at this moment.
    appendDelayedResponse(responses, serviceId, std::move(response), delayMs, pendingTiming(), 0);
    return responses;
}

std::optional<std::vector<uint8_t>> UDSSession::diagnosticSessionControl(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x10;
    if (request.size() != 2) {
        return negative(sid, incorrectMessageLength);
    }
    // The top bit only suppresses the answer; the session number is in the low seven bits, and 0
    // is not a session.
    uint8_t const target = request[1] & 0x7F;
    if (target == 0) {
        return negative(sid, subFunctionNotSupported);
    }
    // The rules may refuse the switch with a negative code, based on the target, the current
    // session and the unlocked level.
    if (auto const refusal = sessionRules.entryRefusal(target, activeSession, unlockedLevel, defaultSession)) {
        return negative(sid, *refusal);
    }
    DiagnosticSessionDefinition const* definition = sessionDefinition(target);
    // Staying in the same session keeps the unlock. Moving to another session keeps it only when
    // the target's definition lists the unlocked level; otherwise the unlock and any pending seed
    // are dropped.
    if (target != activeSession) {
        bool const levelSurvives =
            unlockedLevel != 0 && definition && contains(definition->requiresSecurityLevels, unlockedLevel);
        if (!levelSurvives) {
            unlockedLevel = 0;
            pendingSeedLevel.reset();
        }
    }
    // The switch takes effect before the suppress bit is checked, so a silent request still
    // changes the session.
    activeSession = target;
    if ((request[1] & 0x80) != 0) {
        return std::nullopt;
    }
    double p2 = p2ServerMax;
    double p2ext = p2extServerMax;
    if (definition && definition->p2ServerMax) {
        p2 = *definition->p2ServerMax;
    }
    if (definition && definition->p2extServerMax) {
        p2ext = *definition->p2extServerMax;
    }
    // Only the low 16 bits of each time go on the wire.
    auto const p2Ms = static_cast<uint16_t>(static_cast<uint64_t>(scaledTruncated(p2, 1000.0)) & 0xFFFF);
    // P2 goes out in milliseconds and P2* in units of 10 ms. Example: 5.0 s gives 500, sent as
    // 0x01 0xF4.
    auto const p2ext10Ms = static_cast<uint16_t>(static_cast<uint64_t>(scaledTruncated(p2ext, 100.0)) & 0xFFFF);
    std::vector<uint8_t> answer{0x50, target};
    appendU16(answer, p2Ms);
    appendU16(answer, p2ext10Ms);
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::ecuReset(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x11;
    if (request.size() != 2) {
        return negative(sid, incorrectMessageLength);
    }
    uint8_t const type = request[1];
    // Accepts reset types 0x01 to 0x05 and 0x80. Each of them returns to the default session and
    // drops the unlock, the pending seed and the active transfer.
    if (!((type >= 0x01 && type <= 0x05) || type == 0x80)) {
        return negative(sid, subFunctionNotSupported);
    }
    activeSession = defaultSession;
    unlockedLevel = 0;
    pendingSeedLevel.reset();
    activeTransfer = nullptr;
    // Only type 0x01 clears the block selection, dynamic identifiers, all transfer buffers and the
    // seed rotation, and raises resetPending.
    if (type == 0x01) {
        selectedMemoryBlock.reset();
        dynamicIdentifiers.clear();
        clearTransferState(memoryLayout);
        for (UDSSecurityLevel& level : securityLevels) {
            level.nextSeedIndex = 0;
        }
        resetPending = true;
    }
    return std::vector<uint8_t>{0x51, type};
}

std::optional<std::vector<uint8_t>> UDSSession::communicationControl(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x28;
    if (request.size() != 3) {
        return negative(sid, incorrectMessageLength);
    }
    // The control type is in the low seven bits and must be at most 0x05; the second byte must be
    // 1 to 3.
    if ((request[1] & 0x7F) > 0x05) {
        return negative(sid, subFunctionNotSupported);
    }
    if (request[2] < 0x01 || request[2] > 0x03) {
        return negative(sid, incorrectMessageLength);
    }
    // With the suppress bit set, the request is accepted without an answer.
    if ((request[1] & 0x80) != 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>{0x68, request[1]};
}

std::optional<std::vector<uint8_t>> UDSSession::testerPresent(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x3E;
    switch (request.size()) {
    case 1:
        // A bare service id is answered as well.
        return std::vector<uint8_t>{0x7E};
    case 2: {
        uint8_t const sub = request[1];
        if (sub == 0x00 || sub == 0x30 || sub == 0x32 || sub == 0x33) {
            return std::vector<uint8_t>{0x7E, sub};
        }
        // 0x80 is sub-function 0x00 with the suppress bit set, so it is accepted without an
        // answer.
        if (sub == 0x80) {
            return std::nullopt;
        }
        return negative(sid, subFunctionNotSupported);
    }
    case 3:
        // A three-byte request is accepted only with sub-function 0x30, and its answer leaves out
        // the third byte.
        if (request[1] == 0x30) {
            return std::vector<uint8_t>{0x7E, 0x30};
        }
        return negative(sid, incorrectMessageLength);
    default:
        return negative(sid, incorrectMessageLength);
    }
}

void UDSSession::captureInitialRuntimeConfiguration() {
    // Records the arbitration ids, each identifier's bytes, and each block's contents by its
    // position in memoryLayout; calling again replaces the earlier snapshot.
    InitialConfiguration snapshot;
    snapshot.request = request;
    snapshot.reply = reply;
    snapshot.auxiliary = auxiliary;
    for (auto const& [number, identifier] : identifiers) {
        snapshot.identifierBytes.emplace(number, identifier.bytes);
    }
    snapshot.memoryContents.reserve(memoryLayout.size());
    for (UDSMemoryBlock const& block : memoryLayout) {
        snapshot.memoryContents.push_back(block.contents);
    }
    initialConfiguration = std::move(snapshot);
}

void UDSSession::restoreConfiguredIdentifier(uint16_t number, UDSIdentifier& identifier) {
    if (!initialConfiguration) {
        return;
    }
    auto const captured = initialConfiguration->identifierBytes.find(number);
    if (captured != initialConfiguration->identifierBytes.end()) {
        identifier.bytes = captured->second;
    }
    // Identifiers missing from the snapshot keep their bytes, but every restored identifier is
    // marked unwritten and its sequence restarts at 0.
    identifier.written = false;
    identifier.sequence.position = 0;
}

void UDSSession::restoreInitialConfiguration() {
    if (!initialConfiguration) {
        return;
    }
    request = initialConfiguration->request;
    reply = initialConfiguration->reply;
    auxiliary = initialConfiguration->auxiliary;
    for (auto& [number, identifier] : identifiers) {
        restoreConfiguredIdentifier(number, identifier);
    }
    // Blocks are matched by index: blocks past the snapshot's count keep their contents, and
    // erased flags and transfer state are not restored.
    size_t const blocks = std::min(memoryLayout.size(), initialConfiguration->memoryContents.size());
    for (size_t i = 0; i < blocks; ++i) {
        memoryLayout[i].contents = initialConfiguration->memoryContents[i];
    }
}

}  // namespace karv
