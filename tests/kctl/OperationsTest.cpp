/*
 * Checks the client operation helpers against a ScriptedNode that answers from the answer fixture,
 * then parses the recorded request lines to compare the exact parameters sent. Service helpers
 * read status_light to order dependent services, and apply_ops reads get_config for the base
 * revision before it sends. The tests therefore also check which methods reached the node and in
 * what order. Failure cases use failureOf to compare the thrown message.
 */
#include "kctl/client/Operations.h"

#include <gtest/gtest.h>

#include "kctl/client/CanInterfaces.h"
#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/Support.h"

namespace karv::client {
namespace {

using namespace std::chrono_literals;
using karv::testing::failureOf;
using karv::testing::NodeConnection;
using karv::testing::ScriptedNode;
using nlohmann::json;

const std::vector<std::string> kMethods = {"status_light", "get_config", "apply_ops", "set_ecu_enabled",
                                           "apply_bundle", "list_can_interfaces"};

// A node whose status shows doip and logger enabled, at revision 7.
json answer(const std::string& method, const json&) {
    // The status includes a non-boolean enabled value and an entry without a key, and both must be
    // ignored when dependents are collected.
    if (method == "status_light")
        return json::parse(R"({"snapshot":{"services":[
            {"key":"canBus","enabled":true},{"key":"doip","enabled":true},{"key":"hsfz","enabled":false},
            {"key":"logger","enabled":true},{"key":"elm327","enabled":"yes"},{"enabled":true}]}})");
    if (method == "get_config")
        return json::parse(R"({"rev":7,"config":{"options":{"bus":{"bitrate":250000},"services":{"doip":true}}}})");
    if (method == "list_can_interfaces")
        return json::parse(R"([{"name":"can0"},{"name":""},{"name":5},{"x":1},7,{"name":"gs_usb:1","state":"ok"}])");
    // Every other method, apply_ops included, gets revision 8.
    return json{{"rev", 8}, {"effects", {"x"}}};
}

// node is declared first so that its port exists when client is initialised from it.
struct Node {
    ScriptedNode node{karv::testing::standardHandler(answer, kMethods)};
    ControlClient client{"127.0.0.1", node.port(), 3000ms};
    std::vector<json> requests() {
        std::vector<json> out;
        for (const std::string& line : node.lines()) out.push_back(json::parse(line));
        return out;
    }
};

json op(const std::string& service, bool enabled) {
    return json{{"kind", "service.set_enabled"}, {"service", service}, {"enabled", enabled}};
}

TEST(Operations, EnableOpsComposeInTheNodesOrder) {
    Node n;
    // Enabling hsfz puts a canBus enable ahead of it, even though canBus is already enabled.
    EXPECT_EQ(enable_ops(n.client, "hsfz", true), json::array({op("canBus", true), op("hsfz", true)}));
    EXPECT_EQ(enable_ops(n.client, "canBus", true), json::array({op("canBus", true)}));
    EXPECT_EQ(enable_ops(n.client, "DoIP", false), json::array({op("doip", false)}));
    // None of the three calls above contacted the node.
    EXPECT_EQ(n.node.methods(), (std::vector<std::string>{}));
    // Disabling canBus, matched without regard to case, first disables its enabled dependents doip
    // and logger; hsfz is off and elm327's enabled is not true, so both are left out.
    EXPECT_EQ(enable_ops(n.client, "canbus", false),
              json::array({op("doip", false), op("logger", false), op("canBus", false)}));
    EXPECT_EQ(n.node.methods(), (std::vector<std::string>{"hello", "status_light"}));
}

TEST(Operations, ApplyOpsSendsTheRevisionItRead) {
    Node n;
    const json result = apply_ops(n.client, enable_ops(n.client, "doip", true), false);
    EXPECT_EQ(result["rev"], 8);
    // base_rev is the 7 that get_config returned, and the ops list the canBus enable before doip.
    EXPECT_EQ(n.node.lines().back(),
              R"({"id":3,"method":"apply_ops","params":{"base_rev":7,"dry_run":false,"ops":[{"enabled":true,"kind":"service.set_enabled","service":"canBus"},{"enabled":true,"kind":"service.set_enabled","service":"doip"}]}})");
    // A float, a string or a missing rev is refused after get_config, so apply_ops is never sent.
    for (const json& rev : {json(7.0), json("7"), json()}) {
        ScriptedNode node(karv::testing::standardHandler(
            [&](const std::string& method, const json&) {
                json r = json::object();
                if (method == "get_config" && !rev.is_null()) r["rev"] = rev;
                return r;
            },
            kMethods));
        ControlClient client("127.0.0.1", node.port(), 3000ms);
        EXPECT_EQ(failureOf([&] { apply_ops(client, json::array(), true); }), "get_config did not return an integer rev");
        EXPECT_EQ(node.methods(), (std::vector<std::string>{"hello", "get_config"}));
    }
    ScriptedNode refusing(karv::testing::standardHandler(
        [](const std::string& method, const json&) {
            // An __error value becomes an error reply, and the client quotes the error object in
            // its message.
            if (method == "apply_ops") return json{{"__error", {{"code", "E_REV_MISMATCH"}, {"message", "stale"}}}};
            return json{{"rev", uint64_t{9}}};
        },
        kMethods));
    ControlClient client("127.0.0.1", refusing.port(), 3000ms);
    EXPECT_EQ(failureOf([&] { apply_ops(client, json::array(), true); }),
              R"(Control API rejected apply_ops: {"code":"E_REV_MISMATCH","message":"stale"})");
    // A uint64_t rev still counts as an integer and becomes base_rev 9.
    EXPECT_EQ(json::parse(refusing.lines().back())["params"]["base_rev"], 9);
}

