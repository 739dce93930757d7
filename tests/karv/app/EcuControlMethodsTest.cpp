// ECU selection, the ECU control methods and the CAN tool methods, in process.
#include <gtest/gtest.h>

#include "karv/app/ControlTestSupport.h"
#include "karv/app/EcuSelection.h"
#include "karv/app/RuntimeFakes.h"
#include "net/FakePrograms.h"

namespace karv::app {
namespace {

using karv::testing::call;
using karv::testing::demoBundle;
using nlohmann::json;

json request(ControlRuntime& runtime, const std::string& method, const json& params, bool loopback = true) {
    return call(runtime, {{"method", method}, {"params", params}}, loopback);
}

class EcuMethods : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a fresh runtime with the demo bundle applied; a failed apply stops
        // the test in SetUp.
        ASSERT_EQ(call(runtime_, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    }
    ControlRuntime runtime_{""};
};

// The cases show the validation order: ecu type, then emptiness, where an empty ecu is not
// replaced by name. Then kind type, then the protocol prefix before ":", where an empty prefix is
// also rejected. Then request_id form, then ambiguity, then lookup. "7E0" without 0x is rejected,
// and a null request_id falls through to the requestId alias, whose error names that key.
TEST_F(EcuMethods, SelectorErrorsInOrder) {
    // Both demo engines share request 2016 (0x7E0) and reply 2024 (0x7E8), so the plain name
    // "Engine" matches both.
    const json ambiguousMatches = json::parse(R"([
        {"name":"Engine","protocol":"uds","reply_id":2024,"request_id":2016},
        {"name":"Engine","protocol":"obd2","reply_id":2024,"request_id":2016}])");
    const struct {
        json params;
        const char* code;
        const char* message;
        json details;
    } cases[] = {
        {{{"ecu", 5}, {"enabled", true}}, "E_OP_INVALID", "ecu must be a string", nullptr},
        {{{"ecu", ""}, {"name", "Engine"}, {"enabled", true}}, "E_OP_INVALID", "ecu must be a non-empty string", nullptr},
        {{{"enabled", true}}, "E_OP_INVALID", "ecu must be a non-empty string", nullptr},
        {{{"ecu", "Engine"}, {"kind", 1}, {"enabled", true}}, "E_OP_INVALID", "kind must be a string", nullptr},
        {{{"ecu", "can:Engine"}, {"enabled", true}}, "E_OP_INVALID", "protocol must be one of: uds, kwp, obd2", nullptr},
        {{{"ecu", ":Engine"}, {"enabled", true}}, "E_OP_INVALID", "protocol must be one of: uds, kwp, obd2", nullptr},
        {{{"ecu", "Engine"}, {"request_id", "7E0"}, {"enabled", true}}, "E_OP_INVALID",
         "request_id must be an unsigned integer or hex string", nullptr},
        {{{"ecu", "Engine"}, {"request_id", nullptr}, {"requestId", -1}, {"enabled", true}}, "E_OP_INVALID",
         "requestId must be an unsigned integer or hex string", nullptr},
        {{{"ecu", "Engine"}, {"enabled", true}}, "E_OP_INVALID",
         "ECU selector is ambiguous; include protocol or request_id", {{"ecu", "Engine"}, {"matches", ambiguousMatches}}},
        {{{"ecu", "Brakes"}, {"enabled", true}}, "E_OP_TARGET_NOT_FOUND", "ECU not found", {{"ecu", "Brakes"}}},
        {{{"ecu", "uds:Engine"}, {"protocol", "uds"}, {"enabled", true}}, "E_OP_TARGET_NOT_FOUND", "ECU not found",
         {{"ecu", "uds:Engine"}, {"protocol", "uds"}}},
        {{{"ecu", "kwp:Engine"}, {"request_id", "0x7E0"}, {"enabled", true}}, "E_OP_TARGET_NOT_FOUND", "ECU not found",
         {{"ecu", "Engine"}, {"protocol", "kwp"}, {"request_id", 2016}}},
    };
    for (const auto& c : cases) {
        const json reply = request(runtime_, "set_ecu_enabled", c.params);
        EXPECT_EQ(reply["error"]["code"], c.code) << c.params;
        EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
        // A null expectation means the error must have no details key at all.
        if (c.details.is_null()) {
            EXPECT_FALSE(reply["error"].contains("details")) << c.params;
        } else {
            EXPECT_EQ(reply["error"]["details"], c.details) << c.params;
        }
    }
    // A runtime without a loaded vehicle refuses with E_CONSTRAINT, even for an invalid ecu, so
    // the running check comes before selector validation.
    ControlRuntime empty("");
    EXPECT_EQ(request(empty, "set_ecu_arming", {{"ecu", 5}})["error"]["message"], "runtime is not running");
    EXPECT_EQ(request(empty, "set_ecu_arming", {{"ecu", 5}})["error"]["code"], "E_CONSTRAINT");
}

TEST_F(EcuMethods, SelectionForms) {
    const struct {
        json params;
        const char* protocol;
    } cases[] = {
        {{{"ecu", "uds:Engine"}}, "uds"},
        {{{"name", "Engine"}, {"protocol", "OBD2"}}, "obd2"},
        {{{"ecu", nullptr}, {"ecu_name", "Transmission"}}, "kwp"},
        {{{"ecu_id", "Transmission"}, {"protocol", ""}}, "kwp"},
        {{{"ecu", "Engine"}, {"kind", "Uds"}, {"requestId", 2016}}, "uds"},
    };
    for (const auto& c : cases) {
        std::string code;
        std::string message;
        json details;
        const auto ecu = selectRuntimeEcu(runtime_.loadedRuntime.get(), c.params, code, message, details);
        ASSERT_TRUE(ecu.has_value()) << c.params << " " << message;
        EXPECT_EQ(ecu->protocol, c.protocol) << c.params;
        // code stays empty on success.
        EXPECT_EQ(code, "") << "success leaves the out-parameters alone";
    }
}

TEST_F(EcuMethods, EnabledAndArmingFlags) {
    // The test takes participants[0] to be the UDS engine of the demo bundle.
    Participant* uds = runtime_.loadedRuntime->participants[0].get();
    json reply = request(runtime_, "set_ecu_enabled", {{"ecu", "uds:Engine"}, {"enabled", nullptr}});
    EXPECT_EQ(reply["error"]["message"], "enabled must be a boolean");
    // enabled:false clears both the receive and the transmit flag.
    reply = request(runtime_, "set_ecu_enabled", {{"ecu", "uds:Engine"}, {"enabled", false}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["ecu"]["name"], "Engine");
    EXPECT_FALSE(runtime_.bus.participantArming(*uds).receive);
    EXPECT_FALSE(runtime_.bus.participantArming(*uds).transmit);

    // The cases run in order on the same ECU, so each expected pair is the state after that step.
    // A specific flag overrides enabled, as in enabled:false with tx_armed:true. A null rx_armed
    // falls through to rxArmed, and rx or tx act as aliases. A failing case leaves the previous
    // flags unchanged, even when another flag in it was valid.
    const struct {
        json params;
        bool receive;
        bool transmit;
        const char* error;
    } cases[] = {
        {{{"rx", true}}, true, false, ""},
        {{{"enabled", false}, {"tx_armed", true}}, false, true, ""},
        {{{"txArmed", false}, {"rxArmed", true}}, true, false, ""},
        {{{"enabled", true}}, true, true, ""},
        {{{"rx_armed", nullptr}, {"rxArmed", false}}, false, true, ""},
        {{{"unrelated", 1}}, false, true, "set_ecu_arming requires enabled:boolean or rx_armed/tx_armed booleans"},
        {{{"rxArmed", "no"}}, false, true, "rxArmed must be a boolean"},
        {{{"enabled", 1}}, false, true, "enabled must be a boolean"},
        {{{"tx", "yes"}, {"rx", true}}, false, true, "tx must be a boolean"},
    };
    for (const auto& c : cases) {
        json params = c.params;
        params["ecu"] = "uds:Engine";
        reply = request(runtime_, "set_ecu_arming", params);
        EXPECT_EQ(reply["ok"], std::string(c.error).empty()) << params << reply;
        if (*c.error) {
            EXPECT_EQ(reply["error"]["message"], c.error) << params;
        }
        EXPECT_EQ(runtime_.bus.participantArming(*uds).receive, c.receive) << params;
        EXPECT_EQ(runtime_.bus.participantArming(*uds).transmit, c.transmit) << params;
    }
}

TEST_F(EcuMethods, CanSelfTestChecksAndBusy) {
    const struct {
        json params;
        const char* error;
    } cases[] = {
        {json::object(), "CAN self-test requires an interface and a boolean run flag"},
        {{{"interface", ""}}, "CAN self-test requires an interface and a boolean run flag"},
        {{{"interface", "gs_usb"}, {"run", nullptr}}, "CAN self-test requires an interface and a boolean run flag"},
        {{{"interface", "gs_usb"}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", 9999}},
         "Invalid CAN self-test mode or bitrate"},
        {{{"interface", "gs_usb"}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", 1000001}},
         "Invalid CAN self-test mode or bitrate"},
        {{{"interface", "gs_usb"}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", 500000.0}},
         "Invalid CAN self-test mode or bitrate"},
        {{{"interface", "gs_usb"}, {"run", true}, {"bitrate", 500000}}, "Invalid CAN self-test mode or bitrate"},
    };
    for (const auto& c : cases) {
        const json reply = request(runtime_, "can_self_test", c.params);
        EXPECT_EQ(reply["error"]["code"], "E_OP_INVALID") << c.params;
        EXPECT_EQ(reply["error"]["message"], c.error) << c.params;
    }
    // Without a run flag the call only reports a state.
    EXPECT_TRUE(request(runtime_, "can_self_test", {{"interface", "gs_usb"}})["result"].contains("state"));
    // "externalCan" enabled in the options, even unattached: the adapter may be in use.
    runtime_.currentOptions["services"]["externalCan"] = {{"enabled", true}, {"interface", "gs_usb"}};
    // Both range limits pass validation and then report busy, because externalCan is enabled for
    // the same interface.
    for (int bitrate : {10000, 1000000}) {
        const json reply = request(runtime_, "can_self_test",
                                   {{"interface", "gs_usb"}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", bitrate}});
        EXPECT_EQ(reply["result"], json::parse(R"({"state":"busy"})")) << bitrate;
    }
}

TEST_F(EcuMethods, OwnerPidFormsAndLoopbackOnly) {
    const struct {
        json value;
        json expected;  // null: cleared; a string: error
    } cases[] = {
        {4242, 4242},
        {"0x10", 16},
        {2147483647, 2147483647},
        {"0x7FFFFFFF", 2147483647},
        {2147483648u, "error"},
        {"4294967295", "error"},  // beyond pid_t: kill() would read it as a process group
        {nullptr, nullptr},
        {0, nullptr},
        {"0", nullptr},
        {"", nullptr},
        {4294967296ull, "error"},
        {-5, "error"},
        {1.0, "error"},
        {"00", "error"},
        {"0x0", "error"},
        {true, "error"},
        {json::array(), "error"},
    };
    for (const auto& c : cases) {
        const json reply = request(runtime_, "set_owner_pid", {{"owner_pid", c.value}});
        if (c.expected == "error") {
            EXPECT_EQ(reply["error"]["message"], "owner_pid must be a positive integer or null") << c.value;
        } else {
            EXPECT_EQ(reply["result"], json({{"ownerPid", c.expected}})) << c.value;
            // A cleared owner is stored as 0.
            EXPECT_EQ(runtime_.ownerPid.load(), c.expected.is_null() ? 0u : c.expected.get<uint32_t>());
        }
    }
    // Only owner_pid is read; a request with just the camelCase key fails instead of clearing.
    EXPECT_EQ(request(runtime_, "set_owner_pid", {{"ownerPid", 5}})["error"]["message"],
              "owner_pid must be a positive integer or null");
    runtime_.ownerPid = 77;
    // Over a non-loopback connection the call is refused and the stored pid stays 77.
    const json remote = request(runtime_, "set_owner_pid", {{"owner_pid", 1}}, false);
    EXPECT_EQ(remote["error"]["code"], "E_OP_INVALID");
    EXPECT_EQ(remote["error"]["message"], "owner_pid can only be set over a loopback connection");
    EXPECT_EQ(runtime_.ownerPid.load(), 77u);
}

TEST_F(EcuMethods, InterfacesListerAndDiscovery) {
    // A non-boolean probe surfaces as E_INTERNAL, while empty params succeed.
    EXPECT_EQ(request(runtime_, "list_can_interfaces", {{"probe", "yes"}})["error"]["code"], "E_INTERNAL");
    EXPECT_EQ(request(runtime_, "list_can_interfaces", json::object())["ok"], true);
}

TEST_F(EcuMethods, DiscoverEnetBrokerThroughAvahiBrowse) {
    {
        // FakePrograms provides a scripted avahi-browse within this block.
        karv::nettest::FakePrograms fakes;
        // The "=" record gives the host name, the address and port 8443, and its "tls=on" TXT
        // entry makes the URL https.
        fakes.add("avahi-browse", "printf '%s\\n' '+;eth0;IPv4;broker;_enetbroker._tcp;local' "
                                  "'=;eth0;IPv4;broker;_enetbroker._tcp;local;golf.local;192.168.1.7;8443;\"tls=on\"'");
        const json found = request(runtime_, "discover_enet_broker", json::object());
        EXPECT_EQ(found["result"],
                  json({{"url", "https://192.168.1.7:8443"}, {"host", "192.168.1.7"}, {"name", "golf.local"}}))
            << found;
    }
    {
        // A browser that never stops printing: cut, and the reply as usual.
        karv::nettest::FakePrograms fakes;
        // After one resolved record, `yes` prints forever. The output is cut at 1 MiB, and the
        // record without TLS gives an http URL.
        fakes.add("avahi-browse", "echo '=;eth0;IPv4;broker;_enetbroker._tcp;local;golf.local;192.168.1.7;8443'\n"
                                  "exec yes '+;eth0;IPv4;noise;_enetbroker._tcp;local'");
        ::testing::internal::CaptureStdout();
        const json found = request(runtime_, "discover_enet_broker", json::object());
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(found["result"],
                  json({{"url", "http://192.168.1.7:8443"}, {"host", "192.168.1.7"}, {"name", "golf.local"}}))
            << found;
        EXPECT_NE(console.find("avahi-browse output cut at 1 MiB"), std::string::npos) << console;
    }
    // A browser that prints nothing and no browser at all fail the same way, with no details.
    for (const bool present : {true, false}) {
        karv::nettest::FakePrograms fakes;
        if (present) fakes.add("avahi-browse", "true");
        const json discovery = request(runtime_, "discover_enet_broker", json::object());
        EXPECT_EQ(discovery["error"]["code"], "E_DISCOVERY_FAILED");
        EXPECT_EQ(discovery["error"]["message"],
                  "Zeroconf service 'enet-service-broker._enetbroker._tcp' was not found on the local network")
            << present;
        EXPECT_FALSE(discovery["error"].contains("details"));
    }
}

class FixedLister : public CanInterfaceLister {
public:
    // Echoes the probe flag, so the test can see what the runtime passed in.
    json listCanInterfaces(bool probe) override { return {{"probed", probe}}; }
};

TEST(CanTools, ListerReplacesTheInventory) {
    ControlRuntimeOptions options;
    options.canInterfaceLister = std::make_unique<FixedLister>();
    ControlRuntime runtime("", std::move(options));
    // The runtime returns the lister's JSON as the result unchanged.
    EXPECT_EQ(request(runtime, "list_can_interfaces", {{"probe", true}})["result"], json::parse(R"({"probed":true})"));
}

}  // namespace
}  // namespace karv::app
