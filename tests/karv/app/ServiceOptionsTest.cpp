/*
 * Tests the free functions that read and check service options held as JSON. They cover repairing
 * the options shape, reading enabled flags, numbers, strings and bools with their fallbacks, and
 * checking a requested service set against the vehicle's transport profile and the target's K-line
 * support. The text helpers for lower-casing and cutting UTF-8 are also tested. Each test is a
 * table of inputs and expected results over stateless functions, so the cases do not depend on one
 * another.
 */
#include <gtest/gtest.h>

#include "karv/app/ServiceOptions.h"

namespace karv::app {
namespace {

using nlohmann::json;

// Any input that is not an object becomes empty bus and services objects. In an object, a bus that
// is not an object is replaced by {}, while a valid services object and unknown members such as
// "x" are left as they are.
TEST(ServiceOptions, NormalizeKeepsOtherMembersAndRepairsBusAndServices) {
    for (const json& input : {json(nullptr), json::array(), json("x")}) {
        EXPECT_EQ(normalizeOptions(input), json::parse(R"({"bus":{},"services":{}})")) << input;
    }
    EXPECT_EQ(normalizeOptions(json::parse(R"({"bus":5,"services":{"doip":true},"x":1})")),
              json::parse(R"({"bus":{},"services":{"doip":true},"x":1})"));
}

// Only a JSON true counts as enabled, given either directly or as an enabled member. The string
// "true", the number 1, an empty object, a missing key and a services value that is an array all
// read as disabled.
TEST(ServiceOptions, EnabledFlagForms) {
    const struct {
        const char* services;
        bool enabled;
    } cases[] = {
        {R"({"doip":true})", true},
        {R"({"doip":{"enabled":true}})", true},
        {R"({"doip":{"enabled":"true"}})", false},
        {R"({"doip":1})", false},
        {R"({"doip":{}})", false},
        {R"({})", false},
        {R"([true])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceEnabled(json::parse(c.services), "doip"), c.enabled) << c.services;
}

// The parser accepts unsigned JSON integers and decimal or 0x/0X hex strings up to 4294967295; a
// leading space is tolerated. A trailing space, hex without its prefix, "0x" with no digits,
// signs, floats, null, bools and anything past 32 bits give nullopt. For example, "0x1F" gives 31
// while "1F" fails.
TEST(ServiceOptions, ParseUnsignedOptionTable) {
    const struct {
        json value;
        std::optional<uint32_t> expected;
    } cases[] = {
        {10, 10u},
        {"0x1F", 31u},
        {"0X1f", 31u},
        {"1F", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", 12u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {4294967296ull, std::nullopt},
        {"-1", std::nullopt},
        {-1, std::nullopt},
        {2.0, std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseUnsignedOption(c.value), c.expected) << c.value;
}

// Each reader tries its keys in order and skips null values. The first present key that has the
// wrong type ends the search, returns nullopt and names that key in bad. bad is reset to empty
// when nothing is wrong, including for input that is not an object.
TEST(ServiceOptions, StringAndBoolOptionReaders) {
    std::string bad;
    EXPECT_EQ(stringOption(json::parse(R"({"ecu":null,"name":"Engine"})"), {"ecu", "name"}, bad), "Engine");
    EXPECT_EQ(bad, "");
    EXPECT_EQ(stringOption(json::parse(R"({"ecu":5,"name":"Engine"})"), {"ecu", "name"}, bad), std::nullopt);
    EXPECT_EQ(bad, "ecu");
    EXPECT_EQ(stringOption(json::parse("[]"), {"ecu"}, bad), std::nullopt);
    EXPECT_EQ(bad, "");
    EXPECT_EQ(boolOption(json::parse(R"({"rx":null,"enabled":false})"), {"rx", "enabled"}, bad), false);
    EXPECT_EQ(boolOption(json::parse(R"({"enabled":"yes"})"), {"enabled"}, bad), std::nullopt);
    EXPECT_EQ(bad, "enabled");
    EXPECT_EQ(boolOption(json::object(), {"enabled"}, bad), std::nullopt);
    EXPECT_EQ(bad, "");
}

// isotp_fd from the vehicle blocks HSFZ and DoIP unless the options set the profile to null.
// Profile names must match exactly in lower case, and a profile that is not a string gets the same
// message. ELM327 needs isotp or sae_tp20, and externalKLine needs kline support. Vehicle text
// that is not JSON is not an error here.
TEST(ServiceOptions, ValidationMessagesInOrder) {
    const struct {
        const char* vehicle;
        const char* options;
        bool kline;
        const char* error;  // empty: accepted
    } cases[] = {
        {R"({"bus":{"transportProfile":"isotp_fd"}})", R"({"bus":{},"services":{"doip":true}})", false,
         "HSFZ and DoIP require bus.transportProfile to be isotp"},
        {R"({"bus":{"transportProfile":"isotp_fd"}})", R"({"bus":{"transportProfile":null},"services":{"doip":true}})",
         false, ""},
        {"", R"({"bus":{"transportProfile":"ISOTP"},"services":{}})", false,
         "bus.transportProfile must be one of: isotp, isotp_fd, sae_tp20"},
        {"", R"({"bus":{"transportProfile":5},"services":{"hsfz":true}})", false,
         "bus.transportProfile must be one of: isotp, isotp_fd, sae_tp20"},
        {"", R"({"bus":{"transportProfile":"sae_tp20"},"services":{"elm327":true}})", false, ""},
        {"", R"({"bus":{"transportProfile":"isotp_fd"},"services":{"elm327":true}})", false,
         "ELM327 requires a classic CAN transport profile (isotp or sae_tp20)"},
        {"", R"({"bus":{},"services":{"externalKLine":true}})", false,
         "service 'externalKLine' is not available on this target"},
        {"", R"({"bus":{},"services":{"externalKLine":true}})", true, ""},
        {"not json", R"({"bus":{},"services":{"doip":true}})", false, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = validateRequestedServiceConfiguration(c.vehicle, json::parse(c.options), c.kline, error);
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.options;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.options;
        }
    }
}

// The flat key hsfzVin wins over the nested hsfz.vin, and a nested value that is not a string
// falls back to the default "F".
TEST(ServiceOptions, StringOptionFlatKeyWins) {
    EXPECT_EQ(serviceStringOption(json::parse(R"({"hsfz":{"vin":"A"},"hsfzVin":"B"})"), "hsfz", "vin", "hsfzVin", "F"),
              "B");
    EXPECT_EQ(serviceStringOption(json::parse(R"({"hsfz":{"vin":7}})"), "hsfz", "vin", "hsfzVin", "F"), "F");
}

// Service names match case-sensitively, so "Doip" is unknown, and externalKLine's availability
// follows the kline flag. The capability object lists 9 services; an unavailable one has four
// members ending in reason unsupported_on_target. With K-line support, the externalKLine entry has
// 9 members, including init_modes.
TEST(ServiceOptions, AvailabilityAndCapabilities) {
    EXPECT_FALSE(isServiceAvailable("externalKLine", false));
    EXPECT_TRUE(isServiceAvailable("externalKLine", true));
    EXPECT_TRUE(isServiceAvailable("nodalink", false));
    EXPECT_FALSE(isServiceAvailable("Doip", false));
    EXPECT_FALSE(isServiceAvailable("", false));

    const json without = serviceCapabilities(false);
    EXPECT_EQ(without.size(), 9u);
    EXPECT_EQ(without["externalKLine"], json::parse(R"({"available":false,"supports_set_enabled":false,
        "supports_patch":false,"reason":"unsupported_on_target"})"));
    EXPECT_EQ(without["doip"].size(), 4u);
    EXPECT_EQ(without["doip"]["protocol_implemented"], true);
    EXPECT_EQ(without["canBus"].size(), 3u);
    const json with = serviceCapabilities(true);
    EXPECT_EQ(with["externalKLine"].size(), 9u);
    EXPECT_EQ(with["externalKLine"]["init_modes"], json::parse(R"(["fast","slow"])"));
}

// lowerAscii changes only ASCII letters and leaves the bytes of the two-byte character as they
// are. cutUtf8 to 256 bytes drops the whole character that would be split, leaving 255 bytes, and
// returns shorter text unchanged.
TEST(ServiceOptions, LowerAsciiAndUtf8Cut) {
    EXPECT_EQ(lowerAscii("TouCAN-\xC3\x84"), "toucan-\xC3\x84");
    std::string text(255, 'a');
    text += "\xC3\xA4";  // bytes 256 and 257 form one character
    text += std::string(43, 'b');
    EXPECT_EQ(cutUtf8(text, 256), std::string(255, 'a'));
    EXPECT_EQ(cutUtf8("short", 256), "short");
}

}  // namespace
}  // namespace karv::app
