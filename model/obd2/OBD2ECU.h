#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/DiagnosticResponder.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"
#include "model/TimedResponse.h"
#include "model/obd2/OBD2Session.h"

namespace karv {

class Clock;
class VirtualBus;

// An emulated OBD-II control unit on the virtual bus. It takes requests on
// its physical and auxiliary (functional) identifiers, reassembles them with
// ISO-TP on classic CAN or CAN FD, lets its session answer and sends the
// answers at once, pacing consecutive frames on the tester's flow control.
// It never answers negatively: what it does not serve gets no frame. On the
// identifiers listed in the session's multiframeSuppressedIds it sends only
// answers that fit one frame, so that of several ECUs sharing a functional
// identifier only one starts a multi-frame answer.
class OBD2ECU : public DiagnosticResponder {
public:
    OBD2ECU(std::string name, OBD2Session session, Clock const& clock);

    // The auxiliary identifiers in their configured order, then the request identifier.
    std::vector<uint32_t> arbitrationIds() const override;
    bool hasActiveTransfer() const override;
    void feed(CANFrame const& frame, VirtualBus& bus) override;

    std::optional<std::vector<TimedResponse>> handleDiagnosticRequest(CANFrame const& frame,
                                                                      std::vector<uint8_t> const& payload,
                                                                      VirtualBus& bus) override;
    void emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                 VirtualBus& bus) override;

    // The CAN frame for one ISO-TP frame of an answer, on the reply identifier
    // and behind the reply address byte when one is configured.
    CANFrame responseFrame(ISOTPFrame const& data) const;

    // Longest answer the transport sends as one frame.
    size_t singleFrameCapacity() const;

    uint32_t requestId() const { return session.requestId; }
    uint32_t replyId() const { return session.replyId; }

    std::string name;
    OBD2Session session;
    Clock const& clock;
    ISOTPSender sender;
    ISOTPReceiver receiver;
    ISOTPFDSender fdSender;
    ISOTPFDReceiver fdReceiver;

private:
    bool usesFD() const { return session.transportProfile == TransportProfile::isotpFd; }
    bool extendedAddressing() const;
    bool listensOn(uint32_t id) const;
    // Sets the frame lengths of the ISO-TP objects for the transport and addressing.
    void configureTransport();
    bool senderWaiting() const;
    void handleFlowControl(std::span<uint8_t const> payload, VirtualBus& bus);
    void transmit(ISOTPFrames const& frames, VirtualBus& bus);
};

}  // namespace karv
