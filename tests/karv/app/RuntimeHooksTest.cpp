// The runtime with the objects an embedding program may hand it, its hooks,
// and the failure path of the configuration transaction.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "karv/app/ControlTestSupport.h"
#include "karv/app/RuntimeFakes.h"

namespace karv::app {
namespace {

using karv::testing::call;
using karv::testing::demoBundle;
using nlohmann::json;
using karv::testing::applyOps;
using karv::testing::patchOp;

// Builds a bundle whose vehicle has two ECUs that share the name "Engine", one obd2 and one kwp,
// and a kline binding to bus "k0". The vehicle goes in as JSON text under vehicle_json, not as an
// object. The K-line tests use "k0" as the one bus they expect to be accepted.
json klineBundle() {
    const std::string vehicle = R"({"name": "K", "ecus": [
        {"name": "Engine", "protocol": "obd2", "obd2": {"frames": [{}]}},
        {"name": "Engine", "protocol": "kwp"}
    ], "kline": {"bus": "k0", "ecu": "Engine"}})";
    return {{"vehicle_json", vehicle}};
}

// Checks the order and messages of applyKLineLocked's checks. With no vehicle loaded, the call
// fails on the missing kline binding before it looks at the entry. Once the bundle loads, every
// malformed entry gets one shared message, and only enabled with bus "k0" and no interface passes.
TEST(RuntimeHooks, KLineChecksInOrder) {
    testing::FakeKLineAdapter::Log log;
    ControlRuntimeOptions options;
    options.klineAdapter = std::make_unique<testing::FakeKLineAdapter>(log);
    ControlRuntime runtime("", std::move(options));
    // hello reports externalKLine as available because a klineAdapter was put into the options;
    // KLineUnavailableWithoutAdapter covers the case with no adapter.
    EXPECT_EQ(call(runtime, {{"method", "hello"}})["result"]["capabilities"]["service_capabilities"]["externalKLine"]
                  ["available"],
              true);
    std::string error;
    {
        // applyKLineLocked is called directly here, so the test takes runtimeMutex itself around
        // each call, as the runtime's own callers would.
        std::lock_guard lock(runtime.runtimeMutex);
        EXPECT_FALSE(runtime.applyKLineLocked(json::parse(R"({"externalKLine":{"enabled":true,"bus":"k0"}})"), error));
        EXPECT_EQ(error, "externalKLine requires a loaded vehicle with a kline binding");
    }
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", klineBundle()}}}})["ok"], true);
    // The rejected cases all share this one message: a bare true, a wrong bus name, a bus that is
    // not a string, an interface other than onboard, and an interface that is not a string. The
    // last case names no interface at all and is accepted.
    const std::string wrong = "externalKLine requires interface onboard and the vehicle's kline bus";
    const struct {
        json entry;
        const char* error;
    } cases[] = {
        {true, wrong.c_str()},
        {{{"enabled", true}, {"bus", "k1"}}, wrong.c_str()},
        {{{"enabled", true}, {"bus", 5}}, wrong.c_str()},
        {{{"enabled", true}, {"bus", "k0"}, {"interface", "usb"}}, wrong.c_str()},
        {{{"enabled", true}, {"bus", "k0"}, {"interface", 1}}, wrong.c_str()},
        {{{"enabled", true}, {"bus", "k0"}}, ""},
    };
    // Each case takes the lock anew and clears error, so a message left by an earlier case cannot
    // satisfy the check. ok is expected to be true exactly when the case's expected error is
    // empty.
    for (const auto& c : cases) {
        const json& entry = c.entry;
        std::lock_guard lock(runtime.runtimeMutex);
        error.clear();
        const bool ok = runtime.applyKLineLocked(json{{"externalKLine", entry}}, error);
        EXPECT_EQ(ok, std::string(c.error).empty()) << entry;
        EXPECT_EQ(error, c.error) << entry;
    }
    // The last, accepted case left the fake link open, with open as the adapter's most recent
    // call.
    ASSERT_TRUE(log.open);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), "open");
    EXPECT_EQ(log.lastEndpoint.obd2Ecu, nullptr) << "the adapter gets no reference to the runtime's ECUs";
    {
        // With every bound ECU disarmed the link closes and an earlier error stays.
        std::lock_guard lock(runtime.runtimeMutex);
        // Seeding klineError shows two things. Closing the link because no bound ECU is armed
        // keeps a stored error, while turning the service off with an empty options object resets
        // it.
        runtime.klineError = "earlier";
        for (auto& participant : runtime.loadedRuntime->participants) {
            runtime.bus.setParticipantArming(*participant, false, true);
        }
        // With every participant disarmed, the call still returns true, but the fake link ends up
        // closed.
        EXPECT_TRUE(runtime.applyKLineLocked(json::parse(R"({"externalKLine":{"enabled":true,"bus":"k0"}})"), error));
        EXPECT_FALSE(log.open);
        EXPECT_EQ(runtime.klineError, "earlier");
        // An object without an externalKLine member turns the service off, and klineError becomes
        // empty.
        EXPECT_TRUE(runtime.applyKLineLocked(json::object(), error));
        EXPECT_EQ(runtime.klineError, "");
    }
}

