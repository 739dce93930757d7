#pragma once

#include <cstdint>
#include <string>

#include "model/CANFrame.h"

namespace karv {

// Seen from the tester: Tx for frames handed in with VirtualBus::receiveFrom,
// Rx for frames an emulated ECU sent with VirtualBus::transmitFrom.
enum class TraceDirection : uint8_t {
    Tx = 0,
    Rx = 1,
};

// One traced frame.
struct CANTraceEntry {
    TraceDirection direction = TraceDirection::Tx;
    CANFrame frame;
    double timestamp = 0.0;  // frame timestampUs / 1e6 when present, else wall-clock seconds
    uint64_t sequence = 0;   // first frame a bus traces has 1

    // "Rx 0x7E8 [3] 02 50 03" or "Tx ..."; timestamp and sequence are not part of it.
    std::string toString() const;
};

}  // namespace karv
