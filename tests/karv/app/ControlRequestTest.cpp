// Request envelope, "hello" and the configuration methods, in process.
#include <gtest/gtest.h>

#include <set>

#include "karv/app/ControlTestSupport.h"

namespace karv::app {
namespace {

using karv::testing::call;
using karv::testing::callLine;
using karv::testing::demoBundle;
using nlohmann::json;

// Each case is a raw request line and the error it must produce. A reply echoes "id" only when the
// request's id is a string or an integer: 1.5 and true are dropped, while -3 and
// 18446744073709551615 (2^64-1) come back unchanged. Two objects on one line and a trailing //
// comment are both parse errors. "HELLO" is an unknown method, so method names are matched case by
// case.
TEST(ControlRequest, EnvelopeErrors) {
    // An empty vehicle path leaves the runtime with nothing loaded, and none of these lines
    // reaches a method anyway.
    ControlRuntime runtime("");
    const struct {
        std::string line;
        const char* code;
        const char* message;  // empty: any (parser text)
        json id;              // null: no id in the reply
    } cases[] = {
        {"", "E_PARSE_JSON", "", nullptr},
        {"   ", "E_PARSE_JSON", "", nullptr},
        {R"({"method":"hello"}{"method":"hello"})", "E_PARSE_JSON", "", nullptr},
        {R"({"method":"hello"} // note)", "E_PARSE_JSON", "", nullptr},
        {"[1]", "E_REQUEST_SHAPE", "request must be a JSON object", nullptr},
        {R"("hello")", "E_REQUEST_SHAPE", "request must be a JSON object", nullptr},
        {"{}", "E_REQUEST_SHAPE", "method is required and must be a string", nullptr},
        {R"({"id":7,"method":5})", "E_REQUEST_SHAPE", "method is required and must be a string", 7},
        {R"({"id":5})", "E_REQUEST_SHAPE", "method is required and must be a string", 5},
        {R"({"id":"x","method":"hello","params":[]})", "E_REQUEST_SHAPE", "params must be an object when present",
         "x"},
        {R"({"id":"a","method":"nope"})", "E_METHOD_UNKNOWN", "unknown method", "a"},
        {R"({"id":1.5,"method":"nope"})", "E_METHOD_UNKNOWN", "unknown method", nullptr},
        {R"({"id":true,"method":"nope"})", "E_METHOD_UNKNOWN", "unknown method", nullptr},
        {R"({"id":-3,"method":"nope"})", "E_METHOD_UNKNOWN", "unknown method", -3},
        {R"({"id":18446744073709551615,"method":"HELLO"})", "E_METHOD_UNKNOWN", "unknown method",
         18446744073709551615ull},
    };
    for (const auto& c : cases) {
        const json reply = callLine(runtime, c.line);
        EXPECT_EQ(reply["ok"], false) << c.line;
        EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
        // c.message is a C string, so *c.message is its first character, and an empty message
        // skips the text check.
        if (*c.message) {
            EXPECT_EQ(reply["error"]["message"], c.message) << c.line;
        }
        // No envelope error carries a "details" object.
        EXPECT_FALSE(reply["error"].contains("details")) << c.line;
        // A null expected id means the "id" key is absent from the reply, not present with a null
        // value.
        if (c.id.is_null()) {
            EXPECT_FALSE(reply.contains("id")) << c.line;
        } else {
            EXPECT_EQ(reply["id"], c.id) << c.line;
        }
    }
}

// hello(n) puts n nested arrays under params.x, so the document has 2 + n levels against a limit
// of 256.
TEST(ControlRequest, NestingIsLimitedAsForVehicleDocuments) {
    ControlRuntime runtime("");
    // The line's object and "params" are two levels; "x" brings the rest.
    const auto hello = [](int levels) {
        return R"({"id":1,"method":"hello","params":{"x":)" + std::string(levels, '[') + std::string(levels, ']') +
               "}}";
    };
    // 2 + 254 = 256 levels is exactly at the limit, so the request is still accepted and answered
    // with its id.
    const json deepest = callLine(runtime, hello(254));
    EXPECT_EQ(deepest["ok"], true);
    EXPECT_EQ(deepest["id"], 1);
    // 2 + 255 = 257 levels is refused as a parse error, so even the id 1 is lost.
    const json refused = callLine(runtime, hello(255));
    // Comparing the whole reply also proves that there are no "details" and no "id".
    EXPECT_EQ(refused, json::parse(R"({"error":{"code":"E_PARSE_JSON",
        "message":"JSON document nesting exceeds 256 levels"},"ok":false})"));
}

// The reply text has no whitespace and its object keys in alphabetical order ("error", "id", "ok";
// "id", "ok", "result"), so callers can compare it byte for byte.
TEST(ControlRequest, ReplyTextIsCompactAndKeyOrdered) {
    ControlRuntime runtime("");
    EXPECT_EQ(runtime.handleJsonRequest(R"({"id":"q","method":"nope"})"),
              R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"id":"q","ok":false})");
    // stop succeeds on a runtime that never ran and still raises the revision from 0 to 1.
    EXPECT_EQ(runtime.handleJsonRequest(R"({"id":"s","method":"stop"})"),
              R"({"id":"s","ok":true,"result":{"rev":1,"stopped":true}})");
}

