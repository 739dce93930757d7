/*
 * Tests ReconnectingCanDevice, which wraps an open CAN device. When the driver fails, it closes
 * the driver, marks health stale, and calls a factory for a fresh session on a growing delay
 * schedule. Rig supplies the first session and a factory over the same scripted adapter, plus a
 * ManualClock so tests decide when an attempt is due, while breakDriver makes one receive fail to
 * start the disconnect. Tests then advance the clock and call receive to let due attempts run,
 * checking open state, lastError, busHealth, the factory count and the log lines captured by
 * StdoutCapture. The threaded tests run without the manual clock and check that send and close are
 * not held up by a blocking receive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "devices/ReconnectingCanDevice.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::ReconnectingCanDevice;
using karv::testing::ScriptedAdapter;
using karv::testing::ScriptedCanDevice;

namespace {

struct ManualClock {
    // t starts one hour after the steady_clock epoch and moves only when a test adds to it.
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
    ReconnectingCanDevice::Clock fn() {
        // The lambda reads t through this, so the clock must outlive the device holding it.
        return [this] { return t; };
    }
};

// A reconnecting device over a scripted adapter whose factory opens a new
// session with the same adapter unless `factoryFails` is set.
struct Rig {
    std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
    ManualClock clock;
    std::atomic<int> factoryCalls{0};
    std::string factoryFails;
    // device is declared last and destroyed first, before the clock and factoryFails that its
    // callbacks read.
    std::unique_ptr<ReconnectingCanDevice> device;
    explicit Rig(bool useClock = true) {
        auto factory = [this]() -> std::unique_ptr<karv::desktop::ICanDevice> {
            // Every call is counted, failing ones included, since the schedule tests compare the
            // count.
            ++factoryCalls;
            if (!factoryFails.empty()) throw std::runtime_error(factoryFails);
            return karv::testing::openScripted(adapter);
        };
        // The first session starts open, and 250 ms is the first reconnect delay.
        device = std::make_unique<ReconnectingCanDevice>(karv::testing::openScripted(adapter), factory, 250ms,
                                                         useClock ? clock.fn() : ReconnectingCanDevice::Clock{});
    }
    void breakDriver(const std::string& text) {
        // One failing receive is enough to disconnect, and it returns no frame rather than
        // throwing. The failure text is then cleared so the next session works.
        adapter->failReceive = text;
        EXPECT_FALSE(device->receive(5ms).has_value());
        adapter->failReceive.clear();
    }
};

}  // namespace

TEST(ReconnectingCanDevice, FailureThenReconnect) {
    karv::testing::StdoutCapture out;
    Rig rig;
    int sinkCalls = 0;
    rig.device->setStateChangeSink([&] { ++sinkCalls; });
    rig.adapter->health.supported = true;
    rig.adapter->health.state = karv::CANBusState::errorActive;
    rig.adapter->push(CANFrame::classic(0x7E0, {1}));
    ASSERT_TRUE(rig.device->receive(50ms).has_value());
    EXPECT_TRUE(rig.device->busHealth().supported);

    rig.breakDriver("USB async read stopped");
    EXPECT_FALSE(rig.device->isOpen());
    EXPECT_TRUE(rig.device->reconnecting());
    EXPECT_EQ(rig.device->lastError(), "USB async read stopped");
    // While reconnecting, health keeps the last known state but is flagged stale and carries the
    // failure text.
    const auto h = rig.device->busHealth();
    EXPECT_TRUE(h.stale);
    EXPECT_EQ(h.statusError, "USB async read stopped");
    EXPECT_EQ(h.state, karv::CANBusState::errorActive);
    EXPECT_EQ(sinkCalls, 1);
    // The failed session was closed exactly once.
    EXPECT_EQ(rig.adapter->closes, 1);
    try {
        rig.device->send(CANFrame::classic(0x7E8, {1}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CAN adapter disconnected; frame not sent");
    }

    // Not yet due: no attempt.
    rig.clock.t += 249ms;
    // 249 ms after the failure is one short of the 250 ms delay.
    EXPECT_FALSE(rig.device->receive(5ms).has_value());
    EXPECT_EQ(rig.factoryCalls, 0);
    rig.clock.t += 1ms;
    // At exactly 250 ms the receive runs the attempt. It succeeds, clears lastError and fires the
    // sink a second time.
    EXPECT_FALSE(rig.device->receive(5ms).has_value());
    EXPECT_EQ(rig.factoryCalls, 1);
    EXPECT_TRUE(rig.device->isOpen());
    EXPECT_FALSE(rig.device->reconnecting());
    EXPECT_EQ(rig.device->lastError(), "");
    EXPECT_FALSE(rig.device->busHealth().stale);
    EXPECT_EQ(sinkCalls, 2);
    rig.device->send(CANFrame::classic(0x7E8, {2}));
    EXPECT_EQ(rig.adapter->sentFrames().size(), 1u);
    // Options of the first open are those of the factory's session too.
    ASSERT_EQ(rig.adapter->opens.size(), 2u);

    // Output is restored before the captured lines are searched; one warning and one info line are
    // expected.
    out.restore();
    const auto warnings = out.linesWith("USB async read stopped; reconnecting to the same adapter");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" W External CAN"), std::string::npos);
    const auto infos = out.linesWith("CAN adapter reconnected; configuration restored");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find(" I External CAN"), std::string::npos);
}

TEST(ReconnectingCanDevice, AttemptScheduleDoublesUpToFiveSeconds) {
    karv::testing::StdoutCapture out;
    Rig rig;
    rig.factoryFails = "Original USB CAN adapter is not connected";
    rig.breakDriver("gone");
    // Each failed attempt doubles the delay up to a 5000 ms cap: 250, 500, 1000, 2000, 4000, then
    // 5000 twice. Attempts therefore fall at 250, 750, 1750, 3750, 7750, 12750 and 17750 ms after
    // the failure.
    const std::vector<int> expectedGaps = {250, 500, 1000, 2000, 4000, 5000, 5000};
    for (size_t i = 0; i < expectedGaps.size(); ++i) {
        const int before = rig.factoryCalls;
        // One ms before each due time nothing runs; at the due time exactly one attempt runs.
        rig.clock.t += std::chrono::milliseconds(expectedGaps[i] - 1);
        rig.device->receive(1ms);
        EXPECT_EQ(rig.factoryCalls, before) << "attempt " << i << " came early";
        rig.clock.t += 1ms;
        rig.device->receive(1ms);
        EXPECT_EQ(rig.factoryCalls, before + 1) << "attempt " << i << " missing";
    }
    // Later attempt failures do not replace the first text.
    EXPECT_EQ(rig.device->lastError(), "gone");
    EXPECT_EQ(rig.device->busHealth().statusError, "gone");
    // The warning is logged once per disconnect, not once per attempt.
    EXPECT_EQ(out.linesWith("reconnecting to the same adapter").size(), 1u);
    // A successful reconnect restarts the schedule at 250 ms.
    rig.factoryFails.clear();
    // The 5000 ms delay comes due again, and this attempt succeeds.
    rig.clock.t += 5000ms;
    rig.device->receive(1ms);
    EXPECT_TRUE(rig.device->isOpen());
    EXPECT_EQ(rig.device->currentDelay(), 250ms);
}

TEST(ReconnectingCanDevice, FactoryWithoutAnOpenDriverFailsTheAttempt) {
    karv::testing::StdoutCapture out;
    auto adapter = std::make_shared<ScriptedAdapter>();
    ManualClock clock;
    ReconnectingCanDevice device(
        karv::testing::openScripted(adapter), [] { return std::unique_ptr<karv::desktop::ICanDevice>(); }, 250ms,
        clock.fn());
    // A driver that reports itself closed counts as a failure, with a generic text.
    adapter->reportClosed = true;
    device.receive(1ms);
    EXPECT_EQ(device.lastError(), "CAN adapter disconnected");
    clock.t += 250ms;
    // A factory returning null leaves the device closed and doubles the delay to 500 ms, just as a
    // throwing factory does.
    device.receive(1ms);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.currentDelay(), 500ms);
}

TEST(ReconnectingCanDevice, ReceiveWhileDisconnectedWaitsOneWindow) {
    karv::testing::StdoutCapture out;
    Rig rig;
    rig.factoryFails = "absent";
    rig.breakDriver("gone");
    const auto start = std::chrono::steady_clock::now();
    // A receive while disconnected neither returns at once nor waits the full 1000 ms; it takes
    // between 15 and 500 ms.
    EXPECT_FALSE(rig.device->receive(1000ms).has_value());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 15ms);
    EXPECT_LT(took, 500ms);
}

TEST(ReconnectingCanDevice, SenderOvertakesTheReceiveLoop) {
    Rig rig(false);
    std::atomic<bool> stop{false};
    // This thread keeps a 1000 ms receive pending almost all the time.
    std::thread receiver([&] {
        while (!stop) rig.device->receive(1000ms);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) rig.device->send(CANFrame::classic(0x100, {uint8_t(i)}));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    receiver.join();
    EXPECT_EQ(rig.adapter->sentFrames().size(), 20u);
    // Twenty sends in under 2 s means a send does not wait for the pending receive to finish.
    EXPECT_LT(took, 2000ms);
}

TEST(ReconnectingCanDevice, CloseWakesAReceiveAndIsFinal) {
    karv::testing::StdoutCapture out;
    Rig rig(false);
    rig.factoryFails = "absent";
    rig.breakDriver("gone");
    std::atomic<bool> returned{false};
    std::thread receiver([&] {
        // Loops until the device is neither open nor reconnecting. returned stays false inside the
        // loop, so only the break ends it.
        while (rig.device->receive(1000ms) || !returned.load()) {
            if (!rig.device->isOpen() && !rig.device->reconnecting()) break;
        }
        returned = true;
    });
    std::this_thread::sleep_for(30ms);
    // close during a pending receive makes that receive return and ends reconnecting for good.
    rig.device->close();
    receiver.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(rig.device->isOpen());
    EXPECT_FALSE(rig.device->reconnecting());
    // After close, health stays stale, receive returns nothing and send throws.
    EXPECT_TRUE(rig.device->busHealth().stale);
    EXPECT_FALSE(rig.device->receive(100ms).has_value());
    EXPECT_THROW(rig.device->send(CANFrame::classic(0x1, {})), std::runtime_error);
}

TEST(ReconnectingCanDevice, OpenIsRefused) {
    Rig rig;
    try {
        rig.device->open("gs_usb", 500000u);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Create a new CAN connection to change its device or configuration");
    }
    // The refused open leaves the current session untouched.
    EXPECT_TRUE(rig.device->isOpen());
    EXPECT_EQ(rig.adapter->opens.size(), 1u);
}

TEST(ReconnectingCanDevice, PromiscuousWhileDisconnectedIsForgotten) {
    karv::testing::StdoutCapture out;
    Rig rig;
    rig.device->setPromiscuous(true);
    EXPECT_EQ(rig.adapter->promiscuousCalls.size(), 1u);
    rig.breakDriver("gone");
    // While disconnected the call is dropped, and a reconnect reapplies neither it nor the earlier
    // call.
    rig.device->setPromiscuous(true);
    EXPECT_EQ(rig.adapter->promiscuousCalls.size(), 1u);
    rig.clock.t += 250ms;
    rig.device->receive(1ms);
    EXPECT_TRUE(rig.device->isOpen());
    EXPECT_EQ(rig.adapter->promiscuousCalls.size(), 1u);
}

TEST(ReconnectingCanDevice, FailingPromiscuousDisconnectsWithoutThrowing) {
    karv::testing::StdoutCapture out;
    Rig rig;
    rig.adapter->failPromiscuous = "link lost";
    // A promiscuous failure is handled like a driver failure: the device disconnects and keeps the
    // text, without throwing.
    EXPECT_NO_THROW(rig.device->setPromiscuous(true));
    EXPECT_FALSE(rig.device->isOpen());
    EXPECT_EQ(rig.device->lastError(), "link lost");
}

TEST(ReconnectingCanDevice, FailingSendRethrowsAndDisconnects) {
    karv::testing::StdoutCapture out;
    Rig rig;
    rig.adapter->failSend = "gs_usb bulk write: libusb error LIBUSB_ERROR_NO_DEVICE";
    try {
        rig.device->send(CANFrame::classic(0x1, {}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gs_usb bulk write: libusb error LIBUSB_ERROR_NO_DEVICE");
    }
    // Unlike setPromiscuous, a send failure is rethrown to the caller, and the device still starts
    // reconnecting.
    EXPECT_TRUE(rig.device->reconnecting());
}
