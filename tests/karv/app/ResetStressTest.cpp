// Vehicles replaced while a DoIP tester keeps sending: no frame may reach a
// freed ECU (the sanitizers watch).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "karv/app/ControlTestSupport.h"
#include "net/DoIPMessages.h"

namespace karv::app {
namespace {

using karv::testing::call;
using karv::testing::demoBundle;
using nlohmann::json;

// Returns -1 when the connection fails.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends until all bytes are out. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE, and any error ends the loop quietly with the rest unsent.
void sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

TEST(ResetStress, TesterInATightLoopWhileBundlesAreApplied) {
    ControlRuntime runtime("");
    const uint16_t tcp = karv::testing::freePort();
    const uint16_t udp = karv::testing::freePort(SOCK_DGRAM);
    // DoIP is bound to loopback on freshly chosen ports; the same options go with every apply
    // below, so each new vehicle serves on the same ports.
    const json options = {{"services", {{"doip", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", tcp},
                                                  {"udpPort", udp}}}}}};
    ASSERT_EQ(call(runtime, {{"method", "apply_bundle"}, {"params", {{"bundle", demoBundle()}, {"options", options}}}})["ok"],
              true);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::thread tester([&] {
        const int fd = connectTo(tcp);
        if (fd < 0) return;
        // The header's length 7 matches the seven payload bytes appended below.
        std::vector<uint8_t> activation = doip::buildHeader(0x0005, 7);
        for (uint8_t b : {0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}) activation.push_back(b);
        sendAll(fd, activation);
        // Tester present and a VIN read to the engine, over and over.
        const std::vector<uint8_t> present = doip::diagnosticMessage(0x0E80, 0x07E0, {0x3E, 0x00});
        const std::vector<uint8_t> vin = doip::diagnosticMessage(0x0E80, 0x07E0, {0x22, 0xF1, 0x90});
        char buffer[65536];
        bool flip = false;
        while (!done) {
            // The tester alternates between the two requests and never waits for replies, so
            // frames stay in flight while vehicles are replaced.
            sendAll(fd, (flip = !flip) ? present : vin);
            pollfd pfd{fd, POLLIN, 0};
            // A poll timeout of 0 drains only what is already readable, so the sender never
            // blocks.
            while (::poll(&pfd, 1, 0) > 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received += static_cast<uint64_t>(n);
            }
        }
        ::close(fd);
    });
    // Thirty replacements; in rounds 9, 19 and 29 the runtime is also stopped and started again.
    for (int round = 0; round < 30; ++round) {
        // Another name each time: every apply reloads the vehicle.
        const json reply = call(runtime, {{"method", "apply_bundle"},
                                          {"params", {{"bundle", demoBundle("Round " + std::to_string(round))},
                                                      {"options", options}}}});
        ASSERT_EQ(reply["ok"], true) << reply;
        if (round % 10 == 9) {
            call(runtime, {{"method", "stop"}});
            call(runtime, {{"method", "start"}});
        }
        // The control-loop turn is called with runtimeMutex held, as its Locked suffix suggests;
        // the lock lasts for one round of the loop.
        std::lock_guard lock(runtime.runtimeMutex);
        runtime.runControlLoopTurnLocked();
    }
    done = true;
    tester.join();
    // Some bytes must have come back. The real check is that the sanitizers report no use of a
    // freed ECU.
    EXPECT_GT(received.load(), 0u);
}

}  // namespace
}  // namespace karv::app