// hello ignores params: a null params and an object with an unknown member give identical replies.
// The method list has a fixed order, checked at indexes 0, 30 and 31, and the set comparison shows
// that its 39 names are distinct.
TEST(ControlRequest, HelloListsEveryMethodAndItsCapabilities) {
    ControlRuntime runtime("");
    const json plain = call(runtime, {{"method", "hello"}, {"params", nullptr}});
    const json withParams = call(runtime, {{"method", "hello"}, {"params", {{"anything", 1}}}});
    ASSERT_EQ(plain["ok"], true);
    EXPECT_EQ(plain, withParams);
    const json& result = plain["result"];
    // Two version numbers are reported side by side under different spellings, with different
    // values.
    EXPECT_EQ(result["apiVersion"], 6);
    EXPECT_EQ(result["api_version"], 1);
    EXPECT_EQ(result["identification"],
              json::parse(R"({"git_revision":"1025","name":"karvelopp","version":"1.7.1025","version_major":1,
                              "version_minor":7})"));
    const json& methods = result["capabilities"]["methods"];
    ASSERT_EQ(methods.size(), 39u);
    EXPECT_EQ(methods[0], "hello");
    EXPECT_EQ(methods[30], "discover_enet_broker");
    EXPECT_EQ(methods[31], "analysis_start");
    EXPECT_EQ(std::set<std::string>(methods.begin(), methods.end()).size(), 39u);
    // externalKLine is listed but not available, which is why apply_ops below rejects enabling it
    // with E_CONSTRAINT.
    EXPECT_EQ(result["capabilities"]["service_capabilities"]["externalKLine"]["available"], false);
    EXPECT_EQ(result["capabilities"]["transport"]["subscribe_delta_param"], "params.stream.connection_log_delta");
}

// A freshly built runtime has revision 0, no active preset, empty bus and services option objects
// and an empty bundle.
TEST(ControlRequest, GetConfigOfAFreshRuntime) {
    ControlRuntime runtime("");
    const json reply = call(runtime, {{"method", "get_config"}});
    EXPECT_EQ(reply["result"]["rev"], 0);
    EXPECT_EQ(reply["result"]["activePreset"], nullptr);
    EXPECT_EQ(reply["result"]["config"]["options"], json::parse(R"({"bus":{},"services":{}})"));
    // dump() pins the exact text, so the bundle's key set, its key order and the empty
    // vehicle_json are all fixed.
    EXPECT_EQ(reply["result"]["config"]["bundle"].dump(),
              R"({"ecu_files":[],"format":"karvelo.vehicle_bundle","vehicle_json":"","version":1})");
}

