#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model/CANFrame.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"

namespace karv {

// A bus participant for tests: records every frame it is fed (and the bus's
// dispatch sequence and whether a tester sent it) and runs an optional hook
// from inside feed.
class RecordingParticipant : public Participant {
public:
    explicit RecordingParticipant(std::string name = {}) : name(std::move(name)) {}

    std::vector<uint32_t> arbitrationIds() const override { return ids; }
    size_t transmitCapacity() const override { return capacity; }
    bool isTester() const override { return tester; }

    void feed(const CANFrame& frame, VirtualBus& bus) override {
        received.push_back(frame);
        sequences.push_back(bus.dispatchSequence());
        fromTester.push_back(bus.deliveringTesterFrame());
        if (onFeed) onFeed(frame, bus);
    }

    // Identifiers of the received frames, in order.
    std::vector<uint32_t> receivedIds() const {
        std::vector<uint32_t> out;
        for (const CANFrame& frame : received) out.push_back(frame.id);
        return out;
    }

    std::string name;
    std::vector<uint32_t> ids;
    size_t capacity = std::numeric_limits<size_t>::max();
    bool tester = false;
    std::function<void(const CANFrame&, VirtualBus&)> onFeed;
    std::vector<CANFrame> received;
    std::vector<uint64_t> sequences;
    std::vector<bool> fromTester;
};

}  // namespace karv
