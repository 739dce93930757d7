/*
 * Shared ISO-TP handling for diagnostic responders. ISOTPAddressing decides which identifiers and
 * request address bytes are accepted and how answers are addressed. ISOTPResponderTransport keeps
 * a classic and an FD sender and receiver. feed strips the address byte, steers flow control to
 * the sender and the responder's pacer and other frames to the receiver, sends the receiver's own
 * frames and hands complete payloads to the responder; sendResponse starts a new answer. Both set
 * frame lengths from the addressing before using the ISO-TP objects. emitTimedResponses sends
 * undelayed payloads at once and schedules the rest on the bus.
 */
#include "model/uds/ISOTPResponderTransport.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/VirtualBus.h"

namespace karv {

namespace {

template <typename List, typename Value>
bool listHolds(List const& list, Value value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Microseconds of the clock, truncated; a clock before its origin counts as 0.
uint64_t clockMicroseconds(Clock const& clock) {
    // NaN or negative times fail the test and count as 0.
    double const us = std::trunc(clock.seconds() * 1e6);
    if (!(us > 0.0)) {
        return 0;
    }
    // The bound lies just under 2^64 (about 1.845e19), so the cast below cannot overflow.
    if (us >= 1.8e19) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(us);
}

}  // namespace

bool ISOTPAddressing::extendedAddressing() const {
    // Any configured address byte, for requests, replies or auxiliary requests, makes all frames
    // carry one.
    return extendedRequest.has_value() || extendedReply.has_value() || !auxiliaryRequestExtensions.empty();
}

bool ISOTPAddressing::usesFD() const {
    return transportProfile == TransportProfile::isotpFd;
}

bool ISOTPAddressing::accepts(uint32_t id) const {
    return id == request || listHolds(auxiliary, id);
}

std::vector<uint32_t> ISOTPAddressing::arbitrationIds() const {
    std::vector<uint32_t> ids = auxiliary;
    ids.push_back(request);
    return ids;
}

// Both receivers get the same setting, whichever transport profile is active.
void ISOTPResponderTransport::setMinimumConsecutiveFrameSpacing(uint32_t spacingUs,
                                                                std::vector<uint8_t> const& serviceIds) {
    receiver.timingGuard.minimumConsecutiveFrameSpacingUs = spacingUs;
    receiver.setMinimumConsecutiveFrameSpacingServiceIds(serviceIds);
    fdReceiver.timingGuard.minimumConsecutiveFrameSpacingUs = spacingUs;
    fdReceiver.setMinimumConsecutiveFrameSpacingServiceIds(serviceIds);
}

// With an address byte one data byte per frame is lost: 8 becomes 7 on classic CAN, 64 becomes 63
// on CAN FD. Only the active profile's objects are changed.
void ISOTPResponderTransport::configureLengths(ISOTPAddressing const& addressing) {
    bool const extended = addressing.extendedAddressing();
    if (addressing.usesFD()) {
        fdSender.frameLength = extended ? 63 : 64;
        fdSender.extendedAddressing = extended;
        fdReceiver.frameLength = extended ? 63 : 64;
        fdReceiver.extendedAddressing = extended;
    } else {
        sender.frameLength = extended ? 7 : 8;
        receiver.frameLength = extended ? 7 : 8;
    }
}

void ISOTPResponderTransport::feed(DiagnosticResponder& responder, ISOTPAddressing const& addressing,
                                   CANFrame const& frame, VirtualBus& bus, Clock const& clock) {
    if (!addressing.accepts(frame.id) || frame.length == 0) {
        return;
    }
    // The frame length is capped at the size of the data array.
    std::span<uint8_t const> data(frame.data.data(), std::min<size_t>(frame.length, frame.data.size()));

    bool addressByteTaken = false;
    // An address byte is required only when a request or auxiliary extension is configured; any of
    // them is accepted on any accepted identifier.
    if (addressing.extendedRequest || !addressing.auxiliaryRequestExtensions.empty()) {
        uint8_t const first = data.front();
        bool const matches = (addressing.extendedRequest && first == *addressing.extendedRequest) ||
                             listHolds(addressing.auxiliaryRequestExtensions, first);
        if (!matches) {
            return;
        }
        data = data.subspan(1);
        addressByteTaken = true;
    }
    // A frame that is only the address byte carries nothing to reassemble.
    if (data.empty()) {
        return;
    }

    configureLengths(addressing);
    bool const fd = addressing.usesFD();

    bool const senderWaiting = fd ? fdSender.state == ISOTPFDSender::State::WaitingForFlowControl
                                  : sender.state == ISOTPSender::State::WaitingForFlowControl;
    // A flow-control frame is treated as such only while an answer is outstanding; otherwise it
    // goes to the receiver like any other frame.
    if ((data[0] >> 4) == 0x3 && (senderWaiting || responder.pacer.busy())) {
        // Flow control needs its status, block size and separation time bytes.
        if (data.size() < 3) {
            return;
        }
        if (data[0] == 0x30) {
            // A flow control arriving while a block is still being paced is ignored.
            if (responder.pacer.busy()) {
                return;
            }
            // Continue-to-send releases the next block, which the pacer spaces by the separation
            // time in the third byte.
            ISOTPFrames const block = fd ? fdSender.handleFlowControl(data) : sender.handleFlowControl(data);
            std::vector<CANFrame> frames;
            frames.reserve(block.size());
            for (ISOTPFrame const& part : block) {
                frames.push_back(responseFrame(addressing, part));
            }
            responder.pacer.send(std::move(frames), data[2], responder, clock, bus);
        } else if (data[0] == 0x32) {
            responder.pacer.reset();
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

    // A frame's own timestamp is preferred over the clock for the receiver's timing.
    uint64_t const timestampUs = frame.timestampUs ? *frame.timestampUs : clockMicroseconds(clock);
    ISOTPReceiveResult result = fd ? fdReceiver.handleFrame(data, timestampUs) : receiver.handleFrame(data, timestampUs);

    uint64_t const routeKey = diagnosticRouteKey(addressing.transportProfile, addressByteTaken,
                                                 addressing.extendedReply, addressing.reply);

    // Frames the receiver produces, such as flow control after a first frame, are sent only when
    // this responder claims the route; a complete payload is still dispatched either way.
    if (!result.frames.empty() && responder.claimTransportReply(bus, routeKey)) {
        for (ISOTPFrame const& part : result.frames) {
            bus.transmitFrom(responder, responseFrame(addressing, part));
        }
    }
    if (result.payload) {
        responder.dispatchDiagnosticRequest(frame, *result.payload, routeKey, bus);
    }
}

CANFrame ISOTPResponderTransport::responseFrame(ISOTPAddressing const& addressing, ISOTPFrame const& data) const {
    return isotpAnswerFrame(addressing.reply, addressing.extendedReply, addressing.usesFD(), data);
}

void ISOTPResponderTransport::sendResponse(DiagnosticResponder& responder, ISOTPAddressing const& addressing,
                                           VirtualBus& bus, std::vector<uint8_t> const& payload) {
    // Resetting the pacer first keeps a block of an earlier answer from being paced out after this
    // one.
    responder.pacer.reset();
    configureLengths(addressing);
    ISOTPFrames const frames = addressing.usesFD() ? fdSender.start(payload) : sender.start(payload);
    for (ISOTPFrame const& part : frames) {
        bus.transmitFrom(responder, responseFrame(addressing, part));
    }
}

bool ISOTPResponderTransport::transferInProgress(DiagnosticResponder const& responder) const {
    // An answer that waits for flow control or is being paced, or a request still being
    // reassembled, counts on either profile.
    return responder.pacer.busy() || sender.state == ISOTPSender::State::WaitingForFlowControl ||
           fdSender.state == ISOTPFDSender::State::WaitingForFlowControl ||
           receiver.state == ISOTPReceiver::State::Receiving || fdReceiver.state == ISOTPFDReceiver::State::Receiving;
}

void ISOTPResponderTransport::reset(DiagnosticResponder& responder) {
    responder.pacer.reset();
    sender.state = ISOTPSender::State::Idle;
    sender.remaining.clear();
    sender.nextSequence = 1;
    fdSender.state = ISOTPFDSender::State::Idle;
    fdSender.remaining.clear();
    fdSender.nextSequence = 1;
    receiver.reset();
    fdReceiver.reset();
}

void emitTimedResponses(Participant& owner, VirtualBus& bus, double now,
                        std::vector<TimedResponse> const& responses, double& busyUntil,
                        std::function<void(VirtualBus&, std::vector<uint8_t> const&)> const& send) {
    for (TimedResponse const& response : responses) {
        if (response.payload.empty()) {
            continue;
        }
        // Payloads delayed by less than 1 ms go out at once in list order; empty payloads are
        // skipped.
        if (response.delayMs < 1) {
            send(bus, response.payload);
            continue;
        }
        // Example: delay 50 ms at now = 2.0 s is due at 2.05 s; busyUntil only ever grows to the
        // latest due time.
        double const due = now + static_cast<double>(response.delayMs) / 1000.0;
        busyUntil = std::max(busyUntil, due);
        bus.scheduleAt(due, owner, [send, payload = response.payload](VirtualBus& running) { send(running, payload); });
    }
}

}  // namespace karv