// With no klineAdapter in the options, even a bare true is refused. The same message is both
// returned through error and stored in klineError.
TEST(RuntimeHooks, KLineUnavailableWithoutAdapter) {
    ControlRuntime runtime("");
    std::lock_guard lock(runtime.runtimeMutex);
    std::string error;
    EXPECT_FALSE(runtime.applyKLineLocked(json::parse(R"({"externalKLine":true})"), error));
    EXPECT_EQ(error, "externalKLine service is not available on this target");
    EXPECT_EQ(runtime.klineError, error);
}

// With externalKLine enabled in the bundle options, the first apply_bundle closes and then opens
// the link. The second bundle differs only in the vehicle name. Its last adapter call is update
// rather than a new open, and klineLinkKept reads false once the call has returned.
TEST(RuntimeHooks, KLineLinkKeptAcrossAReloadGetsTheNewEndpoint) {
    testing::FakeKLineAdapter::Log log;
    ControlRuntimeOptions options;
    options.klineAdapter = std::make_unique<testing::FakeKLineAdapter>(log);
    ControlRuntime runtime("", std::move(options));
    const json kline = {{"services", {{"externalKLine", {{"enabled", true}, {"bus", "k0"}}}}}};
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", klineBundle()}, {"options", kline}}}})["ok"],
              true);
    EXPECT_EQ(log.calls, std::vector<std::string>({"close", "open"}));
    // vehicle_json holds text, so it is parsed, renamed and dumped back into a string, which keeps
    // the bundle in the shape klineBundle gives it.
    json renamed = klineBundle();
    renamed["vehicle_json"] = json::parse(renamed["vehicle_json"].get<std::string>());
    renamed["vehicle_json"]["name"] = "K2";
    renamed["vehicle_json"] = renamed["vehicle_json"].dump();
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", renamed}, {"options", kline}}}})["ok"],
              true);
    EXPECT_EQ(log.calls.back(), "update");
    EXPECT_FALSE(runtime.klineLinkKept);
}

