// The external CAN attachment's device path with an adapter in memory: frames
// in, answers out, batches, a failing adapter, prompt stops, labels and the
// factory's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices/DesktopCanFactory.h"
#include "devices/DeviceTestSupport.h"
#include "devices/ReconnectingCanDevice.h"
#include "karv/app/ControlTestSupport.h"
#include "karv/app/RuntimeFakes.h"

namespace karv::app {
namespace {

using karv::testing::LoopTurns;
using karv::testing::eventually;

using karv::testing::call;
using karv::testing::demoBundle;
using karv::testing::FakeCanDevice;
using nlohmann::json;
using karv::testing::applyOps;
using namespace std::chrono_literals;

// Builds one "service.patch" op that enables the externalCan service on the given selector. The
// keys in `more` are merged in last, so they add options such as bitrate or termination, and they
// would override "enabled" or "interface" if given again.
json attachOp(const std::string& selector, const json& more = json::object()) {
    json patch = {{"enabled", true}, {"interface", selector}};
    patch.update(more);
    return {{"kind", "service.patch"}, {"service", "externalCan"}, {"patch", patch}};
}

// Stopping the service is its own op kind, service.set_enabled, rather than a patch with enabled
// set to false.
json detachOp() { return {{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}; }

// A runtime whose factory hands out fake adapters and remembers what it was asked.
struct Rig {
    // Replaced on each accepted factory call, so after a restart it points at the newest fake
    // adapter; tests copy it first when they need to check the old one.
    std::shared_ptr<FakeCanDevice::State> state = std::make_shared<FakeCanDevice::State>();
    // Every selector the factory was asked for, in call order, refused ones included.
    std::vector<std::string> selectors;
    // Only the options of the most recent factory call are kept.
    desktop::CanOpenOptions lastOptions;
    std::string refusal;  // the factory's error text when it refuses
    // When set, the factory returns null and copies `refusal` into the error text, which may be
    // empty.
    bool refuse = false;
    std::unique_ptr<ControlRuntime> runtime;

    // The factory captures `this` and writes into this Rig's fields, so a Rig is used only where
    // it was built; the runtime it owns stays bound to it.
    Rig() {
        ControlRuntimeOptions options;
        options.canDeviceFactory = [this](const std::string& selector, const desktop::CanOpenOptions& open,
                                          std::string& error) -> std::unique_ptr<desktop::ICanDevice> {
            selectors.push_back(selector);
            lastOptions = open;
            if (refuse) {
                error = refusal;
                return nullptr;
            }
            // A fresh state per accepted open means a restarted attachment never shares queues or
            // the closed flag with the adapter it replaced.
            state = std::make_shared<FakeCanDevice::State>();
            return std::make_unique<FakeCanDevice>(state);
        };
        runtime = std::make_unique<ControlRuntime>("", std::move(options));
    }
};

// Reads the newest event of the active "External CAN" connection-log session under the runtime
// mutex. It returns an empty string when no such session is active or the session has no events
// yet.
std::string lastExternalCanEvent(ControlRuntime& runtime) {
    std::lock_guard lock(runtime.runtimeMutex);
    const auto id = runtime.connectionLog.activeConnectionLogSessionIds.find("External CAN");
    if (id == runtime.connectionLog.activeConnectionLogSessionIds.end()) return {};
    const auto& sessions = runtime.connectionLog.activeConnectionLogSessions;
    const auto it = sessions.find(id->second);
    if (it == sessions.end() || it->second.events.empty()) return {};
    return it->second.events.back().event;
}

TEST(ExternalCanAttachment, FramesInAnswersOut) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    // The bundle is applied first so that ECUs sit on the bus: their identifiers become the
    // adapter's filter list, and one of them answers the frame pushed below.
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    json reply = applyOps(runtime, {attachOp("gs_usb:serial=00AA", {{"bitrate", 250000}, {"termination", true}})});
    ASSERT_EQ(reply["ok"], true) << reply;
    // The effects name the service by its display name, not by its key.
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_EQ(rig.selectors, std::vector<std::string>{"gs_usb:serial=00AA"});
    EXPECT_EQ(rig.lastOptions.selfTest, desktop::CanSelfTestMode::none);
    EXPECT_EQ(rig.lastOptions.bitrate, 250000u);
    EXPECT_EQ(rig.lastOptions.termination, std::optional<bool>(true));
    // With a vehicle loaded, the adapter is opened with the ECU filter list rather than receiving
    // every frame.
    EXPECT_FALSE(rig.lastOptions.receiveAll);
    // The ECUs' identifiers, in load order.
    EXPECT_NE(std::find(rig.lastOptions.filterIds.begin(), rig.lastOptions.filterIds.end(), 0x7E0u),
              rig.lastOptions.filterIds.end());
    EXPECT_EQ(lastExternalCanEvent(runtime), "External CAN bridge attached: gs_usb:serial=00AA via gs_usb/IOKit");
    EXPECT_TRUE(runtime.externalCan.attached);
    {
        std::lock_guard lock(runtime.runtimeMutex);
        EXPECT_TRUE(runtime.externalCanOpenLocked());
    }

    // LoopTurns keeps the control loop turning while it lives, so the engine can process the
    // pushed frame and send its answer.
    LoopTurns loop(runtime);
    rig.state->push(CANFrame::classic(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] {
        for (const CANFrame& f : rig.state->sentFrames()) {
            if (f.id == 0x7E8) return true;
        }
        return false;
    })) << "the engine's answer leaves through the adapter";
    // The answer is expected to be the very first frame the adapter sent; nothing else leaves
    // through it before that.
    const CANFrame answer = rig.state->sentFrames().front();
    EXPECT_EQ(answer.id, 0x7E8u);
    EXPECT_EQ(answer.data[2], 0x62);
    // The same options again leave the attachment alone; other options restart it.
    reply = applyOps(runtime, {attachOp("gs_usb:serial=00AA", {{"bitrate", 250000}, {"termination", true}})});
    // An empty list means the patch matched the running options, so the adapter was neither closed
    // nor reopened.
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array());
    // Keeps the current adapter's state, because the restart below makes the factory replace
    // rig.state.
    auto first = rig.state;
    reply = applyOps(runtime, {attachOp("gs_usb:serial=00AA", {{"bitrate", 500000}})});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_TRUE(first->closed) << "the old adapter was closed";
    // Stopping also counts as a restart in the effects.
    reply = applyOps(runtime, {detachOp()});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_TRUE(rig.state->closed);
    EXPECT_FALSE(runtime.externalCan.device);
    EXPECT_FALSE(runtime.externalCan.bridge);
    EXPECT_FALSE(runtime.externalCan.receiveThread.joinable());
    // The device, bridge and receive thread are torn down, but the configured selector stays for a
    // later enable.
    EXPECT_EQ(runtime.externalCan.selector, "gs_usb:serial=00AA") << "a stop keeps the selector";
}

