/*
 * Sends each complete diagnostic request straight to its ECU. In a protocol group, it instead
 * parks the request and answers for the whole group once the tester frame has reached every
 * participant. Each grouped member parks its request under the bus dispatch sequence and the route
 * key, and schedules a callback. The first callback to run asks the listening members in group
 * order, emits one answer and finishes each member it asked, so later callbacks find nothing
 * parked.
 */
#include "model/DiagnosticResponder.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "model/VirtualBus.h"

namespace karv {

uint64_t diagnosticRouteKey(TransportProfile profile, bool addressByteRemoved,
                            std::optional<uint8_t> extendedReplyAddress, uint32_t replyId) {
    // Example: profile value 1, no removed address byte, extended reply address 0x00 and reply id
    // 0x123 give 0x01230011; the +1 keeps address 0x00 apart from having none.
    uint64_t key = static_cast<uint64_t>(profile) & 0x3u;
    if (addressByteRemoved) {
        key |= uint64_t{1} << 2;
    }
    if (extendedReplyAddress) {
        key |= (static_cast<uint64_t>(*extendedReplyAddress) + 1) << 4;
    }
    key |= static_cast<uint64_t>(replyId) << 16;
    return key;
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

uint64_t currentDispatchSequence(VirtualBus& bus) {
    Lock lock(bus.mutex);
    return bus.dispatchSequence();
}

// A list that answers only with refusals; empty payloads are already removed.
bool whollyNegative(std::vector<TimedResponse> const& responses) {
    // front() is read on each payload, so empty payloads must be removed first; an empty list is
    // not wholly negative.
    return !responses.empty() && std::all_of(responses.begin(), responses.end(), [](TimedResponse const& r) {
        return r.payload.front() == 0x7F;
    });
}

}  // namespace

void DiagnosticResponder::dispatchDiagnosticRequest(CANFrame const& frame, std::vector<uint8_t> const& payload,
                                                    uint64_t routeKey, VirtualBus& bus) {
    // A negative response is never a request. ECUs that share one identifier
    // for requests and replies (as a vehicle read over DoIP or HSFZ is served
    // again) would otherwise answer each other's refusals without end.
    if (!payload.empty() && payload.front() == 0x7F) {
        return;
    }
    if (!protocolGroup) {
        if (auto responses = handleDiagnosticRequest(frame, payload, bus)) {
            emitDiagnosticResponses(frame, *responses, bus);
        }
        // This runs whether the ECU answered, stayed silent or declined.
        finishDiagnosticRequest();
        return;
    }

    pendingRequest = PendingRequest{&bus, currentDispatchSequence(bus), routeKey, frame, payload};
    uint64_t const sequence = currentDispatchSequence(bus);
    // The callback carries the same sequence, so it only acts on a request parked during this
    // frame's delivery.
    bus.afterFrameDelivered([this, &bus, sequence, routeKey] { deferredGroupDispatch(bus, sequence, routeKey); });
}

void DiagnosticResponder::deferredGroupDispatch(VirtualBus& bus, uint64_t dispatchSequence, uint64_t routeKey) {
    // The check fails when another member's callback already ran the group, because that run
    // cleared every matching parked request.
    if (pendingRequest && pendingRequest->dispatchSequence == dispatchSequence) {
        dispatchProtocolGroup(routeKey, pendingRequest->dispatchSequence, bus);
    }
}

void DiagnosticResponder::dispatchProtocolGroup(uint64_t routeKey, uint64_t dispatchSequence, VirtualBus& bus) {
    // Hold the group for the whole run even if a member's handler replaces it.
    std::shared_ptr<ProtocolGroup const> const group = protocolGroup;
    if (!group) {
        return;
    }

    struct Collected {
        DiagnosticResponder* member;
        PendingRequest request;
    };
    std::vector<Collected> collected;
    for (DiagnosticResponder* member : *group) {
        if (member == nullptr || !member->pendingRequest) {
            continue;
        }
        PendingRequest const& pending = *member->pendingRequest;
        if (pending.bus != &bus || pending.dispatchSequence != dispatchSequence || pending.routeKey != routeKey) {
            continue;
        }
        bool listening = false;
        {
            Lock lock(bus.mutex);
            // Members that are detached or have receive arming off are left out, though their
            // parked request is still cleared.
            listening = bus.isAttached(*member) && bus.participantArming(*member).receive;
        }
        if (listening) {
            collected.push_back(Collected{member, std::move(*member->pendingRequest)});
        }
        member->pendingRequest.reset();
    }

    std::vector<DiagnosticResponder*> asked;
    DiagnosticResponder* winner = nullptr;
    CANFrame const* winnerFrame = nullptr;
    std::vector<TimedResponse> winnerResponses;

    for (Collected const& entry : collected) {
        auto responses =
            entry.member->handleDiagnosticRequest(entry.request.frame, entry.request.payload, bus);
        asked.push_back(entry.member);
        if (!responses) {
            continue;  // declined: finished later, cannot win
        }
        // A list left empty here counts as not wholly negative and wins: that member's silence
        // becomes the group's answer and ends the search.
        std::erase_if(*responses, [](TimedResponse const& r) { return r.payload.empty(); });
        bool const negative = whollyNegative(*responses);
        if (!negative) {
            winner = entry.member;
            winnerFrame = &entry.request.frame;
            winnerResponses = std::move(*responses);
            break;
        }
        // While only refusals have come, the first refusing member is kept; a later real answer
        // replaces it.
        if (winner == nullptr) {
            winner = entry.member;
            winnerFrame = &entry.request.frame;
            winnerResponses = std::move(*responses);
        }
    }

    if (winner != nullptr) {
        winner->emitDiagnosticResponses(*winnerFrame, winnerResponses, bus);
    }
    // Members after the winner were never asked and are not finished; their parked requests were
    // already cleared.
    for (DiagnosticResponder* member : asked) {
        member->finishDiagnosticRequest();
    }
}

bool DiagnosticResponder::claimTransportReply(VirtualBus& bus, uint64_t routeKey) {
    if (!protocolGroup) {
        return true;
    }
    if (!bus.participantArming(*this).transmit) {
        return false;
    }
    // Every member passes the same group pointer and route key, so the bus decides among them on
    // one shared key.
    return bus.claimDiagnosticIngress(protocolGroup.get(), routeKey);
}

}  // namespace karv
