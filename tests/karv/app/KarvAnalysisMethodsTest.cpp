// Vehicle analysis and discovery through the built karv in control mode:
// parameters, run numbers, the configuration guard, cancel, and whole runs
// against a second karv whose vehicle the result must rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <fstream>
#include <thread>

#include "karv/analysis/EthernetInventory.h"
#include "karv/app/ControlTestSupport.h"
#include "karv/analysis/VehicleAnalysis.h"

namespace karv::app {
namespace {

namespace fs = std::filesystem;
using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using nlohmann::json;

// Builds a control request from a method name and optional params; a null `params` leaves the
// "params" key out entirely, so a caller passing nothing exercises the server's no-params path
// rather than an explicit JSON null.
json call(ControlClient& client, const std::string& method, const json& params = nullptr) {
    json request = {{"method", method}};
    if (!params.is_null()) request["params"] = params;
    return client.request(request);
}

// Packs a fixture directory as an in-memory vehicle bundle: vehicle.json becomes the
// "vehicle_json" text and every other regular file, at any depth, becomes an "ecu_files" entry
// named by its path relative to `dir` with forward slashes. The order of entries follows the
// directory iterator, which the standard leaves unspecified.
json fixtureBundle(const fs::path& dir) {
    json files = json::array();
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // vehicle.json is skipped here because it travels separately in "vehicle_json";
        // directories and other non-regular entries are skipped too.
        if (!entry.is_regular_file() || entry.path().filename() == "vehicle.json") continue;
        files.push_back({{"name", fs::relative(entry.path(), dir).generic_string()},
                         {"contents", karv::testing::readText(entry.path())}});
    }
    return {{"format", "karvelo.vehicle_bundle"},
            {"version", 1},
            {"vehicle_json", karv::testing::readText(dir / "vehicle.json")},
            {"ecu_files", files}};
}

// KARV_SOURCE_DIR anchors the fixture to the source tree, so the test does not depend on the
// working directory it runs from.
fs::path ethernetFixture() { return fs::path(KARV_SOURCE_DIR) / "tests/karv/app/fixtures/ethernet"; }

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// handshake, so a tester connects and then hears nothing.
class SilentListener {
public:
    // The zero-initialised address has port 0, so bind lets the kernel pick a free port, which
    // getsockname then reads back into port_.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The backlog of 16 bounds how many handshakes the kernel completes while nothing calls
        // accept.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // sin_port is in network byte order, so it is converted before being stored.
        port_ = ntohs(address.sin_port);
    }
    // Copying is deleted below so that exactly one object owns fd_ and closes it once.
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A DoIP gateway on 127.0.0.1 for one tester: it answers the routing
// activation with `code` and, when that activates, ends the connection at
// the first diagnostic message.
class OneTesterDoipGateway {
public:
    // The worker thread starts in the member initialiser list; it relies on listener_ and stop_
    // being declared before thread_, so both are constructed before serve runs. Reordering the
    // fields would let serve touch an unbuilt listener.
    explicit OneTesterDoipGateway(uint8_t code) : thread_([this, code] { serve(code); }) {}
    // Setting stop_ before join lets every 50 ms poll in serve and read notice the request, so
    // destruction waits at most about one poll interval once no bytes are pending.
    ~OneTesterDoipGateway() {
        stop_ = true;
        thread_.join();
    }
    OneTesterDoipGateway(const OneTesterDoipGateway&) = delete;
    OneTesterDoipGateway& operator=(const OneTesterDoipGateway&) = delete;
    uint16_t port() const { return listener_.port(); }

private:
    // Serves at most one tester: it accepts one connection, waits for 15 bytes, answers with
    // `code` in the reply, and only for the activating code 0x10 waits for 8 more bytes before
    // closing its sending side.
    void serve(uint8_t code) {
        int peer = -1;
        // Polling with a 50 ms timeout instead of blocking in accept keeps the loop responsive to
        // stop_.
        while (!stop_ && peer < 0) {
            pollfd watch{listener_.fd(), POLLIN, 0};
            if (::poll(&watch, 1, 50) == 1) peer = ::accept(listener_.fd(), nullptr, nullptr);
        }
        // Stopped before any tester connected: there is no peer to close.
        if (peer < 0) return;
        // If the 15 bytes never arrive (peer closed, error, or stop_), no answer is sent and the
        // connection is just closed.
        if (read(peer, 15)) {
            const std::vector<uint8_t> answer{0x02, 0xFD, 0x00, 0x06, 0, 0, 0, 9, 0x0E, 0x80, 0x10, 0x10, code, 0, 0, 0, 0};
            ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (code == 0x10 && read(peer, 8)) {
                // An orderly end: the tester sees the stream close, and what
                // it still sends is read so that no reset follows.
                ::shutdown(peer, SHUT_WR);
                // Drains until the peer closes, an error occurs or stop_ is set; read returns
                // false in each of those cases.
                while (read(peer, 1)) {
                }
            }
        }
        ::close(peer);
    }
    // Reads exactly `count` bytes and discards them; it returns false when the peer closes or
    // errors (recv gives 0 or less) or when stop_ ends the wait first.
    bool read(int peer, size_t count) {
        size_t got = 0;
        uint8_t buffer[64];
        // A poll timeout just loops again, so a silent peer keeps this waiting until stop_ is set.
        while (!stop_ && got < count) {
            pollfd watch{peer, POLLIN, 0};
            if (::poll(&watch, 1, 50) != 1) continue;
            // Each recv asks for no more than the bytes still owed, so the next message is never
            // consumed early; e.g. count 15 reads at most 15, and count 100 reads 64 and then 36.
            const ssize_t n = ::recv(peer, buffer, std::min(sizeof buffer, count - got), 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return got == count;
    }

    SilentListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An HSFZ analysis that keeps running: the peer is silent and each of many
// targets is waited for as long as the options allow.
json endlessHsfzStart(uint16_t port) {
    json targets = json::array();
    for (int address = 0x10; address < 0x60; ++address) targets.push_back(address);
    return {{"transport", "hsfz"},  {"vehicleHost", "127.0.0.1"}, {"vehiclePort", port},
            {"targets", targets},   {"adaptiveTiming", false},    {"timeoutMs", 5000},
            {"maxParallelEcus", 1}, {"functionalDiscovery", false}};
}

// Polls "analysis_status" until the run has ended.
json waitForEnd(ControlClient& client, double seconds = 120) {
    // After `seconds`, the last status is returned even if it still says "running", so callers
    // fail on their state check instead of hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json status;
    while (std::chrono::steady_clock::now() < end) {
        status = call(client, "analysis_status");
        // Any state other than "running" (completed, failed, cancelled, idle) counts as ended.
        if (status["result"]["state"] != "running") return status["result"];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status["result"];
}

// Checks an error reply exactly: ok false, the given code and message, and no "details" object.
// `what` labels any failure with the request that caused it.
void expectError(const json& reply, const std::string& code, const std::string& message, const std::string& what) {
    EXPECT_EQ(reply["ok"], false) << what << ": " << reply;
    EXPECT_EQ(reply["error"]["code"], code) << what << ": " << reply;
    EXPECT_EQ(reply["error"]["message"], message) << what << ": " << reply;
    EXPECT_FALSE(reply["error"].contains("details")) << what << ": " << reply;
}

TEST(KarvAnalysisMethods, ParameterTableChangesNothing) {
    // The server is started without zeroconf announcement, so the test only uses its local control
    // port.
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    const std::string enter = "Enter a vehicle host, valid TCP port and activation type";
    const json doip = {{"transport", "doip"}, {"vehicleHost", "127.0.0.1"}};
    // Returns a copy of `base` with each key of `extra` added or overwritten, so each row can vary
    // one DoIP field.
    const auto with = [](json base, const json& extra) {
        for (auto& [key, value] : extra.items()) base[key] = value;
        return base;
    };
    // Each row gives the method, its params (nullptr means no "params" key at all) and the exact
    // code and message expected. Several messages are nlohmann's type_error text verbatim, and a
    // non-string transport yields E_INTERNAL from analysis_start but E_OP_INVALID from
    // analysis_discover; the table pins both.
    const struct {
        std::string method;
        json params;
        std::string code;
        std::string message;
    } cases[] = {
        {"analysis_start", nullptr, "E_OP_INVALID", "Select an External CAN interface for analysis"},
        {"analysis_start", {{"transport", "can"}, {"interface", ""}}, "E_OP_INVALID",
         "Select an External CAN interface for analysis"},
        {"analysis_start", {{"interface", "nodalink:127.0.0.1:1"}, {"termination", "on"}}, "E_OP_INVALID",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"analysis_start", {{"interface", "nodalink:127.0.0.1:1"}, {"canFd", 1}}, "E_OP_INVALID",
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"analysis_start", {{"interface", "nodalink:127.0.0.1:1"}, {"depth", "huge"}}, "E_OP_INVALID",
         "depth must be basic, standard or deep"},
        {"analysis_start", {{"interface", "nodalink:127.0.0.1:1"}, {"targets", json::array({0x10})}}, "E_OP_INVALID",
         "targets and functionalAddress require DoIP or HSFZ"},
        {"analysis_start", {{"transport", "doip"}}, "E_OP_INVALID", enter},
        {"analysis_start", {{"transport", "hsfz"}, {"vehicleHost", ""}}, "E_OP_INVALID", enter},
        {"analysis_start", with(doip, {{"vehiclePort", 0}}), "E_OP_INVALID", enter},
        {"analysis_start", with(doip, {{"vehiclePort", 65536}}), "E_OP_INVALID", enter},
        {"analysis_start", with(doip, {{"activationType", 256}}), "E_OP_INVALID", enter},
        {"analysis_start", with(doip, {{"activationType", -1}}), "E_OP_INVALID", enter},
        {"analysis_start", with(doip, {{"vehiclePort", "13400"}}), "E_OP_INVALID",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"analysis_start", with(doip, {{"vehicleHost", 5}}), "E_OP_INVALID",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"analysis_start", with(doip, {{"ethernetInterface", "karvnone0"}}), "E_OP_INVALID",
         "Selected Ethernet interface is no longer available"},
        {"analysis_start", with(doip, {{"vehicleLocalAddress", "192.0.2.77"}}), "E_OP_INVALID",
         "Selected Ethernet interface is no longer available"},
        {"analysis_start", with(doip, {{"testerAddress", 0}}), "E_OP_INVALID", "testerAddress is below the allowed minimum"},
        {"analysis_start", with(doip, {{"passiveListenMs", 100}}), "E_OP_INVALID",
         "CAN routes, CAN FD and passive listening cannot be used with DoIP or HSFZ"},
        {"analysis_start", {{"transport", "DOIP"}, {"vehicleHost", "127.0.0.1"}}, "E_OP_INVALID",
         "Analysis transport must be can, doip or hsfz"},
        {"analysis_start", {{"transport", 5}}, "E_INTERNAL",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"analysis_discover", {{"transport", "can"}}, "E_OP_INVALID", "Vehicle discovery requires DoIP or HSFZ"},
        {"analysis_discover", nullptr, "E_OP_INVALID", "Vehicle discovery requires DoIP or HSFZ"},
        {"analysis_discover", {{"transport", 5}}, "E_OP_INVALID",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"analysis_discover", {{"transport", "doip"}, {"ethernetInterface", true}}, "E_OP_INVALID",
         "[json.exception.type_error.302] type must be string, but is boolean"},
        {"analysis_discovery_status", {{"runId", 1}}, "E_ANALYSIS_STALE", "This discovery was replaced by another run"},
        {"analysis_discovery_cancel", {{"runId", "0"}}, "E_ANALYSIS_STALE",
         "This discovery was replaced by another run"},
    };
    // Snapshot of the configuration before any rejected call, compared after the loop to prove
    // none of them changed it.
    const json configBefore = call(client, "get_config")["result"];
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.params.dump();
        // An explicit id lets the check below see whether the reply echoes it.
        json request = {{"method", c.method}, {"id", 9}};
        if (!c.params.is_null()) request["params"] = c.params;
        const json reply = client.request(request);
        expectError(reply, c.code, c.message, what);
        // Replies with E_INTERNAL are expected to carry no id, while every other error reply
        // echoes id 9.
        EXPECT_EQ(reply.contains("id"), c.code != "E_INTERNAL") << what << ": " << reply;
    }
    EXPECT_EQ(call(client, "get_config")["result"], configBefore);
    // Nothing was installed: every run method answers the idle shapes, whatever "runId" says.
    for (const std::string method : {"analysis_status", "analysis_cancel", "analysis_result"}) {
        for (const json& runId : {json(1), json("x"), json(nullptr)}) {
            // With no run ever started, runId is ignored: a number, a string and null all get the
            // bare idle object.
            EXPECT_EQ(call(client, method, {{"runId", runId}})["result"], json({{"state", "idle"}})) << method;
        }
    }
    // The idle discovery shape differs from the idle run shape: it also carries an empty
    // "vehicles" array.
    const json idleDiscovery = {{"state", "idle"}, {"vehicles", json::array()}};
    EXPECT_EQ(call(client, "analysis_discovery_status")["result"], idleDiscovery);
    EXPECT_EQ(call(client, "analysis_discovery_status", {{"runId", 0}})["result"], idleDiscovery);
    EXPECT_EQ(call(client, "analysis_discovery_cancel", {{"runId", 0.0}})["result"], idleDiscovery);
    EXPECT_EQ(call(client, "status")["result"]["vehicleAnalysis"], json({{"state", "idle"}}));
    // The interface list is the one this machine reports (no loopback).
    EXPECT_EQ(call(client, "list_ethernet_interfaces")["result"], desktop::ethernetInventory());
    // The eight methods "hello" lists are served.
    const json methods = call(client, "hello")["result"]["capabilities"]["methods"];
    // The total count pins the whole method list, so adding or removing any method fails here, not
    // only the eight checked below.
    EXPECT_EQ(methods.size(), 39u);
    for (const std::string method : {"analysis_start", "analysis_status", "analysis_cancel", "analysis_result",
                                     "list_ethernet_interfaces", "analysis_discover", "analysis_discovery_status",
                                     "analysis_discovery_cancel"}) {
        EXPECT_NE(std::find(methods.begin(), methods.end(), method), methods.end()) << method;
        // Each method is called with runId 0 only to prove it is dispatched; whatever result or
        // other error it gives is accepted.
        const json reply = call(client, method, {{"runId", 0}});
        EXPECT_EQ(reply.dump().find("E_METHOD_UNKNOWN"), std::string::npos) << method << reply;
    }
}

TEST(KarvAnalysisMethods, FailedCanStartKeepsTheAdapterOptionsAndNumbersTheRuns) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    // Adapter options applied while the service is disabled; after the failed start below they
    // must come back unchanged, key by key.
    const json adapter = {{"enabled", false},  {"interface", "gs_usb:1d50:606f"}, {"bitrate", 250000},
                          {"canFd", true},      {"dataBitrate", 4000000},          {"listenOnly", true},
                          {"termination", true}};
    json reply = call(client, "apply_bundle",
                      {{"bundle", karv::testing::demoBundle()}, {"options", {{"services", {{"externalCan", adapter}}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    // The revision after the bundle is applied; each analysis start below is expected to raise it
    // by one, even when the start fails.
    const uint64_t rev = reply["result"]["rev"];
    // A closed port: the Nodalink adapter cannot be reached.
    const uint16_t closed = karv::testing::freePort();
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(closed);
    // passiveListenMs 0 skips listening, so the start fails right away on the unreachable adapter.
    reply = call(client, "analysis_start", {{"interface", selector}, {"passiveListenMs", 0}});
    ASSERT_EQ(reply["ok"], false) << reply;
    EXPECT_EQ(reply["error"]["code"], "E_ANALYSIS_FAILED");
    const std::string failure = reply["error"]["message"];
    EXPECT_FALSE(failure.empty());
    json config = call(client, "get_config")["result"];
    // The start raised the revision by one but left the externalCan entry equal to what was
    // applied.
    EXPECT_EQ(config["rev"], rev + 1);
    json expected = adapter;
    EXPECT_EQ(config["config"]["options"]["services"]["externalCan"], expected) << config;
    json status = call(client, "analysis_status")["result"];
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["runId"], 1);
    EXPECT_EQ(status["error"], failure);
    EXPECT_EQ(call(client, "status")["result"]["vehicleAnalysis"]["state"], "failed");

    // A second failed start: run 2, and the "runId" rule.
    reply = call(client, "analysis_start", {{"interface", selector}});
    EXPECT_EQ(reply["error"]["code"], "E_ANALYSIS_FAILED") << reply;
    EXPECT_EQ(call(client, "get_config")["result"]["rev"], rev + 2);
    // A runId matches by numeric value, so the integer 2, the float 2.0 and the unsigned 2 all
    // select run 2.
    for (const json& runId : {json(2), json(2.0), json(2u)}) {
        reply = call(client, "analysis_status", {{"runId", runId}});
        EXPECT_EQ(reply["result"]["runId"], 2) << runId << reply;
    }
    for (const std::string method : {"analysis_status", "analysis_result", "analysis_cancel"}) {
        // Once a run exists, anything not numerically equal to its id is stale: the older run 1,
        // the string "2", null, 2.5 and a one-element array. Compare the idle case above, where
        // null and strings were simply ignored.
        for (const json& runId : {json(1), json("2"), json(nullptr), json(2.5), json::array({2})}) {
            expectError(call(client, method, {{"runId", runId}}), "E_ANALYSIS_STALE",
                        "This analysis was replaced by another run", method + " " + runId.dump());
        }
    }
    // Cancelling an ended run keeps its state.
    EXPECT_EQ(call(client, "analysis_cancel", {{"runId", 2}})["result"]["state"], "failed");
    // The failed run refuses nothing: the configuration can change again.
    reply = call(client, "apply_ops",
                 {{"base_rev", rev + 2}, {"ops", {{{"kind", "service.patch"}, {"service", "elm327"}, {"patch", {{"port", 0}}}}}}});
    EXPECT_NE(reply["error"]["code"], "E_ANALYSIS_ACTIVE") << reply;
    // A boolean entry becomes false as well.
    reply = call(client, "apply_ops", {{"base_rev", call(client, "get_config")["result"]["rev"]},
                                       {"ops", {{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
}

TEST(KarvAnalysisMethods, RunningAnalysisGuardsTheConfigurationUntilCancelled) {
    // The server is given a vehicle so that "stop" below has something to stop.
    KarvControlProcess karv({"--no-control-zeroconf", "--vehicle", (karv::testing::demoVehicleDir() / "vehicle.json").string()});
    ControlClient client(karv.port());
    SilentListener vehicle;
    // The silent listener accepts the connection but never answers, so the run stays in "running"
    // for the rest of this step.
    json reply = call(client, "analysis_start", endlessHsfzStart(vehicle.port()));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["state"], "running");
    EXPECT_EQ(reply["result"]["runId"], 1);
    const uint64_t rev = call(client, "get_config")["result"]["rev"];

    const std::string guard = "Cancel the vehicle analysis before changing runtime configuration";
    // Each guarded method is refused with nonsense params, which shows the guard is checked before
    // the params are parsed.
    for (const std::string method : {"start", "apply_bundle", "apply_ops", "activate_preset", "clear_config"}) {
        expectError(call(client, method, {{"nonsense", true}}), "E_ANALYSIS_ACTIVE", guard, method);
    }
    // A second start with an invalid transport gets the already-running error rather than a params
    // error, so the running check comes first.
    expectError(call(client, "analysis_start", {{"transport", 5}}), "E_ANALYSIS_ACTIVE",
                "An analysis is already running; cancel it first", "second start");
    // Read-only methods still succeed; the raw text is searched for "ok":true so that any method's
    // result shape is accepted.
    for (const std::string method : {"get_config", "validate_bundle", "list_presets", "status", "health", "hello",
                                     "list_can_interfaces", "analysis_result"}) {
        const json answer = call(client, method, method == "validate_bundle" ? json{{"bundle", karv::testing::demoBundle()}} : json());
        EXPECT_NE(answer.dump().find("\"ok\":true"), std::string::npos) << method << answer;
    }
    EXPECT_EQ(call(client, "status")["result"]["vehicleAnalysis"]["state"], "running");
    // A CAN self test is answered with busy while the analysis runs, and is not run.
    EXPECT_EQ(call(client, "can_self_test", {{"interface", "nodalink:127.0.0.1:1"}, {"run", true}, {"mode", "tx_echo"},
                                             {"bitrate", 500000}})["result"],
              json({{"state", "busy"}}));
    // "stop" is not guarded: the vehicle goes, and with it the analysis.
    EXPECT_EQ(call(client, "analysis_status")["result"]["state"], "running");
    // "stop" passes the guard, cancels the analysis and raises the revision by one.
    reply = call(client, "stop");
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(call(client, "analysis_status")["result"]["state"], "cancelled");
    EXPECT_EQ(reply["result"]["rev"], rev + 1);

    // A new run, cancelled through the API this time.
    reply = call(client, "analysis_start", endlessHsfzStart(vehicle.port()));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["runId"], 2);
    // Even an empty operation list is refused while a run is active.
    expectError(call(client, "apply_ops", {{"base_rev", rev + 1}, {"ops", json::array()}}), "E_ANALYSIS_ACTIVE", guard,
                "apply_ops");
    reply = call(client, "analysis_cancel", {{"runId", 2}});
    EXPECT_EQ(reply["result"]["state"], "cancelled") << reply;
    EXPECT_EQ(reply["result"]["runId"], 2);
    // After cancel the guard is lifted, so a previously refused method now succeeds.
    reply = call(client, "start");
    EXPECT_EQ(reply["ok"], true) << reply;
    // The result of a cancelled run is still there to collect.
    reply = call(client, "analysis_result", {{"runId", 2}});
    EXPECT_TRUE(reply["result"].contains("report")) << reply;
    EXPECT_TRUE(reply["result"].contains("bundle")) << reply;
}

// The tester connection's failures end the run with their text; what was
// read so far is still collected.
TEST(KarvAnalysisMethods, ConnectionFailuresEndTheRunAndKeepTheResult) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    // Each pair is a code the gateway sends back and the exact run error that code is expected to
    // produce.
    const std::vector<std::pair<uint8_t, std::string>> cases{
        {0x06, "Diagnostic connection: routing activation rejected (code 6); check tester address and activation type"},
        {0x10, "Diagnostic connection: vehicle disconnected; export partial results or start a new analysis"},
    };
    int runId = 0;
    // Each case gets a fresh gateway on a new port; it is destroyed at the end of the iteration,
    // which joins its thread.
    for (const auto& [code, message] : cases) {
        OneTesterDoipGateway gateway(code);
        json reply = call(client, "analysis_start",
                          {{"transport", "doip"}, {"vehicleHost", "127.0.0.1"}, {"vehiclePort", gateway.port()}});
        ASSERT_EQ(reply["ok"], true) << reply;
        // Run ids count every start in this server process, so the cases are runs 1 and 2.
        ++runId;
        const json status = waitForEnd(client, 30);
        EXPECT_EQ(status["state"], "failed") << status;
        EXPECT_EQ(status["error"], message) << status;
        // Even a failed run leaves a result whose report repeats the error and whose bundle holds
        // a vehicle document.
        reply = call(client, "analysis_result", {{"runId", runId}});
        ASSERT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["result"]["report"]["state"], "failed") << reply;
        EXPECT_EQ(reply["result"]["report"]["error"], message);
        EXPECT_TRUE(reply["result"]["bundle"].contains("vehicle_json")) << reply;
    }
}

TEST(KarvAnalysisMethods, DiscoveryOutsideANamespaceOnlyRefuses) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    // An interface that does not exist opens no socket on any network.
    json reply = call(client, "analysis_discover", {{"transport", "doip"}, {"ethernetInterface", "karvnone0"}});
    // The refusal happens before any discovery run is installed, so discovery status stays idle.
    expectError(reply, "E_OP_INVALID", "No active IPv4 Ethernet interface available for vehicle discovery", "discover");
    EXPECT_EQ(call(client, "analysis_discovery_status")["result"],
              json({{"state", "idle"}, {"vehicles", json::array()}}));
}

// Parses whitespace-separated hex tokens into bytes, e.g. "18 02 FF FF" gives {0x18, 0x02, 0xFF,
// 0xFF}; an empty string gives an empty vector, and a token that is not hex makes stoul throw.
std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

// Observed answers that a rebuilt vehicle gives from what it serves, not
// from a recording: supported-identifier lists, tester present and the
// identification lists.
bool answeredFromTheVehicleModel(const std::vector<uint8_t>& request) {
    // at(0) throws on an empty request rather than reading past the end.
    const uint8_t service = request.at(0);
    // Support-list requests are those services with a second byte whose low five bits are zero;
    // e.g. {0x01, 0x20} matches (0x20 & 0x1F is 0) but {0x01, 0x0C} does not, and a one-byte
    // {0x09} fails the size check.
    const bool supportList = (service == 0x01 || service == 0x02 || service == 0x05 || service == 0x06 ||
                              service == 0x09) &&
                             request.size() >= 2 && (request[1] & 0x1F) == 0;
    return supportList || service == 0x3E || request == std::vector<uint8_t>{0x1A, 0x80} ||
           request == std::vector<uint8_t>{0x1A, 0x81};
}

// DoIP or HSFZ: karv A serves the fixture on 127.0.0.1, karv B reads it
// through the control API, and A serves B's result: every observed request
// asked again gets the observed bytes.
void ethernetRoundTrip(const std::string& transport) {
    // Karv A, which serves the vehicle.
    KarvControlProcess serving({"--no-control-zeroconf"});
    ControlClient servingClient(serving.port());
    // Separate free TCP and UDP ports; the service entry is keyed by the transport name, so the
    // same call configures either DoIP or HSFZ.
    const uint16_t tcp = karv::testing::freePort();
    const uint16_t udp = karv::testing::freePort(SOCK_DGRAM);
    const json services = {{transport, {{"enabled", true}, {"host", "127.0.0.1"}, {"port", tcp}, {"udpPort", udp}}}};
    json reply = call(servingClient, "apply_bundle",
                      {{"bundle", fixtureBundle(ethernetFixture())}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;

    // Karv B, which analyses over the control API; 300 ms per request keeps the standard-depth
    // read short.
    KarvControlProcess analysing({"--no-control-zeroconf"});
    ControlClient client(analysing.port());
    json params = {{"transport", transport}, {"vehicleHost", "127.0.0.1"}, {"vehiclePort", tcp},
                   {"depth", "standard"},     {"name", "Read back"},        {"timeoutMs", 300}};
    reply = call(client, "analysis_start", params);
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["runId"], 1);
    const json status = waitForEnd(client);
    ASSERT_EQ(status["state"], "completed") << status;
    const json result = call(client, "analysis_result", {{"runId", 1}})["result"];
    ASSERT_TRUE(result.contains("bundle")) << result;
    const json& report = result["report"];

    // The exported vehicle: the DME by its logical address behind the
    // transport's functional address, its timing from 50 01 00 32 01 F4, and
    // a document in the canonical form python's json module writes.
    const std::string vehicleText = result["bundle"]["vehicle_json"];
    const json vehicle = json::parse(vehicleText);
    // Finds the UDS ECU the analysis named "ECU 0x012"; if several match, the last one wins.
    const json* dme = nullptr;
    for (const json& ecu : vehicle["ecus"]) {
        if (ecu["name"] == "ECU 0x012" && ecu["kind"] == "uds") dme = &ecu;
    }
    ASSERT_NE(dme, nullptr) << vehicleText;
    EXPECT_EQ((*dme)["uds"]["arbitrationInfo"],
              json({{"auxiliary", {transport == "doip" ? "0xE400" : "0xDF"}}, {"reply", "0x12"}, {"request", "0x12"}}));
    // Timing values are compared as seconds: 0.05 and 5.0.
    EXPECT_EQ((*dme)["uds"]["p2ServerMax"], 0.05);
    EXPECT_EQ((*dme)["uds"]["p2extServerMax"], 5.0);
    bool vinNamed = false;
    for (const json& identifier : (*dme)["uds"]["identifiers"]) vinNamed |= identifier["name"] == "VIN";
    EXPECT_TRUE(vinNamed) << dme->dump();
    // The report must list this exact limitation text among its limitations.
    const std::string limitation = "Functional discovery finds responding ECUs only; gateway routing and functional "
                                   "addresses are manufacturer-specific";
    EXPECT_NE(std::find(report["limitations"].begin(), report["limitations"].end(), limitation),
              report["limitations"].end());
    karv::testing::TempDir scratch;
    std::ofstream(scratch.path() / "vehicle.json") << vehicleText;
    // Python re-serialises the exported document with sorted keys, compact separators and raw
    // non-ASCII and prints whether the result equals the original text byte for byte.
    const karv::testing::ProgramResult canonical = karv::testing::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys; text = open(sys.argv[1], encoding='utf-8').read(); "
         "print(json.dumps(json.loads(text), sort_keys=True, separators=(',', ':'), ensure_ascii=False) == text)",
         (scratch.path() / "vehicle.json").string()});
    EXPECT_EQ(canonical.out, "True\n") << canonical.err;

    // The serving karv takes the analysed vehicle in place of the fixture.
    reply = call(servingClient, "apply_bundle", {{"bundle", result["bundle"]}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;

    // scapy, as an independent tester, asks every observed request again.
    json asked = json::array();
    // Requests the rebuilt vehicle answers from its model are left out, because their bytes need
    // not match the recording.
    for (const json& observation : report["observations"]) {
        if (answeredFromTheVehicleModel(hexBytes(observation["request"].get<std::string>()))) continue;
        asked.push_back({{"requestId", observation["requestId"]}, {"request", observation["request"]}});
    }
    // More than five requests must remain, so the comparison below means something.
    EXPECT_GT(asked.size(), 5u) << report.dump();
    const fs::path requests = scratch.path() / "observations.json";
    std::ofstream(requests) << asked.dump();
    const karv::testing::ProgramResult again = karv::testing::runProgram(
        "/usr/bin/python3",
        {std::string(KARV_SOURCE_DIR) + "/tests/karv/app/scapy_ask_again.py", transport, std::to_string(tcp),
         requests.string()},
        120);
    // Exit status 77 from the helper script is taken to mean scapy is unavailable, and the test is
    // skipped rather than failed.
    if (again.status == 77) GTEST_SKIP() << "python3-scapy is missing";
    ASSERT_EQ(again.status, 0) << again.out << again.err << result["bundle"]["vehicle_json"].get<std::string>();
    // Each output line is one JSON answer keyed by (requestId, request). Duplicate pairs collapse,
    // so the size check below also demands that every asked pair be distinct and answered exactly
    // once.
    std::map<std::pair<uint32_t, std::string>, json> answers;
    std::istringstream lines(again.out);
    for (std::string line; std::getline(lines, line);) {
        const json answer = json::parse(line);
        answers[{answer["requestId"].get<uint32_t>(), answer["request"].get<std::string>()}] = answer;
    }
    ASSERT_EQ(answers.size(), asked.size()) << again.out;
    for (const json& observation : report["observations"]) {
        const auto found = answers.find({observation["requestId"].get<uint32_t>(), observation["request"].get<std::string>()});
        // Observations that were filtered out above have no answer and are skipped.
        if (found == answers.end()) continue;
        EXPECT_EQ(found->second["response"], observation["response"]) << observation.dump();
        // The answer must come from the same address the request was sent to.
        EXPECT_EQ(found->second["source"], observation["requestId"]) << observation.dump();
    }
}

TEST(KarvAnalysisMethods, DoipRunRebuildsTheServedVehicle) { ethernetRoundTrip("doip"); }

TEST(KarvAnalysisMethods, HsfzRunRebuildsTheServedVehicle) { ethernetRoundTrip("hsfz"); }


// The "nodalink" service entry of a karv's status.
json nodalinkService(ControlClient& client) {
    // Returns null when no service has key "nodalink", e.g. before the adapter emulation is
    // enabled.
    const json status = call(client, "status")["result"];
    for (const json& service : status["snapshot"]["services"]) {
        if (service["key"] == "nodalink") return service;
    }
    return nullptr;
}

size_t nodalinkClients(ControlClient& client) {
    const json service = nodalinkService(client);
    // A missing service counts as zero clients, so the waits below cannot throw on a null entry.
    return service.is_object() ? service["clients"].get<size_t>() : 0;
}

// CAN: karv A serves the fixture and its Nodalink adapter emulation on
// 127.0.0.1 and writes a candump trace; karv B reads the vehicle through that
// adapter, and A then serves B's result, which a second read must find
// answering as the original did.
TEST(KarvAnalysisMethods, CanRunThroughASecondKarvsNodalinkAdapter) {
    karv::testing::TempDir traces;
    // --can-log makes A write candump traces into the temporary directory, which are read at the
    // end of the test.
    KarvControlProcess serving({"--no-control-zeroconf", "--can-log", traces.path().string()});
    ControlClient servingClient(serving.port());
    const uint16_t adapterPort = karv::testing::freePort();
    const json services = {{"nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", adapterPort}}}};
    const fs::path fixture = fs::path(KARV_SOURCE_DIR) / "tests/karv/analysis/fixtures/can";
    json reply = call(servingClient, "apply_bundle", {{"bundle", fixtureBundle(fixture)}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    // The adapter emulation must be running before B points at it.
    ASSERT_TRUE(nodalinkService(servingClient).is_object()) << call(servingClient, "status");

    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(adapterPort);

    // A run that listens first holds the adapter; cancelling it lets go of it.
    reply = call(client, "analysis_start", {{"interface", selector}, {"passiveListenMs", 10000}});
    ASSERT_EQ(reply["ok"], true) << reply << karv.output();
    EXPECT_EQ(reply["result"]["state"], "running");
    EXPECT_TRUE(karv::testing::eventually([&] { return nodalinkClients(servingClient) == 1; }))
        << nodalinkService(servingClient);
    reply = call(client, "analysis_cancel", {{"runId", 1}});
    EXPECT_EQ(reply["result"]["state"], "cancelled") << reply;
    // The client count falling to zero shows that cancelling released the adapter connection.
    EXPECT_TRUE(karv::testing::eventually([&] { return nodalinkClients(servingClient) == 0; }))
        << nodalinkService(servingClient);

    // A basic run over every ECU of the fixture: UDS, OBD-II, KWP2000 and a 29-bit UDS ECU.
    const json routes = json::array({{{"requestId", 0x7E0}, {"replyId", 0x7E8}},
                                     {{"requestId", 0x7E1}, {"replyId", 0x7E9}},
                                     {{"requestId", 0x200}, {"replyId", 0x208}},
                                     {{"requestId", 0x18DA10F1}, {"replyId", 0x18DAF110}}});
    // functionalDiscovery is on; its probes are the functional frames counted in the trace check
    // at the end.
    json params = {{"interface", selector}, {"depth", "basic"},      {"routes", routes},
                   {"timeoutMs", 300},      {"functionalDiscovery", true}};
    reply = call(client, "analysis_start", params);
    ASSERT_EQ(reply["ok"], true) << reply;
    // Run 2, because the cancelled listening run was run 1.
    EXPECT_EQ(reply["result"]["runId"], 2);
    json status = waitForEnd(client);
    ASSERT_EQ(status["state"], "completed") << status;
    // A basic run is expected to end in the discovery phase.
    EXPECT_EQ(status["phase"], "discovery");
    EXPECT_EQ(status["vin"], "WVWZZZ1KZ6W000001") << status;
    // The map is keyed by request id, so status order does not matter; each route must report
    // exactly the listed protocols.
    std::map<uint32_t, json> protocols;
    for (const json& ecu : status["ecus"]) protocols[ecu["requestId"].get<uint32_t>()] = ecu["protocols"];
    EXPECT_EQ(protocols, (std::map<uint32_t, json>{{0x7E0, {"uds"}},
                                                   {0x7E1, {"obd2"}},
                                                   {0x200, {"kwp"}},
                                                   {0x18DA10F1, {"uds"}}}))
        << status;
    EXPECT_TRUE(call(client, "analysis_result", {{"runId", 2}})["result"].contains("bundle"));

    // A standard read, served again by the serving karv in place of the
    // fixture, and read once more: every observed request gets the same answer.
    params["depth"] = "standard";
    // Captures params by reference, so the depth set just above applies; each call starts a run,
    // checks its id, waits for the end and returns the result.
    const auto read = [&](int runId) {
        json started = call(client, "analysis_start", params);
        EXPECT_EQ(started["result"]["runId"], runId) << started;
        const json ended = waitForEnd(client);
        EXPECT_EQ(ended["state"], "completed") << ended;
        return call(client, "analysis_result", {{"runId", runId}})["result"];
    };
    const json first = read(3);
    ASSERT_TRUE(first.contains("bundle")) << first;
    // A swaps its fixture for the vehicle read by run 3 and keeps the same adapter port.
    reply = call(servingClient, "apply_bundle", {{"bundle", first["bundle"]}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const json second = read(4);
    ASSERT_TRUE(second.contains("report")) << second;
    // Keyed by (requestId, request); if the second read asked the same request twice, the later
    // response is kept.
    std::map<std::pair<uint32_t, std::string>, std::string> answers;
    for (const json& observation : second["report"]["observations"]) {
        answers[{observation["requestId"].get<uint32_t>(), observation["request"].get<std::string>()}] =
            observation["response"].get<std::string>();
    }
    size_t compared = 0;
    std::set<uint32_t> ecus;
    // Every first-read request that is not answered from the model must appear in the second read
    // with the same response bytes.
    for (const json& observation : first["report"]["observations"]) {
        if (answeredFromTheVehicleModel(hexBytes(observation["request"].get<std::string>()))) continue;
        const auto found = answers.find({observation["requestId"].get<uint32_t>(), observation["request"].get<std::string>()});
        ASSERT_NE(found, answers.end()) << observation << second["report"]["observations"];
        EXPECT_EQ(found->second, observation["response"]) << observation;
        ecus.insert(observation["requestId"].get<uint32_t>());
        ++compared;
    }
    // All four routes must contribute a compared request, and more than twelve comparisons must be
    // made in total.
    EXPECT_EQ(ecus.size(), 4u) << first["report"]["observations"];
    EXPECT_GT(compared, 12u) << first["report"]["observations"];
    // The gearbox's two codes, each with its own status, read the same from the rebuilt gearbox.
    EXPECT_EQ((answers[{0x200, "18 02 FF FF"}]), "58 02 12 34 08 56 78 05");

    // python-can reads the serving karv's trace: every frame a tester sent is
    // one the allow-list admits, and each run opens with the functional OBD-II probe.
    serving.signal(SIGTERM);
    ASSERT_EQ(serving.wait(20), 0) << serving.output();
    const auto files = traces.files();
    ASSERT_FALSE(files.empty());
    size_t testerFrames = 0;
    std::vector<std::string> functional;
    for (const fs::path& file : files) {
        const karv::testing::ProgramResult frames = karv::testing::runProgram(
            "/usr/bin/python3", {std::string(KARV_SOURCE_DIR) + "/tests/karv/read_candump.py", file.string()});
        // A missing python-can module is detected from the helper's output and skips the test.
        if (frames.out.find("No module named") != std::string::npos) GTEST_SKIP() << "python3-can is missing";
        ASSERT_EQ(frames.status, 0) << frames.out;
        std::istringstream lines(frames.out);
        std::string channel, id, extended, fd, data;
        // Each helper line gives five whitespace-separated fields: channel, identifier, extended
        // flag, FD flag and unspaced hex data.
        while (lines >> channel >> id >> extended >> fd >> data) {
            const uint32_t identifier = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
            // Tester frames are those on the four route request ids or on the two functional ids;
            // reply ids are ignored.
            const bool request = identifier == 0x7DF || identifier == 0x18DB33F1 || identifier == 0x7E0 ||
                                 identifier == 0x7E1 || identifier == 0x200 || identifier == 0x18DA10F1;
            if (!request) continue;
            // Re-spaces the unspaced data for hexBytes, two characters at a time, e.g. "0201"
            // becomes "02 01 " and then {0x02, 0x01}; an odd trailing character is dropped.
            const std::vector<uint8_t> bytes = hexBytes([&] {
                std::string spaced;
                for (size_t i = 0; i + 1 < data.size(); i += 2) spaced += data.substr(i, 2) + " ";
                return spaced;
            }());
            if (bytes.empty() || (bytes[0] >> 4) == 0x3) continue;  // flow control
            ++testerFrames;
            if (identifier == 0x7DF || identifier == 0x18DB33F1) functional.push_back(id + "#" + data);
            // A high nibble other than 0 marks a frame that is not a single frame, which the
            // tester must never send.
            if ((bytes[0] >> 4) != 0x0) {
                ADD_FAILURE() << "the tester sent a multi-frame request: " << id << " " << data;
                continue;
            }
            // The low nibble is the payload length, e.g. bytes {0x02, 0x10, 0x01, 0x00} give
            // length 2 and payload {0x10, 0x01}; the assertion guards against a length that
            // exceeds the frame.
            const size_t length = bytes[0] & 0x0F;
            ASSERT_LE(length + 1, bytes.size()) << data;
            const std::vector<uint8_t> payload(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(length));
            // Every single-frame payload the tester sent must pass the analysis's own allow-list.
            EXPECT_TRUE(karv::VehicleAnalysis::admitted(payload)) << id << " " << data;
        }
    }
    EXPECT_GT(testerFrames, 10u);
    // At least four functional probes are expected across the runs. The first two must begin with
    // the same bytes, on the 11-bit id and then on the 29-bit id; the order is that of
    // traces.files() and of each file's lines.
    ASSERT_GE(functional.size(), 4u);
    EXPECT_EQ(functional[0].substr(0, 10), "7DF#020100");
    EXPECT_EQ(functional[1].substr(0, 15), "18DB33F1#020100");
}

}  // namespace
}  // namespace karv::app
