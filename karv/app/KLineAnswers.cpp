/*
 * Collects the K-Line answers to one request. The endpoint itself and then each of its bindings is
 * offered the request, and each answers only when the request is addressed to it. Within a target,
 * the first payload byte picks its OBD-II or KWP handler, and the participants' rx/tx arming on
 * the bus decides whether it handles the request and whether its answers are kept. The results are
 * ordered by delay.
 */
#include "karv/app/KLineAnswers.h"

#include <algorithm>

#include "model/Participant.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "spec/KLineEndpoint.h"

namespace karv::app {

namespace {

ParticipantArming armingOf(Participant const* participant, VirtualBus const& bus) {
    // An ECU with no participant counts as armed for neither direction, so it never answers.
    if (participant == nullptr) return {false, false};
    return bus.participantArming(*participant);
}

struct Request {
    // Holds a reference to the caller's payload, so it is used only within one answerKLineRequest
    // call.
    std::vector<uint8_t> const& payload;
    uint8_t targetAddress;
    bool functional;
};

void offer(KLineEndpoint& binding, uint8_t functionalAddress, Request const& request, VirtualBus const& bus,
           Clock const& clock, std::vector<KLineResponse>& out) {
    // A functional request must target the endpoint's init address, which all bindings share; a
    // physical request must target the binding's own ECU address.
    uint8_t const wanted = request.functional ? functionalAddress : binding.config.ecuAddress;
    if (request.targetAddress != wanted) return;

    ParticipantArming const obd2 = armingOf(binding.obd2Ecu, bus);
    ParticipantArming const kwp = armingOf(binding.kwpEcu, bus);
    std::vector<TimedResponse> answers;
    bool transmit = false;
    // A first byte from 0x01 to 0x0A goes to OBD-II when that ECU is receive-armed. Otherwise,
    // including for an empty payload or 0x10, the request falls to KWP.
    bool const obd2Mode = !request.payload.empty() && request.payload.front() >= 0x01 && request.payload.front() <= 0x0A;
    if (binding.liveObd2 && obd2.receive && obd2Mode) {
        answers = binding.liveObd2->handleKLine(request.payload, clock);
        transmit = obd2.transmit;
    } else if (binding.liveKwp && kwp.receive) {
        answers = binding.liveKwp->handleTimedResponses(request.payload);
        transmit = kwp.transmit;
    }
    // Answers from a handler whose participant is not transmit-armed are discarded.
    if (!transmit) return;
    for (auto& answer : answers) {
        // Negative delays are clamped, so -5 ms becomes 0 ms.
        out.push_back({binding.config.ecuAddress, std::move(answer.payload),
                       static_cast<uint32_t>(std::max<int32_t>(answer.delayMs, 0))});
    }
}

}  // namespace

std::vector<KLineResponse> answerKLineRequest(KLineEndpoint& endpoint, std::vector<uint8_t> const& payload,
                                              uint8_t targetAddress, bool functional, VirtualBus const& bus,
                                              Clock const& clock) {
    Request const request{payload, targetAddress, functional};
    std::vector<KLineResponse> responses;
    uint8_t const functionalAddress = endpoint.config.initAddress;
    offer(endpoint, functionalAddress, request, bus, clock, responses);
    for (auto& binding : endpoint.bindings) offer(binding, functionalAddress, request, bus, clock, responses);
    // The sort is stable, so answers with equal delays keep the endpoint-first, then binding
    // order.
    std::stable_sort(responses.begin(), responses.end(),
                     [](KLineResponse const& a, KLineResponse const& b) { return a.delayMs < b.delayMs; });
    return responses;
}

}  // namespace karv::app