// validate_bundle reports content problems as ok:true with valid:false and a list of messages.
// Shape problems of the bundle itself come back as an E_OP_INVALID error instead.
TEST(ControlRequest, ValidateBundleNeverTouchesTheRuntime) {
    ControlRuntime runtime("");
    json duplicate = demoBundle();
    // Appending the first ECU file again gives two entries with the same name.
    duplicate["ecu_files"].push_back(duplicate["ecu_files"][0]);
    json broken = demoBundle();
    // "{" is not valid JSON, so the vehicle loader itself rejects this bundle.
    broken["vehicle_json"] = "{";
    const struct {
        json params;
        bool ok;
        json result;
        const char* message;
    } cases[] = {
        {{{"bundle", demoBundle()}}, true, {{"valid", true}, {"errors", json::array()}}, ""},
        {{{"bundle", duplicate}},
         true,
         {{"valid", false}, {"errors", {"bundle.ecu_files contains duplicate name 'ecus/engine-uds.json'"}}},
         ""},
        {{{"bundle", 5}}, false, nullptr, "bundle must be an object"},
        {{{"bundle", {{"version", 2}}}}, false, nullptr, "bundle.version unsupported"},
        {{{"bundle", json::object()}}, false, nullptr, "bundle.vehicle_json must be a string"},
    };
    for (const auto& c : cases) {
        const json reply = call(runtime, {{"method", "validate_bundle"}, {"params", c.params}});
        EXPECT_EQ(reply["ok"], c.ok) << reply;
        if (c.ok) {
            EXPECT_EQ(reply["result"], c.result);
        } else {
            EXPECT_EQ(reply["error"]["code"], "E_OP_INVALID");
            EXPECT_EQ(reply["error"]["message"], c.message);
        }
    }
    // A loader failure is still a validation result, not an error reply, and it yields exactly one
    // message.
    const json loaderRejects = call(runtime, {{"method", "validate_bundle"}, {"params", {{"bundle", broken}}}});
    EXPECT_EQ(loaderRejects["result"]["valid"], false);
    EXPECT_EQ(loaderRejects["result"]["errors"].size(), 1u);
    // After every case the revision is still 0 and nothing is loaded, so validating never applies
    // a bundle.
    EXPECT_EQ(runtime.revision, 0u);
    EXPECT_EQ(runtime.loadedRuntime, nullptr);
}

