/*
 * Tests PhysicalCANBridge, the participant that joins a VirtualBus to a CAN adapter device. Frames
 * another participant transmits on the bus reach the adapter through feed. Frames polled from the
 * adapter are transmitted onto the bus, except copies that match one of the bridge's own recent
 * transmissions; those are counted as suppressed echoes instead. Each direction updates the
 * counters and calls the observer passed to the constructor, and BridgeRig wires a scripted
 * adapter, the bridge and a Recorder into one bus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "devices/PhysicalCANBridge.h"
#include "model/VirtualBus.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::PhysicalBridgeDirection;
using karv::desktop::PhysicalCANBridge;

namespace {

// Keeps every frame the bus feeds it and claims no arbitration ids.
struct Recorder : karv::Participant {
    std::vector<CANFrame> frames;
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, karv::VirtualBus&) override { frames.push_back(frame); }
};

struct BridgeRig {
    std::shared_ptr<karv::testing::ScriptedAdapter> adapter = std::make_shared<karv::testing::ScriptedAdapter>();
    std::unique_ptr<karv::testing::ScriptedCanDevice> device = karv::testing::openScripted(adapter);
    std::vector<std::pair<PhysicalBridgeDirection, CANFrame>> calls;
    // The observer logs each frame with its direction for the tests to inspect.
    PhysicalCANBridge bridge{*device, [this](PhysicalBridgeDirection d, const CANFrame& f) { calls.emplace_back(d, f); }};
    karv::VirtualBus bus;
    Recorder ecu;
    BridgeRig() {
        bus.attach(bridge);
        bus.attach(ecu);
    }
    // ecu is declared last and so destroyed first, so both participants are detached before any
    // member goes away.
    ~BridgeRig() {
        bus.detach(ecu);
        bus.detach(bridge);
    }
};

CANFrame frameOf(uint32_t id, std::vector<uint8_t> bytes) { return CANFrame::classic(id, bytes); }

}  // namespace

TEST(PhysicalCANBridge, BusFramesGoToTheAdapterAndAreCounted) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x7E8, {0x02, 0x50, 0x01});
    rig.bus.transmitFrom(rig.ecu, f);
    ASSERT_EQ(rig.adapter->sentFrames().size(), 1u);
    EXPECT_EQ(rig.adapter->sentFrames()[0], f);
    const auto c = rig.bridge.counters();
    EXPECT_EQ(c.txMessages, 1u);
    // txBytes counts payload bytes, three here.
    EXPECT_EQ(c.txBytes, 3u);
    EXPECT_TRUE(c.lastTxTime.has_value());
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0].first, PhysicalBridgeDirection::toAdapter);
    EXPECT_TRUE(rig.bridge.arbitrationIds().empty());
}

TEST(PhysicalCANBridge, AdapterFramesReachTheBusButNotTheBridge) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x7E0, {0x02, 0x10, 0x03});
    rig.adapter->push(f);
    // pollOnce returns true when it got a frame from the adapter.
    EXPECT_TRUE(rig.bridge.pollOnce(rig.bus, 50ms));
    ASSERT_EQ(rig.ecu.frames.size(), 1u);
    EXPECT_EQ(rig.ecu.frames[0], f);
    // The frame that came from the adapter is not sent back to it, even though the bridge is
    // itself on the bus.
    EXPECT_TRUE(rig.adapter->sentFrames().empty());
    EXPECT_EQ(rig.bridge.counters().rxMessages, 1u);
    EXPECT_EQ(rig.bridge.counters().rxBytes, 3u);
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0].first, PhysicalBridgeDirection::fromAdapter);
    EXPECT_EQ(rig.bus.traceSnapshot().size(), 1u);
}

TEST(PhysicalCANBridge, PollWithoutTrafficChangesNothing) {
    BridgeRig rig;
    EXPECT_FALSE(rig.bridge.pollOnce(rig.bus, 5ms));
    EXPECT_EQ(rig.bridge.counters().rxMessages, 0u);
    EXPECT_TRUE(rig.calls.empty());
}

TEST(PhysicalCANBridge, EchoOfOwnTransmissionIsSuppressed) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x7E8, {0x03, 0x7F, 0x22, 0x31});
    rig.bus.transmitFrom(rig.ecu, f);
    rig.calls.clear();
    const size_t traced = rig.bus.traceSnapshot().size();
    rig.adapter->push(f);
    // pollOnce still returns true for a suppressed echo. The frame reaches neither the ECU, the
    // observer, the counters nor the trace.
    EXPECT_TRUE(rig.bridge.pollOnce(rig.bus, 50ms));
    EXPECT_TRUE(rig.ecu.frames.empty());
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.bridge.counters().rxMessages, 0u);
    EXPECT_EQ(rig.bridge.suppressedEchoFrames(), 1u);
    EXPECT_EQ(rig.bus.traceSnapshot().size(), traced);
    // The one transmission cancels one copy only.
    rig.bridge.injectReceivedFrame(rig.bus, f);
    EXPECT_EQ(rig.ecu.frames.size(), 1u);
}

TEST(PhysicalCANBridge, EchoWindowAndMatchingRules) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x123, {1, 2, 3, 4});
    // Each call feeds one more copy of f as a fresh transmission, then asks whether echo would
    // count as its echo at now + later.
    const auto sendAndCheck = [&](const CANFrame& echo, std::chrono::milliseconds later) {
        rig.bridge.feed(f, rig.bus);
        return rig.bridge.isRecentSelfEcho(echo, std::chrono::steady_clock::now() + later);
    };
    EXPECT_TRUE(sendAndCheck(f, 10ms));
    EXPECT_FALSE(sendAndCheck(f, 100ms));  // too late, and pruned
    CANFrame otherByte = f;
    otherByte.data[3] = 5;
    // Payload, extended flag and FD flag must all match for a copy to count as an echo.
    EXPECT_FALSE(sendAndCheck(otherByte, 0ms));
    CANFrame ext = f;
    ext.extended = true;
    EXPECT_FALSE(sendAndCheck(ext, 0ms));
    CANFrame fd = f;
    fd.isFD = true;
    EXPECT_FALSE(sendAndCheck(fd, 0ms));
    CANFrame stamped = f;
    stamped.timestampUs = 42;  // not compared
    EXPECT_TRUE(sendAndCheck(stamped, 0ms));
}

TEST(PhysicalCANBridge, TwoSendsCancelTwoCopies) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x321, {9, 9});
    // Each feed remembers one copy and each matching lookup consumes one, so a third lookup finds
    // nothing and the suppression count is 2.
    rig.bridge.feed(f, rig.bus);
    rig.bridge.feed(f, rig.bus);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.bridge.isRecentSelfEcho(f, now));
    EXPECT_TRUE(rig.bridge.isRecentSelfEcho(f, now));
    EXPECT_FALSE(rig.bridge.isRecentSelfEcho(f, now));
    EXPECT_EQ(rig.bridge.suppressedEchoFrames(), 2u);
}

TEST(PhysicalCANBridge, OnlyTheNewest256TransmissionsAreRemembered) {
    BridgeRig rig;
    // Looked up as of before the sends, so the lookups prune nothing by age.
    const auto now = std::chrono::steady_clock::now();
    // Frame i carries {i & 0xFF, i >> 8}. After 300 sends, the newest 256 kept are i = 44 to 299.
    for (uint32_t i = 0; i < 300; ++i) rig.bridge.feed(frameOf(0x100, {uint8_t(i & 0xFF), uint8_t(i >> 8)}), rig.bus);
    const auto took = std::chrono::steady_clock::now() - now;
    // i = 0 was evicted.
    EXPECT_FALSE(rig.bridge.isRecentSelfEcho(frameOf(0x100, {0, 0}), now));
    // {43, 1} is i = 299, the newest send.
    EXPECT_TRUE(rig.bridge.isRecentSelfEcho(frameOf(0x100, {43, 1}), now));
    // The oldest of the 256 kept is still there unless the sends themselves
    // outlasted the echo window (a heavily loaded machine).
    if (took < 60ms) {
        EXPECT_TRUE(rig.bridge.isRecentSelfEcho(frameOf(0x100, {44, 0}), now));
    }
    // {43, 0} is i = 43, the newest evicted send.
    EXPECT_FALSE(rig.bridge.isRecentSelfEcho(frameOf(0x100, {43, 0}), now));
}

TEST(PhysicalCANBridge, SendFailureIsKeptUntilTheNextSuccess) {
    BridgeRig rig;
    const CANFrame f = frameOf(0x7E8, {1});
    rig.adapter->failSend = "CAN adapter disconnected; frame not sent";
    // feed rethrows the adapter's error and records its text, and nothing is counted.
    EXPECT_THROW(rig.bridge.feed(f, rig.bus), std::runtime_error);
    EXPECT_EQ(rig.bridge.lastTransmitError(), "CAN adapter disconnected; frame not sent");
    EXPECT_EQ(rig.bridge.counters().txMessages, 0u);
    // Through the bus the exception is swallowed, the text stays.
    rig.bus.transmitFrom(rig.ecu, f);
    EXPECT_EQ(rig.bridge.lastTransmitError(), "CAN adapter disconnected; frame not sent");
    rig.adapter->failSend.clear();
    // A successful send clears the stored text.
    rig.bridge.feed(f, rig.bus);
    EXPECT_EQ(rig.bridge.lastTransmitError(), "");
}

TEST(PhysicalCANBridge, PendingTransmissionsComeFromTheDevice) {
    BridgeRig rig;
    EXPECT_FALSE(rig.bridge.hasPendingTransmissions());
    rig.adapter->pending = true;
    // The bridge only forwards the device's answer.
    EXPECT_TRUE(rig.bridge.hasPendingTransmissions());
}

TEST(PhysicalCANBridge, DestroyingTheBridgeLeavesTheDeviceOpen) {
    auto adapter = std::make_shared<karv::testing::ScriptedAdapter>();
    auto device = karv::testing::openScripted(adapter);
    { PhysicalCANBridge bridge(*device, nullptr); }
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(adapter->closes, 0);
}
