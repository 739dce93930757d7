#pragma once

// The ISO-TP side of an emulated ECU on the virtual bus, shared by the UDS and
// KWP2000 ECUs: which frames are addressed to the ECU, reassembly of requests
// on classic CAN or CAN FD with flow control, the tester's flow control for
// the ECU's own multi-frame responses (handed to the responder's pacer),
// segmentation of responses, and sending answers at once or at their due time.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "model/CANFrame.h"
#include "model/Clock.h"
#include "model/DiagnosticResponder.h"
#include "model/ISOTP.h"
#include "model/ISOTPAnswerFrame.h"
#include "model/ISOTPFD.h"
#include "model/TimedResponse.h"
#include "model/TransportProfile.h"

namespace karv {

class VirtualBus;

// Where an ECU listens and answers. The ECU builds it from its session for
// every frame, so arbitration changes take effect with the next frame.
struct ISOTPAddressing {
    uint32_t request = 0;                           // physical request identifier
    uint32_t reply = 0;                             // identifier of every response frame
    std::vector<uint32_t> auxiliary;                // further request identifiers
    std::optional<uint8_t> extendedRequest;         // address byte expected before every request frame
    std::optional<uint8_t> extendedReply;           // address byte put before every response frame
    std::vector<uint8_t> auxiliaryRequestExtensions;  // further accepted request address bytes
    TransportProfile transportProfile = TransportProfile::isotp;

    // An address byte precedes the PCI (7 data bytes on classic CAN, 63 on CAN FD).
    bool extendedAddressing() const;
    // CAN FD frames; every other profile uses classic CAN.
    bool usesFD() const;
    bool accepts(uint32_t id) const;
    // The auxiliary identifiers in configured order, then the request identifier.
    std::vector<uint32_t> arbitrationIds() const;
};

class ISOTPResponderTransport {
public:
    ISOTPSender sender;          // responses on classic CAN
    ISOTPReceiver receiver;      // requests on classic CAN
    ISOTPFDSender fdSender;      // responses on CAN FD
    ISOTPFDReceiver fdReceiver;  // requests on CAN FD

    // Consecutive frames of requests for `serviceIds` (every service when
    // empty) closer together than `spacingUs` abort the reception; 0 never does.
    void setMinimumConsecutiveFrameSpacing(uint32_t spacingUs, std::vector<uint8_t> const& serviceIds);

    // One frame from the bus: address filtering, the tester's flow control,
    // reassembly, flow control for a first frame (one group member only) and
    // the hand-over of a complete request to responder.dispatchDiagnosticRequest.
    void feed(DiagnosticResponder& responder, ISOTPAddressing const& addressing, CANFrame const& frame,
              VirtualBus& bus, Clock const& clock);

    // The CAN frame for one ISO-TP frame of a response.
    CANFrame responseFrame(ISOTPAddressing const& addressing, ISOTPFrame const& data) const;

    // Ends any block still being paced, segments `payload` and puts its single
    // or first frame on the bus; consecutive frames follow the tester's flow control.
    void sendResponse(DiagnosticResponder& responder, ISOTPAddressing const& addressing, VirtualBus& bus,
                      std::vector<uint8_t> const& payload);

    // A response is being paced or waits for flow control, or a request is
    // half received.
    bool transferInProgress(DiagnosticResponder const& responder) const;

    // Pacer, both senders and both receivers back to idle.
    void reset(DiagnosticResponder& responder);

private:
    void configureLengths(ISOTPAddressing const& addressing);
};

// Sends each non-empty response at once (delay below 1 ms) or schedules it on
// the bus at now + delay, owned by `owner`; `busyUntil` grows to the latest
// due time. `send` is called with the bus that runs it and the payload.
void emitTimedResponses(Participant& owner, VirtualBus& bus, double now,
                        std::vector<TimedResponse> const& responses, double& busyUntil,
                        std::function<void(VirtualBus&, std::vector<uint8_t> const&)> const& send);

}  // namespace karv
