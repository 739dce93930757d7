// The ELM327 TCP server on loopback in front of the demo vehicle, driven by
// pollOnce from the test thread as the control loop drives it. The adapter's
// waits run on test time: each wait step moves it by 5 ms and runs the bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/ServiceTelemetry.h"
#include "model/VirtualBus.h"
#include "net/ELM327TCPServer.h"
#include "spec/PresetLoader.h"
#include "support/TestClock.h"

using namespace karv;
using karv::desktop::ELM327TCPServer;
using namespace std::chrono_literals;

namespace {

constexpr int kPollRounds = 2000;  // bound of every wait below (about 2 s)

class ServerBench {
public:
    ServerBench()
        : runtime(PresetLoader::loadVehicle(std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json",
                                            clock)) {
        for (auto& participant : runtime.participants) bus.attach(*participant);
        server.setEventSink([this](const ServiceEvent& event) { events.push_back(event); });
        server.adapter.steadyNow = [this] { return origin + elapsed; };
        server.timerHook = [this] {
            elapsed += 5ms;
            clock.advance(0.005);
            bus.serviceDue(clock.seconds());
        };
        server.start(bus, "127.0.0.1", 0, "");
    }
    ServerBench(const ServerBench&) = delete;
    ServerBench& operator=(const ServerBench&) = delete;
    ~ServerBench() {
        server.stop();
        for (int fd : clients) ::close(fd);
        for (auto it = runtime.participants.rbegin(); it != runtime.participants.rend(); ++it) bus.detach(**it);
    }

    // A connected client socket (the server has not accepted it yet).
    int connectClient() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
        clients.push_back(fd);
        return fd;
    }

    // Polls the server until the client has received text ending in ">" (or
    // the peer closed); returns what arrived. Stops after the first prompt.
    std::string readReply(int fd) {
        std::string text;
        for (int round = 0; round < kPollRounds; ++round) {
            server.pollOnce();
            if (!drain(fd, text)) break;
            if (!text.empty() && text.back() == '>') break;
            std::this_thread::sleep_for(1ms);
        }
        return text;
    }

    // Polls a while and returns whatever arrived (for "nothing more arrives").
    std::string readFor(int fd, int rounds) {
        std::string text;
        for (int round = 0; round < rounds; ++round) {
            server.pollOnce();
            if (!drain(fd, text)) break;
            std::this_thread::sleep_for(1ms);
        }
        return text;
    }

    // A client that has had its greeting and switched the echo off; the
    // events so far are dropped.
    int connectQuietClient() {
        const int fd = connectClient();
        EXPECT_EQ(readReply(fd), ">");
        EXPECT_EQ(exchange(fd, "ATE0\r"), "ATE0\rOK\r\r>");
        events.clear();
        return fd;
    }

    std::string exchange(int fd, const std::string& bytes) {
        send(fd, bytes);
        return readReply(fd);
    }

