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

#include "karv/analysis/EthernetInventory.h"
#include "karv/analysis/VehicleDiscovery.h"

namespace karv::desktop {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

uint32_t ip(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

InterfaceEntry link(const std::string& name, bool ethernet, unsigned flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING) {
    InterfaceEntry entry;
    entry.name = name;
    entry.flags = flags;
    entry.linkEntry = true;
    entry.ethernetLink = ethernet;
    return entry;
}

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
    const auto records = selectEthernetAddresses(entries);
    const std::vector<EthernetAddress> expected{
        {"en7", "169.254.12.3", "169.254.255.255", 7, true},
        {"en9", "169.254.0.1", "169.254.255.255", 9, true},
        {"en0", "192.168.1.20", "192.168.1.255", 3, false},
        {"en0", "10.1.2.3", "10.255.255.255", 3, false},
        {"en9", "192.168.5.9", "192.168.5.11", 9, false},
    };
    EXPECT_EQ(records, expected);
    const Json inventory = ethernetInventory(records);
    ASSERT_EQ(inventory.size(), 5u);
    EXPECT_EQ(inventory[0], (Json{{"address", "169.254.12.3"}, {"broadcast", "169.254.255.255"}, {"index", 7},
                                  {"linkLocal", true}, {"name", "en7"}}));
    EXPECT_EQ(ethernetInventory(std::vector<EthernetAddress>{}), Json::array());

    // 169.25.4.1 and 16.9.254.1 are not link-local.
    const auto plain = selectEthernetAddresses(
        {link("e", true), inet("e", "169.25.4.1", "255.255.0.0"), inet("e", "16.9.254.1", "255.0.0.0")});
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain[0].linkLocal);
    EXPECT_FALSE(plain[1].linkLocal);
}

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
        if (!has("UP") || !has("BROADCAST") || !has("LOWER_UP") || has("LOOPBACK") || has("POINTOPOINT")) continue;
        std::ifstream typeFile("/sys/class/net/" + name + "/type");
        int type = 0;
        typeFile >> type;
        if (type != 1) continue;  // ARPHRD_ETHER
        for (const Json& info : link.value("addr_info", Json::array())) {
            if (info.value("family", "") != "inet" || info.value("prefixlen", 0) == 32) continue;
            expected.emplace_back(name, info.value("local", ""));
        }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.second.rfind("169.254.", 0) == 0 && b.second.rfind("169.254.", 0) != 0;
    });
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& record : records) {
        actual.emplace_back(record.name, record.address);
        EXPECT_EQ(record.index, ::if_nametoindex(record.name.c_str()));
    }
    EXPECT_EQ(actual, expected);
}

// A responder on 127.0.0.x at the transport's UDP port, played by the test.
class Responder {
public:
    Responder(const char* host, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Responder() { ::close(fd); }

    // Waits for one datagram; returns it with the sender.
    std::optional<std::pair<Bytes, sockaddr_in>> receive(int timeoutMs = 3000) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) != 1) return std::nullopt;
        uint8_t buffer[1024];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        return std::make_pair(Bytes(buffer, buffer + n), from);
    }
    void reply(const sockaddr_in& to, const Bytes& datagram) const {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd = -1;
    bool bound = false;
};

EthernetAddress loopbackRecord(const char* broadcast) {
    return EthernetAddress{"lo", "127.0.0.1", broadcast, ::if_nametoindex("lo"), false};
}

Bytes doipAnswer(const std::string& vin, uint16_t logical, Bytes eid, uint8_t version = 0x02, uint32_t length = 32) {
    Bytes datagram{version, static_cast<uint8_t>(version ^ 0xFF), 0x00, 0x04, 0, 0, 0, static_cast<uint8_t>(length)};
    datagram.insert(datagram.end(), vin.begin(), vin.end());
    datagram.push_back(static_cast<uint8_t>(logical >> 8));
    datagram.push_back(static_cast<uint8_t>(logical));
    datagram.insert(datagram.end(), eid.begin(), eid.end());
    datagram.insert(datagram.end(), 6, 0x00);  // GID
    datagram.push_back(0x00);
    if (length == 33) datagram.push_back(0x00);
    return datagram;
}

Bytes hsfzAnswer(const std::string& text) {
    Bytes datagram{0, 0, 0, static_cast<uint8_t>(text.size()), 0x00, 0x11};
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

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
        one.start("doip", "en0");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No active IPv4 Ethernet interface available for vehicle discovery");
    }
    for (const char* transport : {"DoIP", "HSFZ", ""}) {
        try {
            one.start(transport, "");
            FAIL();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Vehicle discovery requires DoIP or HSFZ");
        }
    }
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
    EXPECT_EQ(status["state"], "completed");
    EXPECT_TRUE(status["vehicles"].empty());
    ASSERT_EQ(status["warnings"].size(), 2u);
    EXPECT_EQ(status["warnings"][0].get<std::string>().rfind("en5 (192.0.2.77): ", 0), 0u);
    EXPECT_EQ(status["warnings"][1], "en6 (not-an-address): invalid IPv4 address");
}

