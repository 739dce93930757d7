// The live values of the status document's service entries: the external
// CAN adapter, the Nodalink adapter emulation, the ENET broker client and the
// logger, each from the object the runtime holds.
#include <gtest/gtest.h>

#include <thread>

#include "karv/app/ControlTestSupport.h"
#include "karv/app/RuntimeFakes.h"
#include "net/FakePrograms.h"
#include "net/enet/FakeBroker.h"

namespace karv::app {
namespace {

using karv::testing::LoopTurns;
using karv::testing::eventually;

using karv::testing::call;
using karv::testing::ControlClient;
using karv::testing::demoBundle;
using karv::testing::FakeCanDevice;
using nlohmann::json;
using karv::testing::applyOps;
using karv::testing::patchOp;
using namespace std::chrono_literals;

// Captures a fresh status through the control call and returns the entry whose key matches, or
// null when none does. Because each call captures anew, polling it with eventually sees current
// values.
json serviceEntry(ControlRuntime& runtime, const std::string& key) {
    const json status = call(runtime, {{"method", "status"}});
    for (const json& service : status["result"]["snapshot"]["services"]) {
        if (service["key"] == key) return service;
    }
    return nullptr;
}

TEST(StatusServiceEntries, ExternalCanFromTheDeviceAndItsBridge) {
    // Every FakeCanDevice the factory makes shares this state. The test can therefore change
    // health and open state under its mutex while the runtime holds the device.
    auto state = std::make_shared<FakeCanDevice::State>();
    ControlRuntimeOptions options;
    // The lambda captures state by reference. The runtime that owns the factory is declared later,
    // so it is destroyed first.
    options.canDeviceFactory = [&state](const std::string&, const desktop::CanOpenOptions&,
                                        std::string&) -> std::unique_ptr<desktop::ICanDevice> {
        return std::make_unique<FakeCanDevice>(state);
    };
    ControlRuntime runtime("", std::move(options));
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);

    json entry = serviceEntry(runtime, "externalCan");
    EXPECT_EQ(entry["connected"], false);
    EXPECT_EQ(entry["reconnecting"], false);
    EXPECT_EQ(entry["bitrate"], nullptr);
    EXPECT_EQ(entry["suppressed_echo_frames"], 0);
    // Before attaching, bus_health is the JSON of a default-constructed CANBusHealth.
    EXPECT_EQ(entry["bus_health"], canBusHealthJson(CANBusHealth{}));

    {
        // Health is set before the attach so that the first entry after attaching already reflects
        // it.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->health.supported = true;
        state->health.state = CANBusState::errorPassive;
        state->health.txErrorCounter = 3;
    }
    const json attached = applyOps(runtime, {patchOp("externalCan", {{"enabled", true}, {"interface", "gs_usb:1"},
                                                                     {"bitrate", 250000}})});
    ASSERT_EQ(attached["ok"], true) << attached;
    entry = serviceEntry(runtime, "externalCan");
    EXPECT_EQ(entry["state"], "active");
    EXPECT_EQ(entry["connected"], true);
    EXPECT_EQ(entry["clients"], 1);
    EXPECT_EQ(entry["bitrate"], 250000);
    EXPECT_EQ(entry["data_bitrate"], 2000000) << "the attachment's data bitrate, CAN FD off";
    EXPECT_EQ(entry["bus_health"]["state"], canBusStateText(CANBusState::errorPassive));
    EXPECT_EQ(entry["bus_health"]["tx_error_counter"], 3);

