/*
 * Tests how PresetLoader::loadVehicleBundle reads a vehicle's "kline" object into a KLineEndpoint.
 * The single form names one ECU with optional addresses and timing. The list form gives
 * ecu/address pairs: the first becomes the top endpoint and the rest become bindings that share
 * the link-wide settings. Each endpoint points at the OBD-II and KWP2000 handlers found by ECU
 * name and holds live copies of their records. The refusal table fixes the checks and their
 * messages, and the last test covers copying, reset and sameLink.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/PresetLoader.h"
#include "support/TestClock.h"
#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using test::Bytes;
using test::errorOf;

// A vehicle of inline ECUs: OBD-II "Engine", KWP2000 "Engine" and "Gearbox",
// UDS "Gateway", OBD-II "Body" (twice under "Twin"), with the given "kline".
std::string vehicleWith(const std::string& kline) {
    return R"({"ecus": [
        {"name": "Engine", "protocol": "obd2", "obd2": {"frames": [{}]}},
        {"name": "Engine", "protocol": "kwp"},
        {"name": "Gearbox", "protocol": "kwp", "arbitration": {"request": "0x201", "reply": "0x209"}},
        {"name": "Gateway", "protocol": "uds"},
        {"name": "Body", "protocol": "obd2", "obd2": {"frames": [{}]}},
        {"name": "Twin", "protocol": "obd2", "obd2": {"frames": [{}]}},
        {"name": "Twin", "protocol": "obd2", "obd2": {"frames": [{}]}}
    ], "kline": )" + kline + "}";
}

// Each call loads a fresh runtime from the fixture vehicle, and only the kline text differs
// between calls.
LoadedRuntime loadWith(const std::string& kline, const Clock& clock) {
    return PresetLoader::loadVehicleBundle(vehicleWith(kline), {}, clock);
}

TEST(KLineBinding, SingleFormDefaults) {
    TestClock clock;
    // Only bus and ecu are given here, so every other setting below is a default.
    const LoadedRuntime runtime = loadWith(R"({"bus": "k0", "ecu": "Engine"})", clock);
    ASSERT_NE(runtime.kline, nullptr);
    const KLineEndpoint& endpoint = *runtime.kline;
    EXPECT_EQ(endpoint.config.bus, "k0");
    EXPECT_EQ(endpoint.config.ecu, "Engine");
    // The defaults are ECU address 0x10, tester 0xF1, init address 0x33, a 25000 µs response
    // delay, initMode "auto", and no extra addresses or bindings.
    EXPECT_EQ(endpoint.config.ecuAddress, 0x10);
    EXPECT_EQ(endpoint.config.testerAddress, 0xF1);
    EXPECT_EQ(endpoint.config.initAddress, 0x33);
    EXPECT_EQ(endpoint.config.responseDelayUs, 25000u);
    EXPECT_EQ(endpoint.config.initMode, "auto");
    EXPECT_TRUE(endpoint.config.extraEcuAddresses.empty());
    EXPECT_TRUE(endpoint.bindings.empty());
    // A name shared by an OBD-II and a KWP2000 ECU gives one binding with both records.
    EXPECT_EQ(endpoint.obd2Ecu, runtime.obd2Ecus()[0]);
    EXPECT_EQ(endpoint.kwpEcu, runtime.kwpEcus()[0]);
    ASSERT_TRUE(endpoint.obd2.has_value() && endpoint.liveObd2.has_value() && endpoint.liveKwp.has_value());
    // This request id is the KWP default, because the KWP "Engine" has no arbitration of its own.
    EXPECT_EQ(endpoint.kwp->requestId, 0x200u);
    // Both directions are armed for each protocol.
    EXPECT_TRUE(endpoint.obd2Arming.receive && endpoint.obd2Arming.transmit);
    EXPECT_TRUE(endpoint.kwpArming.receive && endpoint.kwpArming.transmit);

    // The values here lie inside the accepted ranges: 49000 is the top of the response delay, 0 is
    // allowed as an init address, and 233.0 is accepted as a keyword even though 10400.0 is
    // refused as a baud rate.
    const LoadedRuntime tuned = loadWith(R"({"bus": "k0", "ecu": "Gearbox", "ecuAddress": 1, "initMode": "fast",
        "initAddress": 0, "testerAddress": 255, "responseDelayUs": 49000, "baud": 10400, "keywords": [233.0, 143]})", clock);
    EXPECT_EQ(tuned.kline->config.ecuAddress, 1);
    EXPECT_EQ(tuned.kline->config.initMode, "fast");
    EXPECT_EQ(tuned.kline->config.initAddress, 0);
    EXPECT_EQ(tuned.kline->config.testerAddress, 255);
    EXPECT_EQ(tuned.kline->config.responseDelayUs, 49000u);
    // Gearbox has only a KWP handler, so there is no OBD-II record, and its request id comes from
    // its own arbitration "0x201".
    EXPECT_FALSE(tuned.kline->obd2.has_value());
    EXPECT_EQ(tuned.kline->kwp->requestId, 0x201u);
}

TEST(KLineBinding, ListFormCarriesTheLinkIntoEveryBinding) {
    TestClock clock;
    const LoadedRuntime runtime = loadWith(R"({"bus": "k0", "responseDelayUs": 30000, "ecus": [
        {"ecu": "Engine", "address": 16}, {"ecu": "Gearbox", "address": 17}, {"ecu": "Body", "address": 18}]})", clock);
    const KLineEndpoint& top = *runtime.kline;
    EXPECT_EQ(top.config.ecu, "Engine");
    EXPECT_EQ(top.config.ecuAddress, 0x10);
    // The top endpoint lists the addresses of the two other entries, 0x11 and 0x12.
    EXPECT_EQ(top.config.extraEcuAddresses, (Bytes{0x11, 0x12}));
    ASSERT_EQ(top.bindings.size(), 2u);
    EXPECT_EQ(top.bindings[0].config.ecu, "Gearbox");
    EXPECT_EQ(top.bindings[0].config.ecuAddress, 0x11);
    // The Gearbox binding has no extra addresses, while the Body binding has 0x11, as checked
    // below.
    EXPECT_TRUE(top.bindings[0].config.extraEcuAddresses.empty());
    // The bus and response delay set once for the link are carried into each binding.
    EXPECT_EQ(top.bindings[0].config.responseDelayUs, 30000u);
    EXPECT_EQ(top.bindings[0].config.bus, "k0");
    EXPECT_EQ(top.bindings[1].config.extraEcuAddresses, Bytes{0x11});
    // Body is the second OBD-II ECU in load order, after the OBD-II "Engine".
    EXPECT_EQ(top.bindings[1].obd2Ecu, runtime.obd2Ecus()[1]);
    EXPECT_TRUE(top.bindings[1].liveObd2.has_value());
    EXPECT_TRUE(top.binds(runtime.obd2Ecus()[1]));
    EXPECT_FALSE(top.binds(runtime.udsEcus()[0]));
    // binds is true for any bound ECU, whether it is bound at the top or in a binding, and false
    // for an unbound ECU or nullptr.
    EXPECT_FALSE(top.binds(nullptr));

    int visited = 0;
    top.forEach([&](const KLineEndpoint&) { ++visited; });
    // forEach visits the top endpoint followed by each binding, so three endpoints here.
    EXPECT_EQ(visited, 3);
}

TEST(KLineBinding, RefusedLinks) {
    struct Case {
        std::string kline;
        std::string message;
    };
    const std::string uniqueness =
        "kline ECU names and addresses must be unique and differ from tester and functional addresses";
    // The tester address 241 (0xF1) and the init address 51 (0x33) cannot be ECU addresses, and
    // list names and addresses must not repeat. Keywords must be the numbers 233 then 143 in that
    // order. Missing keys surface as the json library's at() errors. Names with only a UDS
    // handler, unknown names, and names with two OBD-II handlers are refused.
    const Case cases[] = {
        {"null", "kline must be an object"},
        {R"("k0")", "kline must be an object"},
        {R"({"bus": "k0", "ecu": "Engine", "address": 16})", "unsupported kline field: address"},
        {R"({"ecu": "Engine"})", "[json.exception.out_of_range.403] key 'bus' not found"},
        {R"({"bus": 1, "ecu": "Engine"})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"bus": "k0"})", "[json.exception.out_of_range.403] key 'ecu' not found"},
        {R"({"bus": "k0", "ecu": "Engine", "ecus": [{"ecu": "Engine", "address": 16}]})",
         "kline ecus cannot be combined with ecu or ecuAddress"},
        {R"({"bus": "k0", "ecuAddress": 16, "ecus": [{"ecu": "Engine", "address": 16}]})",
         "kline ecus cannot be combined with ecu or ecuAddress"},
        {R"({"bus": "k0", "ecus": []})", "kline requires 1-16 ECU bindings"},
        {R"({"bus": "k0", "ecus": {"a": {"ecu": "Engine", "address": 16}}})", "kline requires 1-16 ECU bindings"},
        {R"({"bus": "k0", "ecus": [5]})", "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"bus": "", "ecu": "Engine"})", "invalid kline bus, ecu or initMode"},
        {R"({"bus": "k0", "ecu": ""})", "invalid kline bus, ecu or initMode"},
        {R"({"bus": "k0", "ecu": "Engine", "initMode": "Fast"})", "invalid kline bus, ecu or initMode"},
        {R"({"bus": "k0", "ecu": "Engine", "responseDelayUs": 24999})", "invalid kline responseDelayUs"},
        {R"({"bus": "k0", "ecu": "Engine", "responseDelayUs": 49001})", "invalid kline responseDelayUs"},
        {R"({"bus": "k0", "ecu": "Engine", "baud": 9600})", "invalid kline baud"},
        {R"({"bus": "k0", "ecu": "Engine", "baud": 10400.0})", "invalid kline baud"},
        {R"({"bus": "k0", "ecu": "Engine", "testerAddress": 256})", "invalid kline testerAddress"},
        {R"({"bus": "k0", "ecu": "Engine", "testerAddress": "0xF1"})", "invalid kline testerAddress"},
        {R"({"bus": "k0", "ecu": "Engine", "initAddress": null})", "invalid kline initAddress"},
        {R"({"bus": "k0", "ecu": "Engine", "ecuAddress": -1})", "invalid kline ecuAddress"},
        {R"({"bus": "k0", "ecu": "Engine", "keywords": [143, 233]})",
         "unsupported kline addressing or keywords (requires E9/8F)"},
        {R"({"bus": "k0", "ecu": "Engine", "keywords": ["E9", "8F"]})",
         "unsupported kline addressing or keywords (requires E9/8F)"},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 16, "name": "x"}]})",
         "kline ECU binding requires ecu and address"},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 300}]})", "kline ECU binding requires ecu and address"},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": "16"}]})", "kline ECU binding requires ecu and address"},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 16}, {"ecu": 5, "address": 17}]})",
         "kline ECU binding requires ecu and address"},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 241}]})", uniqueness},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 51}]})", uniqueness},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 16}, {"ecu": "Engine", "address": 17}]})", uniqueness},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 16}, {"ecu": "Gearbox", "address": 16}]})", uniqueness},
        {R"({"bus": "k0", "ecus": [{"ecu": "Engine", "address": 16}, {"ecu": "", "address": 17}]})", uniqueness},
        {R"({"bus": "k0", "ecu": "Gateway"})", "kline ECU must name an OBD-II or KWP handler"},
        {R"({"bus": "k0", "ecu": "Nobody"})", "kline ECU must name an OBD-II or KWP handler"},
        {R"({"bus": "k0", "ecu": "Twin"})", "kline ECU has multiple OBD-II handlers"},
    };
    TestClock clock;
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { loadWith(c.kline, clock); }), c.message) << c.kline;
    }

    std::string seventeen = R"({"bus": "k0", "ecus": [)";
    // Builds 17 entries, E0 to E16 at addresses 0 to 16. The count check rejects them before any
    // lookup of these unknown names.
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string(R"({"ecu": "E)") + std::to_string(i) + R"(", "address": )" + std::to_string(i) + "}";
    EXPECT_EQ(errorOf([&] { loadWith(seventeen + "]}", clock); }), "kline requires 1-16 ECU bindings");

    EXPECT_EQ(errorOf([&] {
                  // Two KWP entries sharing a name are refused in the same way as two OBD-II
                  // entries.
                  PresetLoader::loadVehicleBundle(R"({"ecus": [{"name": "G", "protocol": "kwp"}, {"name": "G", "protocol": "kwp"}],
                      "kline": {"bus": "k0", "ecu": "G"}})", {}, clock);
              }),
              "kline ECU has multiple KWP handlers");
}

TEST(KLineEndpoint, ResetBindsAndSameLink) {
    TestClock clock;
    const LoadedRuntime runtime = loadWith(R"({"bus": "k0", "ecus": [
        {"ecu": "Engine", "address": 16}, {"ecu": "Gearbox", "address": 17}, {"ecu": "Body", "address": 18}]})", clock);
    // A copy has the same link settings as the original.
    KLineEndpoint copy = *runtime.kline;
    EXPECT_TRUE(copy.sameLink(*runtime.kline));
    EXPECT_TRUE(copy.binds(runtime.obd2Ecus()[1]));  // the OBD-II ECU of the third binding

    copy.liveObd2->vin = "changed";
    copy.bindings[1].liveObd2->vin = "changed";
    copy.obd2->storedDtcs.push_back(DTC{{1, 2}, 8});  // session contents do not count as link settings
    // Changes to live records, and even to the stored record, do not count as link settings.
    EXPECT_TRUE(copy.sameLink(*runtime.kline));
    copy.reset();
    // reset rebuilds each live record from its stored record. The DTC added to the stored record
    // therefore appears in the live one.
    EXPECT_EQ(copy.liveObd2->vin, copy.obd2->vin);
    EXPECT_EQ(copy.liveObd2->storedDtcs.size(), 1u);
    // The Body binding's live VIN returns to the empty stored value, and it has no live KWP record
    // because Body has no KWP handler.
    EXPECT_EQ(copy.bindings[1].liveObd2->vin, "");
    EXPECT_FALSE(copy.bindings[1].liveKwp.has_value());

    KLineEndpoint slower = *runtime.kline;
    slower.bindings[0].config.responseDelayUs = 26000;
    // A changed binding delay or a missing binding each break sameLink.
    EXPECT_FALSE(slower.sameLink(*runtime.kline));
    KLineEndpoint fewer = *runtime.kline;
    fewer.bindings.pop_back();
    EXPECT_FALSE(fewer.sameLink(*runtime.kline));
}

}  // namespace
}  // namespace karv
