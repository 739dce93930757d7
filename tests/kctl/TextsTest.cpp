/*
 * Checks the text and table builders of the kctl client against fixed JSON inputs. It covers
 * service names and rows, ECU rows, service details, health lines, CAN bus health text, CAN
 * interface labels, external CAN settings, and discovery address ordering and grouping. Most cases
 * are tables compared one by one, with the input dumped on failure. Malformed top-level values are
 * expected to raise the JSON library's type error, read through typeError.
 */
#include <gtest/gtest.h>

#include "kctl/client/CanInterfaces.h"
#include "kctl/client/Grouping.h"
#include "kctl/client/Health.h"
#include "kctl/client/Services.h"
#include "model/CANBusHealth.h"
#include "tests/kctl/Support.h"

namespace karv::client {
namespace {

using karv::testing::failureOf;
using nlohmann::json;

// The JSON library's type errors start with its own prefix; compare from the text on.
std::string typeError(const std::function<void()>& call) {
    // Returns the message unchanged when the text is not found, e.g. for failures that are not
    // JSON type errors.
    const std::string message = failureOf(call);
    const auto at = message.find("cannot use value() with");
    return at == std::string::npos ? message : message.substr(at);
}

TEST(Services, NamesAndNormalization) {
    EXPECT_EQ(service_name("doip"), "DoIP");
    EXPECT_EQ(service_name("canBus"), "Internal Bus");
    // Unknown keys come back as given, case included.
    EXPECT_EQ(service_name("DOIP"), "DOIP");
    // Aliases match regardless of case and of spaces or dashes, while abbreviations and the
    // combined ELM327/STN2xxx label are not recognized and pass through unchanged, as does the
    // empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"doip", "doip"},          {"CANBUS", "canBus"},           {"Internal Bus", "canBus"},
        {"internal-can", "canBus"}, {"External CAN", "externalCan"}, {"External-CAN", "externalCan"},
        {"K-Line", "externalKLine"}, {"DoIP", "doip"},             {"ELM327", "elm327"},
        {"STN", "elm327"},         {"stn2xxx", "elm327"},          {"Nodalink", "nodalink"},
        {"ENET Service Broker", "enetServiceBroker"}, {"ELM327/STN2xxx", "ELM327/STN2xxx"},
        {"Intern", "Intern"},      {"ESB", "ESB"},                 {"Ext. CAN", "Ext. CAN"},
        {"kline2", "kline2"},      {"", ""}};
    for (const auto& [input, key] : cases) EXPECT_EQ(normalize_service(input), key) << input;
    EXPECT_EQ(boolean_cell(json(true)), "yes");
    EXPECT_EQ(boolean_cell(json(false)), "no");
    // Only real JSON booleans become yes or no; 0, 1, the string "true", null and arrays all give
    // "-".
    for (const json& v : {json(), json(0), json(1), json("true"), json::array()}) EXPECT_EQ(boolean_cell(v), "-");
}

TEST(Services, RowsFromTheSnapshotOrFromCapabilities) {
    const json own = {{"key", "doip"}, {"state", "running"}};
    // Snapshot services win over capabilities, and non-object entries such as 5 are dropped.
    EXPECT_EQ(service_rows(json{{"snapshot", {{"services", {own, 5}}}}, {"service_capabilities", json::object()}}),
              json::array({own}));
    EXPECT_EQ(service_rows(json::object()), json::array());
    EXPECT_EQ(service_rows(json{{"service_capabilities", json::array()}}), json::array());
    // With no object among the snapshot services but a capabilities object, one placeholder row
    // per known service appears in this fixed order, each unavailable with reason "no runtime".
    const json empty = service_rows(json{{"snapshot", {{"services", {1, "x"}}}}, {"service_capabilities", json::object()}});
    ASSERT_EQ(empty.size(), 9u);
    const std::vector<std::string> order = {"canBus", "externalCan", "externalKLine", "logger", "nodalink",
                                            "hsfz",   "doip",        "elm327",        "enetServiceBroker"};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(empty[i]["key"], order[i]);
        EXPECT_EQ(empty[i]["available"], false);
        EXPECT_EQ(empty[i]["enabled"], false);
        EXPECT_EQ(empty[i]["connected"], false);
        EXPECT_EQ(empty[i]["state"], "idle");
        EXPECT_EQ(empty[i]["unavailable_reason"], "no runtime");
    }
    EXPECT_EQ(empty[0]["short_name"], "Intern");
    EXPECT_EQ(empty[7]["name"], "ELM327/STN2xxx");
    // Only a boolean true counts: hsfz's available 1 reads as false, as do the logger's enabled 1
    // and elm327's "on", while options may give either a plain true or an object with enabled
    // true.
    const json rows = service_rows(json::parse(R"({
      "service_capabilities": {"doip": {"available": true, "reason": "busy"}, "hsfz": {"available": 1},
                               "logger": {"available": true, "reason": {"b": 1}}, "elm327": {"available": true}},
      "options": {"services": {"doip": true, "hsfz": {"enabled": true}, "logger": {"enabled": 1}, "elm327": "on"}}})"));
    EXPECT_EQ(rows[6], json::parse(R"({"key":"doip","name":"DoIP","short_name":"DoIP","available":true,"enabled":true,
                                      "connected":false,"state":"enabled","unavailable_reason":"busy"})"));
    EXPECT_EQ(rows[5]["available"], false);
    EXPECT_EQ(rows[5]["enabled"], true);
    EXPECT_EQ(rows[3]["enabled"], false);
    // A non-string reason is shown as its JSON dump, and with no reason the member is left out,
    // even for an available service.
    EXPECT_EQ(rows[3]["unavailable_reason"], R"({"b":1})");
    EXPECT_EQ(rows[7]["enabled"], false);
    EXPECT_FALSE(rows[7].contains("unavailable_reason"));
    EXPECT_EQ(typeError([] { service_rows(json::array()); }), "cannot use value() with array");
}

