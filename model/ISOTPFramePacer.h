#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/CANFrame.h"

namespace karv {

class Clock;
class Participant;
class VirtualBus;

// Puts one block of ISO-TP consecutive frames on a virtual bus with the
// separation time the tester asked for in its flow control. The bus has no
// thread, so every wait is a timed task on the bus (run by serviceDue). It
// also waits while attached hardware still has frames on its way to the wire
// and while the bus's transmit capacity is used up.
//
// Scheduled steps belong to the sending participant and capture this pacer,
// so the pacer must outlive its participant's attachment to the bus.
class ISOTPFramePacer {
public:
    // Polling interval while waiting for capacity or for the wire, in seconds.
    static constexpr double pollInterval = 0.0001;

    // Decoded STmin byte in seconds: 0x00-0x7F milliseconds, 0xF1-0xF9
    // hundreds of microseconds, anything else 127 ms.
    static double separationFor(uint8_t stMin);

    // Starts paced sending of one block, replacing any block still in progress.
    void send(std::vector<CANFrame> blockFrames, uint8_t stMin, Participant& participant,
              Clock const& clock, VirtualBus& bus);

    // Drops the current block and makes every scheduled step a no-op.
    void reset();

    // Frames of the current block are still waiting to be sent.
    bool busy() const { return nextIndex < frames.size(); }
    size_t framesLeft() const { return busy() ? frames.size() - nextIndex : 0; }

    // Sends as many frames at once as the bus can take (STmin 0).
    void emitReady(Participant& participant, Clock const& clock, VirtualBus& bus);
    // Sends one frame, then waits for it to leave the wire.
    void emit(Participant& participant, Clock const& clock, VirtualBus& bus);
    // Waits until no attached participant has pending transmissions, then STmin.
    void awaitCompletion(Participant& participant, Clock const& clock, VirtualBus& bus);

    std::vector<CANFrame> frames;  // the current block, in sending order
    size_t nextIndex = 0;          // next frame to send
    uint64_t generation = 0;       // bumped by every send and reset
    double separationTime = 0.0;   // decoded STmin of the current block, seconds
    bool hasSent = false;          // a frame went out since the last reset

private:
    using Step = void (ISOTPFramePacer::*)(Participant&, Clock const&, VirtualBus&);

    // Schedules `step` at `due`, owned by `participant`; it runs only if the
    // generation is unchanged by then.
    void later(double due, Step step, Participant& participant, Clock const& clock, VirtualBus& bus);
    // Sends the frame at nextIndex (advancing first, for re-entrant deliveries).
    void sendNext(Participant& participant, VirtualBus& bus);
};

}  // namespace karv