TEST(ExternalCanAttachment, FloodsArriveInBatchesOfAtMost512) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    ASSERT_EQ(applyOps(runtime, {attachOp("peak_usb_fd:1")})["ok"], true);
    EXPECT_EQ(lastExternalCanEvent(runtime), "External CAN bridge attached: peak_usb_fd:1 via PEAK/IOKit");
    // Hold the runtime mutex while the flood piles up, so the thread meets a full queue.
    {
        std::lock_guard lock(runtime.runtimeMutex);
        // All 2000 frames are queued while the runtime mutex is held, so the receive thread finds
        // them waiting when it gets the lock.
        for (int i = 0; i < 2000; ++i) rig.state->push(CANFrame::classic(0x123, {static_cast<uint8_t>(i)}));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        return rig.state->delivered == 2000;
    }));
    {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        // 2000 frames are more than one batch of 512, so the longest drain reaches the 511-frame
        // cap exactly and never goes past it.
        EXPECT_EQ(rig.state->longestDrain, 511u) << "one frame and up to 511 more per hold";
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(runtime.runtimeMutex);
        // Frames taken from the adapter are counted as transmitted onto the in-process bus.
        return runtime.bus.trafficCounters().txFrames == 2000;
    })) << "every frame reached the bus";
}

TEST(ExternalCanAttachment, AdapterFailureIsKeptUntilTheNextStart) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    ASSERT_EQ(applyOps(runtime, {attachOp("openport2:ttyACM0")})["ok"], true);
    // Read before the failure, to show that recording it wakes subscribers.
    const uint64_t before = runtime.stateSequenceValue();
    {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        rig.state->failReceive = "adapter unplugged";
    }
    // Wakes a receive thread that is blocked waiting for frames, so it meets the scripted failure
    // now rather than at the next frame.
    rig.state->arrived.notify_all();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(runtime.runtimeMutex);
        return runtime.externalCan.lastError == "adapter unplugged";
    }));
    EXPECT_GT(runtime.stateSequenceValue(), before) << "subscribers were woken";
    EXPECT_TRUE(runtime.externalCan.attached) << "the attachment stays until it is stopped";
    // The next start clears it (the fake adapter works again, or its new
    // receive thread would report the same failure at once).
    {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        rig.state->failReceive.clear();
    }
    // A different bitrate forces a restart. An identical patch would leave the attachment alone,
    // and its error with it, as FramesInAnswersOut shows for matching options.
    ASSERT_EQ(applyOps(runtime, {attachOp("openport2:ttyACM0", {{"bitrate", 125000}})})["ok"], true);
    std::lock_guard lock(runtime.runtimeMutex);
    EXPECT_EQ(runtime.externalCan.lastError, "");
}

