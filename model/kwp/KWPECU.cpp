#include "model/kwp/KWPECU.h"

#include <algorithm>
#include <utility>

#include "model/VirtualBus.h"

namespace karv {

KWPECU::KWPECU(std::string name, KWPSession session, Clock const* clock, uint32_t minimumConsecutiveFrameSpacingUs,
               std::vector<uint8_t> spacingServiceIds)
    : name(std::move(name)), session(std::move(session)) {
    this->clock = clock ? clock : &ownClock;
    this->session.clock = this->clock;
    receiver.timingGuard.minimumConsecutiveFrameSpacingUs = minimumConsecutiveFrameSpacingUs;
    receiver.setMinimumConsecutiveFrameSpacingServiceIds(spacingServiceIds);
    fdReceiver.timingGuard.minimumConsecutiveFrameSpacingUs = minimumConsecutiveFrameSpacingUs;
    fdReceiver.setMinimumConsecutiveFrameSpacingServiceIds(std::move(spacingServiceIds));
}

std::vector<uint32_t> KWPECU::arbitrationIds() const {
    if (session.transportProfile == TransportProfile::saeTp20 && session.tp20) {
        return {session.tp20->testerId, session.tp20->rxIdP};
    }
    std::vector<uint32_t> ids = session.auxiliaryIds;
    ids.push_back(session.requestId);
    return ids;
}

bool KWPECU::hasActiveTransfer() const {
    if (pacer.busy() || sender.state == ISOTPSender::State::WaitingForFlowControl ||
        fdSender.state == ISOTPFDSender::State::WaitingForFlowControl ||
        receiver.state == ISOTPReceiver::State::Receiving || fdReceiver.state == ISOTPFDReceiver::State::Receiving ||
        clock->seconds() < busyUntil) {
        return true;
    }
    return tp20Connected;
}

bool KWPECU::usesExtendedAddressing() const {
    return session.extendedRequest || session.extendedReply || !session.auxiliaryRequestExtensions.empty();
}

void KWPECU::configureTransport() {
    bool const extended = usesExtendedAddressing();
    sender.frameLength = extended ? 7 : 8;
    receiver.frameLength = extended ? 7 : 8;
    fdSender.frameLength = extended ? 63 : 64;
    fdSender.extendedAddressing = extended;
    fdReceiver.frameLength = extended ? 63 : 64;
    fdReceiver.extendedAddressing = extended;
}

CANFrame KWPECU::responseFrame(std::vector<uint8_t> const& data) const {
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size() + 1);
    if (session.extendedReply) {
        bytes.push_back(*session.extendedReply);
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (session.transportProfile == TransportProfile::isotpFd) {
        return CANFrame::fd(session.replyId, bytes);
    }
    return CANFrame::classic(session.replyId, bytes);
}

void KWPECU::feed(CANFrame const& frame, VirtualBus& bus) {
    if (session.transportProfile == TransportProfile::saeTp20) {
        if (session.tp20) {
            feedTP20(frame, bus);
        }
        return;
    }
    feedISOTP(frame, bus);
}

void KWPECU::feedISOTP(CANFrame const& frame, VirtualBus& bus) {
    bool const addressed = frame.id == session.requestId ||
                           std::find(session.auxiliaryIds.begin(), session.auxiliaryIds.end(), frame.id) !=
                               session.auxiliaryIds.end();
    if (!addressed || frame.length == 0) {
        return;
    }

    std::vector<uint8_t> payload = frame.payload();
    bool addressByteRemoved = false;
    auto const acceptedExtension = [this](uint8_t byte) {
        auto const& list = session.auxiliaryRequestExtensions;
        return std::find(list.begin(), list.end(), byte) != list.end();
    };
    if (session.extendedRequest || !session.auxiliaryRequestExtensions.empty()) {
        uint8_t const first = payload.front();
        if (!(session.extendedRequest && first == *session.extendedRequest) && !acceptedExtension(first)) {
            return;
        }
        payload.erase(payload.begin());
        addressByteRemoved = true;
    }
    if (payload.empty()) {
        return;  // only the address byte: nothing to reassemble
    }

    configureTransport();
    bool const fd = session.transportProfile == TransportProfile::isotpFd;

    // Flow control for our own multi-frame answer.
    bool const senderWaiting = fd ? fdSender.state == ISOTPFDSender::State::WaitingForFlowControl
                                  : sender.state == ISOTPSender::State::WaitingForFlowControl;
    if ((payload[0] >> 4) == 0x3 && (senderWaiting || pacer.busy())) {
        if (payload.size() < 3) {
            return;
        }
        if (payload[0] == 0x30) {
            if (pacer.busy()) {
                return;  // a block is still being paced
            }
            std::vector<std::vector<uint8_t>> const block =
                fd ? fdSender.handleFlowControl(payload) : sender.handleFlowControl(payload);
            std::vector<CANFrame> frames;
            frames.reserve(block.size());
            for (auto const& data : block) {
                frames.push_back(responseFrame(data));
            }
            pacer.send(std::move(frames), payload[2], *this, *clock, bus);
        } else if (payload[0] == 0x32) {
            pacer.reset();
            if (fd) {
                fdSender.state = ISOTPFDSender::State::Idle;
                fdSender.remaining.clear();
                fdSender.nextSequence = 1;
            } else {
                sender.state = ISOTPSender::State::Idle;
                sender.remaining.clear();
                sender.nextSequence = 1;
            }
        }
        return;
    }

    uint64_t timestampUs = 0;
    if (frame.timestampUs) {
        timestampUs = *frame.timestampUs;
    } else {
        double const seconds = clock->seconds();
        timestampUs = seconds > 0.0 ? static_cast<uint64_t>(seconds * 1000000.0) : 0;
    }
    ISOTPReceiveResult result = fd ? fdReceiver.handleFrame(payload, timestampUs)
                                   : receiver.handleFrame(payload, timestampUs);

    uint64_t const routeKey =
        diagnosticRouteKey(session.transportProfile, addressByteRemoved, session.extendedReply, session.replyId);
    if (!result.frames.empty() && claimTransportReply(bus, routeKey)) {
        for (auto const& data : result.frames) {
            bus.transmitFrom(*this, responseFrame(data));
        }
    }
    if (result.payload) {
        dispatchDiagnosticRequest(frame, *result.payload, routeKey, bus);
    }
}

std::optional<std::vector<TimedResponse>> KWPECU::handleDiagnosticRequest(CANFrame const& frame,
                                                                          std::vector<uint8_t> const& payload,
                                                                          VirtualBus& bus) {
    bus.recordDiagnostic("KWP", name, true, frame.id, session.replyId, session.activeSession, payload);
    if (clock->seconds() < busyUntil && !payload.empty()) {
        return std::vector<TimedResponse>{TimedResponse{{0x7F, payload[0], 0x21}, 0}};
    }
    return session.handleTimedResponses(payload);
}

void KWPECU::emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                     VirtualBus& bus) {
    uint32_t const requestId = frame.id;
    emitTimed(bus, responses, [this, requestId](VirtualBus& target, std::vector<uint8_t> const& payload) {
        sendResponse(target, requestId, payload);
    });
}

void KWPECU::emitTimed(VirtualBus& bus, std::vector<TimedResponse> const& responses, SendFunction send) {
    double const now = clock->seconds();
    for (TimedResponse const& response : responses) {
        if (response.payload.empty()) {
            continue;
        }
        if (response.delayMs < 1) {
            send(bus, response.payload);
            continue;
        }
        double const due = now + static_cast<double>(response.delayMs) / 1000.0;
        busyUntil = std::max(busyUntil, due);
        bus.scheduleAt(due, *this, [send, payload = response.payload](VirtualBus& target) { send(target, payload); });
    }
}

void KWPECU::sendResponse(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload) {
    bus.recordDiagnostic("KWP", name, false, requestId, session.replyId, session.activeSession, payload);
    pacer.reset();
    configureTransport();
    std::vector<std::vector<uint8_t>> const frames = session.transportProfile == TransportProfile::isotpFd
                                                         ? fdSender.start(payload)
                                                         : sender.start(payload);
    for (auto const& data : frames) {
        bus.transmitFrom(*this, responseFrame(data));
    }
}

}  // namespace karv