// The cases follow the order in which apply_ops checks its input. base_rev must be an integer, so
// 3.0 is refused as missing. It must then equal the current revision, and only after that are ops
// inspected, which is why {"ops":5} with base_rev 4 reports E_REV_MISMATCH. Each op is then
// checked in turn for shape, kind, target and availability, and op_index names the first one that
// fails. E_APPLY_FAILED comes from checking the resulting configuration.
TEST(ControlRequest, ApplyOpsErrorsInOrder) {
    ControlRuntime runtime("");
    // When valid copies of this op come first, op_index still counts from zero across the whole
    // list, as the cases with index 1 and 2 show.
    const json okOp = {{"kind", "service.set_enabled"}, {"service", "canBus"}, {"enabled", true}};
    const struct {
        json params;
        const char* code;
        const char* message;
        json details;
    } cases[] = {
        {{{"ops", {okOp}}}, "E_OP_INVALID", "base_rev is required", nullptr},
        {{{"base_rev", 3.0}, {"ops", {okOp}}}, "E_OP_INVALID", "base_rev is required", nullptr},
        {{{"base_rev", 4}, {"ops", 5}}, "E_REV_MISMATCH", "base_rev does not match current revision",
         {{"current_rev", 0}}},
        {{{"base_rev", 0}, {"ops", json::array()}}, "E_OP_INVALID", "ops must be a non-empty array", nullptr},
        {{{"base_rev", 0}, {"ops", {okOp, okOp, 7}}}, "E_OP_INVALID", "op must be an object", {{"op_index", 2}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", 1}}}}}, "E_OP_INVALID", "op.kind must be a string", {{"op_index", 0}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.set_enabled"}, {"service", "doip"}}}}},
         "E_OP_INVALID",
         "service.set_enabled requires service:string and enabled:boolean",
         {{"op_index", 0}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.set_enabled"}, {"service", "Doip"}, {"enabled", true}}}}},
         "E_OP_TARGET_NOT_FOUND",
         "unknown service in service.set_enabled",
         {{"op_index", 0}, {"service", "Doip"}}},
        {{{"base_rev", 0},
          {"ops", {okOp, {{"kind", "service.set_enabled"}, {"service", "externalKLine"}, {"enabled", true}}}}},
         "E_CONSTRAINT",
         "service is not available on this target",
         {{"op_index", 1}, {"service", "externalKLine"}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.patch"}, {"service", "doip"}, {"patch", 1}}}}},
         "E_OP_INVALID",
         "service.patch requires service:string and patch:object",
         {{"op_index", 0}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.patch"}, {"service", "x"}, {"patch", json::object()}}}}},
         "E_OP_TARGET_NOT_FOUND",
         "unknown service in service.patch",
         {{"op_index", 0}, {"service", "x"}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "bus.patch"}}}}}, "E_OP_INVALID", "bus.patch requires patch:object",
         {{"op_index", 0}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.remove"}}}}}, "E_OP_UNKNOWN_KIND", "unsupported op kind",
         {{"op_index", 0}, {"kind", "service.remove"}}},
        {{{"base_rev", 0}, {"ops", {{{"kind", "bus.patch"}, {"patch", {{"transportProfile", "can"}}}}}}},
         "E_APPLY_FAILED", "bus.transportProfile must be one of: isotp, isotp_fd, sae_tp20", nullptr},
        {{{"base_rev", 0}, {"ops", {{{"kind", "service.patch"}, {"service", "elm327"}, {"patch", {{"port", 0}}}}}}},
         "E_APPLY_FAILED", "elm327Port must be in range 1..65535", nullptr},
    };
    for (const auto& c : cases) {
        const json before = runtime.currentOptions;
        const uint64_t revisionBefore = runtime.revision;
        const json reply = call(runtime, {{"id", 9}, {"method", "apply_ops"}, {"params", c.params}});
        EXPECT_EQ(reply["ok"], false) << c.params;
        EXPECT_EQ(reply["error"]["code"], c.code) << c.params;
        EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
        // Cases without expected details must carry none, except E_APPLY_FAILED cases, whose
        // details are not checked.
        if (c.details.is_null() && std::string(c.code) != "E_APPLY_FAILED") {
            EXPECT_FALSE(reply["error"].contains("details")) << c.params;
        } else if (!c.details.is_null()) {
            EXPECT_EQ(reply["error"]["details"], c.details) << c.params;
        }
        // The elm327 port case is left out of the unchanged-state check. Every other failure must
        // leave options and revision exactly as they were.
        if (std::string(c.message) != "elm327Port must be in range 1..65535") {
            EXPECT_EQ(runtime.currentOptions, before) << c.params;
            EXPECT_EQ(runtime.revision, revisionBefore) << c.params;
        }
    }
}

// A service entry may be a boolean or an object. Patching the boolean hsfz entry turns it into an
// object that holds the patched members. A null in a patch removes that member, so doip loses
// "port" but keeps "enabled". set_enabled on a missing service stores a plain true.
TEST(ControlRequest, ApplyOpsEditsEntriesAndDryRunChangesNothing) {
    ControlRuntime runtime("");
    runtime.currentOptions["services"]["doip"] = {{"enabled", false}, {"port", 13400}};
    runtime.currentOptions["services"]["hsfz"] = true;
    const json ops = {
        {{"kind", "service.set_enabled"}, {"service", "canBus"}, {"enabled", true}},
        {{"kind", "service.patch"}, {"service", "hsfz"}, {"patch", {{"vin", "X"}, {"enabled", false}}}},
        {{"kind", "service.patch"}, {"service", "doip"}, {"patch", {{"port", nullptr}, {"vin", "Y"}}}},
        {{"kind", "bus.patch"}, {"patch", {{"bitrate", 250000}}}},
    };
    // dry_run reports the same effects as the real apply but keeps revision 0, so the real apply
    // below can still use base_rev 0.
    const json dry = call(runtime, {{"method", "apply_ops"}, {"params", {{"base_rev", 0}, {"ops", ops}, {"dry_run", true}}}});
    EXPECT_EQ(dry["result"], json::parse(R"({"effects":{"restart":"full","restarted_services":[]},"rev":0})"));
    EXPECT_EQ(runtime.revision, 0u);
    // Four ops applied together raise the revision by exactly one.
    const json applied = call(runtime, {{"method", "apply_ops"}, {"params", {{"base_rev", 0}, {"ops", ops}}}});
    ASSERT_EQ(applied["ok"], true) << applied;
    EXPECT_EQ(applied["result"], json::parse(R"({"effects":{"restart":"full","restarted_services":[]},"rev":1})"));
    EXPECT_EQ(runtime.currentOptions["services"],
              json::parse(R"({"canBus":true,"hsfz":{"enabled":false,"vin":"X"},"doip":{"enabled":false,"vin":"Y"}})"));
    EXPECT_EQ(runtime.currentOptions["bus"], json::parse(R"({"bitrate":250000})"));
    // "dry_run" that is not a boolean cannot be read: an internal error that changes nothing.
    const json badDry = call(runtime, {{"id", 1}, {"method", "apply_ops"},
                                       {"params", {{"base_rev", 1}, {"ops", ops}, {"dry_run", "yes"}}}});
    EXPECT_EQ(badDry["error"]["code"], "E_INTERNAL");
    // The request's id 1 is not echoed on this internal error.
    EXPECT_FALSE(badDry.contains("id"));
    EXPECT_EQ(runtime.revision, 1u);
}