// Drives the fake external CAN backend through a rejected enable, a successful attach, one
// control-loop turn, an apply with unchanged options, a stop and a refused start, checking the
// backend calls in order.
TEST(RuntimeHooks, ExternalCanBackendAttachPumpDetach) {
    testing::FakeExternalCanBackend::Log log;
    ControlRuntimeOptions options;
    options.externalCanBackend = std::make_unique<testing::FakeExternalCanBackend>(log);
    ControlRuntime runtime("", std::move(options));
    // Enabling without an interface fails validation with a message naming the missing
    // externalCanInterface option.
    json reply = applyOps(runtime, {patchOp("externalCan", {{"enabled", true}})});
    EXPECT_EQ(reply["error"]["message"], "externalCanInterface is required when enabling externalCan");
    log.calls.clear();  // the failure path stopped (detached) everything

    // The access mode listen_only reaches the backend as listenOnly true and receiveAll false, and
    // the bitrate passes through unchanged.
    reply = applyOps(runtime, {patchOp("externalCan", {{"enabled", true}, {"interface", "fake0"}, {"bitrate", 250000},
                                                       {"accessMode", "listen_only"}})});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_EQ(log.lastOptions.bitrate, 250000u);
    EXPECT_TRUE(log.lastOptions.listenOnly);
    EXPECT_FALSE(log.lastOptions.receiveAll);
    {
        // One runControlLoopTurnLocked call pumps the backend once. The error the fake reports is
        // copied into externalCan.lastError, and the service's connection-log session stays open.
        std::lock_guard lock(runtime.runtimeMutex);
        log.error = "bus-off";
        runtime.runControlLoopTurnLocked();
        EXPECT_EQ(log.pumps, 1);
        EXPECT_EQ(runtime.externalCan.lastError, "bus-off");
        EXPECT_EQ(runtime.connectionLog.activeConnectionLogSessionIds.count("External CAN"), 1u);
    }
    // The same options again: nothing restarts.
    reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "canBus"}, {"enabled", true}}});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array());
    // Disabling externalCan counts as a restart of the service. Since the log was cleared, the
    // backend has seen detach, attach fake0 and detach, and the connection-log session for
    // "External CAN" is gone.
    reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_EQ(log.calls, std::vector<std::string>({"detach", "attach fake0", "detach"}));
    EXPECT_EQ(runtime.externalCan.selector, "fake0") << "a stop keeps the selector";
    EXPECT_EQ(runtime.connectionLog.activeConnectionLogSessionIds.count("External CAN"), 0u);

    // With refuse set, the fake turns the attach down. The failed start comes back as
    // E_APPLY_FAILED carrying the fake's message, names start as the retry method, and leaves the
    // same message in lastError.
    log.refuse = true;
    reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", true}}});
    EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
    EXPECT_EQ(reply["error"]["message"], "adapter refused");
    EXPECT_EQ(reply["error"]["details"]["retry_method"], "start");
    EXPECT_EQ(runtime.externalCan.lastError, "adapter refused");
}

// With no external CAN backend in the options, enabling externalCan with an interface fails the
// same way as a start the backend refused. The message names the interface that was asked for.
TEST(RuntimeHooks, MissingAdapterFailsLikeAFailedStart) {
    const struct {
        const char* service;
        const char* message;
    } cases[] = {
        {"externalCan", "No CAN adapter matches 'gs_usb'"},
    };
    for (const auto& c : cases) {
        ControlRuntime runtime("");
        const json reply = applyOps(runtime, {patchOp(c.service, {{"enabled", true}, {"interface", "gs_usb"}})});
        EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED") << c.service;
        EXPECT_EQ(reply["error"]["message"], c.message) << c.service;
        EXPECT_EQ(runtime.revision, 1u) << "the failed pass counts";
    }
}

// Covers the logger's lifecycle. Enabling it with a host and port starts it and attaches its
// participant. A change to zeroconf alone restarts nothing, and stop and start detach and reattach
// the participant. A port change restarts the server, which drops the connected client, and
// disabling clears both server and participant.
TEST(RuntimeHooks, LoggerStartRestartStop) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // freePort returns a port that is free at the time of the call; the restart later uses a
    // second free port.
    const int first = karv::testing::freePort();
    json reply = applyOps(runtime, {patchOp("logger", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", first}})});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"Logger"}));
    EXPECT_TRUE(runtime.logger.participantAttached);
    EXPECT_EQ(runtime.logger.port, first);
    karv::testing::ControlClient client(static_cast<uint16_t>(first));  // a logger client connects
    // Only the Zeroconf flag changes: nothing restarts.
    reply = applyOps(runtime, {patchOp("logger", {{"zeroconf", false}})});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array());
    // "stop" detaches the participant; the next load attaches it again.
    call(runtime, {{"method", "stop"}});
    EXPECT_FALSE(runtime.logger.participantAttached);
    call(runtime, {{"method", "start"}});
    EXPECT_TRUE(runtime.logger.participantAttached);
    const int second = karv::testing::freePort();
    reply = applyOps(runtime, {patchOp("logger", {{"port", second}})});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"Logger"}));
    EXPECT_EQ(runtime.logger.port, second);
    // The client connected to the first port sees the peer close its connection once the restart
    // has replaced the server.
    EXPECT_TRUE(client.closedByPeer(10)) << "the restart closed the old server";
    reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "logger"}, {"enabled", false}}});
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"Logger"}));
    EXPECT_FALSE(runtime.logger.server.has_value());
    EXPECT_FALSE(runtime.logger.participant.has_value());
}

