// Vehicle analysis and discovery through the built karv in control mode:
// parameters, run numbers, the configuration guard, cancel, and whole runs
// against a second karv whose vehicle the result must rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <iomanip>
#include <thread>

#include "karv/analysis/DiagnosticClient.h"
#include "karv/analysis/EthernetInventory.h"
#include "karv/app/ControlTestSupport.h"
#include "karv/analysis/VehicleAnalysis.h"

namespace karv::app {
namespace {

namespace fs = std::filesystem;
using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using nlohmann::json;

json call(ControlClient& client, const std::string& method, const json& params = nullptr) {
    json request = {{"method", method}};
    if (!params.is_null()) request["params"] = params;
    return client.request(request);
}

json fixtureBundle(const fs::path& dir) {
    json files = json::array();
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename() == "vehicle.json") continue;
        files.push_back({{"name", fs::relative(entry.path(), dir).generic_string()},
                         {"contents", karv::testing::readText(entry.path())}});
    }
    return {{"format", "karvelo.vehicle_bundle"},
            {"version", 1},
            {"vehicle_json", karv::testing::readText(dir / "vehicle.json")},
            {"ecu_files", files}};
}

fs::path ethernetFixture() { return fs::path(KARV_SOURCE_DIR) / "tests/karv/app/fixtures/ethernet"; }

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// handshake, so a tester connects and then hears nothing.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json status;
    while (std::chrono::steady_clock::now() < end) {
        status = call(client, "analysis_status");
        if (status["result"]["state"] != "running") return status["result"];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status["result"];
}

void expectError(const json& reply, const std::string& code, const std::string& message, const std::string& what) {
    EXPECT_EQ(reply["ok"], false) << what << ": " << reply;
    EXPECT_EQ(reply["error"]["code"], code) << what << ": " << reply;
    EXPECT_EQ(reply["error"]["message"], message) << what << ": " << reply;
    EXPECT_FALSE(reply["error"].contains("details")) << what << ": " << reply;
}

TEST(KarvAnalysisMethods, ParameterTableChangesNothing) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    const std::string enter = "Enter a vehicle host, valid TCP port and activation type";
    const json doip = {{"transport", "doip"}, {"vehicleHost", "127.0.0.1"}};
    const auto with = [](json base, const json& extra) {
        for (auto& [key, value] : extra.items()) base[key] = value;
        return base;
    };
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
    const json configBefore = call(client, "get_config")["result"];
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.params.dump();
        json request = {{"method", c.method}, {"id", 9}};
        if (!c.params.is_null()) request["params"] = c.params;
        const json reply = client.request(request);
        expectError(reply, c.code, c.message, what);
        EXPECT_EQ(reply.contains("id"), c.code != "E_INTERNAL") << what << ": " << reply;
    }
    EXPECT_EQ(call(client, "get_config")["result"], configBefore);
    // Nothing was installed: every run method answers the idle shapes, whatever "runId" says.
    for (const std::string method : {"analysis_status", "analysis_cancel", "analysis_result"}) {
        for (const json& runId : {json(1), json("x"), json(nullptr)}) {
            EXPECT_EQ(call(client, method, {{"runId", runId}})["result"], json({{"state", "idle"}})) << method;
        }
    }
    const json idleDiscovery = {{"state", "idle"}, {"vehicles", json::array()}};
    EXPECT_EQ(call(client, "analysis_discovery_status")["result"], idleDiscovery);
    EXPECT_EQ(call(client, "analysis_discovery_status", {{"runId", 0}})["result"], idleDiscovery);
    EXPECT_EQ(call(client, "analysis_discovery_cancel", {{"runId", 0.0}})["result"], idleDiscovery);
    EXPECT_EQ(call(client, "status")["result"]["vehicleAnalysis"], json({{"state", "idle"}}));
    // The interface list is the one this machine reports (no loopback).
    EXPECT_EQ(call(client, "list_ethernet_interfaces")["result"], desktop::ethernetInventory());
    // The eight methods "hello" lists are served.
    const json methods = call(client, "hello")["result"]["capabilities"]["methods"];
    EXPECT_EQ(methods.size(), 39u);
    for (const std::string method : {"analysis_start", "analysis_status", "analysis_cancel", "analysis_result",
                                     "list_ethernet_interfaces", "analysis_discover", "analysis_discovery_status",
                                     "analysis_discovery_cancel"}) {
        EXPECT_NE(std::find(methods.begin(), methods.end(), method), methods.end()) << method;
        const json reply = call(client, method, {{"runId", 0}});
        EXPECT_EQ(reply.dump().find("E_METHOD_UNKNOWN"), std::string::npos) << method << reply;
    }
}

