// The Nodalink adapter emulation and the ENET broker client as runtime
// services: start, restart, stop, the bus they serve after reloads, and the
// bus health that the emulated adapter reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices/nodalink/NodalinkCanDevice.h"
#include "karv/app/ControlTestSupport.h"
#include "karv/app/RuntimeFakes.h"

namespace karv::app {
namespace {

using karv::testing::LoopTurns;

using karv::testing::call;
using karv::testing::demoBundle;
using nlohmann::json;
using karv::testing::applyOps;
using karv::testing::patchOp;
using namespace std::chrono_literals;

// A UDS ReadDataByIdentifier of the VIN to the demo engine, read back as one
// single frame (the answer is longer: the first frame is enough here).
std::optional<CANFrame> askEngine(desktop::ICanDevice& device) {
    // The request goes out on 0x7E0 and the answer is awaited on 0x7E8. The loop receives in 50 ms
    // steps for up to 10 s and skips frames with any other ID; nullopt means nothing arrived in
    // time.
    device.send(CANFrame::classic(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0x00, 0x00, 0x00, 0x00}));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto frame = device.receive(50ms);
        if (frame && frame->id == 0x7E8) return frame;
    }
    return std::nullopt;
}

TEST(AdapterServices, NodalinkServesTheVehicleAcrossReloads) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    const uint16_t port = karv::testing::freePort();
    // The serial given in this patch is the one adapterSerial() must report below.
    json reply = applyOps(runtime, {patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port},
                                                         {"serial", "A1B2C3D4E5F6"}})});
    ASSERT_EQ(reply["ok"], true) << reply;
    // Enabling the service starts it, and the start is reported as one restarted service named
    // "Nodalink".
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"Nodalink"}));
    ASSERT_TRUE(runtime.nodalink.present());
    EXPECT_TRUE(runtime.nodalink.attached);
    EXPECT_EQ(runtime.nodalink.port, port);
    EXPECT_EQ(runtime.nodalink.server->adapterSerial(), "A1B2C3D4E5F6");

    LoopTurns loop(runtime);
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(port);
    {
        desktop::NodalinkCanDevice device;
        // The selector has the form nodalink:<host>:<port>, with the same host and port the
        // service was patched with.
        device.open(selector, desktop::CanOpenOptions{});
        const auto answer = askEngine(device);
        ASSERT_TRUE(answer.has_value()) << "the engine answers through the emulated adapter";
        // A high nibble of 0x1 marks an ISO-TP first frame, and 0x62 at byte 2 is the UDS positive
        // response to service 0x22 (0x22 + 0x40).
        EXPECT_EQ(answer->data[0] & 0xF0, 0x10);
        EXPECT_EQ(answer->data[2], 0x62);
    }
    // Identical options leave the service alone.
    reply = applyOps(runtime, {patchOp("nodalink", {{"port", port}})});
    // The patched port equals the running one, so no restart is reported.
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array());
    // "stop" keeps the service on an empty bus; "start" loads the vehicle again under it.
    ASSERT_EQ(call(runtime, {{"method", "stop"}})["ok"], true);
    EXPECT_TRUE(runtime.nodalink.attached);
    ASSERT_EQ(call(runtime, {{"method", "start"}})["ok"], true);
    {
        desktop::NodalinkCanDevice device;
        device.open(selector, desktop::CanOpenOptions{});
        // After start the reloaded vehicle answers through the same still-attached service, over a
        // fresh connection.
        EXPECT_TRUE(askEngine(device).has_value()) << "served again after the reload";
    }
    // Disabling goes through service.set_enabled rather than a patch, and it is also reported as a
    // restart of "Nodalink".
    reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "nodalink"}, {"enabled", false}}});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"Nodalink"}));
    EXPECT_FALSE(runtime.nodalink.present());
    EXPECT_FALSE(runtime.nodalink.attached);
    EXPECT_EQ(runtime.nodalink.port, port) << "the settings outlive the stop";
}