TEST(VehicleDiscovery, DoipOnLoopback) {
    Responder vehicle("127.0.0.2", 13400);
    if (!vehicle.bound) GTEST_SKIP() << "UDP port 13400 on 127.0.0.2 is taken";
    Responder linkLocalLike("127.0.0.3", 13400);
    VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    discovery.start("doip", "lo");
    EXPECT_EQ(discovery.status()["state"], "running");
    ASSERT_EQ(discovery.channels.size(), 1u);
    auto request = vehicle.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, (Bytes{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    const sockaddr_in tester = request->second;

    // A good answer, the same again, malformed ones and one from another port.
    vehicle.reply(tester, doipAnswer("TESTVIN0123456789", 0x1010, {0x00, 0x1A, 0x37, 0x00, 0x00, 0x01}));
    vehicle.reply(tester, doipAnswer("TESTVIN0123456789", 0x1010, {0x00, 0x1A, 0x37, 0x00, 0x00, 0x01}));
    for (const Bytes& bad : {doipAnswer("TESTVIN0123456789", 1, {1, 2, 3, 4, 5, 6}, 0x01),
                             doipAnswer("TESTVIN0123456789", 1, {1, 2, 3, 4, 5, 6}, 0x02, 34),
                             doipAnswer("testvin0123456789", 1, {1, 2, 3, 4, 5, 6}),
                             doipAnswer("TESTVIN 123456789", 1, {1, 2, 3, 4, 5, 6})}) {
        vehicle.reply(tester, bad);
    }
    {
        Responder stranger("127.0.0.2", 13401);
        stranger.reply(tester, doipAnswer("OTHERVIN123456789", 2, {1, 2, 3, 4, 5, 6}));
    }
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        discovery.poll(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Json status = discovery.status();
    ASSERT_EQ(status["vehicles"].size(), 1u) << status.dump();
    EXPECT_EQ(status["vehicles"][0], (Json{{"host", "127.0.0.2"}, {"identity", "001A37000001"}, {"interface", "lo"},
                                           {"linkLocal", false}, {"localAddress", "127.0.0.1"},
                                           {"logicalAddress", 4112}, {"port", 13400},
                                           {"vin", "TESTVIN0123456789"}}));

    // Four request cycles in the window, then "completed".
    int requests = 1;
    while (discovery.status()["state"] == "running") {
        discovery.poll(Clock::now());
        while (auto more = vehicle.receive(0)) ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (auto more = vehicle.receive(50)) ++requests;
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(discovery.status()["state"], "completed");
    EXPECT_TRUE(discovery.channels.empty());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(VehicleDiscovery, HsfzAnswersAndCancel) {
    Responder vehicle("127.0.0.2", 6811);
    if (!vehicle.bound) GTEST_SKIP() << "UDP port 6811 on 127.0.0.2 is taken";
    VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    discovery.start("hsfz", "");
    auto request = vehicle.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x11}));
    vehicle.reply(request->second, hsfzAnswer("DIAGADR1ABMWMACa1b2c3d4e5f6BMWVINTESTVIN0123456789"));
    for (const std::string& bad : {std::string("DIAGADR1ABMWMACa1b2c3d4e5f6BMWVINTESTVIN012345678"),
                                   std::string("DIAGADR1ABMWMACa1b2c3d4e5f6BMWVINTESTVIN01234567890"),
                                   std::string("diagadr1ABMWMACa1b2c3d4e5f6BMWVINTESTVIN0123456789"),
                                   std::string("DIAGADR1ABMWMACa1b2c3d4e5g6BMWVINTESTVIN0123456789")}) {
        vehicle.reply(request->second, hsfzAnswer(bad));
    }
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < until) {
        discovery.poll(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    discovery.cancel();
    const Json status = discovery.status();
    EXPECT_EQ(status["state"], "cancelled");
    ASSERT_EQ(status["vehicles"].size(), 1u);
    EXPECT_EQ(status["vehicles"][0]["logicalAddress"], 26);
    EXPECT_EQ(status["vehicles"][0]["identity"], "A1B2C3D4E5F6");
    EXPECT_EQ(status["vehicles"][0]["port"], 6801);
    EXPECT_TRUE(discovery.channels.empty());
    discovery.cancel();
    EXPECT_EQ(discovery.status(), status);
}

TEST(VehicleDiscovery, CollectKeepsPreferenceOrderAndBounds) {
    VehicleDiscovery discovery;
    auto record = [](const std::string& host, bool linkLocal, const std::string& identity = "", int logical = 1,
                     const std::string& interface = "en0") {
        return Json{{"host", host}, {"identity", identity}, {"interface", interface}, {"linkLocal", linkLocal},
                    {"localAddress", "x"}, {"logicalAddress", logical}, {"port", 13400}, {"vin", ""}};
    };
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
    same.collect(record("10.0.0.9", true, "001A37000001", 5, "en1"));
    ASSERT_EQ(same.vehicles.size(), 1u);
    EXPECT_EQ(same.vehicles[0]["interface"], "en1");
    same.collect(record("10.0.0.9", false, "", 5, "en2"));
    EXPECT_EQ(same.vehicles.size(), 2u);

    VehicleDiscovery full;
    for (int i = 0; i < 256; ++i) full.collect(record("10.0.1." + std::to_string(i), false));
    full.collect(record("10.0.2.1", false));
    EXPECT_EQ(full.vehicles.size(), 256u);
    full.collect(record("10.0.1.7", true));
    EXPECT_EQ(full.vehicles[0]["host"], "10.0.1.7");
}

}  // namespace
}  // namespace karv::desktop