// applyServices checks port and address ranges even for services that are not enabled. The message
// uses the flat option name whether the value came from a nested object or a flat key, so
// hsfz.tcpPort is reported as hsfzTcpPort. Ports must lie in 1..65535 and the DoIP tester address
// in 0..65535; the string "zz" gets the range message too.
TEST(RuntimeHooks, RangeErrorsOnDisabledServices) {
    const struct {
        json services;
        const char* message;
    } cases[] = {
        {{{"elm327Port", 0}, {"elm327", false}}, "elm327Port must be in range 1..65535"},
        {{{"hsfz", {{"tcpPort", 70000}}}}, "hsfzTcpPort must be in range 1..65535"},
        {{{"hsfz", {{"udpPort", 0}}}}, "hsfzUdpPort must be in range 1..65535"},
        {{{"doipUdpPort", -1}}, "doipUdpPort must be in range 1..65535"},
        {{{"doip", {{"testerAddress", 70000}}}}, "doipTesterAddress must be in range 0..65535"},
        {{{"doipTesterAddress", "zz"}}, "doipTesterAddress must be in range 0..65535"},
        {{{"loggerPort", 65536}}, "loggerPort must be in range 1..65535"},
        {{{"nodalink", {{"nodalinkPort", 0}}}}, "nodalinkPort must be in range 1..65535"},
    };
    for (const auto& c : cases) {
        ControlRuntime runtime("");
        std::vector<std::string> restarted;
        std::string error;
        std::lock_guard lock(runtime.runtimeMutex);
        // A fresh runtime for each case keeps values applied by an earlier case from affecting the
        // next one.
        EXPECT_FALSE(runtime.applyServices(json::object(), c.services, restarted, error)) << c.services;
        EXPECT_EQ(error, c.message) << c.services;
    }
    // Wrong types are ignored; null and "" clear the tester address.
    ControlRuntime runtime("");
    std::vector<std::string> restarted;
    std::string error;
    std::lock_guard lock(runtime.runtimeMutex);
    EXPECT_TRUE(runtime.applyServices(json::object(),
                                      {{"doip", {{"port", "13400"}, {"testerAddress", nullptr}}},
                                       {"doipTesterAddress", ""},
                                       {"hsfzPort", 1.5}},
                                      restarted, error))
        << error;
}

// A DoIP host that cannot be used fails the apply pass. The runtime stops, keeps its vehicle and
// options, and stores a cut copy of the message as recoveryReason; a later start recovers.
TEST(RuntimeHooks, FailurePathCutsTheReasonAndStartRecovers) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    // A host that is no IPv4 address fails the DoIP start with a message naming it.
    std::string host(235, 'h');
    host += "\xC3\xA4";
    host += std::string(60, 'x');
    const json reply = applyOps(runtime, {patchOp("doip", {{"enabled", true}, {"host", host}})});
    ASSERT_EQ(reply["ok"], false);
    const std::string message = reply["error"]["message"];
    EXPECT_GT(message.size(), 256u);
    // The details report the configuration as kept, the runtime as stopped, recovery as needed
    // through start, and current_rev 2, which is the revision of the failed pass after
    // apply_bundle.
    EXPECT_EQ(reply["error"]["details"], json::parse(R"({"configuration_preserved":true,"current_rev":2,
        "recovery_required":true,"retry_method":"start","runtime_stopped":true})"));
    EXPECT_EQ(runtime.revision, 2u);
    EXPECT_LE(runtime.recoveryReason.size(), 256u);
    // recoveryReason must be a byte-for-byte prefix of the reported message, at most 256 bytes
    // long, and it must not end on a lead byte of 0xC3.
    EXPECT_EQ(message.compare(0, runtime.recoveryReason.size(), runtime.recoveryReason), 0);
    EXPECT_NE(static_cast<unsigned char>(runtime.recoveryReason.back()), 0xC3) << "never half a character";
    EXPECT_EQ(runtime.loadedRuntime, nullptr);
    EXPECT_EQ(runtime.currentVehicleName, "Karvelo demo hatchback") << "configuration kept";
    EXPECT_FALSE(runtime.currentOptions["services"].contains("doip")) << "options never changed";

    // start loads the kept configuration again, empties recoveryReason and counts as revision 3.
    const json started = call(runtime, {{"method", "start"}});
    EXPECT_EQ(started["result"]["started"], true);
    EXPECT_EQ(runtime.recoveryReason, "");
    EXPECT_EQ(runtime.revision, 3u);
}

