/*
 * Emulates a UDS ECU on the virtual bus. Frames go to the shared ISO-TP transport with addressing
 * rebuilt from the session, and each complete request comes back to handleDiagnosticRequest. That
 * method answers busy while an earlier timed answer is due, then tries custom services,
 * extensions, security access and the session's standard handlers, in that order. The resulting
 * timed responses are sent through emitDiagnosticResponses, which advances busyUntil.
 * finishDiagnosticRequest then applies any reset the session has flagged.
 */
#include "model/uds/UDSECU.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "model/SwallowChance.h"
#include "model/VirtualBus.h"

namespace karv {

// One generator state serves every swallow decision made through swallows below.
std::atomic<uint32_t> g_swallow_rng_state{swallowRandomSeed};

namespace {

constexpr char protocolName[] = "UDS";

// Clamps to the int32 range: 3,000,000,000 ms becomes 2,147,483,647.
int32_t delayFrom(uint32_t milliseconds) {
    return static_cast<int32_t>(std::min<uint32_t>(milliseconds, std::numeric_limits<int32_t>::max()));
}

bool swallows(double likeliness) { return swallowsAnswer(g_swallow_rng_state, likeliness); }

bool matches(UDSCustomService const& service, std::vector<uint8_t> const& payload) {
    std::vector<uint8_t> const& pattern = service.request;
    // An empty pattern, or one longer than the payload, never matches.
    if (pattern.empty() || pattern.size() > payload.size()) {
        return false;
    }
    switch (service.matchType) {
    case UDSMatchType::prefix:
        return std::equal(pattern.begin(), pattern.end(), payload.begin());
    case UDSMatchType::suffix:
        // Compares the last pattern.size() bytes: pattern 01 02 matches payload 31 01 02 as a
        // suffix but not as a prefix.
        return std::equal(pattern.begin(), pattern.end(), payload.end() - static_cast<std::ptrdiff_t>(pattern.size()));
    case UDSMatchType::strict:
    default:
        return pattern == payload;
    }
}

}  // namespace

UDSECU::UDSECU(std::string name, UDSSession session, Clock const* clock, uint32_t minimumConsecutiveFrameSpacingUs,
               std::vector<uint8_t> const& spacingServiceIds)
    : name(std::move(name)), session(std::move(session)), clock(clock != nullptr ? clock : &ownClock) {
    // The session gets the resolved clock, which falls back to ownClock when none is given.
    this->session.clock = this->clock;
    this->session.captureInitialRuntimeConfiguration();
    transport.setMinimumConsecutiveFrameSpacing(minimumConsecutiveFrameSpacingUs, spacingServiceIds);
}

ISOTPAddressing UDSECU::addressing() const {
    ISOTPAddressing result;
    result.request = session.request;
    result.reply = session.reply;
    result.auxiliary = session.auxiliary;
    result.extendedRequest = session.extendedRequest;
    result.extendedReply = session.extendedReply;
    result.auxiliaryRequestExtensions = session.auxiliaryRequestExtensions;
    result.transportProfile = session.transportProfile;
    return result;
}

std::vector<uint32_t> UDSECU::arbitrationIds() const {
    std::vector<uint32_t> ids = session.auxiliary;
    ids.push_back(session.request);
    return ids;
}

// The ECU counts as busy while the transport has a transfer in progress, or until the due time of
// the last scheduled answer.
bool UDSECU::hasActiveTransfer() const {
    if (transport.transferInProgress(*this)) {
        return true;
    }
    return clock->seconds() < busyUntil;
}

void UDSECU::feed(CANFrame const& frame, VirtualBus& bus) {
    transport.feed(*this, addressing(), frame, bus, *clock);
}

CANFrame UDSECU::responseFrame(ISOTPFrame const& data) const {
    return transport.responseFrame(addressing(), data);
}

std::optional<std::vector<TimedResponse>> UDSECU::handleDiagnosticRequest(CANFrame const& frame,
                                                                          std::vector<uint8_t> const& payload,
                                                                          VirtualBus& bus) {
    // Every request is recorded first, including empty ones and those refused as busy.
    bus.recordDiagnostic(protocolName, name, true, frame.id, session.reply, session.activeSession, payload);
    double const now = clock->seconds();
    if (payload.empty()) {
        return std::vector<TimedResponse>{TimedResponse{{0x7F, 0x00, 0x13}, 0}};
    }
    uint8_t const sid = payload[0];
    // busyUntil holds the latest due time set by emitTimedResponses; until then, requests get
    // busyRepeatRequest (0x21) without running any handler.
    if (now < busyUntil) {
        return std::vector<TimedResponse>{TimedResponse{{0x7F, sid, 0x21}, 0}};
    }
    if (!session.initialConfiguration) {
        session.captureInitialRuntimeConfiguration();
    }

    // The first matching custom service in configured order wins, ahead of extensions and built-in
    // services.
    for (UDSCustomService& service : session.customServices) {
        if (matches(service, payload)) {
            return answerCustomService(service, payload);
        }
    }

    for (auto& extension : session.extensions) {
        if (!extension) {
            continue;
        }
        // All parts of an extension's answer are sent without delay.
        if (auto answer = extension->handle(payload)) {
            std::vector<TimedResponse> responses;
            responses.reserve(answer->size());
            for (std::vector<uint8_t>& part : *answer) {
                responses.push_back(TimedResponse{std::move(part), 0});
            }
            return responses;
        }
    }

    if (sid == 0x27) {
        std::optional<std::vector<uint8_t>> answer = session.securityAccess(payload);
        if (!answer) {
            return std::vector<TimedResponse>{};
        }
        // std::exchange consumes the delay, so it applies to this answer only.
        uint32_t const delay = std::exchange(session.pendingSecurityDelayMs, 0u);
        return session.delayedResponses(sid, std::move(*answer), delayFrom(delay));
    }

    std::optional<std::vector<uint8_t>> answer = session.handleSingle(payload);
    if (!answer) {
        return std::vector<TimedResponse>{};
    }
    // Only a positive read answer is delayed, by the largest delayMs among the configured
    // identifiers it names; dynamic identifiers add no delay. Identifiers with 20 and 50 ms give a
    // 50 ms delay.
    if (sid == 0x22 || sid == 0x24) {
        if (!answer->empty() && (*answer)[0] == static_cast<uint8_t>(sid + 0x40) && payload.size() >= 3) {
            uint32_t delay = 0;
            for (size_t at = 1; at + 1 < payload.size(); at += 2) {
                uint16_t const number = static_cast<uint16_t>((payload[at] << 8) | payload[at + 1]);
                if (session.dynamicIdentifiers.count(number) != 0) {
                    continue;
                }
                auto const configured = session.identifiers.find(number);
                if (configured != session.identifiers.end()) {
                    delay = std::max(delay, configured->second.delayMs);
                }
            }
            return session.delayedResponses(sid, std::move(*answer), delayFrom(delay));
        }
        return std::vector<TimedResponse>{TimedResponse{std::move(*answer), 0}};
    }
    if (sid == 0x31) {
        uint32_t const delay = std::exchange(session.pendingRoutineDelayMs, 0u);
        return session.delayedResponses(sid, std::move(*answer), delayFrom(delay));
    }
    return std::vector<TimedResponse>{TimedResponse{std::move(*answer), 0}};
}

std::vector<TimedResponse> UDSECU::answerCustomService(UDSCustomService& service,
                                                       std::vector<uint8_t> const& payload) {
    uint8_t const sid = payload[0];
    // Actions are applied on every path that answers or swallows, so a swallowed request still
    // changes session state.
    if (swallows(service.debugSwallowResponseLikeliness)) {
        session.applyActions(service.actions);
        return {};
    }
    if (std::optional<std::vector<TimedResponse>> scripted = service.responseReplay.next()) {
        session.applyActions(service.actions);
        return std::move(*scripted);
    }
    if (!service.responses.empty()) {
        session.applyActions(service.actions);
        std::vector<TimedResponse> responses;
        PendingTiming const timing = session.pendingTiming();
        int32_t start = 0;
        for (size_t i = 0; i < service.responses.size(); ++i) {
            // A response without a matching delay entry uses 0; each call continues from the start
            // that the previous call returned.
            uint32_t const delay = i < service.responseDelays.size() ? service.responseDelays[i] : 0;
            start = appendDelayedResponse(responses, sid, service.responses[i], delayFrom(delay), timing, start);
        }
        return responses;
    }

    std::vector<uint8_t> response;
    // A looping replay refills from the configured steps once its queue runs empty.
    if (service.replayQueue.empty() && service.replayLoop) {
        service.replayQueue = service.replay;
    }
    if (!service.replayQueue.empty()) {
        UDSCustomService::ReplayStep& front = service.replayQueue.front();
        response = front.response;
        // A step with count 3 answers three requests before it is removed.
        if (front.count <= 1) {
            service.replayQueue.erase(service.replayQueue.begin());
        } else {
            --front.count;
        }
    } else if (!service.response.empty()) {
        response = service.response;
    } else {
        // The default positive answer is the SID with 0x40 set, plus the sub-function byte echoed
        // when present: 31 01 gives 71 01.
        response.push_back(static_cast<uint8_t>(sid | 0x40));
        if (payload.size() >= 2) {
            response.push_back(payload[1]);
        }
    }
    session.applyActions(service.actions);
    return session.delayedResponses(sid, std::move(response), delayFrom(service.delay));
}

void UDSECU::emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                     VirtualBus& bus) {
    // The identifier is copied into the callback because a scheduled send can run after this frame
    // is gone.
    uint32_t const requestId = frame.id;
    emitTimedResponses(*this, bus, clock->seconds(), responses, busyUntil,
                       [this, requestId](VirtualBus& target, std::vector<uint8_t> const& payload) {
                           sendResponse(target, requestId, payload);
                       });
}

void UDSECU::sendResponse(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload) {
    bus.recordDiagnostic(protocolName, name, false, requestId, session.reply, session.activeSession, payload);
    transport.sendResponse(*this, addressing(), bus, payload);
}

void UDSECU::finishDiagnosticRequest() {
    if (!session.resetPending) {
        return;
    }
    // The flag is cleared before restoring, and the transport reset drops any half-finished
    // transfer.
    session.resetPending = false;
    session.restoreInitialConfiguration();
    transport.reset(*this);
}

}  // namespace karv
