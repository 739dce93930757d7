#include "model/ISOTPFramePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/VirtualBus.h"
#include "support/TestClock.h"

namespace karv {
namespace {

constexpr uint32_t kRequestId = 0x7E0;
constexpr uint32_t kReplyId = 0x7E8;

CANFrame consecutive(uint8_t sequence) {
    return CANFrame::classic(kReplyId, {static_cast<uint8_t>(0x20 | sequence), sequence, 0, 0, 0, 0, 0, 0});
}

std::vector<CANFrame> block(uint8_t first, uint8_t count) {
    std::vector<CANFrame> frames;
    for (uint8_t i = 0; i < count; ++i) {
        frames.push_back(consecutive(static_cast<uint8_t>(first + i)));
    }
    return frames;
}

// The sending ECU: hands the next `blockSize` frames of its response to the
// pacer for every flow control 30 BS ST it receives.
class PacedSender : public Participant {
public:
    PacedSender(TestClock const& clock, std::vector<CANFrame> response) : clock(clock), response(std::move(response)) {}

    std::vector<uint32_t> arbitrationIds() const override { return {kRequestId}; }
    void feed(CANFrame const& frame, VirtualBus& bus) override {
        if (frame.id != kRequestId || frame.length < 3 || frame.data[0] != 0x30) {
            return;
        }
        size_t const blockSize = frame.data[1] == 0 ? response.size() : frame.data[1];
        std::vector<CANFrame> next;
        while (!response.empty() && next.size() < blockSize) {
            next.push_back(response.front());
            response.erase(response.begin());
        }
        pacer.send(std::move(next), frame.data[2], *this, clock, bus);
    }

    ISOTPFramePacer pacer;
    TestClock const& clock;
    std::vector<CANFrame> response;
};

// The tester side: records when each frame arrives; optionally answers every
// `blockSize`-th consecutive frame with the next flow control.
class Tester : public Participant {
public:
    explicit Tester(TestClock const& clock) : clock(clock) {}

    std::vector<uint32_t> arbitrationIds() const override { return {kReplyId}; }
    void feed(CANFrame const& frame, VirtualBus& bus) override {
        if (frame.id != kReplyId) {
            return;
        }
        times.push_back(clock.seconds());
        sequences.push_back(frame.data[0] & 0x0F);
        if (blockSize != 0 && times.size() % blockSize == 0 && times.size() < expectedFrames) {
            bus.receiveFrom(*this, CANFrame::classic(kRequestId, {0x30, blockSize, stMin, 0, 0, 0, 0, 0}));
        }
    }
    size_t transmitCapacity() const override { return capacity; }

    TestClock const& clock;
    std::vector<double> times;
    std::vector<int> sequences;
    uint8_t blockSize = 0;
    uint8_t stMin = 0;
    size_t expectedFrames = 0;
    size_t capacity = std::numeric_limits<size_t>::max();
};

// Runs the bus's timed tasks in due order, moving the clock to each due time.
void runUntil(VirtualBus& bus, TestClock& clock, double limit) {
    for (int guard = 0; guard < 100000; ++guard) {
        auto const due = bus.nextDueTime();
        if (!due || *due > limit) {
            break;
        }
        clock.set(std::max(*due, clock.seconds()));
        bus.serviceDue(clock.seconds());
    }
    clock.set(limit);
}

void expectTimes(std::vector<double> const& actual, std::vector<double> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << "frame " << i;
    }
}

struct Rig {
    TestClock clock;
    VirtualBus bus;
    Tester tester{clock};
    PacedSender ecu;