// The revision grows exactly as the methods say, and only on success.
TEST(ControlRequest, RevisionArithmetic) {
    ControlRuntime runtime("");
    const json bundle = demoBundle();
    // Each step lists a request, whether it succeeds and the revision expected right after it.
    // start fails at 0 with nothing loaded. apply_bundle gives 1. start while running succeeds at
    // 1, and the dry run stays at 1. The real apply_ops gives 2. Each stop adds one even when
    // already stopped (3, 4). start gives 5, shutdown 6, apply_bundle 7 and clear_config 8. start
    // then fails again, and save_preset succeeds without a bump.
    const struct {
        json request;
        bool ok;
        uint64_t revision;
    } steps[] = {
        {{{"method", "get_config"}}, true, 0},
        {{{"method", "validate_bundle"}, {"params", {{"bundle", bundle}}}}, true, 0},
        {{{"method", "start"}}, false, 0},  // nothing to start
        {{{"method", "apply_bundle"}, {"params", {{"bundle", bundle}}}}, true, 1},
        {{{"method", "start"}}, true, 1},  // already running
        {{{"method", "apply_ops"},
          {"params", {{"base_rev", 1}, {"ops", {{{"kind", "service.set_enabled"}, {"service", "canBus"},
                                                 {"enabled", true}}}}, {"dry_run", true}}}},
         true, 1},
        {{{"method", "apply_ops"},
          {"params", {{"base_rev", 1}, {"ops", {{{"kind", "service.set_enabled"}, {"service", "canBus"},
                                                 {"enabled", true}}}}}}},
         true, 2},
        {{{"method", "stop"}}, true, 3},
        {{{"method", "stop"}}, true, 4},
        {{{"method", "start"}}, true, 5},
        {{{"method", "shutdown"}}, true, 6},
        {{{"method", "apply_bundle"}, {"params", {{"bundle", bundle}}}}, true, 7},
        {{{"method", "clear_config"}}, true, 8},
        {{{"method", "start"}}, false, 8},
        {{{"method", "save_preset"}, {"params", {{"name", "p"}, {"config", {{"bundle", bundle}}}}}}, true, 8},
    };
    // The preset methods run with KARV_PRESET_DIR pointing at a fresh temporary directory, and the
    // variable is unset at the end of the test.
    testing::TempDir dir;
    setenv("KARV_PRESET_DIR", dir.path().c_str(), 1);
    for (const auto& step : steps) {
        const json reply = call(runtime, step.request);
        EXPECT_EQ(reply["ok"], step.ok) << step.request["method"] << " " << reply;
        EXPECT_EQ(runtime.revision, step.revision) << step.request["method"];
    }
    // Activating the preset saved in the last step raises the revision from 8 to 9 and reports a
    // full restart.
    const json activated = call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "p"}}}});
    EXPECT_EQ(activated["result"]["preset"], "p");
    EXPECT_EQ(activated["result"]["effects"]["restart"], "full");
    EXPECT_EQ(runtime.revision, 9u);
    unsetenv("KARV_PRESET_DIR");
}