TEST(Operations, PatchService) {
    {
        Node n;
        // The display name External CAN maps to externalCan, enabling it puts a canBus enable
        // first, and the final true appears as dry_run.
        patch_service(n.client, "External CAN", json{{"enabled", true}, {"interface", "can0"}}, true);
        const json ops = n.requests().back()["params"]["ops"];
        EXPECT_EQ(ops, json::array({op("canBus", true), {{"kind", "service.patch"}, {"service", "externalCan"},
                                                         {"patch", {{"enabled", true}, {"interface", "can0"}}}}}));
        EXPECT_EQ(n.requests().back()["params"]["dry_run"], true);
    }
    {
        Node n;
        // The string "true" is not a boolean, so no dependency op is added.
        patch_service(n.client, "externalCan", json{{"enabled", "true"}}, false);
        EXPECT_EQ(n.requests().back()["params"]["ops"].size(), 1u);
    }
    {
        Node n;
        // A patch that disables canBus is preceded by disabling doip and logger.
        patch_service(n.client, "canBus", json{{"enabled", false}}, false);
        EXPECT_EQ(n.requests().back()["params"]["ops"],
                  json::array({op("doip", false), op("logger", false),
                               {{"kind", "service.patch"}, {"service", "canBus"}, {"patch", {{"enabled", false}}}}}));
    }
    Node n;
    EXPECT_EQ(failureOf([&] { patch_service(n.client, "doip", json::array({1}), false); }), "Patch must be a JSON object");
    // A non-object patch fails before any connection is made.
    EXPECT_EQ(n.node.connections(), 0);
}

TEST(Operations, SetEcuAndLoadBundle) {
    Node n;
    // An empty protocol and a null request id leave those keys out of the params.
    set_ecu(n.client, "Engine", false, "", json());
    EXPECT_EQ(n.requests().back()["params"], json({{"ecu", "Engine"}, {"enabled", false}}));
    set_ecu(n.client, "Engine", true, "uds", json(0x7E0));
    EXPECT_EQ(n.requests().back()["params"],
              json({{"ecu", "Engine"}, {"enabled", true}, {"protocol", "uds"}, {"request_id", 0x7E0}}));

    const json bundle = {{"format", "karvelo.vehicle_bundle"}};
    load_bundle(n.client, bundle, false);
    EXPECT_EQ(n.requests().back()["params"],
              json({{"bundle", bundle}, {"options", {{"bus", {{"bitrate", 250000}}}, {"services", {{"doip", true}}}}}}));
    const std::size_t before = n.node.lines().size();
    load_bundle(n.client, bundle, true);
    // With the flag set, only one request is sent and both option groups are empty objects.
    EXPECT_EQ(n.node.lines().size(), before + 1);
    EXPECT_EQ(n.requests().back()["params"]["options"], json({{"bus", json::object()}, {"services", json::object()}}));

    ScriptedNode partial(karv::testing::standardHandler(
        [](const std::string&, const json&) { return json::parse(R"({"config":{"options":{"bus":{"a":1},"services":5}}})"); },
        kMethods));
    ControlClient client("127.0.0.1", partial.port(), 3000ms);
    load_bundle(client, bundle, false);
    // A non-object services value becomes an empty object, an object bus is kept, and no rev is
    // required.
    EXPECT_EQ(json::parse(partial.lines().back())["params"]["options"], json({{"bus", {{"a", 1}}}, {"services", json::object()}}));
}

TEST(Operations, CanInterfacesKeepNamedEntries) {
    Node n;
    const json entries = can_interfaces(n.client);
    // Only objects with a non-empty string name are kept, so "", 5, the entry without a name and
    // the bare 7 are dropped.
    EXPECT_EQ(entries, json::parse(R"([{"name":"can0"},{"name":"gs_usb:1","state":"ok"}])"));
}

TEST(Operations, ServiceOptionCatalogue) {
    // service_options needs no node; it returns a fixed catalogue with a single entry.
    const json options = service_options();
    ASSERT_TRUE(options.is_array());
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0]["service"], "externalCan");
    EXPECT_EQ(options[0]["options"][0]["source"], json({{"kind", "kctl-command"}, {"command", "can-interfaces"}, {"json", true}}));
    EXPECT_EQ(options[0]["apply"]["rules"][0]["patch"], json({{"canFd", false}}));
    EXPECT_EQ(options[0]["apply"]["also_enable"], json::array({"canBus"}));
}

}  // namespace
}  // namespace karv::client