TEST(AdapterServices, NodalinkReportsTheExternalAdaptersBusHealth) {
    // The values set in log.health are expected back unchanged, both from the server's health
    // monitor and from the client device.
    testing::FakeExternalCanBackend::Log log;
    log.health.supported = true;
    log.health.state = CANBusState::errorPassive;
    log.health.txErrorCounter = 131;
    ControlRuntimeOptions options;
    options.externalCanBackend = std::make_unique<testing::FakeExternalCanBackend>(log);
    ControlRuntime runtime("", std::move(options));
    const uint16_t port = karv::testing::freePort();
    ASSERT_EQ(applyOps(runtime, {patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}}),
                                 patchOp("externalCan", {{"enabled", true}, {"interface", "fake0"}})})["ok"],
              true);
    {
        // The control turn runs with runtimeMutex held, as the Locked suffix asks. After the turn,
        // the server's monitor holds the backend's health record.
        std::lock_guard lock(runtime.runtimeMutex);
        runtime.runControlLoopTurnLocked();
        EXPECT_EQ(runtime.nodalink.server->healthMonitor.snapshot(), log.health);
    }
    desktop::NodalinkCanDevice device;
    device.open("nodalink:127.0.0.1:" + std::to_string(port), desktop::CanOpenOptions{});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && !device.busHealth().supported) device.receive(20ms);
    // The loop above waits up to 10 s, receiving in 20 ms steps, until the emulated adapter has
    // delivered a supported health record to the client.
    const CANBusHealth seen = device.busHealth();
    EXPECT_TRUE(seen.supported);
    EXPECT_EQ(seen.state, CANBusState::errorPassive);
    // The counter 131 reaches the client as an optional holding 131.
    EXPECT_EQ(seen.txErrorCounter, std::optional<uint32_t>(131));
    device.close();

    // Without an attachment the emulated adapter reports an empty record.
    applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}});
    // This lock stays held to the end of the test. The backend is reset under it, so the next turn
    // sees no backend at all.
    std::lock_guard lock(runtime.runtimeMutex);
    runtime.externalCanBackend.reset();
    runtime.runControlLoopTurnLocked();
    // With no backend, the monitor holds a default-constructed CANBusHealth.
    EXPECT_EQ(runtime.nodalink.server->healthMonitor.snapshot(), CANBusHealth{});
}

TEST(AdapterServices, NodalinkStartFailureLeavesNothing) {
    // A port held by another listener.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one, and the
    // listening socket keeps it busy.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin_port);

    ControlRuntime runtime("");
    const json reply =
        applyOps(runtime, {patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", taken}})});
    ::close(holder);
    // The holder is closed only after the apply, so the Nodalink start met a port that was still
    // held.
    EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("Nodalink"), std::string::npos) << reply;
    EXPECT_FALSE(runtime.nodalink.present());
    EXPECT_FALSE(runtime.nodalink.attached);
    // lastError stores the same text that the reply's error message carries.
    EXPECT_EQ(runtime.nodalink.lastError, reply["error"]["message"]);
    EXPECT_EQ(runtime.bus.participants().size(), 0u) << "detached again";
}

TEST(AdapterServices, EnetBrokerStartStopAndRefusals) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // A broker URL nobody answers: the client runs and keeps retrying in its thread.
    const uint16_t silent = karv::testing::freePort();
    // Nothing listens on the free port, yet the apply succeeds, so the start does not wait for the
    // broker to answer.
    json reply = applyOps(runtime, {patchOp("enetServiceBroker",
                                            {{"enabled", true}, {"url", "http://127.0.0.1:" + std::to_string(silent)}})});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"ENET Service Broker"}));
    ASSERT_TRUE(runtime.enet.present());
    EXPECT_TRUE(runtime.enet.attached);
    EXPECT_EQ(runtime.enet.vin, "WKVZZZ1KZPW123456") << "the vehicle's VIN by default";
    // Without a patched mode, the client starts in "isotp".
    EXPECT_EQ(runtime.enet.mode, "isotp");
    // "raw" restarts; the same options again do not.
    reply = applyOps(runtime, {patchOp("enetServiceBroker", {{"mode", "raw"}})});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"ENET Service Broker"}));
    // The mode change restarts the client, and the new client reports "raw".
    EXPECT_EQ(runtime.enet.client->mode(), "raw");
    reply = applyOps(runtime, {patchOp("enetServiceBroker", {{"mode", "raw"}})});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array());
    ASSERT_EQ(call(runtime, {{"method", "stop"}})["ok"], true);
    EXPECT_TRUE(runtime.enet.attached) << "standing services stay on the empty bus";

    const std::string url = runtime.enet.url;
    // Each refusal pairs a patch with the exact message expected: a 16-character VIN and an
    // unknown mode.
    const struct {
        json patch;
        const char* message;
    } refusals[] = {
        {{{"vin", "WKVZZZ1KZPW12345"}}, "ENET Service Broker requires a 17-character VIN"},
        {{{"mode", "frames"}}, "Unsupported ENET Service Broker mode: frames"},
    };
    for (const auto& c : refusals) {
        // Each refusal begins from a started runtime, since the runtime was stopped above.
        ASSERT_EQ(call(runtime, {{"method", "start"}})["ok"], true);
        reply = applyOps(runtime, {patchOp("enetServiceBroker", c.patch)});
        EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED") << c.message;
        EXPECT_EQ(reply["error"]["message"], c.message);
        // A refused start leaves no client and no attachment, while url keeps the value from the
        // last good start.
        EXPECT_FALSE(runtime.enet.present());
        EXPECT_FALSE(runtime.enet.attached);
        EXPECT_EQ(runtime.enet.lastError, c.message);
        EXPECT_EQ(runtime.enet.url, url) << "the last good start's settings stay";
    }
}

}  // namespace
}  // namespace karv::app