// Without an "options" member, apply_bundle keeps the current options (canBus stays true) and
// loads the bundle's vehicle with 3 participants.
TEST(ControlRequest, ApplyBundleKeepsOrReplacesOptions) {
    ControlRuntime runtime("");
    runtime.currentOptions["services"]["canBus"] = true;
    const json bundle = demoBundle();
    json reply = call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", bundle}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["effects"], json::parse(R"({"restart":"full","restarted_services":[]})"));
    EXPECT_EQ(runtime.currentOptions["services"]["canBus"], true);
    EXPECT_EQ(runtime.currentVehicleName, "Karvelo demo hatchback");
    ASSERT_NE(runtime.loadedRuntime, nullptr);
    EXPECT_EQ(runtime.loadedRuntime->participants.size(), 3u);

    // Applying the identical bundle again needs no restart, yet the revision still moves from 1 to
    // 2.
    reply = call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", bundle}}}});
    EXPECT_EQ(reply["result"]["effects"]["restart"], "none");
    EXPECT_EQ(runtime.revision, 2u);

    // An explicit null options resets the options to the empty default and asks only for a
    // services restart.
    reply = call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", bundle}, {"options", nullptr}}}});
    EXPECT_EQ(reply["result"]["effects"]["restart"], "services");
    EXPECT_EQ(runtime.currentOptions, json::parse(R"({"bus":{},"services":{}})"));
}

// A bundle the loader refuses fails with E_APPLY_FAILED and no details. It leaves revision 1, the
// loaded runtime and the vehicle name from the first apply in place.
TEST(ControlRequest, LoaderFailureBeforeTouchingKeepsEverything) {
    ControlRuntime runtime("");
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}}}})["ok"], true);
    json broken = demoBundle("Other");
    broken["vehicle_json"] = "{\"ecus\": 5}";
    const json reply = call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", broken}}}});
    EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
    EXPECT_FALSE(reply["error"].contains("details"));
    EXPECT_EQ(runtime.revision, 1u);
    EXPECT_NE(runtime.loadedRuntime, nullptr);
    EXPECT_EQ(runtime.currentVehicleName, "Karvelo demo hatchback");
}

// A runtime built from a vehicle path loads it at construction, with 3 bundle files and
// file-source metadata. clear_config drops the loaded runtime (revision 1), and start reloads from
// the remembered path (revision 2). A runtime built with an empty path instead fails to start
// after clear_config.
TEST(ControlRequest, StartReloadsTheVehiclePathAfterClearConfig) {
    const std::string path = (karv::testing::demoVehicleDir() / "vehicle.json").string();
    ControlRuntime runtime(path);
    ASSERT_NE(runtime.loadedRuntime, nullptr);
    EXPECT_EQ(runtime.currentBundleFiles.size(), 3u);
    EXPECT_EQ(runtime.currentBundleMetadata, json::parse(R"({"source":{"kind":"file","path":")" + path + "\"}}"));
    EXPECT_EQ(call(runtime, {{"method", "clear_config"}})["result"]["effects"]["restart"], "full");
    EXPECT_EQ(runtime.loadedRuntime, nullptr);
    const json started = call(runtime, {{"method", "start"}});
    EXPECT_EQ(started["result"]["started"], true);
    EXPECT_NE(runtime.loadedRuntime, nullptr);
    EXPECT_EQ(runtime.revision, 2u);
}

// A construction failure is a std::runtime_error whose text puts "control runtime init failed: "
// before the loader's message. FAIL is reached only if the constructor returns.
TEST(ControlRuntimeConstruction, BadVehiclePathThrows) {
    try {
        ControlRuntime runtime("/nonexistent/vehicle.json");
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "control runtime init failed: failed to open JSON file: /nonexistent/vehicle.json");
    }
}

}  // namespace
}  // namespace karv::app
