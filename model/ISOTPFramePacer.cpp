/*
 * Paces one block of frames onto the virtual bus. send keeps the block and picks a path from the
 * decoded STmin: emitReady sends frames in bursts while the bus has transmit capacity; otherwise
 * emit sends one frame, and awaitCompletion polls until no attached participant has pending
 * transmissions, waits STmin, then emits again. Every wait goes through later, which tags the step
 * with the current generation, so a send or reset cancels all older steps.
 */
#include "model/ISOTPFramePacer.h"

#include <mutex>
#include <utility>

#include "model/Clock.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"

namespace karv {

// For example, 0x14 gives 0.020 s, 0xF3 gives 3 × 0.0001 = 0.0003 s, and reserved values such as
// 0x80 or 0xFA give 0.127 s.
double ISOTPFramePacer::separationFor(uint8_t stMin) {
    if (stMin <= 0x7F) {
        return stMin / 1000.0;
    }
    if (stMin >= 0xF1 && stMin <= 0xF9) {
        return (stMin - 0xF0) * 0.0001;
    }
    return 0.127;
}

void ISOTPFramePacer::reset() {
    frames.clear();
    nextIndex = 0;
    ++generation;
    hasSent = false;
}

void ISOTPFramePacer::send(std::vector<CANFrame> blockFrames, uint8_t stMin, Participant& participant,
                           Clock const& clock, VirtualBus& bus) {
    // Bumped even for an empty block, so steps left over from the previous block stop.
    ++generation;
    frames = std::move(blockFrames);
    nextIndex = 0;
    separationTime = separationFor(stMin);
    if (frames.empty()) {
        return;
    }
    // Only STmin 0 decodes to exactly 0.0, so this comparison is exact.
    if (separationTime == 0.0) {
        emitReady(participant, clock, bus);
    } else if (!hasSent) {
        emit(participant, clock, bus);
    } else {
        // A later block's first frame keeps the separation from the previous block.
        awaitCompletion(participant, clock, bus);
    }
}

void ISOTPFramePacer::sendNext(Participant& participant, VirtualBus& bus) {
    // The frame is copied and the index advanced before transmitting, because a re-entrant
    // delivery may replace `frames`.
    CANFrame const frame = frames[nextIndex];
    ++nextIndex;
    hasSent = true;
    bus.transmitFrom(participant, frame);
}

void ISOTPFramePacer::emitReady(Participant& participant, Clock const& clock, VirtualBus& bus) {
    uint64_t const started = generation;
    // Capacity is read once per pass. When it runs out, the rest of the block is retried after
    // pollInterval.
    size_t capacity = bus.transmitCapacity();
    while (true) {
        // Checked before every frame, because a delivery may reset the pacer or start another
        // block.
        if (generation != started || !busy()) {
            return;
        }
        if (capacity == 0) {
            break;
        }
        sendNext(participant, bus);
        --capacity;
    }
    later(clock.seconds() + pollInterval, &ISOTPFramePacer::emitReady, participant, clock, bus);
}

void ISOTPFramePacer::emit(Participant& participant, Clock const& clock, VirtualBus& bus) {
    if (!busy()) {
        return;
    }
    if (bus.transmitCapacity() == 0) {
        later(clock.seconds() + pollInterval, &ISOTPFramePacer::emit, participant, clock, bus);
        return;
    }
    uint64_t const started = generation;
    sendNext(participant, bus);
    // Delivering the frame may have reset the pacer or started a new block.
    if (generation != started || !busy()) {
        return;
    }
    later(clock.seconds() + pollInterval, &ISOTPFramePacer::awaitCompletion, participant, clock, bus);
}

void ISOTPFramePacer::awaitCompletion(Participant& participant, Clock const& clock, VirtualBus& bus) {
    if (!busy()) {
        return;
    }
    bool pending = false;
    {
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        for (Participant const* attached : bus.participants()) {
            if (attached->hasPendingTransmissions()) {
                pending = true;
                break;
            }
        }
    }
    if (pending) {
        later(clock.seconds() + pollInterval, &ISOTPFramePacer::awaitCompletion, participant, clock, bus);
    } else {
        later(clock.seconds() + separationTime, &ISOTPFramePacer::emit, participant, clock, bus);
    }
}

void ISOTPFramePacer::later(double due, Step step, Participant& participant, Clock const& clock,
                            VirtualBus& bus) {
    uint64_t const scheduledUnder = generation;
    Participant* const owner = &participant;
    Clock const* const source = &clock;
    bus.scheduleAt(due, participant, [this, step, scheduledUnder, owner, source](VirtualBus& runningBus) {
        // A step scheduled under an older generation does nothing.
        if (generation == scheduledUnder) {
            (this->*step)(*owner, *source, runningBus);
        }
    });
}

}  // namespace karv