TEST(ExternalCanAttachment, StopIsPromptDuringAFlood) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    ASSERT_EQ(applyOps(runtime, {attachOp("toucan:0")})["ok"], true);
    // The feeder pushes a frame about every 50 µs, up to roughly 20000 a second, so the receive
    // thread always has work when the stop arrives.
    std::atomic<bool> feeding{true};
    auto state = rig.state;
    std::thread feeder([&] {
        while (feeding) {
            state->push(CANFrame::classic(0x7DF, {0x02, 0x01, 0x0C}));
            std::this_thread::sleep_for(50us);
        }
    });
    // Lets the flood get under way before the detach is timed.
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    const json reply = applyOps(runtime, {detachOp()});
    const auto took = std::chrono::steady_clock::now() - started;
    feeding = false;
    feeder.join();
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(runtime.externalCan.receiveThread.joinable());
    EXPECT_TRUE(state->closed);
    std::lock_guard lock(runtime.runtimeMutex);
    // After the detach only the bundle's own participants remain; the bridge's participant has
    // left the bus.
    EXPECT_EQ(runtime.bus.participants().size(), runtime.loadedRuntime->participants.size()) << "bridge detached";
}

TEST(ExternalCanAttachment, LabelsAndFactoryFailures) {
    // The label follows the selector's form. A USB family prefix with a colon gets its IOKit
    // label, matched case-insensitively as TOUCAN shows. A bare family name, and the nodalink
    // form, get SocketCAN. OpenPort names and cu.usbmodem paths, with or without /dev/, get
    // OpenPort/serial.
    const struct {
        const char* selector;
        const char* label;
    } labels[] = {
        {"TOUCAN:1", "TouCAN/IOKit"},       {"peak_usb_fd:serial=01", "PEAK/IOKit"}, {"gs_usb:0", "gs_usb/IOKit"},
        {"OpenPort2", "OpenPort/serial"},   {"/dev/cu.usbmodem1", "OpenPort/serial"},
        {"cu.usbmodem1", "OpenPort/serial"}, {"nodalink:127.0.0.1:1", "SocketCAN"}, {"gs_usb", "SocketCAN"},
        {"peak_usb_fd", "SocketCAN"},
    };
    for (const auto& c : labels) {
        Rig rig;
        ASSERT_EQ(applyOps(*rig.runtime, {attachOp(c.selector)})["ok"], true) << c.selector;
        EXPECT_EQ(lastExternalCanEvent(*rig.runtime),
                  std::string("External CAN bridge attached: ") + c.selector + " via " + c.label);
    }
    // An empty refusal makes the runtime report its own message naming the selector; a non-empty
    // one is passed through word for word.
    const struct {
        std::string refusal;
        std::string message;
    } failures[] = {
        {"", "externalCan: no backend available for 'gs_usb:9'"},
        {"No CAN adapter matches 'gs_usb:9'", "No CAN adapter matches 'gs_usb:9'"},
    };
    for (const auto& c : failures) {
        Rig rig;
        rig.refuse = true;
        rig.refusal = c.refusal;
        const json reply = applyOps(*rig.runtime, {attachOp("gs_usb:9")});
        EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
        EXPECT_EQ(reply["error"]["message"], c.message);
        // Either way the same text lands in lastError, and nothing is left attached or open.
        EXPECT_EQ(rig.runtime->externalCan.lastError, c.message);
        EXPECT_FALSE(rig.runtime->externalCan.attached);
        EXPECT_FALSE(rig.runtime->externalCan.device);
    }
}

