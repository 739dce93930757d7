#include <gtest/gtest.h>

#include <set>
#include <string>

#include "EventChecks.h"
#include "NetTestSupport.h"
#include "net/HSFZMessage.h"
#include "net/HSFZServer.h"
#include "model/BytesLess.h"

namespace {

using namespace karv::nettest;
using karv::desktop::HSFZServer;

// Tester address used as the source of requests and the target of answers.
constexpr uint8_t tester = 0xF4;

// Builds one framed HSFZ message, so the expected bytes need not spell out the length field.
Bytes hsfz(uint16_t control, uint8_t source, uint8_t target, const Bytes& payload) {
    return karv::hsfz::Message{control, source, target, payload}.frame();
}

// ECUs addressed the BMW way: requests on the one-byte address, answers on 0x600 + address.
struct HSFZFixture : ::testing::Test {
    // DME at 0x12 answers on 0x612 and EGS at 0x18 on 0x618; both also listen on the functional
    // address 0xDF, and each returns its own string for a VIN read.
    BusRig rig{{{"DME", 0x12, 0x612, {0xDF}, "WBA0TEST000000012"},
                {"EGS", 0x18, 0x618, {0xDF}, "WBA0TEST000000018"}}};
    HSFZServer server;
    EventLog events;

    void SetUp() override {
        events.attach(server);
        // Maps each answer identifier back to its ECU's one-byte address, which becomes the
        // answer's HSFZ source.
        server.setReplyRoutes({{0x612, 0x12}, {0x618, 0x18}});
        // Both ports are given as 0; the tests connect through whatever tcpPort and udpPort
        // report.
        server.start(rig.bus, "127.0.0.1", 0, 0);
        rig.bus.attach(server);
    }
    void TearDown() override {
        server.stop();
        rig.bus.detach(server);
    }
};

TEST_F(HSFZFixture, AcknowledgesAndAnswersFromTheEcuAddress) {
    TcpClient client(server.tcpPort());
    // Length 5 is the two address bytes plus the three payload bytes 22 F1 90 (read VIN).
    client.send({0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xF4, 0x12, 0x22, 0xF1, 0x90});
    EXPECT_EQ(client.readHSFZ(), (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0xF4, 0x12, 0x22, 0xF1, 0x90}))
        << "source and target are echoed unswapped";
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, 0x12, tester, concat({0x62, 0xF1, 0x90}, ascii("WBA0TEST000000012"))));
    const auto frames = rig.framesIntoBus();
    ASSERT_FALSE(frames.empty());
    // The request reaches the bus with the ECU's one-byte address 0x12 as its CAN identifier.
    EXPECT_EQ(frames.front().id, 0x12u);

    ASSERT_TRUE(events.waitFor("diagnostic_response"));
    for (const auto& event : events.snapshot()) {
        if (event.kind == "diagnostic_request") {
            EXPECT_EQ(event.detail, "HSFZ diagnostic request");
        }
        if (event.kind == "diagnostic_response") {
            EXPECT_EQ(event.detail, "HSFZ diagnostic response");
        }
        if (event.kind == "listening") {
            EXPECT_EQ(event.detail, "HSFZ server started");
        }
    }
}

// Three requests alternating between the two ECUs each get an acknowledgement and an answer, 6
// transport_tx events in all, and pipeWakes stays 0, so no answer had to be handed over through
// the wake pipe.
TEST_F(HSFZFixture, SynchronousAnswersLeaveWithoutTheWakePipe) {
    TcpClient client(server.tcpPort());
    for (uint8_t target : {0x12, 0x18, 0x12}) {
        client.send({0x00, 0x00, 0x00, 0x05, 0x00, 0x01, tester, target, 0x22, 0xF1, 0x90});
        EXPECT_EQ(client.readHSFZ(), (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x02, tester, target, 0x22, 0xF1, 0x90}));
        const std::string vin = target == 0x12 ? "WBA0TEST000000012" : "WBA0TEST000000018";
        EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, target, tester, concat({0x62, 0xF1, 0x90}, ascii(vin))));
    }
    ASSERT_TRUE(eventually([&] { return events.count("diagnostic_response") == 3; }));
    EXPECT_EQ(events.count("diagnostic_request"), 3u);
    EXPECT_EQ(events.count("transport_tx"), 6u);
    EXPECT_EQ(server.pipeWakes(), 0u);
}

TEST_F(HSFZFixture, EveryEventCarriesItsTextAndPeer) {
    {
        // Scoped so the client disconnects and connection_closed is logged before the server is
        // stopped.
        TcpClient client(server.tcpPort());
        client.send(hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
        EXPECT_EQ(client.readHSFZ(), hsfz(0x0002, tester, 0x12, {0x3E, 0x00}));
        EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, 0x12, tester, {0x7E, 0x00}));
    }
    ASSERT_TRUE(events.waitFor("connection_closed"));
    server.stop();
    // false marks the service events, whose peer is the bind host rather than a client address.
    expectEventTexts(events.snapshot(), {{"listening", "HSFZ server started", false},
                                         {"stopped", "HSFZ server stopped", false},
                                         {"connection_opened", "HSFZ client connected"},
                                         {"connection_closed", "HSFZ client disconnected"},
                                         {"transport_rx", "HSFZ transport RX"},
                                         {"transport_tx", "HSFZ transport TX"},
                                         {"diagnostic_request", "HSFZ diagnostic request"},
                                         {"diagnostic_response", "HSFZ diagnostic response"}});
    EXPECT_EQ(events.count("diagnostic_nack") + events.count("connection_error"), 0u);
}

