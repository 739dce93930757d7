// Vehicle discovery against responders on 127.0.0.x at the DoIP and HSFZ
// discovery ports (13400, 6811). These tests share the ports, so they run
// one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "karv/analysis/DiscoveryTestSupport.h"
#include "model/VirtualBus.h"
#include "net/DoIPServer.h"
#include "net/HSFZServer.h"

namespace karv::desktop {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace discoverytest;

TEST(VehicleDiscovery, DoipOnLoopback) {
    Responder vehicle("127.0.0.2", 13400);
    if (!vehicle.bound) GTEST_SKIP() << "UDP port 13400 on 127.0.0.2 is taken";
    Responder linkLocalLike("127.0.0.3", 13400);
    VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    discovery.start("doip", "lo");
    EXPECT_EQ(discovery.status()["state"], "running");
    ASSERT_EQ(discovery.channels.size(), 1u);
    // The first request is read before any poll() runs, so start() itself has sent it. Its sender
    // address is where every answer below is sent.
    auto request = vehicle.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, (Bytes{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    const sockaddr_in tester = request->second;

    // A good answer, the same again, malformed ones and one from another port.
    vehicle.reply(tester, doipAnswer("TESTVIN0123456789", 0x1010, {0x00, 0x1A, 0x37, 0x00, 0x00, 0x01}));
    // The repeated answer must not add a second vehicle; the list below ends with exactly one
    // entry.
    vehicle.reply(tester, doipAnswer("TESTVIN0123456789", 0x1010, {0x00, 0x1A, 0x37, 0x00, 0x00, 0x01}));
    // The first two vary doipAnswer's trailing arguments, the third has a lowercase VIN and the
    // fourth a VIN with a space; none of them may produce a vehicle.
    for (const Bytes& bad : {doipAnswer("TESTVIN0123456789", 1, {1, 2, 3, 4, 5, 6}, 0x01),
                             doipAnswer("TESTVIN0123456789", 1, {1, 2, 3, 4, 5, 6}, 0x02, 34),
                             doipAnswer("testvin0123456789", 1, {1, 2, 3, 4, 5, 6}),
                             doipAnswer("TESTVIN 123456789", 1, {1, 2, 3, 4, 5, 6})}) {
        vehicle.reply(tester, bad);
    }
    {
        // Same host but source port 13401. Even with a well-formed VIN this answer does not count,
        // because the vehicle list holds only the 13400 sender.
        Responder stranger("127.0.0.2", 13401);
        stranger.reply(tester, doipAnswer("OTHERVIN123456789", 2, {1, 2, 3, 4, 5, 6}));
    }
    // start also anchors the check at the end that the whole run took at least one second.
    const auto start = Clock::now();
    // Polling every 2 ms for 300 ms gives all queued answers time to be read before the list is
    // checked.
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        discovery.poll(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Json status = discovery.status();
    ASSERT_EQ(status["vehicles"].size(), 1u) << status.dump();
    // The 0x1010 in the answer is reported as logicalAddress 4112, and the six MAC bytes as the
    // uppercase hex identity 001A37000001. The interface is the "lo" passed to start().
    EXPECT_EQ(status["vehicles"][0], (Json{{"host", "127.0.0.2"}, {"identity", "001A37000001"}, {"interface", "lo"},
                                           {"linkLocal", false}, {"localAddress", "127.0.0.1"},
                                           {"logicalAddress", 4112}, {"port", 13400},
                                           {"vin", "TESTVIN0123456789"}}));

    // Four request cycles in the window, then "completed".
    int requests = 1;
    // requests starts at 1 for the request already read above. Every datagram drained while the
    // state is still "running" is another request cycle.
    while (discovery.status()["state"] == "running") {
        discovery.poll(Clock::now());
        while (auto more = vehicle.receive(0)) ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (auto more = vehicle.receive(50)) ++requests;
    // The loop above waits up to 50 ms per read, so a request sent by the last poll is still
    // counted before four is expected.
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(discovery.status()["state"], "completed");
    // Reaching "completed" closes every channel.
    EXPECT_TRUE(discovery.channels.empty());
    // Four request cycles ending in "completed" take at least one second from the first answers.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(VehicleDiscovery, HsfzAnswersAndCancel) {
    Responder vehicle("127.0.0.2", 6811);
    if (!vehicle.bound) GTEST_SKIP() << "UDP port 6811 on 127.0.0.2 is taken";
    VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    // An empty interface name is accepted; only the request bytes and the answers are checked
    // here.
    discovery.start("hsfz", "");
    auto request = vehicle.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x11}));
    // The well-formed answer: the 1A after DIAGADR comes back as logicalAddress 26, and the
    // lowercase MAC a1b2c3d4e5f6 as the uppercase identity A1B2C3D4E5F6.
    vehicle.reply(request->second, hsfzAnswer("DIAGADR1ABMWMACa1b2c3d4e5f6BMWVINTESTVIN0123456789"));
    // The rejected variants are a VIN one character short, a VIN one character long, a lowercase
    // prefix, and a non-hex g in the MAC.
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
    // cancel() after the answers were read keeps the vehicle already found and closes the
    // channels.
    discovery.cancel();
    const Json status = discovery.status();
    EXPECT_EQ(status["state"], "cancelled");
    ASSERT_EQ(status["vehicles"].size(), 1u);
    EXPECT_EQ(status["vehicles"][0]["logicalAddress"], 26);
    EXPECT_EQ(status["vehicles"][0]["identity"], "A1B2C3D4E5F6");
    // The vehicle is reported on port 6801, although the request went to 6811.
    EXPECT_EQ(status["vehicles"][0]["port"], 6801);
    EXPECT_TRUE(discovery.channels.empty());
    // A second cancel() changes nothing: the status stays equal to the snapshot taken after the
    // first one.
    discovery.cancel();
    EXPECT_EQ(discovery.status(), status);
}

TEST(VehicleDiscovery, ReadsAtMost32DatagramsPerPoll) {
    Responder vehicle("127.0.0.2", 13400);
    if (!vehicle.bound) GTEST_SKIP() << "UDP port 13400 on 127.0.0.2 is taken";
    VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.2")}; });
    discovery.start("doip", "");
    auto request = vehicle.receive();
    ASSERT_TRUE(request);
    // Forty datagrams that are no answer wait on the channel.
    for (int i = 0; i < 40; ++i) vehicle.reply(request->second, Bytes(8, static_cast<uint8_t>(i)));
    ASSERT_EQ(discovery.channels.size(), 1u);
    // The forty datagrams sent above are 8 copies of the byte i, which parse as no answer, so they
    // are read and dropped without adding a vehicle.
    const int fd = discovery.channels.front().fd;
    pollfd waiting{fd, POLLIN, 0};
    // Waits up to 3 s until the first datagram is readable, so the single poll below does not run
    // against an empty socket.
    ASSERT_EQ(::poll(&waiting, 1, 3000), 1);
    // One poll reads at most kReadsPerChannel datagrams from the channel and leaves the rest
    // queued.
    discovery.poll(Clock::now());
    int left = 0;
    uint8_t buffer[64];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++left;
    // The non-blocking recv loop counts what is left. With kReadsPerChannel at 32, as the test
    // name says, 40 - 32 = 8 remain.
    EXPECT_EQ(left, 40 - VehicleDiscovery::kReadsPerChannel);
    EXPECT_TRUE(discovery.status()["vehicles"].empty());
}

// karv's own DoIP and HSFZ servers, bound to 127.0.0.3, are found as any vehicle is.
TEST(VehicleDiscovery, FindsKarvsOwnGatewayServers) {
    struct Case {
        const char* transport;
        uint16_t port;
        Json expected;
    };
    const std::vector<Case> cases{
        {"doip", 13400,
         {{"host", "127.0.0.3"}, {"vin", "WVWZZZ1KZ6W000001"}, {"logicalAddress", 1},
          {"port", 13400}, {"interface", "lo"}}},
        {"hsfz", 6811,
         {{"host", "127.0.0.3"}, {"vin", "WBA00000000000042"}, {"logicalAddress", 0x10},
          {"identity", "112233445566"}, {"port", 6801}, {"interface", "lo"}}},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags every failure with the transport of the current case.
        SCOPED_TRACE(c.transport);
        VirtualBus bus;
        std::unique_ptr<GatewayServer> server;
        if (std::string(c.transport) == "doip") {
            auto doip = std::make_unique<DoIPServer>();
            doip->setVehicleAnnouncement("WVWZZZ1KZ6W000001");
            server = std::move(doip);
        } else {
            auto hsfz = std::make_unique<HSFZServer>();
            // The "10" given here comes back as logicalAddress 0x10, that is 16, in the
            // expectations.
            hsfz->setVehicleAnnouncement("WBA00000000000042", "10", "112233445566");
            server = std::move(hsfz);
        }
        // Any start exception is taken to mean the port is busy. GTEST_SKIP returns from the whole
        // test, so a skip in the doip case also skips the hsfz case.
        try {
            server->start(bus, "127.0.0.3", 0, c.port);
        } catch (const std::exception& error) {
            GTEST_SKIP() << "UDP port " << c.port << " on 127.0.0.3 is taken: " << error.what();
        }
        VehicleDiscovery discovery([] { return std::vector<EthernetAddress>{loopbackRecord("127.0.0.3")}; });
        discovery.start(c.transport, "lo");
        // Polls until the first vehicle appears or the run leaves "running", so a silent server
        // ends the loop with the run instead of hanging.
        while (discovery.status()["state"] == "running" && discovery.status()["vehicles"].empty()) {
            discovery.poll(Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const Json vehicles = discovery.status()["vehicles"];
        ASSERT_EQ(vehicles.size(), 1u) << discovery.status();
        // Only the keys listed for the case are compared; other fields, such as localAddress, are
        // not checked.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(vehicles[0][key], value) << key;
        server->stop();
    }
}

}  // namespace
}  // namespace karv::desktop