    explicit Rig(std::vector<CANFrame> response = {}) : ecu(clock, std::move(response)) {
        bus.attach(tester);
        bus.attach(ecu);
    }
};

TEST(ISOTPFramePacer, DecodesSeparationTimes) {
    struct Case {
        uint8_t stMin;
        double seconds;
    };
    Case const cases[] = {{0x00, 0.0},    {0x14, 0.020},  {0x7F, 0.127},  {0x80, 0.127}, {0xF0, 0.127},
                          {0xF1, 0.0001}, {0xF9, 0.0009}, {0xFA, 0.127}, {0xFF, 0.127}};
    for (auto const& c : cases) {
        EXPECT_NEAR(ISOTPFramePacer::separationFor(c.stMin), c.seconds, 1e-12) << int(c.stMin);
    }
}

TEST(ISOTPFramePacer, PacesBlocksWithBlockSizeAndSeparationInBusTime) {
    Rig rig(block(1, 5));
    rig.tester.blockSize = 2;
    rig.tester.stMin = 0x14;
    rig.tester.expectedFrames = 5;
    rig.bus.receiveFrom(rig.tester, CANFrame::classic(kRequestId, {0x30, 2, 0x14, 0, 0, 0, 0, 0}));
    runUntil(rig.bus, rig.clock, 1.0);

    // Within a block: STmin after the previous frame left (plus one poll);
    // a later block's first frame waits STmin after its flow control.
    expectTimes(rig.tester.times, {0.0, 0.0201, 0.0401, 0.0602, 0.0802});
    EXPECT_EQ(rig.tester.sequences, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(rig.ecu.pacer.busy());
}

TEST(ISOTPFramePacer, BurstRespectsTransmitCapacity) {
    Rig rig(block(1, 5));
    rig.tester.capacity = 2;
    rig.bus.receiveFrom(rig.tester, CANFrame::classic(kRequestId, {0x30, 0, 0, 0, 0, 0, 0, 0}));
    runUntil(rig.bus, rig.clock, 1.0);
    expectTimes(rig.tester.times, {0.0, 0.0, 0.0001, 0.0001, 0.0002});
    EXPECT_EQ(rig.tester.sequences, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A participant holding frames for the wire delays the next frame in 0.1 ms
// polls; STmin counts from when the wire is free.
class SlowWire : public Participant {
public:
    explicit SlowWire(TestClock const& clock) : clock(clock) {}
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(CANFrame const&, VirtualBus&) override { busyUntil = clock.seconds() + 0.00035; }
    bool hasPendingTransmissions() const override { return clock.seconds() < busyUntil; }
    TestClock const& clock;
    double busyUntil = -1.0;
};

TEST(ISOTPFramePacer, WaitsForPendingTransmissionsBeforeSeparation) {
    Rig rig;
    SlowWire wire(rig.clock);
    rig.bus.attach(wire);
    rig.ecu.pacer.send(block(1, 3), 0x01, rig.ecu, rig.clock, rig.bus);
    runUntil(rig.bus, rig.clock, 1.0);
    // Sent at 0; wire busy until 0.00035; polls at 0.0001..0.0004; free at 0.0004; +1 ms.
    expectTimes(rig.tester.times, {0.0, 0.0014, 0.0028});
}

TEST(ISOTPFramePacer, ResetAndNewBlocksCancelScheduledSteps) {
    {
        Rig rig;
        rig.ecu.pacer.send(block(1, 3), 0x14, rig.ecu, rig.clock, rig.bus);
        rig.ecu.pacer.reset();
        runUntil(rig.bus, rig.clock, 1.0);
        EXPECT_EQ(rig.tester.sequences, std::vector<int>{1});
        EXPECT_FALSE(rig.ecu.pacer.hasSent);
    }
    {
        Rig rig;
        rig.ecu.pacer.send(block(1, 3), 0x14, rig.ecu, rig.clock, rig.bus);
        rig.ecu.pacer.send({}, 0x14, rig.ecu, rig.clock, rig.bus);
        runUntil(rig.bus, rig.clock, 1.0);
        EXPECT_EQ(rig.tester.sequences, std::vector<int>{1});
    }
    {
        // A second block started mid-block replaces the first; since a frame was
        // already sent, its first frame waits the separation time.
        Rig rig;
        rig.ecu.pacer.send(block(1, 3), 0x0A, rig.ecu, rig.clock, rig.bus);
        runUntil(rig.bus, rig.clock, 0.005);
        rig.ecu.pacer.send(block(7, 2), 0x0A, rig.ecu, rig.clock, rig.bus);
        runUntil(rig.bus, rig.clock, 1.0);
        EXPECT_EQ(rig.tester.sequences, (std::vector<int>{1, 7, 8}));
        expectTimes(rig.tester.times, {0.0, 0.015, 0.0251});
    }
    {
        // Detaching the sender drops its scheduled steps.
        Rig rig;
        rig.ecu.pacer.send(block(1, 3), 0x14, rig.ecu, rig.clock, rig.bus);
        rig.bus.detach(rig.ecu);
        runUntil(rig.bus, rig.clock, 1.0);
        EXPECT_EQ(rig.tester.sequences, std::vector<int>{1});
    }
}

}  // namespace
}  // namespace karv
