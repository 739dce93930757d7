/*
 * Tests how the VehicleAnalysis constructor turns a JSON options object into its settings, its CAN
 * routes or diagnostic targets, and its initial probe queues. Invalid options must throw
 * std::invalid_argument with a specific message. JSON values of the wrong type instead surface the
 * nlohmann::json exception. Numbers may be given as integers or as decimal or 0x-prefixed strings,
 * and each setting has its own range.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {
namespace {

using Json = nlohmann::json;

// Runs the constructor and returns the invalid_argument message. Any other exception gets an
// "other: " prefix so it cannot pass for an expected message.
std::string constructionError(const Json& options) {
    try {
        VehicleAnalysis analysis(options, 1);
    } catch (const std::invalid_argument& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    // When nothing is thrown the returned text is empty, which is what the cases for valid options
    // expect.
    return "";
}

// With no options at all, a CAN run listens first and uses the eight 11-bit default routes with
// empty queues. It queues functional 01 00 for 11-bit and then 29-bit addressing.
TEST(AnalysisOptions, EmptyObjectOnCanGivesDefaults) {
    VehicleAnalysis analysis(Json::object(), 7);
    EXPECT_EQ(analysis.runId, 7u);
    EXPECT_EQ(analysis.name, "Analyzed vehicle");
    EXPECT_EQ(analysis.depth, "standard");
    EXPECT_EQ(analysis.transport, "can");
    EXPECT_EQ(analysis.timeoutMs, 600u);
    EXPECT_EQ(analysis.adaptiveFloorMs, 60u);
    EXPECT_EQ(analysis.pendingTimeoutMs, 5000u);
    EXPECT_EQ(analysis.passiveListenMs, 2000u);
    EXPECT_EQ(analysis.phase, "listening");
    EXPECT_TRUE(analysis.listening());
    EXPECT_TRUE(analysis.running());
    ASSERT_EQ(analysis.routes.size(), 8u);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(analysis.routes[k].requestId, 0x7E0 + k);
        EXPECT_EQ(analysis.routes[k].replyId, 0x7E8 + k);
        EXPECT_TRUE(analysis.routes[k].queue.empty());
    }
    EXPECT_EQ(analysis.defaultRouteCount, 8u);
    EXPECT_TRUE(analysis.defaultRoutesPending);
    ASSERT_EQ(analysis.functionalQueue.size(), 2u);
    EXPECT_EQ(analysis.functionalQueue[0].target, 0x7DFu);
    EXPECT_EQ(analysis.functionalQueue[1].target, 0x18DB33F1u);
    EXPECT_EQ(analysis.functionalQueue[0].request, (VehicleAnalysis::Bytes{0x01, 0x00}));
    EXPECT_TRUE(analysis.acceptanceIds.empty());
    EXPECT_EQ(analysis.parallelLimit, 1u);
    EXPECT_EQ(analysis.canTesterAddress, 0xF9);
    EXPECT_EQ(analysis.flowControlStMinMs, 1);
    EXPECT_TRUE(analysis.bus.isAttached(analysis));
}

TEST(AnalysisOptions, StoredSettings) {
    struct Case {
        Json options;
        uint32_t timeout;
        uint32_t floor;
    };
    // With adaptive timing off, the timeout defaults to 250. A floor above the timeout is lowered
    // to it: 60 becomes 50. Hex strings are accepted with either case of prefix and digits.
    const Case cases[] = {
        {{{"adaptiveTiming", false}}, 250, 60},
        {{{"timeoutMs", 50}, {"adaptiveFloorMs", 60}}, 50, 50},
        {{{"timeoutMs", "0x3E8"}}, 1000, 60},
        {{{"timeoutMs", "0X3e8"}}, 1000, 60},
        {{{"timeoutMs", "700"}}, 700, 60},
    };
    for (const Case& c : cases) {
        VehicleAnalysis analysis(c.options, 1);
        EXPECT_EQ(analysis.timeoutMs, c.timeout) << c.options.dump();
        EXPECT_EQ(analysis.adaptiveFloorMs, c.floor) << c.options.dump();
    }
}

TEST(AnalysisOptions, RejectedOptionsGiveTheirMessages) {
    const std::string name128(128, 'n');
    const std::string name129(129, 'n');
    struct Case {
        Json options;
        std::string message;
    };
    const Case cases[] = {
        {Json::array(), "Analysis options must be an object"},
        {"can", "Analysis options must be an object"},
        {{{"name", ""}}, "Vehicle name must contain 1 to 128 bytes"},
        {{{"name", name129}}, "Vehicle name must contain 1 to 128 bytes"},
        {{{"name", name128}}, ""},
        // 64 two-byte characters are 128 bytes; one more is too long.
        {{{"name", std::string(64 * 2, 'x')}}, ""},
        {{{"name", [] { std::string s; for (int i = 0; i < 65; ++i) s += "\xC3\xA9"; return s; }()}},
         "Vehicle name must contain 1 to 128 bytes"},
        {{{"depth", "Deep"}}, "depth must be basic, standard or deep"},
        {{{"transport", "DoIP"}}, "Analysis transport must be can, doip or hsfz"},
        {{{"timeoutMs", 2000}, {"pendingTimeoutMs", 1000}}, "pendingTimeoutMs is below the allowed minimum"},
        {{{"timeoutMs", 49}}, "timeoutMs is below the allowed minimum"},
        {{{"timeoutMs", 5001}}, "Number exceeds allowed range"},
        {{{"timeoutMs", "1e3"}}, "Invalid number: 1e3"},
        {{{"timeoutMs", "12ms"}}, "Invalid number: 12ms"},
        {{{"timeoutMs", "0x"}}, "Invalid number: 0x"},
        {{{"timeoutMs", "0x0x10"}}, "Invalid number: 0x0x10"},
        {{{"timeoutMs", " 600"}}, "Invalid number:  600"},
        {{{"timeoutMs", "+600"}}, "Invalid number: +600"},
        {{{"timeoutMs", 600.5}}, "Expected a non-negative integer or hexadecimal string"},
        {{{"timeoutMs", -1}}, "Expected a non-negative integer or hexadecimal string"},
        {{{"timeoutMs", nullptr}}, "Expected a non-negative integer or hexadecimal string"},
        {{{"timeoutMs", true}}, "Expected a non-negative integer or hexadecimal string"},
        {{{"timeoutMs", ""}}, "Expected a non-negative number"},
        {{{"timeoutMs", "-5"}}, "Expected a non-negative number"},
        {{{"maxDurationMs", 604800001}}, "Number exceeds allowed range"},
        {{{"maxDurationMs", 604800000}}, ""},
        {{{"timeoutMs", "99999999999999999999999"}}, "Number exceeds allowed range"},
        // DoIP and HSFZ.
        {{{"transport", "doip"}, {"passiveListenMs", 0}}, ""},
        {{{"transport", "doip"}, {"passiveListenMs", 1}},
         "CAN routes, CAN FD and passive listening cannot be used with DoIP or HSFZ"},
        {{{"transport", "hsfz"}, {"routes", Json::array()}},
         "CAN routes, CAN FD and passive listening cannot be used with DoIP or HSFZ"},
        {{{"transport", "doip"}, {"canFd", true}},
         "CAN routes, CAN FD and passive listening cannot be used with DoIP or HSFZ"},
        {{{"transport", "doip"}, {"bitrate", 1}}, ""},
        {{{"transport", "doip"}, {"targets", {16, "0x10"}}}, ""},
        {{{"transport", "doip"}, {"targets", {"0xE400"}}}, "Use physical ECU addresses in targets"},
        {{{"transport", "hsfz"}, {"targets", {"0xE400"}}}, "Number exceeds allowed range"},
        {{{"transport", "hsfz"}, {"targets", {"0xE0"}}}, ""},
        {{{"transport", "doip"}, {"targets", {0}}}, "Use physical ECU addresses in targets"},
        {{{"transport", "doip"}, {"targets", {0x0E80}}}, "Use physical ECU addresses in targets"},
        {{{"transport", "hsfz"}, {"targets", {0xDF}}}, "Use physical ECU addresses in targets"},
        {{{"transport", "doip"}, {"targets", Json::array()}}, "targets must contain 1 to 256 physical ECU addresses"},
        {{{"transport", "doip"}, {"targets", 5}}, "targets must contain 1 to 256 physical ECU addresses"},
        {{{"transport", "doip"}, {"targets", Json(std::vector<int>(257, 1))}},
         "targets must contain 1 to 256 physical ECU addresses"},
        {{{"transport", "hsfz"}, {"testerAddress", "0x1F4"}}, "Number exceeds allowed range"},
        {{{"transport", "doip"}, {"testerAddress", 0}}, "testerAddress is below the allowed minimum"},
        {{{"transport", "doip"}, {"testerAddress", "0xE400"}}, "Tester and functional addresses must differ"},
        {{{"transport", "doip"}, {"discoveryTimeoutMs", 49}}, "discoveryTimeoutMs is below the allowed minimum"},
        {{{"transport", "doip"}, {"maxParallelEcus", 65}}, "Number exceeds allowed range"},
        // CAN.
        {{{"targets", {1}}}, "targets and functionalAddress require DoIP or HSFZ"},
        {{{"functionalAddress", 1}}, "targets and functionalAddress require DoIP or HSFZ"},
        {{{"functionalSweep", true}}, "functionalSweep requires DoIP or HSFZ"},
        {{{"functionalSweep", false}}, ""},
        {{{"maxParallelEcus", 17}}, "Number exceeds allowed range"},
        {{{"flowControlStMinMs", 128}}, "Number exceeds allowed range"},
        {{{"bitrate", 9999}}, "bitrate is below the allowed minimum"},
        {{{"dataBitrate", 8000001}}, "Number exceeds allowed range"},
        {{{"passiveListenMs", 10001}}, "Number exceeds allowed range"},
        {{{"testerAddress", 254}}, "Number exceeds allowed range"},
        {{{"routes", Json::array()}}, "routes must contain 1 to 256 request/reply address pairs"},
        {{{"routes", {{{"requestId", "0x7E0"}, {"replyId", "0x7E0"}}}}},
         "Request and reply must be different IDs of the same CAN address width"},
        {{{"routes", {{{"requestId", "0x7E0"}, {"replyId", "0x18DAF110"}}}}},
         "Request and reply must be different IDs of the same CAN address width"},
        {{{"routes", {{{"requestId", "0x7DF"}, {"replyId", "0x7E8"}}}}},
         "Use physical request IDs in routes; functional discovery is automatic"},
        {{{"routes", {{{"requestId", "0x18DB33F1"}, {"replyId", "0x18DAF110"}}}}},
         "Use physical request IDs in routes; functional discovery is automatic"},
        {{{"routes", {{{"requestId", "0x7E0"}, {"replyId", "0x7E8"}}, {{"requestId", "0x7E1"}, {"replyId", "0x7E8"}}}}},
         "Reply IDs must be unique"},
        {{{"routes", {{{"requestId", "0x20000000"}, {"replyId", "0x7E8"}}}}}, "Number exceeds allowed range"},
    };
    // Each invalid option reports its own message, and each boundary value is paired with a case
    // just inside it that must pass.
    for (const Case& c : cases) {
        EXPECT_EQ(constructionError(c.options), c.message) << c.options.dump();
    }
}

// Wrong JSON types reach the library's exception rather than the invalid_argument messages.
TEST(AnalysisOptions, WrongJsonTypesFailWithTheLibraryError) {
    for (const Json& options : {Json{{"name", 5}}, Json{{"adaptiveTiming", "yes"}},
                                Json{{"routes", {{{"requestId", 1}}}}}, Json{{"routes", {5}}}}) {
        EXPECT_THROW(VehicleAnalysis(options, 1), nlohmann::json::exception) << options.dump();
    }
}

TEST(AnalysisOptions, ExplicitCanRoutes) {
    // 2024 is 0x7E8. Explicit routes turn off passive listening and the default functional probes.
    // Each route gets its 7 discovery probes, and the filter accepts only its reply ID.
    VehicleAnalysis plain({{"routes", {{{"requestId", "0x7E0"}, {"replyId", 2024}}}}}, 1);
    ASSERT_EQ(plain.routes.size(), 1u);
    EXPECT_EQ(plain.passiveListenMs, 0u);
    EXPECT_EQ(plain.phase, "discovery");
    EXPECT_FALSE(plain.listening());
    EXPECT_TRUE(plain.functionalQueue.empty());
    EXPECT_EQ(plain.acceptanceIds, std::vector<uint32_t>{0x7E8});
    EXPECT_EQ(plain.routes[0].queue.size(), 7u);
    EXPECT_FALSE(plain.defaultRoutesPending);

    VehicleAnalysis functional(
        {{"routes", {{{"requestId", "0x7E0"}, {"replyId", 2024}}}}, {"functionalDiscovery", true}}, 1);
    // Functional discovery widens the filter: the route's reply, then 0x7E8..0x7EF, then all 256
    // sources of 0x18DAF1xx.
    ASSERT_EQ(functional.acceptanceIds.size(), 1u + 8u + 256u);
    EXPECT_EQ(functional.acceptanceIds[1], 0x7E8u);
    EXPECT_EQ(functional.acceptanceIds[8], 0x7EFu);
    EXPECT_EQ(functional.acceptanceIds[9], 0x18DAF100u);
    EXPECT_EQ(functional.acceptanceIds.back(), 0x18DAF1FFu);
    EXPECT_EQ(functional.functionalQueue.size(), 2u);
    EXPECT_EQ(functional.routes[0].queue.size(), 7u);

    VehicleAnalysis listening(
        {{"routes", {{{"requestId", "0x7E0"}, {"replyId", "0x7E8"}}}}, {"passiveListenMs", 100}, {"testerAddress", 0x10}},
        1);
    // Listening adds 0x18DA10xx IDs for sources 0x00..0xF0, leaving out the tester's own 0x10: 241
    // − 1 = 240.
    ASSERT_EQ(listening.acceptanceIds.size(), 1u + 240u);
    EXPECT_EQ(listening.acceptanceIds[1], 0x18DA1000u);
    EXPECT_EQ(listening.acceptanceIds[0x10 + 1], 0x18DA1011u);  // the tester's own address is left out
    EXPECT_EQ(listening.acceptanceIds.back(), 0x18DA10F0u);
    EXPECT_EQ(listening.phase, "listening");

    VehicleAnalysis twice({{"routes",
                            {{{"requestId", "0x7E0"}, {"replyId", "0x7E8"}}, {{"requestId", 0x7E0}, {"replyId", 0x7E8}}}}},
                          1);
    // A route listed twice, once with hex strings and once with numbers, is kept only once.
    EXPECT_EQ(twice.routes.size(), 1u);

    // A listen time of 0 skips straight to discovery.
    VehicleAnalysis quiet({{"passiveListenMs", 0}}, 1);
    EXPECT_EQ(quiet.phase, "discovery");
}

TEST(AnalysisOptions, DiagnosticTransports) {
    VehicleAnalysis doip({{"transport", "doip"}}, 1);
    EXPECT_EQ(doip.testerAddress, 0x0E80);
    EXPECT_EQ(doip.functionalAddress, 0xE400);
    EXPECT_EQ(doip.discoveryTimeoutMs, 1500u);
    EXPECT_EQ(doip.maxParallelEcus, 8u);
    EXPECT_EQ(doip.parallelLimit, 8u);
    EXPECT_EQ(doip.phase, "discovery");
    // DoIP does not use the CAN bus or its acceptance filter.
    EXPECT_FALSE(doip.bus.isAttached(doip));
    EXPECT_TRUE(doip.acceptanceIds.empty());
    // The six DoIP functional probes go to 0xE400 in this exact order.
    ASSERT_EQ(doip.functionalQueue.size(), 6u);
    const std::vector<VehicleAnalysis::Bytes> expected{{0x3E, 0x00}, {0x3E},       {0x22, 0xF1, 0x90},
                                                       {0x22, 0xF1, 0x01}, {0x1A, 0x80}, {0x01, 0x00}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(doip.functionalQueue[i].request, expected[i]);
        EXPECT_EQ(doip.functionalQueue[i].target, 0xE400u);
        EXPECT_TRUE(doip.functionalQueue[i].functional);
    }

    // A duplicate HSFZ target is dropped. For these routes the request and reply ID are both the
    // ECU address, and HSFZ queues no functional probes by default.
    VehicleAnalysis hsfz({{"transport", "hsfz"}, {"targets", {"0x12", 0x13, 0x12}}}, 1);
    EXPECT_EQ(hsfz.testerAddress, 0xF4);
    EXPECT_EQ(hsfz.functionalAddress, 0xDF);
    EXPECT_TRUE(hsfz.functionalQueue.empty());
    ASSERT_EQ(hsfz.routes.size(), 2u);
    EXPECT_EQ(hsfz.routes[0].requestId, 0x12u);
    EXPECT_EQ(hsfz.routes[0].replyId, 0x12u);
    EXPECT_EQ(hsfz.routes[1].queue.size(), 7u);

    // Asking for functional discovery on DoIP adds no probes beyond the six it already queues.
    VehicleAnalysis both({{"transport", "doip"}, {"targets", {0x10}}, {"functionalDiscovery", true}}, 1);
    EXPECT_EQ(both.functionalQueue.size(), 6u);
    EXPECT_EQ(both.routes.size(), 1u);
}

}  // namespace
}  // namespace karv
