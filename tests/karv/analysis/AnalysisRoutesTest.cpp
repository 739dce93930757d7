/*
 * Unit tests for VehicleAnalysis's text helpers and per-route planning: hex and byte formatting,
 * vendor detection from VIN prefixes, SVK decoding, route limits, the discovery and KWP identifier
 * queues, VIN lookup, what planRoute queues for each protocol and vendor, sweep skipping, and
 * finishListening's choice of listening targets. Tests edit public members such as routes, queue
 * and samples directly before calling the method under test, so the order of those edits is part
 * of each setup.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {
namespace {

using Json = nlohmann::json;
using Bytes = VehicleAnalysis::Bytes;

// One route with request 0x7E0, reply 0x7E8 and run id 1; the constructor already queues the seven
// discovery probes, which several tests clear first.
VehicleAnalysis canAnalysis() {
    return VehicleAnalysis({{"routes", {{{"requestId", "0x7E0"}, {"replyId", "0x7E8"}}}}}, 1);
}

// Request bytes of each queued probe in queue order, so a whole plan compares as one vector
// literal.
std::vector<Bytes> queued(const VehicleAnalysis::Route& route) {
    std::vector<Bytes> out;
    for (const auto& probe : route.queue) out.push_back(probe.request);
    return out;
}

// hex zero-pads to at least the given digit count and never cuts digits; bytes joins uppercase
// pairs with spaces from the offset on, giving an empty string once the offset reaches the end.
TEST(AnalysisText, HexAndBytes) {
    EXPECT_EQ(hex(10, 2), "0x0A");
    EXPECT_EQ(hex(0x7E0, 8), "0x000007E0");
    EXPECT_EQ(hex(0x7E0, 2), "0x7E0");
    EXPECT_EQ(hex(0, 2), "0x00");
    EXPECT_EQ(hex(0x18DB33F1, 2), "0x18DB33F1");
    EXPECT_EQ(hex(0x174, 2), "0x174");
    EXPECT_EQ(VehicleAnalysis::bytes({0x22, 0xF1, 0x90}), "22 F1 90");
    EXPECT_EQ(VehicleAnalysis::bytes({0x22, 0xF1, 0x90}, 1), "F1 90");
    EXPECT_EQ(VehicleAnalysis::bytes({0x22, 0xF1, 0x90}, 3), "");
    EXPECT_EQ(VehicleAnalysis::bytes({}, 0), "");
}

// Only the first three characters count, compared case-sensitively and untrimmed, so short input,
// lowercase wvw and a leading space give None, as do near prefixes such as WBB or WP2.
TEST(AnalysisText, VendorFromVin) {
    using analysis::Vendor;
    const std::pair<const char*, Vendor> cases[] = {
        {"", Vendor::None},      {"W", Vendor::None},   {"WB", Vendor::None},   {"WBA", Vendor::Bmw},
        {"WBAXYZ", Vendor::Bmw}, {"WMZ1", Vendor::Bmw}, {"3MW", Vendor::Bmw},   {"WB1", Vendor::Bmw},
        {"WP0", Vendor::Vag},    {"TMB", Vendor::Vag},  {"VSS", Vendor::Vag},   {"LSV", Vendor::Vag},
        {"9BW", Vendor::Vag},    {"wvw", Vendor::None}, {" WVW", Vendor::None}, {"WBB", Vendor::None},
        {"WV4", Vendor::None},   {"WP2", Vendor::None},
    };
    for (const auto& [vin, vendor] : cases) EXPECT_EQ(analysis::vendorFromVin(vin), vendor) << vin;
}

// A four-byte big-endian count comes first: zero gives an empty list, while a count of one with no
// record behind it gives nullopt.
TEST(AnalysisText, DecodeBmwSvk) {
    EXPECT_EQ(decodeBmwSvk(Bytes{0, 0, 0, 0}), std::vector<std::string>{});
    EXPECT_EQ(decodeBmwSvk(Bytes{0, 0, 0, 1}), std::nullopt);
    // Class 0x08 gives swfl, the next four bytes give the lowercase id and the last three give the
    // version, each part padded to three digits.
    Bytes twelve{0, 0, 0, 1, 0x08, 0x00, 0x00, 0x1A, 0x2B, 0x03, 0x0C, 0x07};
    EXPECT_EQ(decodeBmwSvk(twelve), std::vector<std::string>{"swfl_00001a2b-003.012.007"});
    // In a 12-byte record the first four bytes do not reach the result; class 0x05 gives cafd.
    Bytes sixteen{0, 0, 0, 1, 9, 9, 9, 9, 0x05, 0xAB, 0xCD, 0xEF, 0x01, 1, 2, 255};
    EXPECT_EQ(decodeBmwSvk(sixteen), std::vector<std::string>{"cafd_abcdef01-001.002.255"});
    // A 21-byte record also decodes; the result comes from the eight bytes appended after the
    // seventeen zeros.
    Bytes twentyFive(17, 0);
    twentyFive[3] = 1;
    for (uint8_t b : {0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00}) twentyFive.push_back(b);
    EXPECT_EQ(decodeBmwSvk(twentyFive), std::vector<std::string>{"unknown_11223344-000.000.000"});
    // Only exact sizes decode: even one byte past a valid twelve-byte answer gives nullopt.
    for (size_t length : {0u, 3u, 5u, 6u, 7u, 10u}) EXPECT_EQ(decodeBmwSvk(Bytes(length, 0)), std::nullopt) << length;
    Bytes longer = twelve;
    longer.push_back(0);
    EXPECT_EQ(decodeBmwSvk(longer), std::nullopt);
    // Class bytes without a label still decode, with the prefix unknown_ instead of failing.
    for (uint8_t unknown : {0x00, 0x0A, 0x0E, 0x11, 0xFF}) {
        Bytes record{0, 0, 0, 1, unknown, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(decodeBmwSvk(record)->front().substr(0, 8), "unknown_");
    }
}

// addRoute returns the existing index for a repeated pair and throws when another request ID
// already uses the reply ID. After kMaxRoutes is reached, the repeated pair still returns 0 and
// the clash keeps its own message, so both checks run before the cap check.
TEST(AnalysisRoutes, AddRoute) {
    VehicleAnalysis analysis = canAnalysis();
    EXPECT_EQ(analysis.addRoute(0x7E0, 0x7E8), 0u);
    EXPECT_THROW(analysis.addRoute(0x7E1, 0x7E8), std::invalid_argument);
    EXPECT_EQ(analysis.addRoute(0x7E0, 0x7E9), 1u);
    for (uint32_t i = 2; i < VehicleAnalysis::kMaxRoutes; ++i) analysis.addRoute(0x100 + i, 0x400 + i);
    try {
        analysis.addRoute(0x1, 0x2);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Too many discovered ECU routes");
    }
    EXPECT_EQ(analysis.addRoute(0x7E0, 0x7E8), 0u);
    try {
        analysis.addRoute(0x7E1, 0x7E8);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Reply IDs must be unique");
    }
}

// queueKwpIdentifier appends 1A plus the identifier only if that identifier was never queued on
// the route; discovery has already queued 0x80, and the repeated 0x9B adds one probe.
TEST(AnalysisRoutes, DiscoveryAndKwpIdentifiers) {
    VehicleAnalysis analysis = canAnalysis();
    auto& route = analysis.routes[0];
    EXPECT_EQ(queued(route), (std::vector<Bytes>{{0x10, 0x01}, {0x3E, 0x00}, {0x3E}, {0x1A, 0x80}, {0x10, 0x81},
                                                 {0x22, 0xF1, 0x90}, {0x01, 0x00}}));
    analysis.queueKwpIdentifier(0, 0x80);
    EXPECT_EQ(route.queue.size(), 7u);
    analysis.queueKwpIdentifier(0, 0x9B);
    analysis.queueKwpIdentifier(0, 0x9B);
    EXPECT_EQ(route.queue.size(), 8u);
    EXPECT_EQ(route.queue.back().request, (Bytes{0x1A, 0x9B}));

    route.queue.clear();
    // A parsed table queues one 1A per listed identifier; an unparsable one queues the rest of the
    // default range 0x80..0x9F. The record of queued identifiers outlives the cleared queue, so 32
    // - 4 remain.
    analysis.queueKwpIdentifiers(0, Bytes{0x5A, 0x81, 0x04, 0x81, 0x01, 0x02, 0x05, 0x82, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(queued(route), (std::vector<Bytes>{{0x1A, 0x81}, {0x1A, 0x82}}));
    route.queue.clear();
    analysis.queueKwpIdentifiers(0, Bytes{0x5A, 0x81, 0x01, 0x81});
    EXPECT_EQ(route.queue.size(), 32u - 4u);  // 0x80, 0x81, 0x82 and 0x9B were queued before
}

TEST(AnalysisRoutes, KwpScalingTable) {
    // After the 5A 81 header, each record's length byte counts itself and the identifier: 04 81 01
    // 02 is 0x81 with scaling 01 02, then 05 82 AA BB CC is 0x82.
    auto table = VehicleAnalysis::kwpScalingTable({0x5A, 0x81, 0x04, 0x81, 0x01, 0x02, 0x05, 0x82, 0xAA, 0xBB, 0xCC});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].identifier, 0x81);
    EXPECT_EQ(table[0].scaling, (Bytes{0x01, 0x02}));
    EXPECT_EQ(table[1].identifier, 0x82);
    EXPECT_EQ(table[1].scaling, (Bytes{0xAA, 0xBB, 0xCC}));
    // Length 1 leaves no room for an identifier, 6 and 0xFF run past the end, and a byte other
    // than 0x81 after 5A is refused.
    EXPECT_TRUE(VehicleAnalysis::kwpScalingTable({0x5A, 0x81, 0x01, 0x81}).empty());
    EXPECT_TRUE(VehicleAnalysis::kwpScalingTable({0x5A, 0x81, 0x06, 0x81, 0x01}).empty());
    EXPECT_TRUE(VehicleAnalysis::kwpScalingTable({0x5A, 0x80, 0x02, 0x81}).empty());
    EXPECT_TRUE(VehicleAnalysis::kwpScalingTable({0x5A, 0x81, 0xFF, 0x81}).empty());
    // A bad second record keeps the first.
    EXPECT_EQ(VehicleAnalysis::kwpScalingTable({0x5A, 0x81, 0x02, 0x81, 0x09, 0x82}).size(), 1u);
}

// knownVin takes the 17 characters after the header of a 22 F1 90, 09 02 or 1A 90 answer on any
// route, refusing lowercase letters and the letter O.
TEST(AnalysisRoutes, KnownVin) {
    VehicleAnalysis analysis = canAnalysis();
    analysis.addRoute(0x7E1, 0x7E9);
    auto answer = [](Bytes prefix, const std::string& vin) {
        prefix.insert(prefix.end(), vin.begin(), vin.end());
        return prefix;
    };
    auto& first = analysis.routes[0].samples;
    first["22 F1 90"] = {{0x22, 0xF1, 0x90}, answer({0x62, 0xF1, 0x90}, "WBAlower000000001")};
    EXPECT_EQ(analysis.knownVin(), "");
    first["09 02"] = {{0x09, 0x02}, answer({0x49, 0x02, 0x01}, "WBAO0000000000001")};
    EXPECT_EQ(analysis.knownVin(), "");
    // Route 1's VIN serves until route 0 has a valid one; after that, an invalid 22 F1 90 answer
    // on route 0 does not displace it.
    analysis.routes[1].samples["1A 90"] = {{0x1A, 0x90}, answer({0x5A, 0x90}, "WVWZZZ1KZ6W000001")};
    EXPECT_EQ(analysis.knownVin(), "WVWZZZ1KZ6W000001");
    first["1A 90"] = {{0x1A, 0x90}, answer({0x5A, 0x90}, "WBA00000000000002")};
    EXPECT_EQ(analysis.knownVin(), "WBA00000000000002");
    first["22 F1 90"] = {{0x22, 0xF1, 0x90}, answer({0x62, 0xF1, 0x90}, "WBA000000000000033")};  // 18 characters
    EXPECT_EQ(analysis.knownVin(), "WBA00000000000002");
}

TEST(AnalysisRoutes, PlanRoutePerProtocolAndVendor) {
    // planned must be set even when the plan is empty, as the first case with no protocol flag
    // shows.
    auto planned = [](auto setup) {
        VehicleAnalysis analysis = canAnalysis();
        analysis.routes[0].queue.clear();
        setup(analysis);
        analysis.planRoute(0, false);
        EXPECT_TRUE(analysis.routes[0].planned);
        return queued(analysis.routes[0]);
    };
    EXPECT_TRUE(planned([](VehicleAnalysis&) {}).empty());

    auto kwp = planned([](VehicleAnalysis& a) { a.routes[0].kwp = true; });
    EXPECT_EQ(kwp, (std::vector<Bytes>{{0x1A, 0x81}, {0x18, 0x02, 0xFF, 0xFF}, {0x18, 0x11, 0xFF, 0xFF}}));

    // udsInferred alone gives 22 F1 00..22 F1 FF; a confirmed uds flag adds three reads starting
    // at 22 F4 00 and ends with 19 01 0C and 19 02 0C.
    auto inferred = planned([](VehicleAnalysis& a) { a.routes[0].udsInferred = true; });
    ASSERT_EQ(inferred.size(), 256u);
    EXPECT_EQ(inferred.front(), (Bytes{0x22, 0xF1, 0x00}));
    EXPECT_EQ(inferred.back(), (Bytes{0x22, 0xF1, 0xFF}));

    auto uds = planned([](VehicleAnalysis& a) { a.routes[0].uds = true; });
    ASSERT_EQ(uds.size(), 256u + 3u + 2u);
    EXPECT_EQ(uds[256], (Bytes{0x22, 0xF4, 0x00}));
    EXPECT_EQ(uds[259], (Bytes{0x19, 0x01, 0x0C}));
    EXPECT_EQ(uds[260], (Bytes{0x19, 0x02, 0x0C}));

    auto vinAnswer = [](const std::string& vin) {
        Bytes answer{0x62, 0xF1, 0x90};
        answer.insert(answer.end(), vin.begin(), vin.end());
        return answer;
    };
    // A stored VIN adds vendor reads before the two 19 reads: 17 for WBA, from 22 10 0A to 22 80
    // 18, and 21 for WVW, starting at 22 01 74.
    auto bmw = planned([&](VehicleAnalysis& a) {
        a.routes[0].uds = true;
        a.routes[0].samples["22 F1 90"] = {{0x22, 0xF1, 0x90}, vinAnswer("WBA00000000000001")};
    });
    ASSERT_EQ(bmw.size(), 256u + 3u + 17u + 2u);
    EXPECT_EQ(bmw[259], (Bytes{0x22, 0x10, 0x0A}));
    EXPECT_EQ(bmw[275], (Bytes{0x22, 0x80, 0x18}));
    auto vag = planned([&](VehicleAnalysis& a) {
        a.routes[0].uds = true;
        a.routes[0].samples["22 F1 90"] = {{0x22, 0xF1, 0x90}, vinAnswer("WVWZZZ1KZ6W000001")};
    });
    ASSERT_EQ(vag.size(), 256u + 3u + 21u + 2u);
    EXPECT_EQ(vag[259], (Bytes{0x22, 0x01, 0x74}));

    // With sweeps enabled, the 256 F1 reads are no longer queued one by one.
    VehicleAnalysis swept = canAnalysis();
    swept.routes[0].queue.clear();
    swept.routes[0].uds = true;
    swept.planRoute(0, true);
    EXPECT_EQ(swept.routes[0].queue.size(), 5u);

    // OBD-II plan: PID 00 of services 01, 02, 05, 06 and 09, then services 03, 07 and 0A with no
    // data byte.
    auto obd = planned([](VehicleAnalysis& a) { a.routes[0].obd2 = true; });
    EXPECT_EQ(obd, (std::vector<Bytes>{{0x01, 0x00}, {0x02, 0x00, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x09, 0x00},
                                       {0x03}, {0x07}, {0x0A}}));
}

// For service 22 the F1xx block is always skipped, the F4xx block is skipped once a 22 F4 00
// sample exists, and a single identifier is skipped once askedRequests holds its full request.
TEST(AnalysisRoutes, SweepSkips) {
    VehicleAnalysis analysis = canAnalysis();
    const VehicleAnalysis::Sweep data{0, 0x22, 0, 0xFFFF};
    EXPECT_TRUE(analysis.sweepSkips(data, 0xF100));
    EXPECT_TRUE(analysis.sweepSkips(data, 0xF1FF));
    EXPECT_FALSE(analysis.sweepSkips(data, 0xF400));
    analysis.routes[0].samples["22 F4 00"] = {{0x22, 0xF4, 0x00}, {0x62, 0xF4, 0x00, 0, 0, 0, 0}};
    EXPECT_TRUE(analysis.sweepSkips(data, 0xF400));
    EXPECT_TRUE(analysis.sweepSkips(data, 0xF4FF));
    EXPECT_FALSE(analysis.sweepSkips(data, 0xF500));
    EXPECT_FALSE(analysis.sweepSkips(data, 0x0174));
    analysis.askedRequests.insert({0, Bytes{0x22, 0x01, 0x74}});
    EXPECT_TRUE(analysis.sweepSkips(data, 0x0174));
    // Service 1A skips identifiers already queued on the route; service 21 has no such rule.
    const VehicleAnalysis::Sweep identification{0, 0x1A, 0, 0xFF};
    EXPECT_TRUE(analysis.sweepSkips(identification, 0x80));  // queued by the discovery set
    EXPECT_FALSE(analysis.sweepSkips(identification, 0x81));
    EXPECT_FALSE(analysis.sweepSkips(VehicleAnalysis::Sweep{0, 0x21, 0, 0xFF}, 0x80));
}

TEST(AnalysisRoutes, FinishListeningKeepsTheBusiestThirtyTwo) {
    VehicleAnalysis analysis(Json::object(), 1);
    // 40 addresses 0x00..0x27: counts 100 - address, except two ties.
    for (uint8_t address = 0; address < 40; ++address) analysis.heardSources[address] = 100 - address;
    analysis.heardSources[0x30] = 1000;  // busiest of all
    analysis.heardSources[0x25] = 95;    // ties with 0x05
    analysis.heardSources[0xF1] = 5000;  // above 0xF0
    analysis.heardSources[0xF9] = 5000;  // the tester itself
    // Excluding 0xF1 and 0xF9 leaves 41 addresses, which is 9 over the limit of 32. By count, 0x30
    // ranks first, then 0x00..0x05, then the tie 0x25, then 0x06 downwards; the last address kept
    // is 0x1D with a count of 71.
    analysis.finishListening();
    EXPECT_EQ(analysis.phase, "discovery");
    EXPECT_EQ(analysis.listenOverLimit, 9u);
    ASSERT_EQ(analysis.listenTargets.size(), 32u);
    EXPECT_TRUE(analysis.listenPending);
    EXPECT_TRUE(std::is_sorted(analysis.listenTargets.begin(), analysis.listenTargets.end()));
    EXPECT_EQ(analysis.listenTargets.back(), 0x30);
    // 0x00..0x1E (31 addresses) and 0x30; the tie 0x25 (95) loses to 0x05 (95) by address... both are kept
    // only when within the 32: 0x25 ranks after 0x05 and after every count above 95.
    const std::vector<uint8_t> expectedFirst{0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_TRUE(std::equal(expectedFirst.begin(), expectedFirst.end(), analysis.listenTargets.begin()));
    EXPECT_NE(std::find(analysis.listenTargets.begin(), analysis.listenTargets.end(), 0x25),
              analysis.listenTargets.end());
    EXPECT_EQ(std::find(analysis.listenTargets.begin(), analysis.listenTargets.end(), 0x1F),
              analysis.listenTargets.end());

    // Fewer than 32 sources are all kept, ordered by address rather than by count.
    VehicleAnalysis few(Json::object(), 1);
    few.heardSources[0x10] = 1;
    few.heardSources[0x05] = 9;
    few.finishListening();
    EXPECT_EQ(few.listenTargets, (std::vector<uint8_t>{0x05, 0x10}));
    EXPECT_EQ(few.listenOverLimit, 0u);

    VehicleAnalysis none(Json::object(), 1);
    none.finishListening();
    EXPECT_FALSE(none.listenPending);
}

}  // namespace
}  // namespace karv