// Of the seven payload bytes only five are echoed: length 7 is the two address bytes plus 2E F1 90
// 01 02.
TEST_F(HSFZFixture, AcknowledgementEchoesAtMostFiveBytes) {
    TcpClient client(server.tcpPort());
    const Bytes request = {0x2E, 0xF1, 0x90, 0x01, 0x02, 0x03, 0x04};
    client.send(hsfz(0x0001, tester, 0x12, request));
    EXPECT_EQ(client.readHSFZ(), (Bytes{0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0xF4, 0x12, 0x2E, 0xF1, 0x90, 0x01, 0x02}));
}

TEST_F(HSFZFixture, ResponsePendingAnswersPrecedeTheLateAnswer) {
    TcpClient client(server.tcpPort());
    client.send(hsfz(0x0001, tester, 0x12, {0x22, 0xF1, 0x8C}));
    ASSERT_TRUE(client.readHSFZ().has_value());  // acknowledgement
    std::vector<Bytes> answers;
    for (int i = 0; i < 10; ++i) {
        auto message = client.readHSFZ();
        ASSERT_TRUE(message.has_value());
        // The answer's payload starts after 8 header bytes: length, control word, source and
        // target.
        answers.emplace_back(message->begin() + 8, message->end());
        if (answers.back()[0] != 0x7F) break;
    }
    ASSERT_GE(answers.size(), 2u);
    // At least one 7F 22 78 (response pending) precedes the late positive answer for F18C.
    EXPECT_EQ(answers.front(), (Bytes{0x7F, 0x22, 0x78}));
    EXPECT_EQ(answers.back(), concat({0x62, 0xF1, 0x8C}, ascii("SN-DME")));
}

// A request to 0xDF reaches both ECUs; their answers may come in either order, so they are
// compared as a set.
TEST_F(HSFZFixture, FunctionalRequestGoesOutOnTheFunctionalAddress) {
    TcpClient client(server.tcpPort());
    client.send(hsfz(0x0001, tester, 0xDF, {0x3E, 0x00}));
    ASSERT_TRUE(client.readHSFZ().has_value());
    std::set<Bytes, karv::BytesLess> answers;
    for (int i = 0; i < 2; ++i) {
        auto message = client.readHSFZ();
        ASSERT_TRUE(message.has_value());
        answers.insert(*message);
    }
    EXPECT_EQ(answers, (std::set<Bytes, karv::BytesLess>{hsfz(1, 0x12, tester, {0x7E, 0x00}), hsfz(1, 0x18, tester, {0x7E, 0x00})}));
    EXPECT_EQ(rig.framesIntoBus().front().id, 0xDFu);

    // "Not supported" answers of a functional request are not passed on.
    client.send(hsfz(0x0001, tester, 0xDF, {0xBA, 0x00}));  // no such service
    ASSERT_TRUE(client.readHSFZ().has_value());
    // After the acknowledgement nothing may arrive within 300 ms.
    const auto unexpected = client.readHSFZ(300ms);
    EXPECT_FALSE(unexpected.has_value()) << ::testing::PrintToString(*unexpected);
}

// Three leading zero bytes, a message with control 0x0012 and one of length 1, too short for both
// address bytes, come before a valid tester present; sent in 4-byte pieces 5 ms apart, the stream
// makes the server join split headers, and only the last message is acknowledged and answered.
TEST_F(HSFZFixture, IgnoredAndMalformedMessages) {
    TcpClient client(server.tcpPort());
    Bytes stream = {0x00, 0x00, 0x00};                                    // leading zero bytes
    stream = concat(stream, hsfz(0x0012, tester, 0x12, {0x22, 0xF1, 0x90}));  // other control word
    stream = concat(stream, {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xF4});  // length 1: no address bytes
    stream = concat(stream, hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
    for (size_t i = 0; i < stream.size(); i += 4) {  // in small pieces
        client.send(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 4)));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0002, tester, 0x12, {0x3E, 0x00}));
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, 0x12, tester, {0x7E, 0x00}));
    EXPECT_TRUE(client.silentFor(100ms));
}