// Port 0 in the zeroed address lets the kernel choose a loopback port, and listen keeps it taken
// until holder is closed; getsockname reads the chosen port back. HSFZ is asked for that port,
// while ELM327, patched first in the same apply, gets a free one.
TEST(RuntimeHooks, PortInUseFailsThePassAndStopsEverything) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin_port);

    ControlRuntime runtime("");
    const int freeTcp = karv::testing::freePort();
    const int freeUdp = karv::testing::freePort(SOCK_DGRAM);
    const json reply = applyOps(runtime, {
        patchOp("elm327", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", freeTcp}}),
        patchOp("hsfz", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", taken}, {"udpPort", freeUdp}}),
    });
    ::close(holder);
    // The pass fails with a message that mentions HSFZ. ELM327, which was started earlier in the
    // same pass, has no server afterwards, and HSFZ keeps a non-empty lastError.
    ASSERT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("HSFZ"), std::string::npos) << reply;
    EXPECT_FALSE(runtime.elm327.server.has_value()) << "the failure stops the services started before it";
    EXPECT_FALSE(runtime.hsfz.server.has_value());
    EXPECT_NE(runtime.hsfz.lastError, "");
}

// A reference to the fake is taken before the unique_ptr moves into the options, so the test can
// still read the stored texts and set failSave later.
TEST(RuntimeHooks, PresetStoreObject) {
    auto store = std::make_unique<testing::FakePresetStore>();
    testing::FakePresetStore& fake = *store;
    ControlRuntimeOptions options;
    options.presetStore = std::move(store);
    ControlRuntime runtime("", std::move(options));
    // Saving a config that holds only a bundle stores the normalized empty bus and services
    // objects as its options.
    json reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "demo"}, {"config", {{"bundle", demoBundle()}}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["preset"]["config"]["options"], json::parse(R"({"bus":{},"services":{}})"));
    ASSERT_EQ(fake.texts.count("demo"), 1u);
    EXPECT_EQ(fake.texts["demo"].back(), '}') << "the store gets the text without a line feed";
    reply = call(runtime, {{"method", "list_presets"}});
    ASSERT_EQ(reply["result"]["presets"].size(), 1u);
    // The demo bundle counts 3 ECU files, and the preset is not active until activate_preset is
    // called.
    EXPECT_EQ(reply["result"]["presets"][0]["ecu_files"], 3);
    EXPECT_EQ(reply["result"]["presets"][0]["active"], false);
    reply = call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "demo"}}}});
    EXPECT_EQ(reply["result"]["preset"], "demo");
    EXPECT_EQ(call(runtime, {{"method", "get_active_preset"}})["result"]["preset"]["name"], "demo");
    // A second activation of the already active preset reports restart "none" and no restarted
    // services, and the revision reads 2.
    reply = call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "demo"}}}});
    EXPECT_EQ(reply["result"]["effects"], json::parse(R"({"restart":"none","restarted_services":[]})"));
    EXPECT_EQ(runtime.revision, 2u);
    reply = call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "missing"}}}});
    EXPECT_EQ(reply["error"]["code"], "E_OP_TARGET_NOT_FOUND");
    EXPECT_EQ(reply["error"]["message"], "no stored preset missing");
    // With failSave set, the store's failure message is returned under E_APPLY_FAILED.
    fake.failSave = true;
    reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "other"}}}});
    EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
    EXPECT_EQ(reply["error"]["message"], "store is read-only");
    // Deleting the active preset also clears the active preset, so get_active_preset answers with
    // active null.
    reply = call(runtime, {{"method", "delete_preset"}, {"params", {{"name", "demo"}}}});
    EXPECT_EQ(reply["result"], json::parse(R"({"deleted":true,"name":"demo"})"));
    EXPECT_EQ(call(runtime, {{"method", "get_active_preset"}})["result"], json::parse(R"({"active":null})"));
    // All of these names are refused: empty, one with a space, a lone ".", 65 allowed characters,
    // and a number. The "." and 65-character cases use only allowed characters, so a name made of
    // allowed characters can still be rejected.
    for (const json& name : {json(""), json("a b"), json("."), json(std::string(65, 'a')), json(5)}) {
        reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", name}}}});
        EXPECT_EQ(reply["error"]["message"], "preset name is required and must use [A-Za-z0-9_.-]") << name;
    }
    // config.bundle must be an object, and a bundle that is an object is then checked for a string
    // vehicle_json.
    reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "x"}, {"config", {{"bundle", 5}}}}}});
    EXPECT_EQ(reply["error"]["message"], "preset config.bundle must be an object");
    reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "x"}, {"config", {{"bundle", json::object()}}}}}});
    EXPECT_EQ(reply["error"]["message"], "bundle.vehicle_json must be a string");
}