TEST(Services, EcuRowsNamesAndDetails) {
    EXPECT_EQ(ecu_rows(json::object()), json::array());
    EXPECT_EQ(ecu_rows(json{{"snapshot", 1}}), json::array());
    // A non-object snapshot or ECU entry is skipped.
    EXPECT_EQ(ecu_rows(json{{"snapshot", {{"ecus", {1, {{"a", 1}}, "x"}}}}}), json::parse(R"([{"a":1}])"));
    struct Case {
        json ecu;
        std::string name;
        std::string detail;
    };
    // Ids print as 0x plus uppercase hex at full width, and only for integer values: 2016 gives
    // 0x7E0 but 2016.0 or the string "0x7E8" gives "-". A missing protocol leaves a leading space,
    // lock= appears whenever lock_status is present (null as empty, objects dumped), and handlers=
    // appears only for an array.
    const std::vector<Case> cases = {
        {{{"name", "Engine"}, {"protocol", "UDS"}, {"request_id", 2016}, {"reply_id", 2024}, {"lock_status", "unlocked"},
          {"handlers", {1, 2, 3}}},
         "Engine",
         "UDS 0x7E0->0x7E8 lock=unlocked handlers=3"},
        {{{"name", ""}, {"request_id", 2016}}, "0x7E0", " 0x7E0->-"},
        {json::object(), "-", " -->-"},
        {{{"request_id", 2016.0}, {"reply_id", "0x7E8"}}, "-", " -->-"},
        {{{"name", 7}, {"lock_status", nullptr}, {"handlers", json::array()}}, "7", " -->- lock= handlers=0"},
        {{{"lock_status", {{"level", 1}}}, {"handlers", 3}}, "-", R"( -->- lock={"level":1})"},
        {{{"request_id", uint64_t{0x18DA10F1}}}, "0x18DA10F1", " 0x18DA10F1->-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ecu_name(c.ecu), c.name) << c.ecu.dump();
        EXPECT_EQ(ecu_detail(c.ecu), c.detail) << c.ecu.dump();
    }
    EXPECT_EQ(typeError([] { ecu_detail(json(5)); }), "cannot use value() with number");
    EXPECT_EQ(typeError([] { ecu_name(json()); }), "cannot use value() with null");
}

TEST(Services, ServiceDetails) {
    struct Case {
        json service;
        std::string detail;
    };
    // Each shown member ends in a space; zero numbers, 0.0 and empty strings are omitted, while
    // false is shown.
    const std::vector<Case> cases = {
        {{{"listen_port", 13400}, {"clients", 1}}, "listen_port=13400 clients=1 "},
        {{{"listen_port", 0}, {"rx_bytes", 0.0}, {"error", ""}, {"tx_bytes", 0}}, ""},
        {{{"key", "externalCan"}, {"connected", true}, {"rx_messages", 0}}, "CAN RX unconfirmed; "},
        {{{"key", "externalCan"}, {"connected", true}, {"rx_messages", 5}}, "rx_messages=5 "},
        {{{"key", "externalCan"}, {"connected", false}, {"rx_messages", 0}}, ""},
        {{{"clients", false}, {"error", "boom"}}, "clients=false error=boom "},
        {{{"reconnecting", true}, {"bus_health", {{"supported", true}, {"state", "error-active"}}}},
         "reconnecting to original adapter; CAN=error-active "},
        {{{"unavailable_reason", {{"x", 1}}}}, R"(unavailable_reason={"x":1} )"},
    };
    for (const Case& c : cases) EXPECT_EQ(service_detail(c.service), c.detail) << c.service.dump();
    // A negative bus health counter fails with this message, and a non-string key or non-boolean
    // connected raises a type error.
    EXPECT_EQ(failureOf([] { service_detail(json{{"bus_health", {{"error_frames", -1}}}}); }),
              "Invalid CAN bus health counter");
    EXPECT_THROW(service_detail(json{{"key", 5}}), json::type_error);
    EXPECT_THROW(service_detail(json{{"key", "externalCan"}, {"connected", "yes"}}), json::type_error);
    EXPECT_EQ(typeError([] { service_detail(json::array()); }), "cannot use value() with array");
}

TEST(Health, Lines) {
    using Lines = std::vector<std::string>;
    // An error member wins over every other member, status included, and a null error shows as
    // "-". runtime.running maps true to running, false to stopped and anything else, such as the
    // string "true", to unknown; a boolean rev prints as yes.
    const std::vector<std::pair<json, Lines>> cases = {
        {json(), {"Health: waiting for target"}},
        {json::object(), {"Health: waiting for target"}},
        {{{"error", "x"}, {"runtime", {{"running", true}}}}, {"Health unavailable: x"}},
        {{{"error", nullptr}}, {"Health unavailable: -"}},
        {{{"status", "not provided by target"}}, {"Health: not provided by target"}},
        {{{"status", "s"}, {"error", "e"}}, {"Health unavailable: e"}},
        {{{"target", "karv"}, {"timestamp", 1}}, {"Health: no supported metrics reported"}},
        {{{"process", json::object()}}, {"Memory: Peak RSS -"}},
        {{{"heap", json::object()}},
         {"Memory: internal free - | min - | largest block -", "PSRAM free - | Tasks -"}},
        {{{"runtime", {{"running", false}, {"rev", 7}}}},
         {"Runtime: stopped | Revision 7 | Participants - | Trace entries -"}},
        {{{"runtime", {{"running", "true"}, {"rev", true}, {"participants", json::array()}}}},
         {"Runtime: unknown | Revision yes | Participants - | Trace entries -"}},
        {{{"heap", {{"internal_free_bytes", 1023}, {"internal_min_free_bytes", 1024}, {"internal_largest_free_block_bytes", 1048575},
                    {"psram_free_bytes", 1099511627776.0}}},
          {"tasks", {{"count", 42}}},
          {"process", {{"rss_bytes", 1048576}, {"peak_rss_bytes", -1}, {"threads", 3}, {"user_cpu_seconds", 1.5}, {"system_cpu_seconds", "2"}}},
          {"runtime", {{"running", true}, {"rev", 1}, {"participants", 2}, {"trace_entries", 3}}}},
         {"Memory: internal free 1023.0 B | min 1.0 KiB | largest block 1024.0 KiB", "PSRAM free 1024.0 GiB | Tasks 42",
          "Memory: RSS 1.0 MiB | Peak RSS - | Threads 3", "CPU time: user 1.5 s | system -",
          "Runtime: running | Revision 1 | Participants 2 | Trace entries 3"}},
        {{{"process", {{"system_cpu_seconds", 0}}}}, {"Memory: Peak RSS -", "CPU time: user - | system 0.0 s"}},
    };
    // 1023 stays in bytes, 1024 is 1.0 KiB, 1048575 rounds up to 1024.0 KiB rather than moving to
    // MiB, and 2^40 gives 1024.0 GiB. Negative sizes and non-numeric CPU times show "-", zero
    // seconds prints 0.0 s, and lines come in the order heap, process memory, CPU, runtime.
    for (const auto& [health, lines] : cases) EXPECT_EQ(health_lines(health), lines) << health.dump();
}

TEST(Health, CanBusHealthText) {
    CANBusHealth h;
    h.stale = true;
    // Unsupported health prints only that, plus (stale) when flagged, yet still lists a set
    // transmit error counter, as the last case shows.
    EXPECT_EQ(canBusHealthText(h), "CAN status unsupported (stale)");
    h = CANBusHealth{};
    h.supported = true;
    h.state = CANBusState::errorActive;
    // TEC and REC appear once set, even at 0, while the error frame count set to 0 in the next
    // case does not appear and the non-zero counters do.
    h.txErrorCounter = 0;
    h.rxErrorCounter = 0;
    EXPECT_EQ(canBusHealthText(h), "CAN=error-active TEC=0 REC=0");
    h = CANBusHealth{};
    h.supported = true;
    // A state outside the enum prints as unknown, and statusError closes the text in brackets.
    h.state = static_cast<CANBusState>(7);
    h.errorFrames = 0;
    h.ackErrors = 3;
    h.protocolErrors = 1;
    h.busOffEvents = 2;
    h.rxOverruns = 4;
    h.rxDropped = 5;
    h.txOverruns = 6;
    h.statusError = "read failed";
    EXPECT_EQ(canBusHealthText(h),
              "CAN=unknown ACK=3 protocol=1 bus-off=2 RX-overruns=4 RX-dropped=5 TX-overruns=6 [read failed]");
    h = CANBusHealth{};
    h.state = CANBusState::busOff;
    h.txErrorCounter = 255;
    EXPECT_EQ(canBusHealthText(h), "CAN status unsupported TEC=255");
    h.supported = true;
    EXPECT_EQ(canBusHealthText(h), "CAN=bus-off TEC=255");
}

TEST(CanInterfaces, FdLabelsAndSelection) {
    // A boolean false in capabilities.canFd overrides supportsCanFd being true.
    EXPECT_FALSE(can_fd(json{{"capabilities", {{"canFd", false}}}, {"supportsCanFd", true}}));
    EXPECT_TRUE(can_fd(json{{"capabilities", {{"canFd", "yes"}}}, {"supportsCanFd", true}}));
    EXPECT_FALSE(can_fd(json::object()));
    // Parts are joined by single spaces, so missing state and detail leave two trailing spaces;
    // displayName is preferred over name, and "?" stands in when both are missing.
    EXPECT_EQ(can_label(json{{"name", "can0"}}), "can0 [Classic CAN]  ");
    EXPECT_EQ(can_label(json::object()), "? [Classic CAN]  ");
    EXPECT_EQ(can_label(json{{"name", "a"}, {"displayName", "GS-USB"}, {"state", "available"}, {"detail", "serial 1"},
                             {"capabilities", {{"canFd", true}}}}),
              "GS-USB [CAN-FD] available serial 1");
    // currentConfiguration, when present, adds current= with its JSON dump.
    EXPECT_EQ(can_label(json{{"name", "a"}, {"currentConfiguration", nullptr}}), "a [Classic CAN]   current=null");
    EXPECT_EQ(typeError([] { can_label(json::array()); }), "cannot use value() with array");

    const json settings = {{"canFd", true}, {"bitrate", 500000}, {"dataBitrate", 2000000}, {"listenOnly", false},
                           {"termination", true}};
    // CAN-FD and the data bitrate need both the setting and the interface capability; termination
    // shows on or off when supported, "unsupported" when requested without support, and nothing
    // when null and unsupported.
    EXPECT_EQ(can_selection_label(settings, json{{"capabilities", {{"canFd", true}, {"termination", true}}}}),
              "CAN-FD 500000 bps / 2000000 normal read/write termination on");
    EXPECT_EQ(can_selection_label(settings, json::object()), "Classic CAN 500000 bps normal read/write termination unsupported");
    json off = settings;
    off["termination"] = nullptr;
    off["listenOnly"] = true;
    EXPECT_EQ(can_selection_label(off, json::object()), "Classic CAN 500000 bps listen-only");
    // A top-level supportsTermination counts as support as well.
    EXPECT_EQ(can_selection_label(off, json{{"supportsTermination", true}}), "Classic CAN 500000 bps listen-only termination off");
    // Members left out read as the settings' defaults.
    EXPECT_EQ(can_selection_label(json::object(), json::object()), "Classic CAN 500000 bps normal read/write");
    EXPECT_EQ(typeError([] { can_selection_label(json(1), json::object()); }), "cannot use value() with number");
}

TEST(CanInterfaces, ExternalCanConfigLastValidCandidateWins) {
    const json defaults = {{"interface", ""}, {"canFd", false}, {"bitrate", 500000}, {"dataBitrate", 2000000},
                           {"listenOnly", false}, {"termination", nullptr}};
    auto with = [](const json& options) { return json{{"config", {{"options", options}}}}; };
    struct Case {
        json result;
        json changes;
    };
    // Flat externalCan* service members override the nested externalCan object, and that object
    // overrides bus, when the value is valid. An empty interface, a zero or floating bitrate and a
    // non-boolean canFd fall back to the earlier source, so "x" keeps the nested canFd true. The
    // isotp_fd transport profile turns canFd on, and accessMode listen_only turns listenOnly on.
    const std::vector<Case> cases = {
        {json::object(), json::object()},
        {{{"config", 5}}, json::object()},
        {with({{"bus", {{"transportProfile", "isotp_fd"}}}}), {{"canFd", true}}},
        {with({{"services", {{"externalCan", {{"interface", "gs_usb:0"}}}, {"externalCanInterface", "peak_usb_fd:"}}}}),
         {{"interface", "peak_usb_fd:"}}},
        {with({{"services", {{"externalCan", {{"interface", "gs_usb:0"}}}, {"externalCanInterface", ""}}}}),
         {{"interface", "gs_usb:0"}}},
        {with({{"services", {{"externalCan", {{"accessMode", "listen-only"}, {"listenOnly", false}}}}}}),
         {{"listenOnly", false}}},
        {with({{"services", {{"externalCan", {{"accessMode", "listen_only"}}}}}}), {{"listenOnly", true}}},
        {with({{"services", {{"externalCan", {{"accessMode", "normal"}}}}}}), {{"listenOnly", false}}},
        {with({{"bus", {{"bitrate", 250000}}}, {"services", {{"externalCan", {{"bitrate", 0}}}}}}), {{"bitrate", 250000}}},
        {with({{"bus", {{"bitrate", 250000}}}, {"services", {{"externalCan", {{"bitrate", 1000000.0}}}}}}),
         {{"bitrate", 250000}}},
        {with({{"services", {{"externalCan", {{"dataBitrate", 4000000}, {"termination", true}, {"canFd", true}}},
                             {"externalCanTermination", false}, {"externalCanCanFd", "x"}}}}),
         {{"dataBitrate", 4000000}, {"termination", false}, {"canFd", true}}},
    };
    for (const Case& c : cases) {
        json expected = defaults;
        expected.update(c.changes);
        EXPECT_EQ(external_can_config(c.result), expected) << c.result.dump();
    }
    EXPECT_EQ(typeError([] { external_can_config(json::array()); }), "cannot use value() with array");
}

TEST(Grouping, AddressPreferenceAndGroups) {
    std::vector<std::string> addresses = {"192.168.1.5", "fe80::1%4", "127.0.0.1", "169.254.3.3", "2001:db8::5",
                                          "10.0.0.2",    "mybox.local", "LOCALHOST."};
    // The order is the loopback address and LOCALHOST. first, then the private IPv4 addresses, the
    // global IPv6 one, the host name, link-local IPv4, and link-local IPv6 last.
    std::sort(addresses.begin(), addresses.end(), discovery::prefer_address);
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "LOCALHOST.", "10.0.0.2", "192.168.1.5", "2001:db8::5",
                                                   "mybox.local", "169.254.3.3", "fe80::1%4"}));
    // An announced unspecified address is never a place to connect to.
    const std::string unspecifiedIPv4 = "0.0.0.0";
    // Observations with an empty name, an empty host or port 0 are dropped, and names and hosts
    // differing only in case or a trailing dot fall into one group with duplicate addresses
    // merged.
    const std::vector<discovery::Observation> observations = {
        {"Node._svc._tcp.local.", "Host.local.", 29190, {"10.0.0.2", unspecifiedIPv4}},
        {"zeta._svc._tcp.local.", "z.local", 1, {"10.0.0.9"}},
        {"node._svc._tcp.local", "host.local", 29190, {"10.0.0.2", "fe80::1%4", "255.255.255.255"}},
        {"node._svc._tcp.local", "host.local", 29191, {"224.0.0.251", "::", "ff02::fb"}},
        {"", "h", 1, {"10.0.0.1"}},
        {"n", "", 1, {"10.0.0.1"}},
        {"n", "h", 0, {"10.0.0.1"}},
        {"Alpha", "a", 5, {"10.0.0.3"}},
    };
    const auto groups = discovery::group(observations);
    // Groups come out as Alpha, node, zeta, and first is the index of a group's first observation.
    // Unspecified, broadcast and multicast addresses are removed, so the 29191 observation adds
    // neither a group nor an address.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].first, 7u);
    EXPECT_EQ(groups[1].first, 0u);
    EXPECT_EQ(groups[1].addresses, (std::vector<std::string>{"10.0.0.2", "fe80::1%4"}));
    EXPECT_EQ(groups[2].first, 1u);
}

}  // namespace
}  // namespace karv::client
