#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/CANFrame.h"

namespace karv {

class VirtualBus;

// Anything attached to a virtual bus.
class Participant {
public:
    virtual ~Participant() = default;
    // The CAN identifiers the participant answers or uses (informational; the bus delivers to all).
    virtual std::vector<uint32_t> arbitrationIds() const = 0;
    // A multi-frame transfer, queued frames or a timed answer is in progress.
    virtual bool hasActiveTransfer() const { return false; }
    // One frame delivered by the bus, with the bus mutex held; may call the bus again.
    virtual void feed(const CANFrame& frame, VirtualBus& bus) = 0;
    // Frames taken over are still waiting for the wire.
    virtual bool hasPendingTransmissions() const { return false; }
    // How many more frames the participant can take now.
    virtual size_t transmitCapacity() const { return std::numeric_limits<size_t>::max(); }
    // A tester on the bus (a front end that testers reach karv through): what
    // it hands to the bus are a tester's requests and flow control, never an
    // ECU's answer. Other testers' front ends go by it so as not to take one
    // tester's request for the answer to another's.
    virtual bool isTester() const { return false; }
};

}  // namespace karv