    static void send(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True when the server closed the connection (within the bound).
    bool closedByServer(int fd) {
        std::string ignored;
        for (int round = 0; round < kPollRounds; ++round) {
            server.pollOnce();
            if (!drain(fd, ignored)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::vector<ServiceEvent> eventsOfKind(const std::string& kind) const {
        std::vector<ServiceEvent> out;
        for (const ServiceEvent& e : events) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    TestClock clock;
    VirtualBus bus;
    LoadedRuntime runtime;
    ELM327TCPServer server;
    std::vector<ServiceEvent> events;

private:
    // Appends what is waiting; false once the peer has closed.
    static bool drain(int fd, std::string& text) {
        char buffer[512];
        for (;;) {
            pollfd waitFor{fd, POLLIN, 0};
            if (::poll(&waitFor, 1, 0) <= 0) return true;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) return false;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

    std::vector<int> clients;
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
};

}  // namespace

TEST(ELM327TCPServer, GreetingRepliesAndEvents) {
    ServerBench bench;
    EXPECT_TRUE(bench.server.running());
    EXPECT_NE(bench.server.port(), 0);
    EXPECT_EQ(bench.server.identityName(), "ELM327/STN2xxx");
    ASSERT_EQ(bench.events.size(), 1u);
    EXPECT_EQ(bench.events[0].kind, "listening");
    EXPECT_EQ(bench.events[0].peer, "127.0.0.1");
    EXPECT_EQ(bench.events[0].detail, "ELM327 server started");

    const int client = bench.connectClient();
    EXPECT_EQ(bench.readReply(client), ">");
    EXPECT_EQ(bench.server.clientCount(), 1u);
    const auto opened = bench.eventsOfKind("connection_opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].peer, "127.0.0.1");
    EXPECT_EQ(opened[0].detail, "ELM327 client connected");

    // CR LF is one line end; a lone LF ends a line too.
    EXPECT_EQ(bench.exchange(client, "ATI\r\n"), "ATI\rELM327 v1.4b\r\r>");
    EXPECT_EQ(bench.exchange(client, "ATI\n"), "ATI\rELM327 v1.4b\r\r>");
    EXPECT_EQ(bench.readFor(client, 20), "");
    // A bare CR before any request: "?" and no command event.
    bench.events.clear();
    EXPECT_EQ(bench.exchange(client, "\r"), "?\r\r>");
    ASSERT_EQ(bench.events.size(), 1u);
    EXPECT_EQ(bench.events[0].kind, "adapter_response");
    EXPECT_EQ(bench.events[0].detail, "Response: ?");
    // Tabs, DEL and bytes above never reach the adapter.
    EXPECT_EQ(bench.exchange(client, std::string("A\tT\x01I\x7F\xC3\xA9\r")), "ATI\rELM327 v1.4b\r\r>");

    bench.events.clear();
    EXPECT_EQ(bench.exchange(client, "0100\r"), "0100\rSEARCHING...\r41 00 98 1A 80 13\r\r>");
    ASSERT_EQ(bench.events.size(), 2u);
    EXPECT_EQ(bench.events[0].kind, "adapter_command");
    EXPECT_EQ(bench.events[0].peer, "127.0.0.1");
    EXPECT_EQ(bench.events[0].detail, "Command: 0100");
    EXPECT_EQ(bench.events[1].detail, "Response: 0100");  // the echo is the first line
    // A slow UDS answer: the timer hook runs the bus while the adapter waits.
    EXPECT_EQ(bench.exchange(client, "ATSH7E0\r"), "ATSH7E0\rOK\r\r>");
    EXPECT_EQ(bench.exchange(client, "22D100\r"), "22D100\r7F 22 78\r62 D1 00 03 00 01 00\r\r>");
    // Requests split over several reads.
    ServerBench::send(client, "AT");
    EXPECT_EQ(bench.readFor(client, 20), "");
    EXPECT_EQ(bench.exchange(client, "E0\r"), "ATE0\rOK\r\r>");
    EXPECT_EQ(bench.exchange(client, std::string(130, 'x') + "\r"), "?\r\r>");
    EXPECT_EQ(bench.events.back().detail, "Response: ?");

    const TelemetryCounters counters = bench.server.counters();
    EXPECT_GE(counters.rxMessages, 9u);
    EXPECT_EQ(counters.txMessages, 9u);  // one per reply; the greeting is not counted
}

TEST(ELM327TCPServer, LongFirstLineIsCutInTheEvent) {
    ServerBench bench;
    const int client = bench.connectClient();
    bench.readReply(client);
    const std::string line(130, 'x');
    EXPECT_EQ(bench.exchange(client, line + "\r"), line + "\r?\r\r>");
    EXPECT_EQ(bench.events.back().detail, "Response: " + std::string(120, 'x') + "...");
}

TEST(ELM327TCPServer, QuitLinesEndTheSession) {
    ServerBench bench;
    for (const std::string quit : {"q\r", "  Q \r", ":q\r\n", "\t:Q\n"}) {
        const int client = bench.connectClient();
        ASSERT_EQ(bench.readReply(client), ">");
        bench.events.clear();
        // Everything after the quit line in the same read is dropped.
        ServerBench::send(client, quit + "ATI\r");
        EXPECT_TRUE(bench.closedByServer(client)) << quit;
        EXPECT_EQ(bench.server.clientCount(), 0u);
        ASSERT_EQ(bench.events.size(), 1u) << quit;
        EXPECT_EQ(bench.events[0].kind, "connection_closed");
        EXPECT_EQ(bench.events[0].peer, "127.0.0.1");
        EXPECT_EQ(bench.events[0].detail, "Session terminated");
    }
    const int client = bench.connectClient();
    bench.readReply(client);
    EXPECT_EQ(bench.exchange(client, "qq\r"), "qq\r?\r\r>");
    EXPECT_EQ(bench.server.clientCount(), 1u);
}

TEST(ELM327TCPServer, NewClientReplacesTheOldAndFindsItsSettings) {
    ServerBench bench;
    const int first = bench.connectClient();
    bench.readReply(first);
    EXPECT_EQ(bench.exchange(first, "ATE0\r"), "ATE0\rOK\r\r>");
    const int second = bench.connectClient();
    EXPECT_EQ(bench.readReply(second), ">");
    EXPECT_TRUE(bench.closedByServer(first));
    const auto closed = bench.eventsOfKind("connection_closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].detail, "Connection replaced");
    EXPECT_EQ(bench.exchange(second, "ATI\r"), "ELM327 v1.4b\r\r>");  // echo stays off

    // The client leaving is noticed on the next poll.
    ::shutdown(second, SHUT_WR);
    for (int round = 0; round < kPollRounds && bench.server.clientCount() != 0; ++round) {
        bench.server.pollOnce();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(bench.server.clientCount(), 0u);
    EXPECT_EQ(bench.events.back().kind, "connection_closed");
    EXPECT_EQ(bench.events.back().detail, "Connection closed");
    EXPECT_EQ(bench.server.peer(), "unknown");
}

TEST(ELM327TCPServer, StopClosesEverythingAndDetaches) {
    ServerBench bench;
    const int client = bench.connectClient();
    bench.readReply(client);
    EXPECT_TRUE(bench.bus.isAttached(bench.server.adapter));
    bench.events.clear();
    bench.server.stop();
    EXPECT_FALSE(bench.server.running());
    EXPECT_EQ(bench.server.clientCount(), 0u);
    EXPECT_FALSE(bench.bus.isAttached(bench.server.adapter));
    ASSERT_EQ(bench.events.size(), 1u);
    EXPECT_EQ(bench.events[0].kind, "connection_closed");
    EXPECT_EQ(bench.events[0].peer, "");
    EXPECT_EQ(bench.events[0].detail, "ELM327 client disconnected");
    bench.server.stop();  // twice is fine
    bench.server.pollOnce();  // and polling a stopped server does nothing
    EXPECT_EQ(bench.events.size(), 1u);

    // A listener that cannot open leaves the server stopped.
    ELM327TCPServer other;
    EXPECT_THROW(other.start(bench.bus, "999.1.1.1", 0, "name"), std::runtime_error);
    EXPECT_FALSE(other.running());
    EXPECT_FALSE(bench.bus.isAttached(other.adapter));
}

TEST(ELM327TCPServer, OneLinePerStepAndNothingNewWhileALineWaits) {
    ServerBench bench;
    const int client = bench.connectQuietClient();
    // 200 lines in one go: each step answers exactly one of them and reads
    // from the socket only once the lines already received are all answered.
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "ATI\r";
    ServerBench::send(client, lines);
    size_t answered = 0;
    size_t mostBuffered = 0;
    for (int round = 0; round < 20 * kPollRounds && answered < 200; ++round) {
        bench.server.pollOnce();
        const size_t now = bench.eventsOfKind("adapter_response").size();
        ASSERT_LE(now, answered + 1) << "one step answered more than one line";
        if (now == answered) std::this_thread::sleep_for(1ms);
        answered = now;
        mostBuffered = std::max(mostBuffered, bench.server.bufferedBytes());
    }
    EXPECT_EQ(answered, 200u);
    EXPECT_LE(mostBuffered, ELM327TCPServer::readSize);
    EXPECT_EQ(bench.server.bufferedBytes(), 0u);
    std::string replies;
    while (replies.size() < 200 * std::string("ELM327 v1.4b\r\r>").size()) {
        const std::string more = bench.readFor(client, 1);
        if (more.empty()) break;
        replies += more;
    }
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "ELM327 v1.4b\r\r>";
    EXPECT_EQ(replies, expected);
}

TEST(ELM327TCPServer, EndlessLineIsCappedAndAnsweredWithAQuestionMark) {
    ServerBench bench;
    const int client = bench.connectQuietClient();
    // 1 MB without a line end, as fast as the server takes it.
    const size_t total = 1u << 20;
    const std::string chunk(4096, 'A');
    const uint64_t receivedBefore = bench.server.counters().rxBytes;
    size_t sent = 0;
    size_t mostBuffered = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (bench.server.counters().rxBytes < receivedBefore + total && std::chrono::steady_clock::now() < giveUp) {
        if (sent < total) {
            const ssize_t n =
                ::send(client, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        bench.server.pollOnce();
        mostBuffered = std::max(mostBuffered, bench.server.bufferedBytes());
    }
    ASSERT_EQ(bench.server.counters().rxBytes, receivedBefore + total);
    EXPECT_EQ(bench.readFor(client, 5), "");
    EXPECT_EQ(bench.exchange(client, "\r"), "?\r\r>");
    EXPECT_LE(mostBuffered, elm327::Adapter::maxLineLength + ELM327TCPServer::readSize);
    const auto commands = bench.eventsOfKind("adapter_command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].detail, "Command: " + std::string(elm327::Adapter::maxLineLength, 'A'));
    // The next line is an ordinary command again.
    EXPECT_EQ(bench.exchange(client, "ATI\r"), "ELM327 v1.4b\r\r>");
    // Blanks count: a command padded to exactly the limit is still one, one
    // character more and the line is cut.
    const std::string padded = "ATI" + std::string(elm327::Adapter::maxLineLength - 3, ' ');
    EXPECT_EQ(bench.exchange(client, padded + "\r"), "ELM327 v1.4b\r\r>");
    EXPECT_EQ(bench.exchange(client, padded + " \r"), "?\r\r>");
    EXPECT_EQ(bench.exchange(client, "ATI\r"), "ELM327 v1.4b\r\r>");
}
