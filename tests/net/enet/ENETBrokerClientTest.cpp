/*
 * Drives ENETBrokerClient against a FakeBroker on loopback and a BusRig holding one UDS ECU,
 * checking argument validation, URL parsing, the HTTP port request, the packet stream in isotp and
 * raw modes, and how the client handles errors, retries, stops and stalls. ClientRig ties the
 * pieces together: its constructor attaches the event log, start() starts the client and only then
 * attaches it to the bus, and its destructor stops the client before detaching it. Most tests
 * accept the stream on the broker side, then exchange BrokerPackets with sendPacket and readPacket
 * while checking bus frames, counters, lastError and logged events. Timing bounds cover the retry
 * pause, the connect limit and how quickly stop returns.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/FakePrograms.h"
#include "net/enet/ENETBrokerClient.h"
#include "net/enet/FakeBroker.h"

namespace karv::desktop {
namespace {

using namespace karv::nettest;
using enet::BrokerPacket;
using Clock = std::chrono::steady_clock;

// Seventeen characters, the length start() demands; the isotp test passes the same VIN in lower
// case with a dash and expects this upper-case form in the port path.
const std::string kVin = "WBA0TEST000000001";

// Polls every 2 ms; the extra check after the deadline makes a condition that turned true during
// the last sleep still count.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// Requires lastError to match the text exactly, not as a prefix.
bool waitForError(const ENETBrokerClient& client, const std::string& text,
                  std::chrono::milliseconds limit = 5000ms) {
    return waitUntil([&] { return client.lastError() == text; }, limit);
}

// Kind 1 marks an ISO-TP message packet and kind 0 a single CAN frame, matching what the client
// sends back in each mode; the extended flag is set only above the 11-bit range, so 0x7E0 gives
// false and 0x907DF gives true.
BrokerPacket pdu(uint32_t id, Bytes payload) { return BrokerPacket{1, id > 0x7FF, id, 0, std::move(payload)}; }
BrokerPacket frame(uint32_t id, Bytes payload) { return BrokerPacket{0, id > 0x7FF, id, 0, std::move(payload)}; }

// The positive reply to ReadDataByIdentifier F190 (0x22 + 0x40 = 0x62) followed by the VIN, 3 + 17
// = 20 bytes in all.
Bytes vinAnswer() { return concat(Bytes{0x62, 0xF1, 0x90}, ascii(kVin)); }

// One ECU, default configuration apart from its name.
std::vector<EcuConfig> engineOnly() {
    EcuConfig engine;
    engine.name = "Engine";
    return {engine};
}

// A UDS ECU on a bus, a client on that bus and a fake broker.
struct ClientRig {
    // Members are built in declaration order, so the broker's listeners exist before the client;
    // the event log is attached before any start so the first connection events are captured.
    explicit ClientRig(int streamReceiveBuffer = 0) : broker(streamReceiveBuffer), rig(engineOnly()) {
        events.attach(client);
    }
    // Stops the client before detaching it; the remaining members are then destroyed in reverse
    // order, client before bus rig and broker.
    ~ClientRig() {
        client.stop();
        rig.bus.detach(client);
    }
    // An empty URL means this rig's own broker, so tests that need the client's discovery path
    // call client.start directly.
    void start(const std::string& mode, std::string url = "", std::string vin = kVin) {
        client.start(rig.bus, std::move(vin), url.empty() ? broker.url() : url, mode);
        rig.bus.attach(client);
    }
    // Keeps the log's order, so index 0 is the earliest event of that kind.
    std::vector<ServiceEvent> eventsOf(const std::string& kind) const {
        std::vector<ServiceEvent> out;
        for (const ServiceEvent& event : events.snapshot()) {
            if (event.kind == kind) out.push_back(event);
        }
        return out;
    }

    FakeBroker broker;
    BusRig rig;
    ENETBrokerClient client;
    EventLog events;
};

// Tests without a broker: start must validate synchronously, before any network work, and throw
// for a bad VIN or mode.
TEST(ENETBrokerClient, StartChecksVinAndMode) {
    BusRig rig(std::vector<EcuConfig>{});
    ENETBrokerClient client;
    struct Case {
        std::string vin;
        std::string mode;
        const char* error;
    };
    // The first VIN has 16 characters once the dash and space go (3 + 9 + 4), the second 18; the
    // mode errors echo the mode in lower case.
    for (const Case& c : std::vector<Case>{{"abc-123456789 defg", "isotp", "ENET Service Broker requires a 17-character VIN"},
                                           {"WBA0TEST0000000012", "isotp", "ENET Service Broker requires a 17-character VIN"},
                                           {kVin, "can", "Unsupported ENET Service Broker mode: can"},
                                           {kVin, "ISO-TP", "Unsupported ENET Service Broker mode: iso-tp"}}) {
        try {
            // ADD_FAILURE is reached only when start accepts a case it should reject.
            client.start(rig.bus, c.vin, "http://127.0.0.1:1", c.mode);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // Dash and space removed leave 3 + 10 + 4 = 17 characters, upper-cased; the mode is matched
    // case-insensitively and stored lower-case.
    client.start(rig.bus, "abc-1234567890 defg", "http://127.0.0.1:1", "ISOTP");
    EXPECT_EQ(client.vin(), "ABC1234567890DEFG");
    EXPECT_EQ(client.mode(), "isotp");
    EXPECT_TRUE(client.isoTpMode());
    // Starting again on a running client with another mode is accepted, and "Raw" turns isotp mode
    // off.
    client.start(rig.bus, kVin, "http://127.0.0.1:1", "Raw");
    EXPECT_FALSE(client.isoTpMode());
    // A second stop on an already stopped client must not throw.
    client.stop();
    client.stop();
}

// The cases show the parser's rules: no scheme or an unknown one becomes https while keeping an
// explicit port, the scheme is lower-cased, a path is dropped, IPv6 brackets stay in the host, and
// baseUrl omits the port only when it is the scheme's default (80 or 443).
TEST(ENETBrokerClient, ParseEndpoint) {
    ENETBrokerClient client;
    struct Case {
        std::string url;
        std::string scheme;
        std::string host;
        uint16_t port;
        std::string baseUrl;
    };
    for (const Case& c : std::vector<Case>{
             {"10.0.0.5:8080/api", "https", "10.0.0.5", 8080, "https://10.0.0.5:8080"},
             {"HTTP://10.0.0.5", "http", "10.0.0.5", 80, "http://10.0.0.5"},
             {"http://10.0.0.5:80/x/y", "http", "10.0.0.5", 80, "http://10.0.0.5"},
             {"ftp://broker.local:21", "https", "broker.local", 21, "https://broker.local:21"},
             {"https://broker:443", "https", "broker", 443, "https://broker"},
             {"http://[fe80::1]", "http", "[fe80::1]", 80, "http://[fe80::1]"},
             {"http://127.0.0.1:65535", "http", "127.0.0.1", 65535, "http://127.0.0.1:65535"}}) {
        // parseEndpoint needs no started client.
        const ENETBrokerClient::Endpoint endpoint = client.parseEndpoint(c.url);
        EXPECT_EQ(endpoint.scheme, c.scheme) << c.url;
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
        EXPECT_EQ(endpoint.baseUrl, c.baseUrl) << c.url;
    }
    // An empty host or a port outside 1..65535 is rejected with the parser's own text, while a
    // non-numeric port surfaces the exception std::stoi throws, whose libstdc++ message is "stoi".
    for (auto [url, error] : std::vector<std::pair<std::string, std::string>>{
             {"https://", "Invalid ENET Service Broker URL"},
             {"", "Invalid ENET Service Broker URL"},
             {"http:///port", "Invalid ENET Service Broker URL"},
             {":81", "Invalid ENET Service Broker host"},
             {"http://10.0.0.5:70000", "Invalid ENET Service Broker URL"},
             {"http://10.0.0.5:0", "Invalid ENET Service Broker URL"},
             {"http://10.0.0.5:-1", "Invalid ENET Service Broker URL"},
             {"http://10.0.0.5:abc", "stoi"}}) {
        try {
            client.parseEndpoint(url);
            ADD_FAILURE() << url;
        } catch (const std::exception& caught) {
            EXPECT_EQ(caught.what(), error) << url;
        }
    }
}

TEST(ENETBrokerClient, IsoTpMessagesBothWays) {
    ClientRig rig;
    rig.broker.answerPorts(rig.broker.streamPort, 50002, "");  // empty vehicle ip: the tester's
    // The lower-case, dashed VIN is normalised before it goes into the port path checked below.
    rig.start("isotp", "", "wba0test-000000001");
    const int stream = rig.broker.acceptStream();
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    // Exactly one port request: a POST with an empty body, announced as Content-Length 0.
    const auto requests = rig.broker.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/port/WBA0TEST000000001");
    EXPECT_EQ(requests[0].contentLength, "0");
    const auto opened = rig.eventsOf("connection_opened");
    // The peer is the stream address from the port answer, not the HTTP address.
    EXPECT_EQ(opened[0].peer, "127.0.0.1:" + std::to_string(rig.broker.streamPort));
    EXPECT_EQ(opened[0].detail, "ENET broker stream connected");
    ENETBrokerClient::Status status = rig.client.status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.vehiclePort, rig.broker.streamPort);
    EXPECT_EQ(status.testerPort, 50002);
    // With an empty vehicle ip in the answer, the vehicle address falls back to the broker host.
    EXPECT_EQ(status.vehicleAddress, "127.0.0.1");
    EXPECT_EQ(status.brokerHost, "127.0.0.1");
    EXPECT_EQ(status.brokerName, "");  // a configured URL names no broker

    // A single-frame request, a multi-frame answer as one packet.
    ASSERT_TRUE(sendPacket(stream, pdu(0x7E0, {0x22, 0xF1, 0x90})));
    // The bridge reassembles the ECU's multi-frame reply and returns the 20-byte message as one
    // kind-1 packet from the ECU's response id 0x7E8.
    auto answer = readPacket(stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, 1);
    EXPECT_EQ(answer->id, 0x7E8u);
    EXPECT_FALSE(answer->extended);
    EXPECT_EQ(answer->payload, vinAnswer());
    // The single frame has PCI 0x03 (three data bytes); the next frame is the flow control (0x30,
    // block size 0, separation 0) the bridge sends after the ECU's first frame.
    const std::vector<CANFrame> into = rig.rig.framesIntoBus();
    ASSERT_GE(into.size(), 2u);
    EXPECT_EQ(into[0], CANFrame::classic(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}));  // padded
    EXPECT_EQ(into[1], CANFrame::classic(0x7E0, {0x30, 0x00, 0x00, 0, 0, 0, 0, 0}));     // flow control

    // A multi-frame request towards the ECU.
    const Bytes write = concat(Bytes{0x2E, 0xF1, 0x90}, ascii(kVin));
    ASSERT_TRUE(sendPacket(stream, pdu(0x7E0, write)));
    answer = readPacket(stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x7E8u);
    ASSERT_FALSE(answer->payload.empty());
    EXPECT_TRUE(answer->payload[0] == 0x6E || (answer->payload[0] == 0x7F && answer->payload[1] == 0x2E));

    // The wrong kind and an identifier no frame can carry are dropped; the stream stays.
    ASSERT_TRUE(sendPacket(stream, frame(0x7E0, {0x02, 0x3E, 0x00})));
    EXPECT_TRUE(waitForError(rig.client, "ENET broker packet mode mismatch"));
    // 0x20000000 is 2^29, the first value a 29-bit identifier cannot hold.
    ASSERT_TRUE(sendPacket(stream, pdu(0x20000000, {0x3E, 0x00})));
    EXPECT_TRUE(waitForError(rig.client, "CAN arbitration id exceeds 29-bit range"));
    // After both dropped packets the same stream still answers.
    ASSERT_TRUE(sendPacket(stream, pdu(0x7E0, {0x22, 0xF1, 0x90})));
    answer = readPacket(stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, vinAnswer());
    EXPECT_TRUE(rig.client.connected());
    EXPECT_EQ(rig.eventsOf("connection_closed").size(), 0u);
    // A packet is counted once the socket took it, which may be after the broker read it.
    EXPECT_TRUE(waitUntil([&] { return rig.client.counters().txMessages == 3; }));
    // All five packets the broker sent count as received, the two dropped ones included; only the
    // three answers count as sent.
    EXPECT_EQ(rig.client.counters().rxMessages, 5u);
}

// In raw mode each packet is one CAN frame both ways, and the broker side does the ISO-TP framing
// itself.
TEST(ENETBrokerClient, RawModeCarriesOneFramePerPacket) {
    ClientRig rig;
    rig.start("raw");
    const int stream = rig.broker.acceptStream();
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    // Frames go on the bus as they come, unpadded (this ECU wants 8 bytes).
    ASSERT_TRUE(sendPacket(stream, frame(0x7E0, {0x02, 0x3E, 0x80})));
    ASSERT_TRUE(waitUntil([&] { return !rig.rig.framesIntoBus().empty(); }));
    // The three-byte frame reaches the bus exactly as sent.
    EXPECT_EQ(rig.rig.framesIntoBus().at(0), CANFrame::classic(0x7E0, {0x02, 0x3E, 0x80}));
    // A padded single-frame request for F190.
    ASSERT_TRUE(sendPacket(stream, frame(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0})));
    auto first = readPacket(stream);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, 0);
    EXPECT_EQ(first->id, 0x7E8u);
    ASSERT_EQ(first->payload.size(), 8u);
    EXPECT_EQ(first->payload[0], 0x10);
    // A first frame: high nibble 1, length 0x014 = 20 bytes, with six data bytes after the two PCI
    // bytes.
    EXPECT_EQ(first->payload[1], 0x14);
    // The test itself sends the flow control that lets the ECU send its consecutive frames.
    ASSERT_TRUE(sendPacket(stream, frame(0x7E0, {0x30, 0x00, 0x00, 0, 0, 0, 0, 0})));
    Bytes message(first->payload.begin() + 2, first->payload.end());
    // Consecutive frames carry sequence numbers 0x21 and 0x22 and seven data bytes each: 6 + 7 + 7
    // = 20.
    for (int i = 0; i < 2; ++i) {
        auto next = readPacket(stream);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind, 0);
        EXPECT_EQ(next->payload[0], 0x21 + i);
        message.insert(message.end(), next->payload.begin() + 1, next->payload.end());
    }
    // Cuts any padding beyond the 20 bytes the first frame announced.
    message.resize(20);
    EXPECT_EQ(message, vinAnswer());
    // A message packet in raw mode is dropped with the mismatch error while the stream stays open.
    ASSERT_TRUE(sendPacket(stream, pdu(0x7E0, {0x3E, 0x00})));
    EXPECT_TRUE(waitForError(rig.client, "ENET broker packet mode mismatch"));
    EXPECT_TRUE(rig.client.connected());
}

TEST(ENETBrokerClient, IdentifiersBeyondElevenBitsReachTheBusAsExtendedFrames) {
    // Both ways onto the bus: a raw-mode frame packet and a frame the
    // isotp-mode bridge makes of a message packet.
    struct Case {
        const char* mode;
        uint8_t kind;
        uint32_t id;
        bool extendedFlag;
    };
    // An identifier above 0x7FF must go out extended even without the flag, the flag alone makes
    // 0x7E8 extended, and the last case keeps 0x7E8 standard.
    for (const Case& c : {Case{"raw", BrokerPacket::kindCanFrame, 0x907DF, false},
                          Case{"isotp", BrokerPacket::kindIsoTpPdu, 0x907DF, false},
                          Case{"raw", BrokerPacket::kindCanFrame, 0x7E8, true},
                          Case{"isotp", BrokerPacket::kindIsoTpPdu, 0x7E8, true},
                          Case{"raw", BrokerPacket::kindCanFrame, 0x7E8, false}}) {
        const std::string label = std::string(c.mode) + " " + std::to_string(c.id) + (c.extendedFlag ? " ext" : "");
        // A fresh rig per case, so the first frame on the bus belongs to this case.
        ClientRig rig;
        rig.start(c.mode);
        const int stream = rig.broker.acceptStream();
        ASSERT_GE(stream, 0) << label;
        ASSERT_TRUE(rig.events.waitFor("connection_opened")) << label;
        ASSERT_TRUE(sendPacket(stream, BrokerPacket{c.kind, c.extendedFlag, c.id, 0, {0x02, 0x3E, 0x80}})) << label;
        ASSERT_TRUE(waitUntil([&] { return !rig.rig.framesIntoBus().empty(); })) << label;
        const CANFrame onBus = rig.rig.framesIntoBus().at(0);
        EXPECT_EQ(onBus.id, c.id) << label;
        // The bus frame is extended when the packet flagged it or the identifier needs more than
        // 11 bits.
        EXPECT_EQ(onBus.extended, c.extendedFlag || c.id > 0x7FF) << label;
    }
}

TEST(ENETBrokerClient, PortRequestFailuresRetryAfterTheirPause) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // exact, or prefix when it ends with ": "
    };
    // Covers an HTTP error, a missing tester entry, ports 0 and 65536 outside 1..65535, a body
    // that is not JSON, a top-level array, and fields of the wrong type.
    const std::vector<Case> cases = {
        {404, "", "ENET broker port request failed with HTTP 404"},
        {200, "{\"vehicle\":{\"port\":50001}}", "ENET broker response missing vehicle/tester ports"},
        {200, "{\"vehicle\":{\"port\":0},\"tester\":{\"port\":5}}", "ENET broker response missing vehicle/tester ports"},
        {200, "{\"vehicle\":{\"port\":65536},\"tester\":{\"port\":5}}", "ENET broker response missing vehicle/tester ports"},
        {200, "not json", "Invalid ENET broker JSON response: "},
        {200, "[1,2]", "Invalid ENET broker JSON response: "},
        {200, "{\"vehicle\":5,\"tester\":{\"port\":5}}", "Invalid ENET broker JSON response: "},
        {200, "{\"vehicle\":{\"port\":\"x\"},\"tester\":{\"port\":5}}", "Invalid ENET broker JSON response: "},
        {200, "{\"vehicle\":{\"ip\":7,\"port\":1},\"tester\":{\"port\":5}}", "Invalid ENET broker JSON response: "},
    };
    for (const Case& c : cases) {
        ClientRig rig;
        rig.broker.answer(c.status, c.body);
        rig.start("isotp");
        // A second request proves the client retried; the gap is taken from the broker's arrival
        // times, so the pause must be about half a second or more but under 3 s.
        ASSERT_TRUE(rig.broker.waitForRequests(2)) << c.body;
        const auto requests = rig.broker.requests();
        const double gap = std::chrono::duration<double>(requests[1].at - requests[0].at).count();
        EXPECT_GE(gap, 0.45) << c.body;
        EXPECT_LT(gap, 3.0) << c.body;
        const std::string error = rig.client.lastError();
        // Prefix cases must carry parser detail after the colon, hence the longer-size check.
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.body << " -> " << error;
            EXPECT_GT(error.size(), c.error.size());
        } else {
            EXPECT_EQ(error, c.error) << c.body;
        }
        EXPECT_FALSE(rig.client.connected());
    }
}

TEST(ENETBrokerClient, ClosedPortsAreConnectionErrors) {
    ClientRig rig;
    uint16_t closedPort = 0;
    ::close(listenLoopback(closedPort, 1));  // a port nobody listens on
    // The port request succeeds, so the failure comes only from the stream connect.
    rig.broker.answerPorts(closedPort, 50002);
    rig.start("isotp");
    ASSERT_TRUE(rig.events.waitFor("connection_error"));
    const auto errors = rig.eventsOf("connection_error");
    // The event's peer is the stream address the broker named.
    EXPECT_EQ(errors[0].peer, "127.0.0.1:" + std::to_string(closedPort));
    EXPECT_EQ(errors[0].detail, "connect ENET broker stream: Connection refused");
    EXPECT_TRUE(waitForError(rig.client, "connect ENET broker stream: Connection refused"));
    // The broker itself unreachable.
    ENETBrokerClient other;
    EventLog otherEvents;
    otherEvents.attach(other);
    other.start(rig.rig.bus, kVin, "http://127.0.0.1:" + std::to_string(closedPort), "isotp");
    EXPECT_TRUE(waitUntil([&] { return other.lastError().rfind("ENET broker port request failed: ", 0) == 0; }));
    other.stop();
    // A bad URL is reported with the URL as peer.
    other.start(rig.rig.bus, kVin, "http://:81", "isotp");
    ASSERT_TRUE(otherEvents.waitFor("connection_error"));
    EXPECT_EQ(otherEvents.snapshot().back().peer, "http://:81");
    EXPECT_EQ(otherEvents.snapshot().back().detail, "Invalid ENET Service Broker host");
    other.stop();
}

TEST(ENETBrokerClient, BadPacketEndsTheStreamAndTheClientReconnects) {
    ClientRig rig;
    rig.start("isotp");
    const int stream = rig.broker.acceptStream();
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    // The encoded packet is valid apart from its first byte, which the client checks as the
    // protocol version; 0x02 is not accepted.
    Bytes bad = pdu(0x7E0, {0x3E, 0x00}).encode();
    bad[0] = 0x02;
    ASSERT_EQ(::send(stream, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    // Unlike a mode mismatch, this error ends the stream: the client closes it, which closedByPeer
    // sees from the broker's side.
    ASSERT_TRUE(rig.events.waitFor("connection_closed"));
    EXPECT_EQ(rig.client.lastError(), "Unsupported ENET broker protocol version");
    EXPECT_TRUE(closedByPeer(stream));
    const auto closed = rig.eventsOf("connection_closed");
    EXPECT_EQ(closed[0].detail, "ENET broker stream disconnected");
    EXPECT_EQ(closed[0].peer, "127.0.0.1:" + std::to_string(rig.broker.streamPort));
    const auto closedAt = Clock::now();
    const int again = rig.broker.acceptStream();
    ASSERT_GE(again, 0);
    // The next connection comes no sooner than about 0.4 s after the close.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - closedAt).count(), 0.4);
    // Reconnecting repeats the HTTP port request before the stream connect, and a successful
    // connect clears lastError.
    ASSERT_TRUE(rig.broker.waitForRequests(2));
    ASSERT_TRUE(waitUntil([&] { return rig.client.connected(); }));
    EXPECT_EQ(rig.client.lastError(), "");
    ASSERT_TRUE(sendPacket(again, pdu(0x7E0, {0x22, 0xF1, 0x90})));
    const auto answer = readPacket(again);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, vinAnswer());
}

TEST(ENETBrokerClient, StopWhileConnectedIsQuick) {
    ClientRig rig;
    rig.start("isotp");
    const int stream = rig.broker.acceptStream();
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    const auto start = Clock::now();
    // stop on a live stream must return within 0.3 s, close the socket, clear the vehicle port and
    // log exactly one connection_closed.
    rig.client.stop();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.3);
    EXPECT_TRUE(closedByPeer(stream));
    EXPECT_FALSE(rig.client.connected());
    EXPECT_EQ(rig.client.status().vehiclePort, std::nullopt);
    EXPECT_EQ(rig.eventsOf("connection_closed").size(), 1u);
}

TEST(ENETBrokerClient, DiscoveryWhenNoUrlIsGiven) {
    FakePrograms fakes;
    ClientRig rig;
    // avahi-browse's parsable resolved line: interface, protocol, service name, type, domain, host
    // name, address and port, the port being this broker's HTTP port.
    fakes.add("avahi-browse", "echo '=;lo;IPv4;enet-service-broker;_enetbroker._tcp;local;broker.local;127.0.0.1;" +
                                  std::to_string(rig.broker.httpPort) + "'");
    // An empty URL makes the client discover the broker; rig.start would substitute the broker's
    // URL.
    rig.client.start(rig.rig.bus, kVin, "", "isotp");
    rig.rig.bus.attach(rig.client);
    ASSERT_GE(rig.broker.acceptStream(), 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    EXPECT_EQ(rig.client.status().brokerHost, "127.0.0.1");
    EXPECT_EQ(rig.client.status().brokerName, "broker.local");
    rig.client.stop();
    // Host and name outlive the stream, as the last broker used.
    EXPECT_EQ(rig.client.status().brokerHost, "127.0.0.1");
    EXPECT_EQ(rig.client.status().brokerName, "broker.local");
    // Nothing found: the discovery text, with the empty URL as peer.
    fakes.add("avahi-browse", "exit 0");
    rig.events.clear();
    rig.client.start(rig.rig.bus, kVin, "", "isotp");
    ASSERT_TRUE(rig.events.waitFor("connection_error"));
    // The peer is the empty URL the client was given.
    EXPECT_EQ(rig.events.snapshot()[0].peer, "");
    EXPECT_EQ(rig.events.snapshot()[0].detail,
              "Zeroconf service 'enet-service-broker._enetbroker._tcp' was not found on the local network");
}

// The mends: nothing the broker does may freeze the bus or stop.

TEST(ENETBrokerClient, BrokerThatNeverReadsDoesNotBlockTheBus) {
    // A small receive buffer on the stream listener, so the unread stream fills up after few
    // packets.
    ClientRig rig(4096);
    rig.start("raw");
    const int stream = rig.broker.acceptStream();  // never read from
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(rig.events.waitFor("connection_opened"));
    // Frames from an ECU-side sender keep coming; every one becomes a packet.
    struct Sender : Participant {
        std::vector<uint32_t> arbitrationIds() const override { return {}; }
        void feed(const CANFrame&, VirtualBus&) override {}
    } sender;
    rig.rig.bus.attach(sender);
    const CANFrame traffic = CANFrame::classic(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    double slowest = 0;
    size_t sent = 0;
    const auto start = Clock::now();
    // Sends until the client drops the stream or 20 s pass, timing each transmit.
    while (rig.client.connected() && Clock::now() - start < 20s) {
        const auto before = Clock::now();
        rig.rig.bus.transmitFrom(sender, traffic);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - before).count());
        ++sent;
    }
    rig.rig.bus.detach(sender);
    EXPECT_FALSE(rig.client.connected());
    // No single transmit may block near half a second: rather than wait for the full socket, the
    // client gives up the stream with the error below.
    EXPECT_LT(slowest, 0.5) << "one frame took " << slowest << " s after " << sent;
    EXPECT_TRUE(waitForError(rig.client, "send ENET broker packet: No buffer space available", 100ms));
    ASSERT_TRUE(rig.events.waitFor("connection_closed"));
    EXPECT_GE(rig.broker.acceptStream(), 0);  // reconnects after its pause
}

TEST(ENETBrokerClient, HangingConnectEndsAfterItsLimitAndStopIsQuick) {
    ClientRig rig;
    // A listener whose backlog is full and that never accepts: a connect
    // to it gets no answer.
    uint16_t port = 0;
    // Backlog 0 plus eight non-blocking connects fill the accept queue; the 200 ms sleep lets
    // their handshakes settle before the client connects.
    const int full = listenLoopback(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    rig.broker.answerPorts(port, 50002);
    rig.start("isotp");
    ASSERT_TRUE(rig.broker.waitForRequests(1));
    // Gives the client time to be inside its stream connect when stop is called.
    std::this_thread::sleep_for(500ms);
    auto start = Clock::now();
    rig.client.stop();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
    // Stopping during a connect must not be reported as a connection error.
    EXPECT_TRUE(rig.eventsOf("connection_error").empty());

    start = Clock::now();
    rig.start("isotp");
    ASSERT_TRUE(rig.events.waitFor("connection_error", 15000ms));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The second connect runs to its limit: the error arrives between 9.5 and 14 s after start.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 14.0);
    EXPECT_EQ(rig.eventsOf("connection_error")[0].detail, "connect ENET broker stream: Connection timed out");
    for (const int fd : fillers) ::close(fd);
    ::close(full);
}

TEST(ENETBrokerClient, EndlessPortAnswerIsCutOff) {
    ClientRig rig;
    // The HTTP reply never ends, so the client must abandon the port request on its own.
    rig.broker.answerEndlessly();
    rig.start("isotp");
    EXPECT_TRUE(waitUntil([&] { return rig.client.lastError().rfind("ENET broker port request failed: ", 0) == 0; }));
    EXPECT_FALSE(rig.client.connected());
}

// libcurl is loaded when the first port request needs it; a library that
// cannot be loaded, or is not libcurl, leaves the client without one.
TEST(ENETBrokerClient, UnloadableLibcurlFailsToInitialize) {
    // A missing library and a real library that is not libcurl must both leave the client without
    // libcurl.
    for (const std::string name : {"libkarv-no-such-curl.so.4", "libz.so.1"}) {
        ClientRig rig;
        rig.broker.answerPorts(50001, 50002);
        // Set before start, since libcurl is loaded when the first port request needs it.
        rig.client.setCurlLibraryName(name);
        rig.start("isotp");
        EXPECT_TRUE(waitForError(rig.client, "failed to initialize libcurl")) << name << ": " << rig.client.lastError();
        // Without libcurl no request reaches the broker.
        EXPECT_TRUE(rig.broker.requests().empty()) << name;
        EXPECT_FALSE(rig.client.connected()) << name;
    }
}

// The loaded libcurl speaks TLS for an https broker: the first bytes the
// broker's port sees are a TLS handshake record, and a peer that answers
// with anything else fails the port request.
TEST(ENETBrokerClient, HttpsPortRequestSpeaksTls) {
    ClientRig rig;
    uint16_t port = 0;
    const int listener = listenLoopback(port, 4);
    std::atomic<int> firstByte{-1};
    // Accepts one connection within 10 s, records the first byte it receives, then answers with
    // plain HTTP that is not TLS.
    std::thread peer([&] {
        pollfd waitFor{listener, POLLIN, 0};
        const int fd = ::poll(&waitFor, 1, 10000) > 0 ? ::accept(listener, nullptr, nullptr) : -1;
        ::close(listener);  // the client's retries are refused at once
        if (fd < 0) return;
        waitFor = {fd, POLLIN, 0};
        uint8_t byte = 0;
        if (::poll(&waitFor, 1, 10000) > 0 && ::recv(fd, &byte, 1, 0) == 1) firstByte = byte;
        const char notTls[] = "HTTP/1.1 200 OK\r\n\r\n";
        ::send(fd, notTls, sizeof notTls - 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    // An https URL to the peer, not the broker; a failing port request is the expected result.
    rig.start("isotp", "https://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(waitUntil([&] { return rig.client.lastError().rfind("ENET broker port request failed: ", 0) == 0; },
                          15000ms))
        << rig.client.lastError();
    // Stopped before the join so the client makes no further requests while the peer thread ends.
    rig.client.stop();
    peer.join();
    // 0x16 is the TLS record type for a handshake.
    EXPECT_EQ(firstByte.load(), 0x16) << "a TLS handshake record";
}

}  // namespace
}  // namespace karv::desktop
