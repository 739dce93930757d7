#pragma once

#include <cstdint>
#include <vector>

namespace karv {

// The five parameter bytes of a TP2.0 channel parameters answer (A1), stored in
// their wire encoding.
struct TP20TimingProfile {
    uint8_t blockSize = 0x0F;
    uint8_t t1 = 0x8A;
    uint8_t t2 = 0xFF;
    uint8_t t3 = 0x0A;
    uint8_t t4 = 0xFF;

    bool operator==(TP20TimingProfile const&) const = default;
};

// A KWP2000 ECU's VW TP2.0 endpoint.
struct TP20EndpointConfig {
    uint32_t testerId = 0x200;     // identifier of channel set-up requests; low byte = tester address
    uint8_t applicationType = 1;   // application type a set-up request must name
    uint8_t defaultPrefix = 0x00;  // first byte of every message the ECU sends
    uint8_t pendingPrefix = 0x80;  // first byte instead of defaultPrefix for 7F xx 78
    uint32_t fixedCanId = 0;       // identifier of the set-up answer
    uint8_t targetAddress = 0;     // logical address of the ECU
    uint32_t rxIdP = 0;            // identifier on which the ECU receives channel frames
    std::vector<TP20TimingProfile> connectionAckProfiles{TP20TimingProfile{}};

    bool operator==(TP20EndpointConfig const&) const = default;
};

// Frames of an outgoing TP2.0 message that are sent together.
struct TP20PendingBlock {
    std::vector<std::vector<uint8_t>> frames;  // data of each frame, opcode first
    uint8_t ackSequence = 0;                   // sequence the tester's acknowledgement must carry
    bool awaitAck = false;                     // sending stops after this block until acknowledged

    bool operator==(TP20PendingBlock const&) const = default;
};

}  // namespace karv