// A CAN analysis whose adapter goes away ends in the turn that notices it,
// telling the user what to do, whatever error texts the adapter left behind;
// an adapter that is still there ends it with its own error.
TEST(ExternalCanAttachment, AnalysisEndsWhenItsAdapterIsLost) {
    const std::string lost = "CAN adapter disconnected; reconnect it and start a new analysis";
    // Each case scripts the adapter's open and reconnecting flags, its own error text and a
    // receive failure before the control loop gets a turn.
    const struct {
        const char* name;
        bool open;
        bool reconnecting;
        std::string deviceError;
        std::string receiveError;
        std::string expected;
    } cases[] = {
        {"unplugged", false, false, "CAN adapter disconnected", "", lost},
        {"reconnecting", true, true, "CAN adapter disconnected", "", lost},
        {"unplugged while receiving", false, false, "CAN adapter disconnected", "adapter unplugged", lost},
        {"still there, with an error", true, false, "bus off", "", "bus off"},
    };
    for (const auto& c : cases) {
        Rig rig;
        ControlRuntime& runtime = *rig.runtime;
        // analysis_start with an interface opens the external CAN through the rig's factory, so
        // rig.state is that adapter. A 10000 ms passive listen keeps the analysis running past the
        // single turn below.
        const json reply = call(runtime, {{"method", "analysis_start"},
                                          {"params", {{"interface", "gs_usb:serial=00AA"}, {"passiveListenMs", 10000}}}});
        ASSERT_EQ(reply["ok"], true) << c.name << ": " << reply;
        {
            std::lock_guard<std::mutex> lock(rig.state->mutex);
            rig.state->open = c.open;
            rig.state->reconnecting = c.reconnecting;
            rig.state->lastError = c.deviceError;
            rig.state->failReceive = c.receiveError;
        }
        rig.state->arrived.notify_all();
        // When a receive failure is scripted, the test waits until the receive thread has recorded
        // it, so the turn sees both error texts at once.
        if (!c.receiveError.empty()) {
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(runtime.runtimeMutex);
                return runtime.externalCan.lastError == c.receiveError;
            })) << c.name;
        }
        const uint64_t before = runtime.stateSequenceValue();
        {
            std::lock_guard lock(runtime.runtimeMutex);
            ASSERT_TRUE(runtime.vehicleAnalysis->running()) << c.name;
            // Exactly one loop turn, run by hand under the lock; the analysis must end within it.
            runtime.runControlLoopTurnLocked();
            EXPECT_EQ(runtime.vehicleAnalysis->state, "failed") << c.name;
            EXPECT_EQ(runtime.vehicleAnalysis->error, c.expected) << c.name;
            EXPECT_EQ(runtime.analysisBus, nullptr) << c.name << ": external CAN is detached";
            EXPECT_FALSE(runtime.externalCan.device) << c.name;
        }
        EXPECT_GT(runtime.stateSequenceValue(), before) << c.name << ": subscribers were woken";
    }
}