TEST(KarvAnalysisMethods, FailedCanStartKeepsTheAdapterOptionsAndNumbersTheRuns) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    const json adapter = {{"enabled", false},  {"interface", "gs_usb:1d50:606f"}, {"bitrate", 250000},
                          {"canFd", true},      {"dataBitrate", 4000000},          {"listenOnly", true},
                          {"termination", true}};
    json reply = call(client, "apply_bundle",
                      {{"bundle", karv::testing::demoBundle()}, {"options", {{"services", {{"externalCan", adapter}}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const uint64_t rev = reply["result"]["rev"];
    // A closed port: the Nodalink adapter cannot be reached.
    const uint16_t closed = karv::testing::freePort();
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(closed);
    reply = call(client, "analysis_start", {{"interface", selector}, {"passiveListenMs", 0}});
    ASSERT_EQ(reply["ok"], false) << reply;
    EXPECT_EQ(reply["error"]["code"], "E_ANALYSIS_FAILED");
    const std::string failure = reply["error"]["message"];
    EXPECT_FALSE(failure.empty());
    json config = call(client, "get_config")["result"];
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
    for (const json& runId : {json(2), json(2.0), json(2u)}) {
        reply = call(client, "analysis_status", {{"runId", runId}});
        EXPECT_EQ(reply["result"]["runId"], 2) << runId << reply;
    }
    for (const std::string method : {"analysis_status", "analysis_result", "analysis_cancel"}) {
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
    KarvControlProcess karv({"--no-control-zeroconf", "--vehicle", (karv::testing::demoVehicleDir() / "vehicle.json").string()});
    ControlClient client(karv.port());
    SilentListener vehicle;
    json reply = call(client, "analysis_start", endlessHsfzStart(vehicle.port()));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["state"], "running");
    EXPECT_EQ(reply["result"]["runId"], 1);
    const uint64_t rev = call(client, "get_config")["result"]["rev"];

    const std::string guard = "Cancel the vehicle analysis before changing runtime configuration";
    for (const std::string method : {"start", "apply_bundle", "apply_ops", "activate_preset", "clear_config"}) {
        expectError(call(client, method, {{"nonsense", true}}), "E_ANALYSIS_ACTIVE", guard, method);
    }
    expectError(call(client, "analysis_start", {{"transport", 5}}), "E_ANALYSIS_ACTIVE",
                "An analysis is already running; cancel it first", "second start");
    for (const std::string method : {"get_config", "validate_bundle", "list_presets", "status", "health", "hello",
                                     "list_can_interfaces", "analysis_result"}) {
        const json answer = call(client, method, method == "validate_bundle" ? json{{"bundle", karv::testing::demoBundle()}} : json());
        EXPECT_NE(answer.dump().find("\"ok\":true"), std::string::npos) << method << answer;
    }
    EXPECT_EQ(call(client, "status")["result"]["vehicleAnalysis"]["state"], "running");
    EXPECT_EQ(call(client, "can_self_test", {{"interface", "nodalink:127.0.0.1:1"}, {"run", true}, {"mode", "tx_echo"},
                                             {"bitrate", 500000}})["result"],
              json({{"state", "busy"}}));
    // "stop" is not guarded: the vehicle goes, and with it the analysis.
    EXPECT_EQ(call(client, "analysis_status")["result"]["state"], "running");
    reply = call(client, "stop");
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(call(client, "analysis_status")["result"]["state"], "cancelled");
    EXPECT_EQ(reply["result"]["rev"], rev + 1);

    // A new run, cancelled through the API this time.
    reply = call(client, "analysis_start", endlessHsfzStart(vehicle.port()));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["runId"], 2);
    expectError(call(client, "apply_ops", {{"base_rev", rev + 1}, {"ops", json::array()}}), "E_ANALYSIS_ACTIVE", guard,
                "apply_ops");
    reply = call(client, "analysis_cancel", {{"runId", 2}});
    EXPECT_EQ(reply["result"]["state"], "cancelled") << reply;
    EXPECT_EQ(reply["result"]["runId"], 2);
    reply = call(client, "start");
    EXPECT_EQ(reply["ok"], true) << reply;
    // The result of a cancelled run is still there to collect.
    reply = call(client, "analysis_result", {{"runId", 2}});
    EXPECT_TRUE(reply["result"].contains("report")) << reply;
    EXPECT_TRUE(reply["result"].contains("bundle")) << reply;
}

TEST(KarvAnalysisMethods, DiscoveryOutsideANamespaceOnlyRefuses) {
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    // An interface that does not exist opens no socket on any network.
    json reply = call(client, "analysis_discover", {{"transport", "doip"}, {"ethernetInterface", "karvnone0"}});
    expectError(reply, "E_OP_INVALID", "No active IPv4 Ethernet interface available for vehicle discovery", "discover");
    EXPECT_EQ(call(client, "analysis_discovery_status")["result"],
              json({{"state", "idle"}, {"vehicles", json::array()}}));
}

// DoIP or HSFZ: karv A serves the fixture on 127.0.0.1, karv B reads it
// through the control API, and A serves B's result: every observed request
// asked again gets the observed bytes.
void ethernetRoundTrip(const std::string& transport) {
    KarvControlProcess serving({"--no-control-zeroconf"});
    ControlClient servingClient(serving.port());
    const uint16_t tcp = karv::testing::freePort();
    const uint16_t udp = karv::testing::freePort(SOCK_DGRAM);
    const json services = {{transport, {{"enabled", true}, {"host", "127.0.0.1"}, {"port", tcp}, {"udpPort", udp}}}};
    json reply = call(servingClient, "apply_bundle",
                      {{"bundle", fixtureBundle(ethernetFixture())}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;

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

    // The serving karv takes the analysed vehicle in place of the fixture.
    reply = call(servingClient, "apply_bundle", {{"bundle", result["bundle"]}, {"options", {{"services", services}}}});
    ASSERT_EQ(reply["ok"], true) << reply;

    desktop::DiagnosticClient tester;
    tester.start(transport, "127.0.0.1", tcp, transport == "doip" ? 0x0E80 : 0xF4, 0, "", 0);
    std::optional<std::vector<uint8_t>> answer;
    uint16_t answeredBy = 0;
    const auto pump = [&](double seconds, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < end) {
            tester.poll(
                [&](uint16_t source, uint16_t, const std::vector<uint8_t>& payload) {
                    // Response pending: wait on.
                    if (payload.size() == 3 && payload[0] == 0x7F && payload[2] == 0x78) return;
                    // The first final answer counts; ECUs that share the address may refuse after it.
                    if (answer) return;
                    answer = payload;
                    answeredBy = source;
                },
                [](std::optional<uint16_t>, bool) {}, [](uint16_t) {});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    pump(10, [&] { return tester.state() == desktop::DiagnosticClient::State::Ready; });
    ASSERT_EQ(tester.state(), desktop::DiagnosticClient::State::Ready);
    size_t asked = 0;
    for (const json& observation : report["observations"]) {
        std::vector<uint8_t> request;
        std::istringstream in(observation["request"].get<std::string>());
        std::string byte;
        while (in >> byte) request.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        const uint8_t service = request.at(0);
        const bool supportList = (service == 0x01 || service == 0x02 || service == 0x05 || service == 0x06 ||
                                  service == 0x09) &&
                                 request.size() >= 2 && (request[1] & 0x1F) == 0;
        if (supportList || service == 0x3E || request == std::vector<uint8_t>{0x1A, 0x80} ||
            request == std::vector<uint8_t>{0x1A, 0x81}) {
            continue;
        }
        const uint16_t target = static_cast<uint16_t>(observation["requestId"].get<uint32_t>());
        answer.reset();
        tester.send(target, request);
        pump(10, [&] { return answer.has_value(); });
        ++asked;
        ASSERT_TRUE(answer.has_value()) << observation.dump() << result["bundle"]["vehicle_json"].get<std::string>();
        std::ostringstream hex;
        for (size_t i = 0; i < answer->size(); ++i) {
            hex << (i ? " " : "") << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << int((*answer)[i]);
        }
        EXPECT_EQ(hex.str(), observation["response"].get<std::string>()) << observation.dump();
        EXPECT_EQ(answeredBy, target) << observation.dump();
    }
    EXPECT_GT(asked, 5u) << report.dump();
}

TEST(KarvAnalysisMethods, DoipRunRebuildsTheServedVehicle) { ethernetRoundTrip("doip"); }

TEST(KarvAnalysisMethods, HsfzRunRebuildsTheServedVehicle) { ethernetRoundTrip("hsfz"); }


// A karv that is not in control mode: the vehicle and its Nodalink adapter emulation.
class NodalinkKarv {
public:
    NodalinkKarv(const std::string& vehicle, const fs::path& traceDir) {
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = karv::testing::freePort();
            start({"--vehicle", vehicle, "--nodalink-tcp", std::to_string(port), "--nodalink-host", "127.0.0.1",
                   "--can-log", traceDir.string()});
            if (waitFor("Nodalink TCP listening on 127.0.0.1:" + std::to_string(port))) {
                port_ = port;
            } else {
                stop();
            }
        }
        if (port_ == 0) throw std::runtime_error("the Nodalink karv did not listen: " + output_);
    }
    ~NodalinkKarv() { stop(); }
    NodalinkKarv(const NodalinkKarv&) = delete;
    NodalinkKarv& operator=(const NodalinkKarv&) = delete;
    uint16_t port() const { return port_; }
    // Ends the program with SIGTERM so that its trace is complete.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    void start(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<std::string> all = {KARV_PROGRAM};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KARV_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    bool waitFor(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            output_.append(chunk, static_cast<size_t>(n));
        }
        return output_.find(text) != std::string::npos;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string output_;
};

TEST(KarvAnalysisMethods, CanRunThroughASecondKarvsNodalinkAdapter) {
    karv::testing::TempDir traces;
    NodalinkKarv vehicle((fs::path(KARV_SOURCE_DIR) / "tests/karv/analysis/fixtures/can/vehicle.json").string(),
                         traces.path());
    KarvControlProcess karv({"--no-control-zeroconf"});
    ControlClient client(karv.port());
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(vehicle.port());

    // A run that listens first, cancelled while it listens: the next run opens the same adapter again.
    json reply = call(client, "analysis_start", {{"interface", selector}, {"passiveListenMs", 10000}});
    ASSERT_EQ(reply["ok"], true) << reply << karv.output();
    EXPECT_EQ(reply["result"]["state"], "running");
    reply = call(client, "analysis_cancel", {{"runId", 1}});
    EXPECT_EQ(reply["result"]["state"], "cancelled") << reply;

    // A basic run to the end.
    reply = call(client, "analysis_start",
                 {{"interface", selector}, {"depth", "basic"}, {"passiveListenMs", 0}, {"timeoutMs", 300}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["runId"], 2);
    const json status = waitForEnd(client);
    ASSERT_EQ(status["state"], "completed") << status;
    EXPECT_EQ(status["phase"], "discovery");
    EXPECT_EQ(status["vin"], "WVWZZZ1KZ6W000001") << status;
    EXPECT_GE(status["ecus"].size(), 2u) << status;
    const json result = call(client, "analysis_result", {{"runId", 2}})["result"];
    EXPECT_TRUE(result["bundle"].contains("vehicle_json")) << result;

    // python-can reads the vehicle's trace: every frame the tester sent is one the allow-list admits.
    vehicle.stop();
    const auto files = traces.files();
    ASSERT_FALSE(files.empty());
    const karv::testing::ProgramResult frames =
        karv::testing::runProgram("/usr/bin/python3", {std::string(KARV_SOURCE_DIR) + "/tests/karv/read_candump.py",
                                                 files.front().string()});
    if (frames.out.find("No module named") != std::string::npos) GTEST_SKIP() << "python3-can is missing";
    ASSERT_EQ(frames.status, 0) << frames.out;
    std::istringstream lines(frames.out);
    std::string channel, id, extended, fd, data;
    size_t testerFrames = 0;
    std::string firstRequest;
    std::map<std::string, std::vector<uint8_t>> pending;
    while (lines >> channel >> id >> extended >> fd >> data) {
        const uint32_t identifier = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
        // Tester frames: requests to the diagnostic request identifiers (the ECUs answer on others).
        const bool request = identifier == 0x7DF || identifier == 0x18DB33F1 || (identifier >= 0x7E0 && identifier <= 0x7E7) ||
                             identifier == 0x200 || (identifier & 0xFFFF00FF) == 0x18DA00F1;
        if (!request) continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < data.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
        if (bytes.empty()) continue;
        const uint8_t kind = bytes[0] >> 4;
        if (kind == 0x3) continue;  // flow control
        ++testerFrames;
        if (firstRequest.empty()) firstRequest = id + "#" + data;
        if (kind == 0x0) {
            const size_t length = bytes[0] & 0x0F;
            ASSERT_LE(length + 1, bytes.size()) << data;
            const std::vector<uint8_t> payload(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(length));
            EXPECT_TRUE(karv::VehicleAnalysis::admitted(payload)) << id << " " << data;
        } else {
            ADD_FAILURE() << "the tester sent a multi-frame request: " << id << " " << data;
        }
    }
    EXPECT_GT(testerFrames, 5u) << frames.out;
    // The run opens with the functional OBD-II probe.
    EXPECT_EQ(firstRequest.substr(0, 10), "7DF#020100") << frames.out;
}


}  // namespace
}  // namespace karv::app
