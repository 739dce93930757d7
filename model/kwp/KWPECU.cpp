/*
 * Adapts a KWPSession to the virtual bus as a diagnostic responder. Incoming frames go either to
 * the ISO-TP responder transport or, with the saeTp20 profile and a configured endpoint, to the
 * TP2.0 handling, and reassembled payloads reach handleDiagnosticRequest. That method logs the
 * request, answers 7F/21 while the ECU is busy, and otherwise lets the session build timed
 * responses, which emitDiagnosticResponses sends or schedules through emitTimed together with
 * busyUntil. The session's arbitration is copied into a fresh ISOTPAddressing for every frame and
 * answer, so ids changed by session actions apply from the next frame.
 */
#include "model/kwp/KWPECU.h"

#include <algorithm>
#include <utility>

#include "model/VirtualBus.h"

namespace karv {

KWPECU::KWPECU(std::string name, KWPSession session, Clock const* clock, uint32_t minimumConsecutiveFrameSpacingUs,
               std::vector<uint8_t> spacingServiceIds)
    : name(std::move(name)), session(std::move(session)) {
    // Without a caller clock the ECU uses its own SystemClock member, and the session is pointed
    // at the same clock so busy checks and session timing read one time source.
    this->clock = clock ? clock : &ownClock;
    this->session.clock = this->clock;
    transport.setMinimumConsecutiveFrameSpacing(minimumConsecutiveFrameSpacingUs, spacingServiceIds);
}

ISOTPAddressing KWPECU::addressing() const {
    ISOTPAddressing result;
    result.request = session.requestId;
    result.reply = session.replyId;
    result.auxiliary = session.auxiliaryIds;
    result.extendedRequest = session.extendedRequest;
    result.extendedReply = session.extendedReply;
    result.auxiliaryRequestExtensions = session.auxiliaryRequestExtensions;
    result.transportProfile = session.transportProfile;
    return result;
}

std::vector<uint32_t> KWPECU::arbitrationIds() const {
    // With a TP2.0 endpoint only the endpoint's testerId and rxIdP are listened to; saeTp20
    // without an endpoint falls through to the ISO-TP request and auxiliary ids.
    if (session.transportProfile == TransportProfile::saeTp20 && session.tp20) {
        return {session.tp20->testerId, session.tp20->rxIdP};
    }
    std::vector<uint32_t> ids = session.auxiliaryIds;
    ids.push_back(session.requestId);
    return ids;
}

bool KWPECU::hasActiveTransfer() const {
    // Busy while an ISO-TP transfer runs, while busyUntil still lies in the future, or while a
    // TP2.0 channel stays connected.
    if (transport.transferInProgress(*this) || clock->seconds() < busyUntil) {
        return true;
    }
    return tp20Connected;
}

CANFrame KWPECU::responseFrame(ISOTPFrame const& data) const {
    return transport.responseFrame(addressing(), data);
}

void KWPECU::feed(CANFrame const& frame, VirtualBus& bus) {
    // With saeTp20 but no endpoint configured, frames are dropped rather than handed to ISO-TP.
    if (session.transportProfile == TransportProfile::saeTp20) {
        if (session.tp20) {
            feedTP20(frame, bus);
        }
        return;
    }
    transport.feed(*this, addressing(), frame, bus, *clock);
}

std::optional<std::vector<TimedResponse>> KWPECU::handleDiagnosticRequest(CANFrame const& frame,
                                                                          std::vector<uint8_t> const& payload,
                                                                          VirtualBus& bus) {
    // Logged before the busy check, so refused requests are recorded too.
    bus.recordDiagnostic("KWP", name, true, frame.id, session.replyId, session.activeSession, payload);
    // Example: a request 22 F1 90 arriving before busyUntil gets 7F 22 21 with no delay; an empty
    // payload skips this and goes to the session.
    if (clock->seconds() < busyUntil && !payload.empty()) {
        return std::vector<TimedResponse>{TimedResponse{{0x7F, payload[0], 0x21}, 0}};
    }
    return session.handleTimedResponses(payload);
}

void KWPECU::emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                     VirtualBus& bus) {
    // The id is captured by value because a scheduled answer may be sent after this call returns.
    uint32_t const requestId = frame.id;
    emitTimed(bus, responses, [this, requestId](VirtualBus& target, std::vector<uint8_t> const& payload) {
        sendResponse(target, requestId, payload);
    });
}

void KWPECU::emitTimed(VirtualBus& bus, std::vector<TimedResponse> const& responses, SendFunction send) {
    emitTimedResponses(*this, bus, clock->seconds(), responses, busyUntil, send);
}

void KWPECU::sendResponse(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload) {
    // Each answer is logged with the id of the request it answers and the current reply id.
    bus.recordDiagnostic("KWP", name, false, requestId, session.replyId, session.activeSession, payload);
    transport.sendResponse(*this, addressing(), bus, payload);
}

}  // namespace karv