TEST(ExternalCanAttachment, BusHealthOfTheDevice) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    {
        std::lock_guard lock(runtime.runtimeMutex);
        // With nothing attached, the reported health is the default-constructed value.
        EXPECT_EQ(runtime.externalCanBusHealthLocked(), CANBusHealth{}) << "nothing attached";
        EXPECT_FALSE(runtime.externalCanOpenLocked());
    }
    ASSERT_EQ(applyOps(runtime, {attachOp("gs_usb:0")})["ok"], true);
    {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        rig.state->health.supported = true;
        rig.state->health.state = CANBusState::busOff;
    }
    std::lock_guard lock(runtime.runtimeMutex);
    EXPECT_EQ(runtime.externalCanBusHealthLocked().state, CANBusState::busOff);
    // The adapter's state-change sink wakes subscribers.
    runtime.hotplugMonitor.reset();  // no system-driven bump inside the count
    const uint64_t before = runtime.stateSequenceValue();
    std::function<void()> sink;
    {
        std::lock_guard<std::mutex> stateLock(rig.state->mutex);
        // The sink is copied under the fake's mutex, where the open stored it, and then called
        // after that lock is released.
        sink = rig.state->stateSink;
    }
    ASSERT_TRUE(sink);
    sink();
    // One call of the sink bumps the sequence by exactly one.
    EXPECT_EQ(runtime.stateSequenceValue(), before + 1);
}


TEST(ExternalCanAttachment, StatusEntryOfTheDevice) {
    Rig rig;
    ControlRuntime& runtime = *rig.runtime;
    // The snapshot with its service entries comes with a running vehicle.
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // Searches the status snapshot's service entries for externalCan under either a "key" or a
    // "service" field. If none matches, it records a failure and returns an empty object.
    auto entry = [&] {
        json status = call(runtime, {{"method", "status"}});
        for (json& service : status["result"]["snapshot"]["services"]) {
            if (service.value("key", "") == "externalCan" || service.value("service", "") == "externalCan") {
                return service;
            }
        }
        ADD_FAILURE() << "no externalCan entry";
        return json::object();
    };
    json before = entry();
    EXPECT_EQ(before["connected"], false);
    EXPECT_EQ(before["bus_health"], canBusHealthJson(CANBusHealth{}));
    EXPECT_EQ(before["suppressed_echo_frames"], 0);
    ASSERT_EQ(applyOps(runtime, {attachOp("gs_usb:0", {{"bitrate", 250000}})})["ok"], true);
    {
        std::lock_guard<std::mutex> lock(rig.state->mutex);
        rig.state->health.supported = true;
        rig.state->health.state = CANBusState::errorWarning;
    }
    rig.state->push(CANFrame::classic(0x123, {1, 2, 3}));
    // Polls until the one pushed frame is counted, so the entry reflects a live attachment.
    ASSERT_TRUE(eventually([&] { return entry()["rx_messages"] == 1; })) << entry();
    const json attached = entry();
    EXPECT_EQ(attached["connected"], true);
    EXPECT_EQ(attached["bitrate"], 250000);
    EXPECT_EQ(attached["reconnecting"], false);
    // CANBusState::errorWarning appears in status as "error-warning".
    EXPECT_EQ(attached["bus_health"]["state"], "error-warning") << attached;
    EXPECT_EQ(attached["suppressed_echo_frames"], 0);
}

// A gs_usb family in memory: one adapter whose driver loops its own frames
// back while it is opened for a controller-loopback self-test.
class LoopbackCanDevice : public karv::testing::ScriptedCanDevice {
public:
    // Keeps its own pointer to the shared adapter so that sent frames can be pushed back into the
    // adapter's receive queue.
    explicit LoopbackCanDevice(std::shared_ptr<karv::testing::ScriptedAdapter> adapter)
        : ScriptedCanDevice(adapter), adapter_(std::move(adapter)) {}
    void open(std::string_view selector, const desktop::CanOpenOptions& options) override {
        ScriptedCanDevice::open(selector, options);
        // The mode is decided again on each open, so a later ordinary open turns the echo off.
        loopback_ = options.selfTest == desktop::CanSelfTestMode::controllerLoopback;
    }
    void send(const CANFrame& frame) override {
        ScriptedCanDevice::send(frame);
        // In loopback mode a sent frame is both recorded as sent and queued to be received.
        if (loopback_) adapter_->push(frame);
    }

private:
    std::shared_ptr<karv::testing::ScriptedAdapter> adapter_;
    bool loopback_ = false;
};