    // A request from the adapter and the engine's answer count on the bridge.
    LoopTurns loop(runtime);
    // An 8-byte classic frame, so one received message makes rx_bytes 8. The answer only has to
    // produce at least one transmitted message.
    state->push(CANFrame::classic(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] {
        const json e = serviceEntry(runtime, "externalCan");
        return e["rx_messages"] == 1 && e["tx_messages"].get<uint64_t>() >= 1;
    }));
    entry = serviceEntry(runtime, "externalCan");
    EXPECT_EQ(entry["rx_bytes"], 8);
    EXPECT_TRUE(entry["last_rx"].is_number());
    EXPECT_TRUE(entry["last_tx"].is_number());
    ASSERT_EQ(call(runtime, {{"method", "reset_status_counters"}})["ok"], true);
    entry = serviceEntry(runtime, "externalCan");
    EXPECT_EQ(entry["rx_messages"], 0);
    EXPECT_EQ(entry["rx_bytes"], 0);
    EXPECT_TRUE(entry["last_rx"].is_number()) << "a reset keeps the times";

    // The attachment record's data bitrate, whether CAN FD is on or off.
    for (const bool canFd : {false, true}) {
        // The patch touches only canFd and dataBitrate, leaving the interface and bitrate as they
        // were attached.
        const json changed = applyOps(runtime, {patchOp("externalCan", {{"canFd", canFd}, {"dataBitrate", 4000000}})});
        ASSERT_EQ(changed["ok"], true) << changed;
        EXPECT_EQ(serviceEntry(runtime, "externalCan")["data_bitrate"], 4000000) << canFd;
    }

    // The adapter goes away: the entry no longer counts it as connected.
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Closes the fake device without disabling the service.
        state->open = false;
    }
    EXPECT_EQ(serviceEntry(runtime, "externalCan")["connected"], false);
}

TEST(StatusServiceEntries, NodalinkAdapterEmulationWithATester) {
    // A runtime with an empty spec path; its vehicle comes from the demo bundle applied next.
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    const uint16_t port = karv::testing::freePort();
    const json applied =
        applyOps(runtime, {patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}})});
    ASSERT_EQ(applied["ok"], true) << applied;
    json entry = serviceEntry(runtime, "nodalink");
    EXPECT_EQ(entry["state"], "idle");
    EXPECT_EQ(entry["clients"], 0);
    EXPECT_EQ(entry["listen_host"], "127.0.0.1");
    EXPECT_EQ(entry["listen_port"], port);
    EXPECT_EQ(entry["listen_is_wildcard"], false);
    {
        // The tester connection lives only inside this scope. Leaving it closes the connection,
        // after which clients drops back to 0.
        ControlClient tester(port);
        ASSERT_TRUE(eventually([&] { return serviceEntry(runtime, "nodalink")["clients"] == 1; }));
        entry = serviceEntry(runtime, "nodalink");
        EXPECT_EQ(entry["state"], "active");
        EXPECT_EQ(entry["connected"], true);
        const json log = call(runtime, {{"method", "connection_log_active"}});
        EXPECT_EQ(log["result"]["session"]["service"], "Nodalink");
        // events[1] is the session's second logged event.
        EXPECT_EQ(log["result"]["session"]["events"][1]["event"], "Nodalink client connected");
    }
    ASSERT_TRUE(eventually([&] { return serviceEntry(runtime, "nodalink")["clients"] == 0; }));
    const json off = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "nodalink"}, {"enabled", false}}});
    ASSERT_EQ(off["ok"], true) << off;
    entry = serviceEntry(runtime, "nodalink");
    EXPECT_EQ(entry["state"], "disabled");
    // Once disabled, the entry reports a null listen_port.
    EXPECT_EQ(entry["listen_port"], nullptr);
}

