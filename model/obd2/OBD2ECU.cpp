/*
 * Bridges CAN frames and an OBD2Session through ISO-TP, using classic or FD framing as usesFD()
 * selects. feed keeps frames on this ECU's identifiers whose extension byte, if configured,
 * matches. It passes flow control to the sender and pacer while a send waits, and everything else
 * to the receiver. The receiver's flow-control frames go out only when claimTransportReply grants
 * the route. Its complete payloads go to dispatchDiagnosticRequest, which leads to
 * handleDiagnosticRequest and emitDiagnosticResponses. configureTransport is called before each
 * receive and each new send, so frame lengths follow the current addressing.
 */
#include "model/obd2/OBD2ECU.h"

#include <algorithm>
#include <utility>

#include "model/Clock.h"
#include "model/ISOTPAnswerFrame.h"
#include "model/VirtualBus.h"

namespace karv {

namespace {

constexpr const char* kProtocol = "OBD2";

bool contains(std::vector<uint32_t> const& list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

bool contains(std::vector<uint8_t> const& list, uint8_t byte) {
    return std::find(list.begin(), list.end(), byte) != list.end();
}

}  // namespace

OBD2ECU::OBD2ECU(std::string name, OBD2Session session, Clock const& clock)
    : name(std::move(name)), session(std::move(session)), clock(clock) {}

// The request identifier comes last, after the auxiliary identifiers.
std::vector<uint32_t> OBD2ECU::arbitrationIds() const {
    std::vector<uint32_t> ids = session.auxiliaryIds;
    ids.push_back(session.requestId);
    return ids;
}

// Only the sender for the current framing mode is checked, while hasActiveTransfer checks both
// modes and the receivers.
bool OBD2ECU::senderWaiting() const {
    return usesFD() ? fdSender.state == ISOTPFDSender::State::WaitingForFlowControl
                    : sender.state == ISOTPSender::State::WaitingForFlowControl;
}

bool OBD2ECU::hasActiveTransfer() const {
    return pacer.busy() || sender.state == ISOTPSender::State::WaitingForFlowControl ||
           fdSender.state == ISOTPFDSender::State::WaitingForFlowControl ||
           receiver.state == ISOTPReceiver::State::Receiving ||
           fdReceiver.state == ISOTPFDReceiver::State::Receiving;
}

// Any configured extension byte, including one used only for replies, switches to extended
// addressing. That costs one byte in every frame.
bool OBD2ECU::extendedAddressing() const {
    return session.extendedRequest.has_value() || session.extendedReply.has_value() ||
           !session.auxiliaryRequestExtensions.empty();
}

bool OBD2ECU::listensOn(uint32_t id) const {
    return id == session.requestId || contains(session.auxiliaryIds, id);
}

// Extended addressing takes one byte of each frame for the address, so FD frames carry 63 instead
// of 64 bytes and classic frames 7 instead of 8.
void OBD2ECU::configureTransport() {
    const bool extended = extendedAddressing();
    if (usesFD()) {
        fdSender.frameLength = extended ? 63 : 64;
        fdSender.extendedAddressing = extended;
        fdReceiver.frameLength = extended ? 63 : 64;
        fdReceiver.extendedAddressing = extended;
    } else {
        sender.frameLength = extended ? 7 : 8;
        receiver.frameLength = extended ? 7 : 8;
    }
}

size_t OBD2ECU::singleFrameCapacity() const {
    // What the sender really puts into one frame: CAN FD frames above 8 bytes
    // spend two bytes on the escape-form header.
    const bool extended = extendedAddressing();
    if (usesFD()) {
        const size_t length = extended ? 63 : 64;
        return length - 2;
    }
    // A classic single frame spends one byte on its header, so 8 bytes carry 7 and 7 carry 6.
    return extended ? 6 : 7;
}

CANFrame OBD2ECU::responseFrame(ISOTPFrame const& data) const {
    return isotpAnswerFrame(session.replyId, session.extendedReply, usesFD(), data);
}

void OBD2ECU::transmit(ISOTPFrames const& frames, VirtualBus& bus) {
    for (auto const& data : frames) {
        bus.transmitFrom(*this, responseFrame(data));
    }
}

// The first byte selects the flow status: 0x30 continue, 0x32 abort, anything else keeps waiting.
// Byte 2 is the separation time handed to the pacer. Fewer than 3 bytes are ignored.
void OBD2ECU::handleFlowControl(std::span<uint8_t const> payload, VirtualBus& bus) {
    if (payload.size() < 3) {
        return;
    }
    switch (payload[0]) {
    case 0x30: {
        // A flow control arriving while a block is still being paced is ignored.
        if (pacer.busy()) {
            return;
        }
        const auto block = usesFD() ? fdSender.handleFlowControl(payload) : sender.handleFlowControl(payload);
        std::vector<CANFrame> frames;
        frames.reserve(block.size());
        for (auto const& data : block) {
            frames.push_back(responseFrame(data));
        }
        pacer.send(std::move(frames), payload[2], *this, clock, bus);
        return;
    }
    // An abort drops anything still being paced and returns the active sender to idle with
    // sequence 1, ready for a new start.
    case 0x32:
        pacer.reset();
        if (usesFD()) {
            fdSender.state = ISOTPFDSender::State::Idle;
            fdSender.remaining.clear();
            fdSender.nextSequence = 1;
        } else {
            sender.state = ISOTPSender::State::Idle;
            sender.remaining.clear();
            sender.nextSequence = 1;
        }
        return;
    default:
        return;  // wait: keep waiting
    }
}

void OBD2ECU::feed(CANFrame const& frame, VirtualBus& bus) {
    if (!listensOn(frame.id) || frame.length == 0) {
        return;
    }
    // The payload is limited to both the declared length and the data buffer's size.
    std::span<uint8_t const> payload(frame.data.data(), std::min<size_t>(frame.length, frame.data.size()));

    bool addressByteRemoved = false;
    // With any request extension configured, the first byte must be one of them; otherwise the
    // frame is meant for another ECU. The byte is removed before ISO-TP handling.
    if (session.extendedRequest || !session.auxiliaryRequestExtensions.empty()) {
        const uint8_t first = payload.front();
        const bool matches = (session.extendedRequest && first == *session.extendedRequest) ||
                             contains(session.auxiliaryRequestExtensions, first);
        if (!matches) {
            return;
        }
        payload = payload.subspan(1);
        addressByteRemoved = true;
    }
    // A frame that carried only the address byte holds no ISO-TP frame.
    if (payload.empty()) {
        return;
    }

    configureTransport();

    // A 0x3x frame counts as flow control only while a send is waiting or being paced. Otherwise
    // it reaches the receiver like any other frame.
    if ((payload[0] >> 4) == 0x3 && (senderWaiting() || pacer.busy())) {
        handleFlowControl(payload, bus);
        return;  // flow control never reaches the receiver
    }

    ISOTPReceiveResult result = usesFD() ? fdReceiver.handleFrame(payload) : receiver.handleFrame(payload);
    // The route key depends on whether an address byte was removed. Frames the receiver produces
    // are sent only if claimTransportReply accepts this key.
    const uint64_t routeKey =
        diagnosticRouteKey(session.transportProfile, addressByteRemoved, session.extendedReply, session.replyId);

    if (!result.frames.empty() && claimTransportReply(bus, routeKey)) {
        transmit(result.frames, bus);
    }
    if (result.payload) {
        dispatchDiagnosticRequest(frame, *result.payload, routeKey, bus);
    }
}

// The request is recorded before handling. A missing session answer means nothing is sent;
// otherwise the answer becomes a single response with delay 0.
std::optional<std::vector<TimedResponse>> OBD2ECU::handleDiagnosticRequest(CANFrame const& frame,
                                                                           std::vector<uint8_t> const& payload,
                                                                           VirtualBus& bus) {
    bus.recordDiagnostic(kProtocol, name, true, frame.id, session.replyId, std::nullopt, payload);
    auto answer = session.handle(payload, clock);
    if (!answer) {
        return std::nullopt;
    }
    return std::vector<TimedResponse>{TimedResponse{std::move(*answer), 0}};
}

void OBD2ECU::emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                      VirtualBus& bus) {
    // Each non-empty response starts a new send, and resetting the pacer drops any block still in
    // flight.
    for (TimedResponse const& response : responses) {
        if (response.payload.empty()) {
            continue;
        }
        // On suppressed identifiers, answers that do not fit one frame are skipped and not
        // recorded. Example: with classic normal addressing, an 8-byte answer exceeds 7 and is
        // skipped.
        if (contains(session.multiframeSuppressedIds, frame.id) &&
            response.payload.size() > singleFrameCapacity()) {
            continue;  // another ECU sends the multi-frame answers on this identifier
        }
        bus.recordDiagnostic(kProtocol, name, false, frame.id, session.replyId, std::nullopt, response.payload);
        pacer.reset();
        configureTransport();
        transmit(usesFD() ? fdSender.start(response.payload) : sender.start(response.payload), bus);
    }
}

}  // namespace karv
