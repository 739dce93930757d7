/*
 * Checks how interface tables are narrowed to broadcast-capable IPv4 Ethernet addresses, how those
 * records turn into JSON, and how a `VehicleDiscovery` refuses bad starts, reports per-interface
 * set-up failures and orders the vehicles it collects. `link` and `inet` build the two kinds of
 * `InterfaceEntry` that `selectEthernetAddresses` pairs by name: a link entry carries the Ethernet
 * flag, an address entry carries the IPv4 address, netmask and index. One test compares the real
 * `ethernetAddresses()` against `ip -j` and sysfs on the host running it. The discovery tests
 * inject their address list through the constructor, so no real interface is needed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "karv/analysis/DiscoveryTestSupport.h"
#include "karv/analysis/EthernetInventory.h"
#include "karv/analysis/VehicleDiscovery.h"

namespace karv::desktop {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using discoverytest::loopbackRecord;

// Returns the address in network byte order, as `s_addr` holds it; text that does not parse leaves
// it zero.
uint32_t ip(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// A link-level entry: `linkEntry` marks it, and only these carry the Ethernet flag. The default
// flags are the up, broadcast and running set that selection keeps.
InterfaceEntry link(const std::string& name, bool ethernet, unsigned flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING) {
    InterfaceEntry entry;
    entry.name = name;
    entry.flags = flags;
    entry.linkEntry = true;
    entry.ethernetLink = ethernet;
    return entry;
}

// An address-level entry for the same interface name. The index defaults to 3, which `en0` in the
// selection test relies on.
InterfaceEntry inet(const std::string& name, const char* address, const char* mask,
                    unsigned flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING, uint32_t index = 3) {
    InterfaceEntry entry;
    entry.name = name;
    entry.flags = flags;
    entry.ipv4 = ip(address);
    entry.netmask = ip(mask);
    entry.index = index;
    return entry;
}

TEST(EthernetInventory, Selection) {
    const unsigned ok = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    const std::vector<InterfaceEntry> entries{
        link("en0", true),
        link("en7", true),
        link("en9", true),
        link("lo", false, ok | IFF_LOOPBACK),
        link("wg0", false, IFF_UP | IFF_POINTOPOINT | IFF_RUNNING),
        link("down0", true, IFF_UP | IFF_BROADCAST),
        link("sit0", false),
        inet("en0", "192.168.1.20", "255.255.255.0"),
        inet("en0", "10.1.2.3", "255.0.0.0"),
        inet("en7", "169.254.12.3", "255.255.0.0", ok, 7),
        inet("en9", "169.254.0.1", "255.255.0.0", ok, 9),
        inet("en9", "192.168.5.9", "255.255.255.252", ok, 9),
        inet("en9", "192.168.6.1", "255.255.255.255", ok, 9),
        inet("en9", "0.0.0.0", "255.0.0.0", ok, 9),
        inet("lo", "127.0.0.1", "255.0.0.0", ok | IFF_LOOPBACK, 1),
        inet("wg0", "10.9.0.1", "255.255.255.0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, 4),
        inet("down0", "192.168.9.1", "255.255.255.0", IFF_UP | IFF_BROADCAST, 5),
        inet("sit0", "192.168.8.1", "255.255.255.0", ok, 6),
        inet("ghost", "192.168.7.1", "255.255.255.0", ok, 0),  // no link entry at all
    };
    // Link-local 169.254.x.x records come first; the others keep their input order, so `en0` stays
    // ahead of the remaining `en9` address.
    const auto records = selectEthernetAddresses(entries);
    const std::vector<EthernetAddress> expected{
        {"en7", "169.254.12.3", "169.254.255.255", 7, true},
        {"en9", "169.254.0.1", "169.254.255.255", 9, true},
        {"en0", "192.168.1.20", "192.168.1.255", 3, false},
        {"en0", "10.1.2.3", "10.255.255.255", 3, false},
        {"en9", "192.168.5.9", "192.168.5.11", 9, false},
    };
    EXPECT_EQ(records, expected);
    // Each record becomes an object whose keys come out alphabetically, the default key order of
    // an `nlohmann::json` object.
    const Json inventory = ethernetInventory(records);
    ASSERT_EQ(inventory.size(), 5u);
    EXPECT_EQ(inventory[0], (Json{{"address", "169.254.12.3"}, {"broadcast", "169.254.255.255"}, {"index", 7},
                                  {"linkLocal", true}, {"name", "en7"}}));
    // No records gives an empty array rather than null.
    EXPECT_EQ(ethernetInventory(std::vector<EthernetAddress>{}), Json::array());

    // 169.25.4.1 and 16.9.254.1 are not link-local.
    const auto plain = selectEthernetAddresses(
        {link("e", true), inet("e", "169.25.4.1", "255.255.0.0"), inet("e", "16.9.254.1", "255.0.0.0")});
    // Link-local detection must compare the first two octets, not a text prefix or the run of
    // digits.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain[0].linkLocal);
    EXPECT_FALSE(plain[1].linkLocal);
}

// Depends on the host: it reads the live tables and skips when `ip` is absent or fails.
TEST(EthernetInventory, RealCallMatchesIproute2) {
    const auto records = ethernetAddresses();
    // iproute2 and sysfs as an independent view of the same tables.
    FILE* pipe = ::popen("ip -j -4 addr 2>/dev/null", "r");
    if (pipe == nullptr) GTEST_SKIP() << "ip is not installed";
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (::pclose(pipe) != 0 || text.empty()) GTEST_SKIP() << "ip -j failed";
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Json& link : Json::parse(text)) {
        const std::string name = link.value("ifname", "");
        std::vector<std::string> flags = link.value("flags", std::vector<std::string>{});
        auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
        // Keeps the same flags the selection test requires; LOWER_UP is the iproute2 name for a
        // running link.
        if (!has("UP") || !has("BROADCAST") || !has("LOWER_UP") || has("LOOPBACK") || has("POINTOPOINT")) continue;
        std::ifstream typeFile("/sys/class/net/" + name + "/type");
        int type = 0;
        typeFile >> type;
        if (type != 1) continue;  // ARPHRD_ETHER
        for (const Json& info : link.value("addr_info", Json::array())) {
            // /32 addresses have no broadcast range, so selection drops them.
            if (info.value("family", "") != "inet" || info.value("prefixlen", 0) == 32) continue;
            expected.emplace_back(name, info.value("local", ""));
        }
    }
    // A stable sort moves link-local addresses to the front and keeps kernel order within each
    // group, as selection does.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.second.rfind("169.254.", 0) == 0 && b.second.rfind("169.254.", 0) != 0;
    });
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& record : records) {
        actual.emplace_back(record.name, record.address);
        // The index of each record must be the kernel's index for that name.
        EXPECT_EQ(record.index, ::if_nametoindex(record.name.c_str()));
    }
    EXPECT_EQ(actual, expected);
}

// With no interfaces at all the interface error wins, even for an empty or unknown transport, so
// interfaces are checked before the transport name.
TEST(VehicleDiscovery, StartRefusals) {
    VehicleDiscovery none([] { return std::vector<EthernetAddress>{}; });
    for (const char* transport : {"", "bogus", "doip"}) {
        try {
            none.start(transport, "");
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No active IPv4 Ethernet interface available for vehicle discovery");
        }
    }
    VehicleDiscovery one([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    try {
        // Naming an interface that is not among the records is refused the same way.
        one.start("doip", "en0");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No active IPv4 Ethernet interface available for vehicle discovery");
    }
    // Transport names are case sensitive: only lowercase `doip` and `hsfz` pass.
    for (const char* transport : {"DoIP", "HSFZ", ""}) {
        try {
            one.start(transport, "");
            FAIL();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Vehicle discovery requires DoIP or HSFZ");
        }
    }
    // Refused starts leave the discovery idle with empty lists.
    EXPECT_EQ(one.status(), (Json{{"state", "idle"}, {"transport", ""}, {"vehicles", Json::array()},
                                  {"warnings", Json::array()}}));
}

TEST(VehicleDiscovery, SetUpFailuresBecomeWarnings) {
    VehicleDiscovery discovery([] {
        return std::vector<EthernetAddress>{{"en5", "192.0.2.77", "192.0.2.255", 0, false},
                                            {"en6", "not-an-address", "192.0.2.255", 0, false}};
    });
    discovery.start("hsfz", "");
    const Json status = discovery.status();
    // With no channel left open, status reads completed right after start.
    EXPECT_EQ(status["state"], "completed");
    EXPECT_TRUE(status["vehicles"].empty());
    ASSERT_EQ(status["warnings"].size(), 2u);
    EXPECT_EQ(status["warnings"][0].get<std::string>().rfind("en5 (192.0.2.77): ", 0), 0u);
    EXPECT_EQ(status["warnings"][1], "en6 (not-an-address): invalid IPv4 address");
}

// 70 failing records produce 70 warnings, but only the first `kMaxWarnings` are kept in order; the
// test expects the last kept one to be `en63`, and the rest are dropped.
TEST(VehicleDiscovery, WarningsStopAtTheirLimit) {
    VehicleDiscovery discovery([] {
        std::vector<EthernetAddress> records;
        for (int i = 0; i < 70; ++i) records.push_back({"en" + std::to_string(i), "bad", "192.0.2.255", 0, false});
        return records;
    });
    discovery.start("doip", "");
    const Json status = discovery.status();
    EXPECT_EQ(status["state"], "completed");
    ASSERT_EQ(status["warnings"].size(), VehicleDiscovery::kMaxWarnings);
    EXPECT_EQ(status["warnings"].front(), "en0 (bad): invalid IPv4 address");
    EXPECT_EQ(status["warnings"].back(), "en63 (bad): invalid IPv4 address");
}

TEST(VehicleDiscovery, CollectKeepsPreferenceOrderAndBounds) {
    VehicleDiscovery discovery;
    auto record = [](const std::string& host, bool linkLocal, const std::string& identity = "", int logical = 1,
                     const std::string& interface = "en0") {
        return Json{{"host", host}, {"identity", identity}, {"interface", interface}, {"linkLocal", linkLocal},
                    {"localAddress", "x"}, {"logicalAddress", logical}, {"port", 13400}, {"vin", ""}};
    };
    // The trailing numbers are ranks: 2 for a link-local host plus 1 for a link-local channel.
    // Vehicles sort by falling rank, and equal ranks keep arrival order.
    discovery.collect(record("10.0.0.1", false));      // 0
    discovery.collect(record("169.254.0.1", false));   // 2
    discovery.collect(record("10.0.0.2", true));       // 1
    discovery.collect(record("169.254.0.2", true));    // 3
    discovery.collect(record("169.254.0.3", false));   // 2
    std::vector<std::string> hosts;
    for (const Json& v : discovery.vehicles) hosts.push_back(v["host"]);
    EXPECT_EQ(hosts, (std::vector<std::string>{"169.254.0.2", "169.254.0.1", "169.254.0.3", "10.0.0.2", "10.0.0.1"}));

    // Same identity and address on a link-local channel replaces the entry.
    VehicleDiscovery same;
    same.collect(record("10.0.0.9", false, "001A37000001", 5, "en0"));
    // A second answer with the same identity and logical address on a link-local channel takes the
    // place of the first.
    same.collect(record("10.0.0.9", true, "001A37000001", 5, "en1"));
    ASSERT_EQ(same.vehicles.size(), 1u);
    EXPECT_EQ(same.vehicles[0]["interface"], "en1");
    // An empty identity never matches an existing entry, so this is added as a new vehicle.
    same.collect(record("10.0.0.9", false, "", 5, "en2"));
    EXPECT_EQ(same.vehicles.size(), 2u);

    VehicleDiscovery full;
    // The list holds at most 256 vehicles, so the 257th at equal rank is dropped.
    for (int i = 0; i < 256; ++i) full.collect(record("10.0.1." + std::to_string(i), false));
    full.collect(record("10.0.2.1", false));
    EXPECT_EQ(full.vehicles.size(), 256u);
    // A higher-ranked vehicle still gets in once the list is full, and goes to the front.
    full.collect(record("10.0.1.7", true));
    EXPECT_EQ(full.vehicles[0]["host"], "10.0.1.7");
}

}  // namespace
}  // namespace karv::desktop