TEST_F(HSFZFixture, OversizedRequestIsDroppedAndTheReceiveBoundClosesTheConnection) {
    TcpClient client(server.tcpPort());
    Bytes big = {0x2E, 0xF1, 0x90};
    // 4096 bytes is more than the gateway lanes take for one request, so it is neither
    // acknowledged nor answered, yet the connection stays usable.
    big.resize(4096, 0x55);
    client.send(hsfz(0x0001, tester, 0x12, big));
    client.send(hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0002, tester, 0x12, {0x3E, 0x00})) << "the big one got no answer";
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, 0x12, tester, {0x7E, 0x00}));

    // A header announcing one byte more than maxMessagePayload makes the server close the
    // connection before any payload arrives; a new client is then served normally.
    const uint32_t length = HSFZServer::maxMessagePayload + 1;
    client.send({uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0x00, 0x01});
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_TRUE(events.waitFor("connection_closed"));
    TcpClient next(server.tcpPort());
    next.send(hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
    EXPECT_EQ(next.readHSFZ(), hsfz(0x0002, tester, 0x12, {0x3E, 0x00}));
}

TEST_F(HSFZFixture, RequestsBeyondTheGatewayQueueAreDropped) {
    using karv::desktop::GatewayLanes;
    TcpClient client(server.tcpPort());
    // No ECU answers 0x40, so its lane stays busy (1 s) and the rest queue.
    Bytes burst;
    // maxQueued + 2 requests to 0x40: the first takes the lane, maxQueued wait, and the last gets
    // no acknowledgement, since the read after maxQueued + 1 acknowledgements returns the one for
    // 0x12.
    for (size_t i = 0; i <= GatewayLanes::maxQueued + 1; ++i) burst = concat(burst, hsfz(0x0001, tester, 0x40, {0x3E, 0x00}));
    burst = concat(burst, hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
    client.send(burst);
    for (size_t i = 0; i <= GatewayLanes::maxQueued; ++i) {
        ASSERT_EQ(client.readHSFZ(), hsfz(0x0002, tester, 0x40, {0x3E, 0x00})) << i;
    }
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0002, tester, 0x12, {0x3E, 0x00})) << "the one beyond the queue got no answer";
    EXPECT_EQ(client.readHSFZ(), hsfz(0x0001, 0x12, tester, {0x7E, 0x00}));
}

TEST_F(HSFZFixture, VehicleIdentificationOverUdp) {
    const Bytes request = {0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
    // Control 0x0011 with no payload is the identification request; the answer's length 0x32 is
    // its 50 ASCII bytes of address, MAC and VIN fields.
    EXPECT_EQ(udpExchange(server.udpPort(), request),
              concat({0x00, 0x00, 0x00, 0x32, 0x00, 0x11}, ascii("DIAGADR10BMWMAC112233445566BMWVINVOZ45678901234567")));
    // The announcement is normalised: "wba 1" becomes WBA1 filled with zeros to 17 characters,
    // "0x2a" becomes 2A, and the MAC loses its colons and is uppercased.
    server.setVehicleAnnouncement("wba 1", "0x2a", "00:1a:37:bc:de:f0");
    EXPECT_EQ(udpExchange(server.udpPort(), request),
              concat({0x00, 0x00, 0x00, 0x32, 0x00, 0x11}, ascii("DIAGADR2ABMWMAC001A37BCDEF0BMWVINWBA10000000000000")));
    // A request with a trailing byte, or with control 0x0012, gets no answer within 200 ms.
    EXPECT_FALSE(udpExchange(server.udpPort(), concat(request, {0x00}), 200ms));
    EXPECT_FALSE(udpExchange(server.udpPort(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x12}, 200ms));
}

// stop drops and closes every client; a second stop emits no event, and the next start emits only
// listening.
TEST_F(HSFZFixture, StopIsFinalUntilTheNextStart) {
    TcpClient client(server.tcpPort());
    client.send(hsfz(0x0001, tester, 0x12, {0x3E, 0x00}));
    ASSERT_TRUE(client.readHSFZ().has_value());
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.clientCount(), 0u);
    EXPECT_TRUE(client.closedByPeer());
    events.clear();
    server.stop();
    EXPECT_TRUE(events.kinds().empty());
    server.start(rig.bus, "127.0.0.1", 0, 0);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"listening"}));
}

}  // namespace

namespace {

TEST_F(HSFZFixture, OnlyTheGeneralInactivityTimerApplies) {
    // The UDP socket is bound to the host the server was started on.
    EXPECT_EQ(server.udpBoundAddress(), "127.0.0.1");
    // No value for the first timer and 600 ms for the general one: the silent 300 ms and the
    // exchange below stay inside it, after which the server closes the connection within 3 s and
    // logs a connection_error.
    server.setInactivityTimeouts(std::nullopt, 600ms);
    TcpClient client(server.tcpPort());
    ASSERT_TRUE(client.connected);
    // Within the general time the connection stays, with or without traffic.
    EXPECT_TRUE(client.silentFor(300ms));
    client.send({0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF4, 0x12, 0x3E, 0x00});
    EXPECT_TRUE(client.readHSFZ().has_value());
    EXPECT_TRUE(client.readHSFZ().has_value());
    EXPECT_TRUE(client.closedByPeer(3000ms));
    ASSERT_TRUE(events.waitFor("connection_error"));
    for (const auto& event : events.snapshot()) {
        if (event.kind == "connection_error") {
            EXPECT_EQ(event.detail, "HSFZ general inactivity timeout");
        }
    }
}

}  // namespace