// configPersistHook receives the stored configuration text after a successful change. That text
// holds bundle and options, and it has no active_preset key when no preset is active. stop calls
// no hook, and a hook that throws is still called without failing the change.
TEST(RuntimeHooks, PersistHookAndItsFailure) {
    ControlRuntime runtime("");
    std::vector<std::string> texts;
    bool throwNext = false;
    runtime.configPersistHook = [&](std::string_view text) {
        texts.emplace_back(text);
        if (throwNext) throw std::runtime_error("disk full");
    };
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    ASSERT_EQ(texts.size(), 1u);
    const json document = json::parse(texts[0]);
    EXPECT_TRUE(document.contains("bundle") && document.contains("options"));
    EXPECT_FALSE(document.contains("active_preset"));
    call(runtime, {{"method", "stop"}});
    EXPECT_EQ(texts.size(), 1u) << "stop does not persist";
    throwNext = true;
    const json reply = applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "canBus"}, {"enabled", true}}});
    EXPECT_EQ(reply["ok"], true) << "a throwing hook does not fail the change";
    EXPECT_EQ(texts.size(), 2u);
}

// The first hook given to setCanTraceHooks maps a vehicle name to a new trace path. It runs only
// on apply_bundle and only after a frame trace sink has been set; the second hook is null here.
TEST(RuntimeHooks, TraceRotationAfterApplyBundleOnly) {
    ControlRuntime runtime("");
    std::vector<std::string> names;
    bool fail = false;
    runtime.setCanTraceHooks(
        [&](const std::string& name) -> std::string {
            names.push_back(name);
            if (fail) throw std::runtime_error("cannot open trace");
            return "/traces/" + name;
        },
        nullptr);
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    EXPECT_TRUE(names.empty()) << "no frame trace sink, no rotation";
    // setFrameTraceSink installs the sink and takes the given path as tracePath.
    runtime.setFrameTraceSink([](TraceDirection, const CANFrame&) {}, "/traces/first");
    EXPECT_EQ(runtime.tracePath, "/traces/first");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle("Golf")}}}})["ok"], true);
    EXPECT_EQ(names, std::vector<std::string>({"Golf"}));
    EXPECT_EQ(runtime.tracePath, "/traces/Golf");
    // A service change, a stop and a start call the rotation hook no further times.
    applyOps(runtime, {{{"kind", "service.set_enabled"}, {"service", "canBus"}, {"enabled", true}}});
    call(runtime, {{"method", "stop"}});
    call(runtime, {{"method", "start"}});
    EXPECT_EQ(names.size(), 1u) << "only apply_bundle rotates";
    // When the rotation hook throws, apply_bundle still succeeds and tracePath keeps the earlier
    // path.
    fail = true;
    const json reply = call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle("Polo")}}}});
    EXPECT_EQ(reply["ok"], true) << "a failing rotation does not fail the applied bundle";
    EXPECT_EQ(runtime.tracePath, "/traces/Golf");
    // Clearing the sink empties tracePath whatever path is passed with it.
    runtime.setFrameTraceSink(nullptr, "/ignored");
    EXPECT_EQ(runtime.tracePath, "");
}

// notifyStateChanged and setFrameTraceSink each raise the state sequence by one.
// waitForStateChange returns the current value when the sequence has already reached the value it
// waits for.
TEST(RuntimeHooks, StateCounterBumps) {
    ControlRuntime runtime("");
    ASSERT_TRUE(runtime.hotplugMonitor) << "adapter arrivals wake subscribers";
    // Its bumps come when the system says so; the counts below must not see them.
    runtime.hotplugMonitor.reset();
    const uint64_t before = runtime.stateSequenceValue();
    runtime.notifyStateChanged();
    runtime.setFrameTraceSink(nullptr, "");
    EXPECT_EQ(runtime.stateSequenceValue(), before + 2);
    EXPECT_EQ(runtime.waitForStateChange(before + 2, std::chrono::milliseconds(1)), before + 2);
}

}  // namespace
}  // namespace karv::app