// Registers an in-memory gs_usb backend with three callbacks: an enumerator listing one selector,
// a vendor/product lookup that returns the single device description, and a device factory. The
// factory captures `this`, so the object must outlive every runtime that opens through it; the
// test declares it before its runtime for that reason.
struct FakeGsUsb {
    std::shared_ptr<karv::testing::ScriptedAdapter> adapter = std::make_shared<karv::testing::ScriptedAdapter>();
    FakeGsUsb() {
        desktop::UsbDeviceInfo info;
        info.vendorId = 0x1D50;
        info.productId = 0x606F;
        info.address = 53;
        info.serial = "CTL53";
        desktop::setUsbCanBackend(
            desktop::UsbCanBackendKind::gsUsb,
            {[] { return std::vector<std::string>{"gs_usb:1d50:606f:53"}; },
             [info](uint16_t vendor, uint16_t product) {
                 return vendor == info.vendorId && product == info.productId ? std::vector<desktop::UsbDeviceInfo>{info}
                                                                             : std::vector<desktop::UsbDeviceInfo>{};
             },
             [this]() -> std::unique_ptr<desktop::ICanDevice> { return std::make_unique<LoopbackCanDevice>(adapter); }});
    }
    // Restores the default gs_usb backend, so later tests do not see this one.
    ~FakeGsUsb() { desktop::resetUsbCanBackend(desktop::UsbCanBackendKind::gsUsb); }
};

TEST(ExternalCanAttachment, UsbAdapterThroughTheDefaultFactory) {
    FakeGsUsb usb;
    // No factory option is given, so the runtime uses its default factory, which reaches the
    // backend registered above.
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // The self-test opens the bare driver in loopback mode and sees its frames come back.
    const json modes = call(runtime, {{"method", "can_self_test"}, {"params", {{"interface", "gs_usb:1d50:606f:53"}}}});
    // Only controller loopback is offered for this device.
    EXPECT_EQ(modes["result"]["modes"], json::array({"controller_loopback"})) << modes;
    const json test = call(runtime, {{"method", "can_self_test"},
                                     {"params",
                                      {{"interface", "gs_usb:1d50:606f:53"},
                                       {"run", true},
                                       {"mode", "controller_loopback"},
                                       {"bitrate", 1000000}}}});
    EXPECT_EQ(test["result"]["state"], "passed") << test;
    {
        std::lock_guard<std::mutex> lock(usb.adapter->mutex);
        ASSERT_FALSE(usb.adapter->opens.empty());
        EXPECT_EQ(usb.adapter->opens.back().selfTest, desktop::CanSelfTestMode::controllerLoopback);
        // Clears the frames the self-test sent, so the search below sees only frames sent through
        // the attachment.
        usb.adapter->sent.clear();
    }

    // The short selector names the one attached adapter; the session is wrapped for reconnection.
    ASSERT_EQ(applyOps(runtime, {attachOp("gs_usb")})["ok"], true);
    ASSERT_TRUE(runtime.externalCan.device);
    // The default factory wraps the opened device so it can reconnect.
    EXPECT_NE(dynamic_cast<desktop::ReconnectingCanDevice*>(runtime.externalCan.device.get()), nullptr);
    EXPECT_EQ(lastExternalCanEvent(runtime), "External CAN bridge attached: gs_usb via SocketCAN");
    LoopTurns loop(runtime);
    usb.adapter->push(CANFrame::classic(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}));
    EXPECT_TRUE(eventually([&] {
        for (const CANFrame& f : usb.adapter->sentFrames()) {
            if (f.id == 0x7E8 && f.data[2] == 0x62) return true;
        }
        return false;
    })) << "the engine answers through the USB adapter";
    // While attached, the adapter is busy for a self-test.
    EXPECT_EQ(call(runtime, {{"method", "can_self_test"},
                             {"params",
                              {{"interface", "gs_usb:1d50:606f:53"},
                               {"run", true},
                               {"mode", "controller_loopback"},
                               {"bitrate", 500000}}}})["result"],
              json({{"state", "busy"}}));
    ASSERT_EQ(applyOps(runtime, {detachOp()})["ok"], true);
}

}  // namespace
}  // namespace karv::app