TEST(StatusServiceEntries, NodalinkShowsTheExternalAdaptersBusHealth) {
    auto state = std::make_shared<FakeCanDevice::State>();
    ControlRuntimeOptions options;
    options.canDeviceFactory = [&state](const std::string&, const desktop::CanOpenOptions&,
                                        std::string&) -> std::unique_ptr<desktop::ICanDevice> {
        return std::make_unique<FakeCanDevice>(state);
    };
    ControlRuntime runtime("", std::move(options));
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    const uint16_t port = karv::testing::freePort();
    ASSERT_EQ(applyOps(runtime, {patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}}),
                                 patchOp("externalCan", {{"enabled", true}, {"interface", "gs_usb:1"}})})["ok"],
              true);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->health.supported = true;
        state->health.rxErrorCounter = 17;
    }
    // One turn hands the adapter's health to the emulated adapter.
    {
        std::lock_guard lock(runtime.runtimeMutex);
        // runControlLoopTurnLocked is called with runtimeMutex held. The health monitor's own
        // mutex is taken after it, only to read what the turn handed over.
        runtime.runControlLoopTurnLocked();
        std::lock_guard<std::mutex> health(runtime.nodalink.server->healthMonitor.mutex);
        EXPECT_TRUE(runtime.nodalink.server->healthMonitor.health.supported);
        EXPECT_EQ(runtime.nodalink.server->healthMonitor.health.rxErrorCounter, std::optional<uint32_t>(17));
    }
    // Detached: an empty record.
    ASSERT_EQ(applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}})["ok"],
              true);
    {
        std::lock_guard lock(runtime.runtimeMutex);
        runtime.runControlLoopTurnLocked();
        std::lock_guard<std::mutex> health(runtime.nodalink.server->healthMonitor.mutex);
        // After detaching, the turn hands over an empty record, so supported reads false.
        EXPECT_FALSE(runtime.nodalink.server->healthMonitor.health.supported);
    }
}

TEST(StatusServiceEntries, EnetBrokerClientWhileItLooksForItsBroker) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // Nothing listens there: the client exists but never connects.
    const uint16_t closed = karv::testing::freePort();
    const json applied = applyOps(
        runtime, {patchOp("enetServiceBroker", {{"enabled", true},
                                                {"url", "http://127.0.0.1:" + std::to_string(closed)},
                                                {"mode", "raw"}})});
    ASSERT_EQ(applied["ok"], true) << applied;
    const json entry = serviceEntry(runtime, "enetServiceBroker");
    EXPECT_EQ(entry["connected"], false);
    EXPECT_EQ(entry["clients"], 0);
    EXPECT_EQ(entry["mode"], "raw");
    EXPECT_EQ(entry["vehicle_port"], nullptr);
    EXPECT_EQ(entry["tester_port"], nullptr);
    EXPECT_EQ(entry["broker_name"], nullptr);
    // "active" while it looks for the broker, "error" once its attempt failed.
    EXPECT_TRUE(entry["state"] == "active" || entry["state"] == "error") << entry;
    // Polls until the failed attempt shows as error; from then on the error member holds a text.
    ASSERT_TRUE(eventually([&] { return serviceEntry(runtime, "enetServiceBroker")["state"] == "error"; }));
    EXPECT_TRUE(serviceEntry(runtime, "enetServiceBroker")["error"].is_string());
}

TEST(StatusServiceEntries, EnetBrokerFoundByDiscoveryShowsItsName) {
    karv::nettest::FakeBroker broker;
    karv::nettest::FakePrograms fakes;
    // avahi-browse is replaced by a program that echoes one resolved service line pointing at the
    // fake broker's HTTP port on loopback.
    fakes.add("avahi-browse", "echo '=;lo;IPv4;enet-service-broker;_enetbroker._tcp;local;broker.local;127.0.0.1;" +
                                  std::to_string(broker.httpPort) + "'");
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // With an empty url, the only place the broker can come from is the discovered line.
    const json applied = applyOps(runtime, {patchOp("enetServiceBroker", {{"enabled", true}, {"url", ""}})});
    ASSERT_EQ(applied["ok"], true) << applied;
    ASSERT_TRUE(eventually([&] { return serviceEntry(runtime, "enetServiceBroker")["connected"] == true; }))
        << serviceEntry(runtime, "enetServiceBroker");
    const json entry = serviceEntry(runtime, "enetServiceBroker");
    EXPECT_EQ(entry["broker_host"], "127.0.0.1");
    // broker_host is the address field of the echoed line and broker_name is its host-name field.
    EXPECT_EQ(entry["broker_name"], "broker.local");
}

}  // namespace
}  // namespace karv::app
