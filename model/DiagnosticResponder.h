#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/CANFrame.h"
#include "model/ISOTPFramePacer.h"
#include "model/Participant.h"
#include "model/TimedResponse.h"
#include "model/TransportProfile.h"

namespace karv {

class VirtualBus;

// Route key of a request: identifies the reply route so that protocol-group
// members answering the same tester frame on the same route can be matched.
//   bits 0-1   transport profile
//   bit 2      an address-extension byte was taken off the request frame
//   bits 4-12  extended reply address + 1, or 0 without one
//   bits 16+   reply identifier
uint64_t diagnosticRouteKey(TransportProfile profile, bool addressByteRemoved,
                            std::optional<uint8_t> extendedReplyAddress, uint32_t replyId);

// Common base of the emulated ECUs. It hands complete requests to the ECU's
// request handler, lets the members of a protocol group (several responders
// that share one name and see the same tester frames) give the tester exactly
// one answer, and owns the pacer for multi-frame responses.
class DiagnosticResponder : public Participant {
public:
    // Members of one protocol group in group order; shared, never owning.
    using ProtocolGroup = std::vector<DiagnosticResponder*>;

    // A grouped request waiting until the frame reached every participant.
    struct PendingRequest {
        VirtualBus* bus = nullptr;
        uint64_t dispatchSequence = 0;
        uint64_t routeKey = 0;
        CANFrame frame;
        std::vector<uint8_t> payload;
    };

    ~DiagnosticResponder() override = default;

    // The answer to one complete request: nothing declines (the ECU does not
    // answer), an empty list answers with silence.
    virtual std::optional<std::vector<TimedResponse>> handleDiagnosticRequest(
        CANFrame const& frame, std::vector<uint8_t> const& payload, VirtualBus& bus) = 0;
    // Sends or schedules the responses to the request that came with `frame`.
    virtual void emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                         VirtualBus& bus) = 0;
    // Runs at the end of every request the ECU was asked to handle.
    virtual void finishDiagnosticRequest() {}

    // Called by the ECU's feed for every complete request it reassembled.
    void dispatchDiagnosticRequest(CANFrame const& frame, std::vector<uint8_t> const& payload, uint64_t routeKey,
                                   VirtualBus& bus);
    // Answers, for the whole group, the request delivered as `dispatchSequence`
    // on `routeKey`. Called once the frame has reached every participant.
    void dispatchProtocolGroup(uint64_t routeKey, uint64_t dispatchSequence, VirtualBus& bus);

    // Whether this ECU may send the transport frames that directly answer a
    // tester frame (flow control for a first frame): always without a group;
    // in a group only when its transmit arming is on and it is the first
    // member to claim this frame's route on the bus.
    bool claimTransportReply(VirtualBus& bus, uint64_t routeKey);

    ISOTPFramePacer pacer;
    std::shared_ptr<ProtocolGroup const> protocolGroup;  // null: not grouped
    std::optional<PendingRequest> pendingRequest;

private:
    void deferredGroupDispatch(VirtualBus& bus, uint64_t dispatchSequence, uint64_t routeKey);
};

}  // namespace karv
