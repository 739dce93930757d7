/*
 * Checks the DoIP and HSFZ diagnostic client against gateways on loopback TCP. Most gateways are a
 * FakeGateway that writes raw frames built here; one test drives a scapy script through popen
 * instead. Each test starts the client and polls it through pollUntil, which turns a thrown
 * runtime_error into its message text, then compares the bytes the gateway read, the callbacks
 * recorded in Events, and the error text. setClock shifts the client's clock, so its timeouts fire
 * without a real wait. When a rejected callback is given, some negative answers are reported
 * through it; without one, the same frames end the connection with an error.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "karv/analysis/DiagnosticClient.h"

namespace karv::desktop {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A gateway played by the test on 127.0.0.1: it accepts the client and reads
// and writes raw bytes.
class FakeGateway {
public:
    // The address keeps port 0, so bind takes a free port, and getsockname reads it back into
    // `port`. `backlog` is 0 only in ConnectThatNeverCompletes.
    explicit FakeGateway(int backlog = 4) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, backlog);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // `peer` stays -1 until a connection is accepted, so only an accepted socket is closed.
    ~FakeGateway() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }

    // Waits with poll so a client that never connects returns false after timeoutMs instead of
    // blocking the test.
    bool accept(int timeoutMs = 5000) {
        pollfd watch{listener, POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) != 1) return false;
        peer = ::accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    // Loops because send may write only part of the buffer. MSG_NOSIGNAL keeps a closed client
    // from raising SIGPIPE, and any error ends the write quietly.
    void write(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Reads exactly `count` bytes (or what came within the time-out).
    Bytes read(size_t count, int timeoutMs = 5000) const {
        Bytes out;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Polls in 50 ms slices. recv is capped at the bytes still wanted, so nothing past `count`
        // is consumed and later frames stay for the next read. The result is short on close or
        // time-out.
        while (out.size() < count && Clock::now() < end) {
            pollfd watch{peer, POLLIN, 0};
            if (::poll(&watch, 1, 50) != 1) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(peer, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // The client then reads end of stream, which it reports as "vehicle disconnected".
    void closePeer() {
        ::close(peer);
        peer = -1;
    }

    int listener = -1;
    int peer = -1;
    uint16_t port = 0;
};

// Callback records: diagnostic holds (source, target, payload), rejected holds (optional address,
// flag), and acknowledged holds source addresses, each in arrival order.
struct Events {
    std::vector<std::tuple<uint16_t, uint16_t, Bytes>> diagnostic;
    std::vector<std::pair<std::optional<uint16_t>, bool>> rejected;
    std::vector<uint16_t> acknowledged;
};

// When withRejected is false, an empty RejectedCallback is passed. The failure cases show the
// client then raises an error for frames it would otherwise report as rejected.
void pollOnce(DiagnosticClient& client, Events& events, bool withRejected = true) {
    client.poll([&](uint16_t s, uint16_t t, const Bytes& p) { events.diagnostic.emplace_back(s, t, p); },
                withRejected ? DiagnosticClient::RejectedCallback(
                                   [&](std::optional<uint16_t> s, bool u) { events.rejected.emplace_back(s, u); })
                             : DiagnosticClient::RejectedCallback(),
                [&](uint16_t s) { events.acknowledged.push_back(s); });
}

// Polls until `done` holds or a few seconds passed; returns the error text of
// a failure, or "" without one.
template <class Done>
std::string pollUntil(DiagnosticClient& client, Events& events, Done done, bool withRejected = true,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Returns "" both when `done` holds and when time runs out. Callers pass a predicate that is
    // never true to wait for an error, or simply to let frames be processed.
    const auto end = Clock::now() + limit;
    try {
        while (!done() && Clock::now() < end) {
            pollOnce(client, events, withRejected);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// 8-byte header in big-endian order: version 0x02, its inverse 0xFD, the 16-bit type, then the
// 32-bit payload length. For example, type 0x0007 with no payload gives 02 FD 00 07 00 00 00 00.
Bytes doipFrame(uint16_t type, const Bytes& payload) {
    Bytes frame{0x02, 0xFD, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                static_cast<uint8_t>(payload.size() >> 24), static_cast<uint8_t>(payload.size() >> 16),
                static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.reserve(8 + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The 4-byte length counts only `rest`, not the 2 control bytes. For example, control 0x0012 with
// nothing after it gives 00 00 00 00 00 12.
Bytes hsfzFrame(uint16_t control, const Bytes& rest) {
    const uint32_t length = static_cast<uint32_t>(rest.size());
    Bytes frame{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length), static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(control)};
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
}

// Tester 0x0E80 echoed back, two address bytes 10 01, response code 0x10 and four zero bytes. A
// different tester (0x0E81) or code 0x06 is refused in DoipFailures.
const Bytes kActivationOk{0x0E, 0x80, 0x10, 0x01, 0x10, 0, 0, 0, 0};

// A DoIP client connected and activated against the fake gateway.
void activate(DiagnosticClient& client, FakeGateway& gateway, Events& events) {
    client.start("doip", "127.0.0.1", gateway.port, 0x0E80, 0, "", 0);
    ASSERT_TRUE(gateway.accept());
    ASSERT_EQ(pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::RoutingActivation; }),
              "");
    // 15 bytes: an 8-byte header of type 0x0005 with length 7, then tester 0E 80, activation type
    // 00 and four zero bytes.
    EXPECT_EQ(gateway.read(15), (Bytes{0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x0E, 0x80, 0x00, 0, 0, 0, 0}));
    gateway.write(doipFrame(0x0006, kActivationOk));
    ASSERT_EQ(pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::Ready; }), "");
}

TEST(DiagnosticClient, StartRefusesUnusableSettings) {
    DiagnosticClient client;
    // Transport names are matched case-sensitively, so "DOIP" and "DoIP" fail just like an empty
    // host or port 0. After each refusal the client is still Idle.
    for (const auto& [transport, host, port] : std::vector<std::tuple<std::string, std::string, uint16_t>>{
             {"DOIP", "127.0.0.1", 13400}, {"DoIP", "127.0.0.1", 13400}, {"doip", "", 13400}, {"hsfz", "127.0.0.1", 0}}) {
        try {
            client.start(transport, host, port, 0x0E80, 0, "", 0);
            FAIL() << transport;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "Diagnostic connection: select DoIP or HSFZ and enter a vehicle host and TCP port");
        }
        EXPECT_EQ(client.state(), DiagnosticClient::State::Idle);
    }
    try {
        // Names under .invalid never resolve. Only the message prefix is compared, because the
        // resolver's own text follows in parentheses.
        client.start("doip", "no-such-host.invalid", 13400, 0x0E80, 0, "", 0);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Diagnostic connection: cannot resolve vehicle host: no-such-host.invalid (", 0),
                  0u)
            << error.what();
    }
    try {
        client.start("doip", "127.0.0.1", 13400, 0x0E80, 0, "not-an-address", 0);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic connection: cannot connect to vehicle: invalid IPv4 address");
    }
    // Sending without a started connection throws.
    EXPECT_THROW(client.send(0x10, {0x3E}), std::runtime_error);
}

TEST(DiagnosticClient, RoutingActivationAndMessages) {
    FakeGateway gateway;
    DiagnosticClient client;
    Events events;
    activate(client, gateway, events);

    // Alive check, then acknowledgement, diagnostic message and negative
    // acknowledgements, split across writes and coalesced in one.
    gateway.write(doipFrame(0x0007, {}));
    pollUntil(client, events, [] { return false; }, true, std::chrono::milliseconds(200));
    EXPECT_EQ(gateway.read(10), (Bytes{0x02, 0xFD, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x0E, 0x80}));
    client.send(0x10, {0x22, 0xF1, 0x90});
    // Length 7 = source 0E 80 + target 00 10 + the 3 payload bytes.
    EXPECT_EQ(gateway.read(15), (Bytes{0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 7, 0x0E, 0x80, 0x00, 0x10, 0x22, 0xF1, 0x90}));
    // The acknowledgement followed by only the first 5 bytes of the message, so the message header
    // is cut across two writes.
    Bytes stream = doipFrame(0x8002, {0x00, 0x10, 0x0E, 0x80, 0x00});
    const Bytes message = doipFrame(0x8001, {0x00, 0x10, 0x0E, 0x80, 0x62, 0xF1, 0x90, 0x41});
    stream.insert(stream.end(), message.begin(), message.begin() + 5);
    gateway.write(stream);
    // The acknowledgement is delivered, while the partial message must be held back until the rest
    // arrives.
    pollUntil(client, events, [&] { return !events.acknowledged.empty(); });
    EXPECT_TRUE(events.diagnostic.empty());
    // The rest of the message and six more frames in one write, so the client has to split
    // coalesced frames.
    Bytes rest(message.begin() + 5, message.end());
    for (const Bytes& frame : {doipFrame(0x8002, {0x00, 0x11, 0x0E, 0x81, 0x00}),  // another tester: dropped
                               doipFrame(0x8003, {0x00, 0x12, 0x0E, 0x80, 0x06}),
                               doipFrame(0x8003, {0x00, 0x13, 0x0E, 0x80, 0x05}),
                               doipFrame(0x8003, {0x00, 0x14, 0x0E, 0x81, 0x02}),  // another tester: dropped
                               doipFrame(0x0000, {0x03}), doipFrame(0x4444, {0x01})}) {
        rest.insert(rest.end(), frame.begin(), frame.end());
    }
    gateway.write(rest);
    EXPECT_EQ(pollUntil(client, events, [&] { return events.rejected.size() == 3; }), "");
    EXPECT_EQ(events.acknowledged, (std::vector<uint16_t>{0x10}));
    ASSERT_EQ(events.diagnostic.size(), 1u);
    // The 4 address bytes are stripped: source 0x10, target 0x0E80, and the payload after them.
    EXPECT_EQ(events.diagnostic[0], std::make_tuple(uint16_t(0x10), uint16_t(0x0E80), Bytes{0x62, 0xF1, 0x90, 0x41}));
    // The code-6 refusal from 0x12 comes with true, the code-5 refusal from 0x13 with false, and
    // the header refusal with no address. Type 0x4444 and the frames for 0x0E81 produce nothing.
    EXPECT_EQ(events.rejected[0], std::make_pair(std::optional<uint16_t>(0x12), true));
    EXPECT_EQ(events.rejected[1], std::make_pair(std::optional<uint16_t>(0x13), false));
    EXPECT_EQ(events.rejected[2], std::make_pair(std::optional<uint16_t>(), false));
    const auto counters = client.counters();
    EXPECT_GT(counters.rxBytes, 0u);
    // 15 for activation, 10 for the alive-check answer and 15 for the diagnostic message, 40 in
    // all.
    EXPECT_EQ(counters.txBytes, 15u + 10u + 15u);

    // The vehicle goes away.
    gateway.closePeer();
    EXPECT_EQ(pollUntil(client, events, [] { return false; }),
              "Diagnostic connection: vehicle disconnected; export partial results or start a new analysis");
}

TEST(DiagnosticClient, DoipFailures) {
    // `activated` false leaves the client in RoutingActivation when the frame arrives.
    // `withRejected` false polls without a rejected callback.
    struct Case {
        Bytes frames;
        std::string message;
        bool activated = true;
        bool withRejected = true;
    };
    // One bad or refusing frame per case. A valid activation response after activation is already
    // done counts as invalid. A code-2 negative acknowledgement fails even with a rejected
    // callback, while code 6 and header code 3 fail only without one. The length 0x00010004 =
    // 65540 fails from the header alone.
    const std::vector<Case> cases{
        {doipFrame(0x0006, {0x0E, 0x80, 0x10, 0x01, 0x06, 0, 0, 0, 0}),
         "routing activation rejected (code 6); check tester address and activation type", false},
        {doipFrame(0x0006, {0x0E, 0x81, 0x10, 0x01, 0x10, 0, 0, 0, 0}), "invalid routing activation response", false},
        {doipFrame(0x0006, kActivationOk), "invalid routing activation response"},
        {doipFrame(0x8001, {0x00, 0x10, 0x0E, 0x80, 0x50}), "invalid DoIP diagnostic message", false},
        {doipFrame(0x8001, {0x00, 0x10, 0x0E, 0x80}), "invalid DoIP diagnostic message"},
        {doipFrame(0x0007, {0x01}), "invalid DoIP alive check"},
        {doipFrame(0x8002, {0x00, 0x10, 0x0E, 0x80, 0x01}), "invalid DoIP acknowledgement"},
        {doipFrame(0x8002, {0x00, 0x10, 0x0E, 0x80}), "invalid DoIP acknowledgement"},
        {doipFrame(0x8003, {0x00, 0x10, 0x0E, 0x80}), "invalid DoIP negative acknowledgement"},
        {doipFrame(0x8003, {0x00, 0x10, 0x0E, 0x80, 0x02}),
         "DoIP diagnostic request rejected (code 2); check functional address and gateway access"},
        {doipFrame(0x8003, {0x00, 0x10, 0x0E, 0x80, 0x06}),
         "DoIP diagnostic request rejected (code 6); check functional address and gateway access", true, false},
        {doipFrame(0x0000, {0x01}), "DoIP header rejected by vehicle"},
        {doipFrame(0x0000, {0x03}), "DoIP header rejected by vehicle", true, false},
        {Bytes{0x03, 0xFC, 0x80, 0x01, 0, 0, 0, 5}, "invalid DoIP header"},
        {Bytes{0x02, 0xFD, 0x80, 0x01, 0x00, 0x01, 0x00, 0x04}, "diagnostic frame exceeds size limit"},
    };
    // A fresh gateway and client for each case, so one error cannot carry over into the next.
    for (const Case& c : cases) {
        FakeGateway gateway;
        DiagnosticClient client;
        Events events;
        if (c.activated) {
            activate(client, gateway, events);
        } else {
            client.start("doip", "127.0.0.1", gateway.port, 0x0E80, 0, "", 0);
            ASSERT_TRUE(gateway.accept());
            pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::RoutingActivation; });
        }
        gateway.write(c.frames);
        EXPECT_EQ(pollUntil(client, events, [] { return false; }, c.withRejected), "Diagnostic connection: " + c.message)
            << c.message;
    }
}

// 65539 payload bytes = 4 address bytes + 65535 data bytes, one byte below the 65540 that is
// refused. All but the last byte are written first, and the client must wait for it without an
// error or a message.
TEST(DiagnosticClient, LargestFrameIsWaitedFor) {
    FakeGateway gateway;
    DiagnosticClient client;
    Events events;
    activate(client, gateway, events);
    Bytes payload{0x00, 0x10, 0x0E, 0x80};
    payload.resize(65539, 0x55);
    const Bytes frame = doipFrame(0x8001, payload);
    gateway.write(Bytes(frame.begin(), frame.end() - 1));
    EXPECT_EQ(pollUntil(client, events, [] { return false; }, true, std::chrono::milliseconds(300)), "");
    EXPECT_TRUE(events.diagnostic.empty());
    gateway.write(Bytes{0x55});
    EXPECT_EQ(pollUntil(client, events, [&] { return !events.diagnostic.empty(); }), "");
    ASSERT_EQ(events.diagnostic.size(), 1u);
    // Only the data after the 4 address bytes is delivered.
    EXPECT_EQ(std::get<2>(events.diagnostic[0]).size(), 65535u);
}

TEST(DiagnosticClient, SendLimits) {
    FakeGateway gateway;
    DiagnosticClient client;
    Events events;
    client.start("doip", "127.0.0.1", gateway.port, 0x0E80, 0, "", 0);
    ASSERT_TRUE(gateway.accept());
    pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::RoutingActivation; });
    // Sending while routing activation is still pending throws.
    try {
        client.send(0x10, {0x3E});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic connection: routing is not ready");
    }
    // Drains the 15-byte activation request before answering it.
    gateway.read(15);
    gateway.write(doipFrame(0x0006, kActivationOk));
    pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::Ready; });
    try {
        // 65536 payload bytes are refused; 65535 is the largest payload shown to pass.
        client.send(0x10, Bytes(65536, 0x22));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic connection: invalid diagnostic address or payload");
    }

    // The gateway stops reading: output piles up in the kernel, then in the
    // client, which takes exactly 131072 pending bytes and not one more.
    auto clockOffset = std::make_shared<std::chrono::seconds>(0);
    // The offset is shared through a shared_ptr, so the clock lambda sees the later change to 6
    // seconds.
    client.setClock([clockOffset] { return Clock::now() + *clockOffset; });
    // 60000-byte sends go out until the kernel's socket buffers are full and the client starts
    // keeping bytes pending. 10000 tries bound the loop.
    for (int i = 0; i < 10000 && client.pendingOutput() == 0; ++i) client.send(0x10, Bytes(60000, 0x22));
    ASSERT_GT(client.pendingOutput(), 0u);
    size_t room = DiagnosticClient::kMaxPendingOutput - client.pendingOutput();
    // Each send queues its payload plus 12 bytes (8 header, 2 source, 2 target). With room 100,
    // the chunk is 88 and room drops to 0. The loop stops once a 1-byte send (13 bytes) no longer
    // fits.
    while (room > 12) {
        const size_t chunk = std::min<size_t>(room - 12, 60000);
        client.send(0x10, Bytes(chunk, 0x22));
        room = DiagnosticClient::kMaxPendingOutput - client.pendingOutput();
    }
    // If a 13-byte send still fits, the kernel took some bytes in the meantime and the exact limit
    // cannot be reached.
    if (client.pendingOutput() + 13 <= DiagnosticClient::kMaxPendingOutput) GTEST_SKIP() << "the kernel kept reading";
    try {
        client.send(0x10, Bytes(1, 0x22));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic connection: outgoing buffer is full");
    }
    // Five seconds later the output has still not drained.
    *clockOffset = std::chrono::seconds(6);
    EXPECT_EQ(pollUntil(client, events, [] { return false; }), "Diagnostic connection: send timed out");
}

// HSFZ has no routing activation: the client becomes Ready right after connecting.
TEST(DiagnosticClient, Hsfz) {
    FakeGateway gateway;
    DiagnosticClient client;
    Events events;
    client.start("hsfz", "127.0.0.1", gateway.port, 0xF4, 0, "", 0);
    ASSERT_TRUE(gateway.accept());
    ASSERT_EQ(pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::Ready; }), "");
    client.send(0x12, {0x22, 0xF1, 0x90});
    // Length 5 = tester F4 + target 12 + the 3 payload bytes, then control 0x0001.
    EXPECT_EQ(gateway.read(11), (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xF4, 0x12, 0x22, 0xF1, 0x90}));
    try {
        // 0x100 does not fit the one-byte HSFZ address.
        client.send(0x100, {0x3E});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Diagnostic connection: invalid diagnostic address or payload");
    }
    // Seven frames follow the 0x0012 frame, all sent in one write.
    Bytes stream = hsfzFrame(0x0012, {});
    for (const Bytes& frame : {hsfzFrame(0x0002, {0xF4, 0x12, 0x22, 0xF1, 0x90}), hsfzFrame(0x0002, {0xF5, 0x13}),
                               hsfzFrame(0x0001, {0x12, 0xF4, 0x62, 0xF1, 0x90}), hsfzFrame(0x0043, {}),
                               hsfzFrame(0x0045, {}), hsfzFrame(0x00FF, {}), hsfzFrame(0x0011, {0x01})}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    gateway.write(stream);
    EXPECT_EQ(pollUntil(client, events, [&] { return events.rejected.size() == 3; }), "");
    // The client answers control 0x0012 with length 2 and payload F4 00.
    EXPECT_EQ(gateway.read(8), (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x12, 0xF4, 0x00}));
    // Only the acknowledgement naming tester F4 and ECU 12 is reported; the one starting with F5
    // is not.
    EXPECT_EQ(events.acknowledged, (std::vector<uint16_t>{0x12}));
    ASSERT_EQ(events.diagnostic.size(), 1u);
    EXPECT_EQ(events.diagnostic[0], std::make_tuple(uint16_t(0x12), uint16_t(0xF4), Bytes{0x62, 0xF1, 0x90}));
    // Three frames end up in the rejected callback, none of them with an address.
    EXPECT_EQ(events.rejected[0], std::make_pair(std::optional<uint16_t>(), true));
    EXPECT_EQ(events.rejected[1], std::make_pair(std::optional<uint16_t>(), false));
    EXPECT_EQ(events.rejected[2], std::make_pair(std::optional<uint16_t>(), false));

    struct Case {
        Bytes frame;
        std::string message;
        bool withRejected = true;
    };
    // 0x0040 fails even with a rejected callback. 0x0043 fails only without one, since above it
    // was counted as a rejection. The length 0x00010004 = 65540 fails from the header alone.
    const std::vector<Case> cases{
        {hsfzFrame(0x0040, {}), "HSFZ request rejected (code 64); check tester and ECU addresses"},
        {hsfzFrame(0x0043, {}), "HSFZ request rejected (code 67); check tester and ECU addresses", false},
        {hsfzFrame(0x0001, {0x12}), "invalid HSFZ diagnostic frame"},
        {Bytes{0x00, 0x01, 0x00, 0x04, 0x00, 0x01}, "diagnostic frame exceeds size limit"},
    };
    // A fresh gateway and client per case, each fed its frame right after connecting.
    for (const Case& c : cases) {
        FakeGateway other;
        DiagnosticClient hsfz;
        Events ignored;
        hsfz.start("hsfz", "127.0.0.1", other.port, 0xF4, 0, "", 0);
        ASSERT_TRUE(other.accept());
        other.write(c.frame);
        EXPECT_EQ(pollUntil(hsfz, ignored, [] { return false; }, c.withRejected), "Diagnostic connection: " + c.message);
    }
}

// scapy's automotive layers play the gateway (tests/karv/analysis/scapy_gateway.py):
// it decodes what the client sends and builds every answer.
class ScapyGateway {
public:
    // stderr is merged into the pipe. A first line of "port N" gives the port; any other first
    // line is kept in firstLine, for example a report that scapy is missing. If popen fails, port
    // stays 0 and connect's assertion fails.
    explicit ScapyGateway(const std::string& transport) : transport(transport) {
        const std::string command = "/usr/bin/python3 " + std::string(KARV_SOURCE_DIR) +
                                    "/tests/karv/analysis/scapy_gateway.py " + transport + " 2>&1";
        pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return;
        const std::string first = line();
        if (first.rfind("port ", 0) == 0) port = static_cast<uint16_t>(std::stoi(first.substr(5)));
        else firstLine = first;
    }
    ~ScapyGateway() {
        if (pipe != nullptr) ::pclose(pipe);
    }
    // Reads at most 4095 characters and drops the trailing newline. It returns "" at end of
    // stream.
    std::string line() {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, pipe) == nullptr) return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Connects the client and polls it until it is ready for requests.
    void connect(DiagnosticClient& client, Events& events, uint16_t tester) const {
        ASSERT_NE(port, 0) << firstLine;
        client.start(transport, "127.0.0.1", port, tester, 0, "", 0);
        ASSERT_EQ(pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::Ready; }), "");
    }
    // Everything the script writes until it ends, and its exit status.
    std::pair<std::vector<nlohmann::json>, std::string> finish(int& status) {
        std::vector<nlohmann::json> frames;
        std::string rest;
        for (std::string text = line(); !text.empty() || !std::feof(pipe); text = line()) {
            if (text.rfind("seen ", 0) == 0) frames.push_back(nlohmann::json::parse(text.substr(5)));
            else rest += text + "\n";
        }
        status = ::pclose(pipe);
        pipe = nullptr;
        return {frames, rest};
    }

    std::string transport;
    FILE* pipe = nullptr;
    uint16_t port = 0;
    std::string firstLine;
};

TEST(DiagnosticClient, ScapyGateways) {
    {
        ScapyGateway gateway("doip");
        if (gateway.firstLine.find("scapy is missing") != std::string::npos) GTEST_SKIP() << "python3-scapy is missing";
        DiagnosticClient client;
        Events events;
        ASSERT_NO_FATAL_FAILURE(gateway.connect(client, events, 0x0E80));
        client.send(0x10, {0x22, 0xF1, 0x90});
        ASSERT_EQ(pollUntil(client, events, [&] { return !events.diagnostic.empty(); }), "");
        // The script rejects the request to 0x11 and then closes, so only 0x10 is acknowledged and
        // answered.
        client.send(0x11, {0x22, 0xF1, 0x8C});
        const std::string end = pollUntil(client, events, [] { return false; });
        EXPECT_EQ(end, "Diagnostic connection: vehicle disconnected; export partial results or start a new analysis");
        EXPECT_EQ(events.acknowledged, (std::vector<uint16_t>{0x10}));
        ASSERT_EQ(events.diagnostic.size(), 1u);
        Bytes vin{0x62, 0xF1, 0x90};
        // Expected answer: 62 F1 90 followed by the VIN's ASCII bytes.
        for (char c : std::string("WVWZZZ1KZ6W000001")) vin.push_back(static_cast<uint8_t>(c));
        EXPECT_EQ(events.diagnostic[0], std::make_tuple(uint16_t(0x10), uint16_t(0x0E80), vin));
        EXPECT_EQ(events.rejected, (std::vector<std::pair<std::optional<uint16_t>, bool>>{{0x11, true}}));
        int status = 0;
        auto [frames, rest] = gateway.finish(status);
        EXPECT_EQ(status, 0) << rest;
        // The alive check answer and the first request after activation may come in either order.
        std::sort(frames.begin() + 2, frames.begin() + std::min<std::ptrdiff_t>(4, std::ssize(frames)),
                  [](const nlohmann::json& a, const nlohmann::json& b) { return a["type"] < b["type"]; });
        EXPECT_EQ(frames, (std::vector<nlohmann::json>{
                              {{"type", 5}, {"source", 0x0E80}, {"activation", 0}, {"size", 15}, {"version", 2}},
                              {{"type", 8}, {"source", 0x0E80}, {"size", 10}},
                              {{"type", 8}, {"source", 0x0E80}, {"size", 10}},
                              {{"type", 0x8001}, {"source", 0x0E80}, {"target", 0x10}, {"data", "22f190"}},
                              {{"type", 0x8001}, {"target", 0x11}, {"data", "22f18c"}}}))
            << rest;
    }
    {
        ScapyGateway gateway("hsfz");
        DiagnosticClient client;
        Events events;
        ASSERT_NO_FATAL_FAILURE(gateway.connect(client, events, 0xF4));
        client.send(0x12, {0x22, 0xF1, 0x90});
        const std::string end = pollUntil(client, events, [] { return false; });
        EXPECT_EQ(end, "Diagnostic connection: vehicle disconnected; export partial results or start a new analysis");
        EXPECT_EQ(events.acknowledged, (std::vector<uint16_t>{0x12}));
        ASSERT_EQ(events.diagnostic.size(), 1u);
        EXPECT_EQ(std::get<0>(events.diagnostic[0]), 0x12);
        EXPECT_EQ(std::get<1>(events.diagnostic[0]), 0xF4);
        // The script's answer to the 22 F1 90 request is 20 bytes long.
        EXPECT_EQ(std::get<2>(events.diagnostic[0]).size(), 20u);
        int status = 0;
        auto [frames, rest] = gateway.finish(status);
        EXPECT_EQ(status, 0) << rest;
        EXPECT_EQ(frames, (std::vector<nlohmann::json>{
                              {{"type", 1}, {"source", 0xF4}, {"target", 0x12}, {"data", "22f190"}},
                              {{"type", 0x12}, {"length", 2}, {"source", 0xF4}}}))
            << rest;
    }
}

TEST(DiagnosticClient, ConnectFailures) {
    // A port nobody listens on: the only candidate is refused.
    int port = 0;
    {
        // The gateway is destroyed at the end of this block, which frees its port with nothing
        // listening.
        FakeGateway closed;
        port = closed.port;
    }
    DiagnosticClient client;
    Events events;
    std::string message;
    // The refusal may come from start itself or from a later poll, so both paths fill `message`.
    try {
        client.start("hsfz", "127.0.0.1", static_cast<uint16_t>(port), 0xF4, 0, "", 0);
        message = pollUntil(client, events, [] { return false; });
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "Diagnostic connection: cannot connect to vehicle: Connection refused");

    // localhost resolves to ::1 and 127.0.0.1; the gateway listens on the
    // second only, so the client falls back to it.
    FakeGateway gateway;
    DiagnosticClient fallback;
    fallback.start("hsfz", "localhost", gateway.port, 0xF4, 0, "", 0);
    ASSERT_TRUE(gateway.accept());
    EXPECT_EQ(pollUntil(fallback, events, [&] { return fallback.state() == DiagnosticClient::State::Ready; }), "");

    // A bound local address and interface: loopback's own.
    FakeGateway bound;
    DiagnosticClient tied;
    tied.start("hsfz", "127.0.0.1", bound.port, 0xF4, 0, "127.0.0.1", 0);
    ASSERT_TRUE(bound.accept());
    EXPECT_EQ(pollUntil(tied, events, [&] { return tied.state() == DiagnosticClient::State::Ready; }), "");
}

// The gateway accepts but never answers the activation request. Moving the clock 6 seconds ahead
// triggers the timeout.
TEST(DiagnosticClient, RoutingActivationTimesOut) {
    FakeGateway gateway;
    DiagnosticClient client;
    Events events;
    auto offset = std::make_shared<std::chrono::seconds>(0);
    client.setClock([offset] { return Clock::now() + *offset; });
    client.start("doip", "127.0.0.1", gateway.port, 0x0E80, 0, "", 0);
    ASSERT_TRUE(gateway.accept());
    pollUntil(client, events, [&] { return client.state() == DiagnosticClient::State::RoutingActivation; });
    *offset = std::chrono::seconds(6);
    EXPECT_EQ(pollUntil(client, events, [] { return false; }),
              "Diagnostic connection: connect or routing activation timed out");
}

TEST(DiagnosticClient, ConnectThatNeverCompletes) {
    // A listener that never accepts, with its accept queue filled: further
    // connects stay in progress.
    FakeGateway gateway(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(gateway.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // Gives the filler connects time to settle before the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DiagnosticClient client;
    Events events;
    auto offset = std::make_shared<std::chrono::seconds>(0);
    client.setClock([offset] { return Clock::now() + *offset; });
    client.start("hsfz", "127.0.0.1", gateway.port, 0xF4, 0, "", 0);
    const std::string early = pollUntil(client, events, [] { return false; }, true, std::chrono::milliseconds(200));
    // Whether the client's own connect is still pending decides if the timeout can be checked.
    const bool stuck = client.state() == DiagnosticClient::State::Connecting;
    std::string late;
    if (stuck) {
        *offset = std::chrono::seconds(6);
        late = pollUntil(client, events, [] { return false; });
    }
    // The fillers are closed before any skip, so they are not left open.
    for (int fd : fillers) ::close(fd);
    if (!stuck) GTEST_SKIP() << "the kernel completed the connect";
    EXPECT_EQ(early, "");
    EXPECT_EQ(late, "Diagnostic connection: connect or routing activation timed out");
}

}  // namespace
}  // namespace karv::desktop
