/*
 * Tests the DoIP server end to end over loopback. A fixture puts two simulated ECUs on a virtual
 * bus, starts the server on free ports and records its events, and each test speaks raw DoIP bytes
 * through a TCP or UDP client. Local helpers build messages byte by byte, so every expectation
 * compares exact wire messages. The tests cover routing activation, routing to physical and
 * functional addresses, negative acknowledgements, stream framing, inactivity timers,
 * one-client-at-a-time service, stop and restart, and vehicle identification and announcement over
 * UDP. Frames seen on the bus and the order of logged events show what the server did and in which
 * order.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "EventChecks.h"
#include "NetTestSupport.h"
#include "net/DoIPMessages.h"
#include "net/DoIPServer.h"
#include "model/BytesLess.h"

namespace {

using namespace karv::nettest;
using karv::desktop::DoIPServer;

// Source address the tests activate and send from; only tests that call setTesterAddress make the
// server refuse it.
constexpr uint16_t tester = 0x0E80;

// Routing activation request: the 8-byte header with payload length 7, then the 2-byte source
// address and five zero bytes, 15 bytes in all.
Bytes activation(uint16_t source) {
    return {0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07,
            uint8_t(source >> 8), uint8_t(source), 0x00, 0x00, 0x00, 0x00, 0x00};
}

// Routing activation response with payload length 9: the tester's address, two fixed bytes, the
// response code and four zero bytes. The tests expect code 0x10 for an accepted activation and
// 0x00 for a refused one.
Bytes activationAnswer(uint16_t source, uint8_t code) {
    return {0x02, 0xFD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x09,
            uint8_t(source >> 8), uint8_t(source), 0x38, 0x28, code, 0x00, 0x00, 0x00, 0x00};
}

// The payload length counts the two 2-byte addresses plus the user data and is written big-endian,
// so readVin gives length 7 and a 15-byte message.
Bytes diagnostic(uint16_t source, uint16_t target, const Bytes& userData) {
    const uint32_t length = uint32_t(4 + userData.size());
    Bytes message = {0x02, 0xFD, 0x80, 0x01, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                     uint8_t(length), uint8_t(source >> 8), uint8_t(source), uint8_t(target >> 8), uint8_t(target)};
    return concat(message, userData);
}

// Positive acknowledgement with one zero byte after the addresses, so payload length 5; the server
// sends it from the target back to the source, so callers pass the addresses swapped.
Bytes ack(uint16_t source, uint16_t target) {
    return {0x02, 0xFD, 0x80, 0x02, 0x00, 0x00, 0x00, 0x05,
            uint8_t(source >> 8), uint8_t(source), uint8_t(target >> 8), uint8_t(target), 0x00};
}

// Same layout with the code as the last byte; the tests pair 0x02 with an unactivated source, 0x03
// with an unknown target, 0x04 with an oversized request and 0x05 with a full gateway queue.
Bytes nack(uint16_t source, uint16_t target, uint8_t code) {
    return {0x02, 0xFD, 0x80, 0x03, 0x00, 0x00, 0x00, 0x05,
            uint8_t(source >> 8), uint8_t(source), uint8_t(target >> 8), uint8_t(target), code};
}

// Each ECU answers this with 62 F1 90 followed by its VIN.
const Bytes readVin = {0x22, 0xF1, 0x90};

// Two ECUs on a bus, both also listening on the functional address, and a
// DoIP server on loopback with free ports.
struct DoIPFixture : ::testing::Test {
    // Each entry gives a name, the request and reply CAN identifiers, the extra address 0xE400 the
    // ECU also accepts, and the VIN it reports.
    BusRig rig{{{"Engine", 0x7E0, 0x7E8, {0xE400}, "WBA0TEST000000001"},
                {"Gearbox", 0x7E1, 0x7E9, {0xE400}, "WBA0TEST000000002"}}};
    DoIPServer server;
    EventLog events;

    void SetUp() override {
        events.attach(server);
        // Maps each reply identifier to its request identifier, so an answer reaches the tester
        // with the request identifier as its DoIP source address.
        server.setReplyRoutes({{0x7E8, 0x7E0}, {0x7E9, 0x7E1}});
        // Port 0 for both TCP and UDP lets the system pick free ports, read back through tcpPort
        // and udpPort.
        server.start(rig.bus, "127.0.0.1", 0, 0);
        // Attaching the server to the bus lets it receive the frames the ECUs answer with.
        rig.bus.attach(server);
    }
    void TearDown() override {
        server.stop();
        rig.bus.detach(server);
    }
    // Connects and activates for source, and fails the test unless the answer carries the accepted
    // code 0x10, so the returned client can send diagnostic messages at once.
    std::unique_ptr<TcpClient> activatedClient(uint16_t source = tester) {
        auto client = std::make_unique<TcpClient>(server.tcpPort());
        EXPECT_TRUE(client->connected);
        client->send(activation(source));
        EXPECT_EQ(client->readDoIP(), activationAnswer(source, 0x10));
        return client;
    }
};

TEST_F(DoIPFixture, ReadsAMultiFrameAnswerFromTheEcuAddress) {
    EXPECT_TRUE(server.running());
    EXPECT_NE(server.tcpPort(), 0);
    EXPECT_NE(server.udpPort(), 0);
    auto client = activatedClient();
    EXPECT_EQ(server.clientCount(), 1u);

    client->send(diagnostic(tester, 0x7E0, readVin));
    // The acknowledgement always comes before the answer, whose user data is 62 F1 90 and the 17
    // VIN characters.
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, concat({0x62, 0xF1, 0x90}, ascii("WBA0TEST000000001"))))
        << "sent from the address the tester sent to";

    // The request went out on the target's identifier.
    const auto frames = rig.framesIntoBus();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().id, 0x7E0u);
    // An ISO-TP single frame: the leading 03 is the length of 22 F1 90, and zeros pad it to 8
    // bytes.
    EXPECT_EQ(frames.front().payload(), (Bytes{0x03, 0x22, 0xF1, 0x90, 0x00, 0x00, 0x00, 0x00}));

    // Events come from the server's threads, so the test waits for the last expected one before
    // taking a snapshot.
    ASSERT_TRUE(events.waitFor("diagnostic_response"));
    const auto log = events.snapshot();
    EXPECT_EQ(log.front().kind, "listening");
    EXPECT_EQ(log.front().peer, "127.0.0.1");
    EXPECT_EQ(log.front().detail, "DoIP server started");
    bool sawRequest = false;
    for (const auto& event : log) {
        if (event.kind == "connection_opened") {
            EXPECT_EQ(event.detail, "DoIP client connected");
            EXPECT_EQ(event.peer.rfind("127.0.0.1:", 0), 0u) << event.peer;
        }
        if (event.kind == "diagnostic_request") {
            sawRequest = true;
            // byteCount is the user-data size: 3 for 22 F1 90, and 3 + 17 = 20 for the VIN answer
            // checked just below.
            EXPECT_EQ(event.byteCount, 3u);
            EXPECT_EQ(event.detail, "DoIP diagnostic request");
        }
        if (event.kind == "diagnostic_response") {
            EXPECT_EQ(event.byteCount, 20u);
        }
    }
    EXPECT_TRUE(sawRequest);

    // A close from the client side must be reported as connection_closed and bring the client
    // count back to zero.
    client->close();
    ASSERT_TRUE(events.waitFor("connection_closed"));
    EXPECT_EQ(server.clientCount(), 0u);
    const auto counters = server.counters();
    EXPECT_GT(counters.rxMessages, 0u);
    EXPECT_GT(counters.txBytes, 0u);
}

// The ECUs answer 22 F1 90 synchronously on the server's own thread: those
// answers leave without the wake pipe, one message and one event each, in
// order; an answer finished by the bus's timer thread still wakes the server
// through the pipe.
TEST_F(DoIPFixture, OwnAnswersLeaveWithoutThePipeAndOthersWakeThroughIt) {
    auto client = activatedClient();
    // Waiting for this event before clear keeps the activation's transport_tx out of the kinds
    // compared below.
    ASSERT_TRUE(events.waitFor("transport_tx"));  // the activation answer's, emitted once it was sent
    events.clear();
    const Bytes vinAnswer = diagnostic(0x07E0, tester, concat({0x62, 0xF1, 0x90}, ascii("WBA0TEST000000001")));
    for (int i = 0; i < 5; ++i) {
        client->send(diagnostic(tester, 0x7E0, readVin));
        EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
        EXPECT_EQ(client->readDoIP(), vinAnswer);
    }
    // Two requests for one target in one read: the second waits for the
    // first's answer and starts inside collect, where the ECU answers it.
    client->send(concat(diagnostic(tester, 0x7E0, readVin), diagnostic(tester, 0x7E0, {0x3E, 0x00})));
    // Both acknowledgements precede either answer, because the two messages arrived in one read.
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), vinAnswer);
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
    // Five single answers plus the pipelined pair make 7; the wait is needed because events may
    // lag the bytes the client has already read.
    ASSERT_TRUE(eventually([&] { return events.count("diagnostic_response") == 7; }));
    // No wake so far: every answer up to here was produced on the server's own thread.
    EXPECT_EQ(server.pipeWakes(), 0u);

    // Per single request: the read, the request, the acknowledgement's send, the answer's send and
    // then its response event.
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(),
                        {"transport_rx", "diagnostic_request", "transport_tx", "transport_tx", "diagnostic_response"});
    }
    // For the pair: one read, the first request and its ack, the second request and its ack, then
    // each answer's send followed by its response event.
    expected.insert(expected.end(), {"transport_rx", "diagnostic_request", "transport_tx", "diagnostic_request",
                                     "transport_tx", "transport_tx", "diagnostic_response", "transport_tx",
                                     "diagnostic_response"});
    EXPECT_EQ(events.kinds(), expected);

    // 22 F1 8C is answered late, from the timer thread.
    client->send(diagnostic(tester, 0x7E0, {0x22, 0xF1, 0x8C}));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    // Response-pending answers, whose user data starts with 7F, may come first; the loop skips
    // them until the positive answer.
    for (;;) {
        auto message = client->readDoIP();
        ASSERT_TRUE(message.has_value());
        // Byte 12 is the first user-data byte, after the 8-byte header and the two 2-byte
        // addresses.
        if ((*message)[12] != 0x7F) {
            EXPECT_EQ(*message, diagnostic(0x07E0, tester, concat({0x62, 0xF1, 0x8C}, ascii("SN-Engine"))));
            break;
        }
    }
    // This answer was completed on the bus's timer thread, so the server had to be woken through
    // its pipe.
    EXPECT_GT(server.pipeWakes(), 0u);
}

TEST_F(DoIPFixture, ResponsePendingAnswersPrecedeTheLateAnswer) {
    auto client = activatedClient();
    client->send(diagnostic(tester, 0x7E0, {0x22, 0xF1, 0x8C}));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    std::vector<Bytes> answers;
    // At most 10 messages are read; the loop stops at the first whose user data does not start
    // with 7F.
    for (int i = 0; i < 10; ++i) {
        auto message = client->readDoIP();
        ASSERT_TRUE(message.has_value());
        const Bytes userData(message->begin() + 12, message->end());
        // Bytes 8 and 9 hold the source address.
        EXPECT_EQ((Bytes(message->begin() + 8, message->begin() + 10)), (Bytes{0x07, 0xE0}))
            << "response-pending answers come from the target too";
        answers.push_back(userData);
        if (userData[0] != 0x7F) break;
    }
    // At least one response-pending answer must come before the final one.
    ASSERT_GE(answers.size(), 2u);
    for (size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_EQ(answers[i], (Bytes{0x7F, 0x22, 0x78}));
    }
    EXPECT_EQ(answers.back(), concat({0x62, 0xF1, 0x8C}, ascii("SN-Engine")));
}

TEST_F(DoIPFixture, FunctionalRequestIsAnsweredByEveryEcu) {
    // Only 0x07E0 is a listed target; the functional address 0xE400 is still accepted, as the
    // acknowledgement shows.
    server.setDiagnosticTargets({0x07E0});
    auto client = activatedClient();
    client->send(diagnostic(tester, 0xE400, {0x3E, 0x00}));
    EXPECT_EQ(client->readDoIP(), ack(0xE400, tester)) << "acknowledged although not in the target set";
    // A set, because the two ECUs may answer in either order.
    std::set<Bytes, karv::BytesLess> answers;
    for (int i = 0; i < 2; ++i) {
        auto message = client->readDoIP();
        ASSERT_TRUE(message.has_value());
        answers.insert(*message);
    }
    // Each ECU answers from its request identifier, the address a tester reaches it by.
    EXPECT_EQ(answers, (std::set<Bytes, karv::BytesLess>{diagnostic(0x07E0, tester, {0x7E, 0x00}),
                                        diagnostic(0x07E1, tester, {0x7E, 0x00})}));
}

TEST_F(DoIPFixture, UnknownTargetIsRefusedAndNothingReachesTheBus) {
    server.setDiagnosticTargets({0x07E0});
    auto client = activatedClient();
    client->send(diagnostic(tester, 0x07E1, readVin));
    // Code 0x03 for a target outside the set, and the request never reaches the bus.
    EXPECT_EQ(client->readDoIP(), nack(0x07E1, tester, 0x03));
    EXPECT_TRUE(rig.framesIntoBus().empty());
    ASSERT_TRUE(events.waitFor("diagnostic_nack"));
    for (const auto& event : events.snapshot()) {
        if (event.kind == "diagnostic_nack") {
            EXPECT_EQ(event.detail, "DoIP unknown diagnostic target");
        }
    }
    // The connection goes on.
    client->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, DiagnosticMessagesNeedAnActivatedSourceAddress) {
    TcpClient client(server.tcpPort());
    client.send(diagnostic(tester, 0x07E0, readVin));
    // Before any activation the server refuses with code 0x02 and routes nothing.
    EXPECT_EQ(client.readDoIP(), nack(0x07E0, tester, 0x02));
    EXPECT_TRUE(rig.framesIntoBus().empty()) << "not routed";

    client.send(activation(tester));
    EXPECT_EQ(client.readDoIP(), activationAnswer(tester, 0x10));
    client.send(diagnostic(0x0E81, 0x07E0, readVin));
    // A second source address on the already activated connection is refused with the same code.
    EXPECT_EQ(client.readDoIP(), nack(0x07E0, 0x0E81, 0x02)) << "only the activated address may send";
    client.send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(client.readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client.readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));

    // Activation belongs to the connection, not to the address.
    client.close();
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 0; }));
    // A fresh connection from the same address must activate again before it may send.
    TcpClient second(server.tcpPort());
    second.send(diagnostic(tester, 0x07E0, readVin));
    EXPECT_EQ(second.readDoIP(), nack(0x07E0, tester, 0x02));
}

TEST_F(DoIPFixture, RefusedActivationKeepsTheConnectionForARetry) {
    // With the tester address set to 0x0E00, activation from 0x0E80 is refused with code 0x00 and
    // reported as connection_error, yet the socket stays open.
    server.setTesterAddress(0x0E00);
    TcpClient client(server.tcpPort());
    client.send(activation(tester));
    EXPECT_EQ(client.readDoIP(), activationAnswer(tester, 0x00));
    ASSERT_TRUE(events.waitFor("connection_error"));
    client.send(diagnostic(tester, 0x07E0, readVin));
    EXPECT_EQ(client.readDoIP(), nack(0x07E0, tester, 0x02));

    // The retry with the configured address succeeds on the same connection.
    client.send(activation(0x0E00));
    EXPECT_EQ(client.readDoIP(), activationAnswer(0x0E00, 0x10));
    client.send(diagnostic(0x0E00, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(client.readDoIP(), ack(0x07E0, 0x0E00));
    EXPECT_EQ(client.readDoIP(), diagnostic(0x07E0, 0x0E00, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, StreamIsCutIntoMessagesWhateverTheReads) {
    auto client = activatedClient();
    // Garbage (including a false start 02 xx) before a valid message.
    Bytes stream = {0xFF, 0x00, 0x02, 0x00, 0x13, 0x37};
    // A diagnostic message with only 3 payload bytes is ignored without an answer.
    stream = concat(stream, {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x03, 0x0E, 0x80, 0x07});
    // An unknown payload type is ignored too, and so is a routing activation
    // too short to hold its activation type.
    stream = concat(stream, {0x02, 0xFD, 0x44, 0x44, 0x00, 0x00, 0x00, 0x01, 0xAA});
    // A routing activation whose payload length of 2 holds only the source address.
    stream = concat(stream, {0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x0E, 0x80});
    stream = concat(stream, diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    // Sent in pieces that split the header.
    const size_t cuts[] = {1, 5, 9, 18, 23, stream.size()};
    size_t from = 0;
    for (size_t to : cuts) {
        client->send(Bytes(stream.begin() + from, stream.begin() + to));
        from = to;
        // The pauses make the server read each piece on its own instead of the whole stream at
        // once.
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester)) << "the first answer is for the valid message";
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
    // Nothing else comes back: the garbage, the short messages and the unknown type get no reply.
    EXPECT_TRUE(client->silentFor(100ms));
}

TEST_F(DoIPFixture, OversizedRequestGetsMessageTooLargeAndTheServiceGoesOn) {
    auto client = activatedClient();
    Bytes big = {0x2E, 0xF1, 0x90};
    // 4096 bytes of user data, refused with code 0x04 before anything goes onto the bus.
    big.resize(4096, 0x55);
    client->send(diagnostic(tester, 0x07E0, big));
    EXPECT_EQ(client->readDoIP(), nack(0x07E0, tester, 0x04));
    EXPECT_TRUE(rig.framesIntoBus().empty());
    client->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, RequestsBeyondTheGatewayQueueGetOutOfMemory) {
    using karv::desktop::GatewayLanes;
    auto client = activatedClient();
    // No ECU answers 0x0700, so its lane stays busy (1 s) and the rest queue.
    constexpr uint16_t silent = 0x0700;
    Bytes burst;
    // maxQueued + 2 requests: one occupies the silent target's lane, maxQueued wait in its queue,
    // and the last finds the queue full.
    for (size_t i = 0; i <= GatewayLanes::maxQueued + 1; ++i) burst = concat(burst, diagnostic(tester, silent, {0x3E, 0x00}));
    client->send(burst);
    // maxQueued + 1 acknowledgements, one for each request that was taken.
    for (size_t i = 0; i <= GatewayLanes::maxQueued; ++i) ASSERT_EQ(client->readDoIP(), ack(silent, tester)) << i;
    EXPECT_EQ(client->readDoIP(), nack(silent, tester, 0x05)) << "the queue is full: refused instead of acknowledged";
    ASSERT_TRUE(events.waitFor("diagnostic_nack"));
    expectEventTexts(events.snapshot(), {{"diagnostic_nack", "DoIP gateway queue full"}});

    // Other targets are served meanwhile.
    client->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, MessageBeyondTheReceiveBoundEndsTheConnection) {
    auto client = activatedClient();
    // One byte over the bound and only the header is sent, so the server must decide from the
    // declared length without waiting for any payload.
    const uint32_t length = DoIPServer::maxMessagePayload + 1;
    client->send({0x02, 0xFD, 0x80, 0x01, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                  uint8_t(length), 0x0E, 0x80, 0x07, 0xE0});
    // A 9-byte message of payload type 0000 carrying one byte, after which the server closes the
    // connection.
    EXPECT_EQ(client->readDoIP(), (Bytes{0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}));
    EXPECT_TRUE(client->closedByPeer());
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 0; }));
    // Losing a connection this way leaves the listener running.
    EXPECT_TRUE(server.running());
    activatedClient();  // the next client is served
}

TEST_F(DoIPFixture, EveryEventCarriesItsTextAndPeer) {
    server.setTesterAddress(0x0E00);
    server.setDiagnosticTargets({0x07E0});
    {
        TcpClient client(server.tcpPort());
        client.send(activation(tester));
        EXPECT_EQ(client.readDoIP(), activationAnswer(tester, 0x00));
        client.send(activation(0x0E00));
        EXPECT_EQ(client.readDoIP(), activationAnswer(0x0E00, 0x10));
        // Target 0x0999 is outside the set, so it gets code 0x03.
        client.send(diagnostic(0x0E00, 0x0999, {0x3E, 0x00}));
        EXPECT_EQ(client.readDoIP(), nack(0x0999, 0x0E00, 0x03));
        client.send(diagnostic(0x0E00, 0x07E0, {0x3E, 0x00}));
        EXPECT_EQ(client.readDoIP(), ack(0x07E0, 0x0E00));
        EXPECT_EQ(client.readDoIP(), diagnostic(0x07E0, 0x0E00, {0x7E, 0x00}));
    }
    ASSERT_TRUE(events.waitFor("connection_closed"));
    server.stop();
    // Each event kind this session produces, with the detail text expected for it: a refused
    // activation, an unknown target, a served request, the disconnect and the stop.
    expectEventTexts(events.snapshot(), {{"listening", "DoIP server started", false},
                                         {"stopped", "DoIP server stopped", false},
                                         {"connection_opened", "DoIP client connected"},
                                         {"connection_closed", "DoIP client disconnected"},
                                         {"transport_rx", "DoIP transport RX"},
                                         {"transport_tx", "DoIP transport TX"},
                                         {"diagnostic_request", "DoIP diagnostic request"},
                                         {"diagnostic_response", "DoIP diagnostic response"},
                                         {"diagnostic_nack", "DoIP unknown diagnostic target"},
                                         {"connection_error", "DoIP routing activation rejected"}});
}

TEST_F(DoIPFixture, AClientThatVanishesMidMessageLeavesNothingBehind) {
    {
        auto client = activatedClient();
        const Bytes request = diagnostic(tester, 0x07E0, readVin);
        // 10 bytes: the 8-byte header and the source address, leaving the target address and user
        // data unsent.
        client->send(Bytes(request.begin(), request.begin() + 10));  // the header and half the addresses
        ASSERT_TRUE(events.waitFor("transport_rx"));
        linger reset{1, 0};  // vanish with a reset, not an orderly close
        ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    // A connection lost by reset must still be reported as connection_closed.
    ASSERT_TRUE(events.waitFor("connection_closed"));
    EXPECT_EQ(server.clientCount(), 0u);
    // The half message is dropped, never sent on the bus.
    EXPECT_TRUE(rig.framesIntoBus().empty());

    // The next tester's bytes are not joined to the lost half message.
    auto next = activatedClient();
    next->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(next->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(next->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

// Shrinks the send buffer of the listening socket on this port, which the
// connections it accepts inherit, so that a tester that does not read blocks
// the server's sends after a few kilobytes instead of megabytes.
bool shrinkSendBufferOfListener(uint16_t port) {
    // Only descriptors 0 to 1023 are tried; false comes back when none is a listening IPv4 socket
    // on the port.
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        // Skips descriptors that are not open sockets, not listening, not IPv4 or bound to another
        // port; the checks short-circuit at the first failure.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
            continue;
        }
        // Returns at the first matching descriptor, with whether setsockopt succeeded there.
        const int small = 4096;
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)) == 0;
    }
    return false;
}

TEST_F(DoIPFixture, StopEndsAConnectionStuckOnATesterThatDoesNotRead) {
    server.setEventSink({});  // thousands of answers; their events are of no interest here
    // Must run before the client connects, since only connections accepted afterwards inherit the
    // smaller buffer.
    ASSERT_TRUE(shrinkSendBufferOfListener(server.tcpPort()));
    TcpClient client(server.tcpPort(), 4096);
    ASSERT_TRUE(client.connected);
    // Requests without routing activation: each one is answered at once with
    // a negative acknowledgement that the tester never reads, until the
    // server's send blocks and it stops reading in turn.
    Bytes burst;
    // 64 unactivated requests per burst, each one answered with a negative acknowledgement.
    for (int i = 0; i < 64; ++i) burst = concat(burst, diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    bool stuck = false;
    // Sends bursts without blocking until the socket refuses; then, if it stays unwritable for 300
    // ms and the server's sent-message count has not moved, both directions are blocked.
    while (!stuck && std::chrono::steady_clock::now() < giveUp) {
        // A burst taken in full or in part counts as progress, and the next follows at once.
        if (::send(client.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) continue;
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        const uint64_t sent = server.counters().txMessages;
        pollfd waitFor{client.fd, POLLOUT, 0};
        stuck = ::poll(&waitFor, 1, 300) == 0 && server.counters().txMessages == sent;
    }
    ASSERT_TRUE(stuck) << "the server kept answering a tester that reads nothing";

    std::atomic<bool> stopped{false};
    // stop runs on its own thread so that a hang shows up as a timeout here instead of a stuck
    // test.
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    const bool inTime = eventually([&] { return stopped.load(); }, 5000ms);
    EXPECT_TRUE(inTime) << "stop() hangs on a send to a tester that does not read";
    if (!inTime) client.close();  // releases the blocked send so that the test can end
    stopper.join();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.clientCount(), 0u);

    // A restart serves the next tester normally.
    server.start(rig.bus, "127.0.0.1", 0, 0);
    auto next = activatedClient();
    next->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(next->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(next->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, VehicleIdentificationOverUdp) {
    server.setVehicleAnnouncement("wba-12345");
    // The configured identifier is expected back in upper case without its hyphen.
    const Bytes expected = karv::doip::vehicleAnnouncement("WBA12345");
    EXPECT_EQ(udpExchange(server.udpPort(), {0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), expected);
    // A header starting FF 00 is answered just like one starting 02 FD.
    EXPECT_EQ(udpExchange(server.udpPort(), {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), expected);
    // Payload type 0003 is answered too, and its declared length of 0x11 is ignored.
    EXPECT_EQ(udpExchange(server.udpPort(), {0x02, 0xFD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x11}), expected)
        << "the length and any payload are not read";
    // No answer within 200 ms for payload type 0004, for an inverse version byte that does not
    // match, or for a datagram shorter than the 8-byte header.
    EXPECT_FALSE(udpExchange(server.udpPort(), {0x02, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, 200ms));
    EXPECT_FALSE(udpExchange(server.udpPort(), {0x02, 0xFC, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 200ms));
    EXPECT_FALSE(udpExchange(server.udpPort(), {0x02, 0xFD, 0x00, 0x01}, 200ms));
}

TEST_F(DoIPFixture, SecondClientWaitsInTheBacklog) {
    auto first = activatedClient();
    TcpClient second(server.tcpPort());
    // The handshake completes before the server accepts, so connected is already true.
    ASSERT_TRUE(second.connected) << "the connection completes in the backlog";
    second.send(activation(0x0E81));
    // The server serves one connection at a time; the second is taken only when the first ends.
    EXPECT_TRUE(second.silentFor(300ms)) << "not served while the first client is";
    EXPECT_EQ(server.clientCount(), 1u);
    first->close();
    // Once the first client closes, the activation the second sent earlier is answered.
    EXPECT_EQ(second.readDoIP(), activationAnswer(0x0E81, 0x10));
}

TEST_F(DoIPFixture, StopAndRestartSemantics) {
    auto client = activatedClient();
    const uint16_t oldPort = server.tcpPort();
    ASSERT_TRUE(eventually([&] { return events.count("transport_tx") == 1; }));  // the activation answer
    events.clear();
    // start on a running server stops it first, cutting off the connected client.
    server.start(rig.bus, "127.0.0.1", 0, 0);  // restart with a client connected
    EXPECT_TRUE(client->closedByPeer());
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"stopped", "listening"}))
        << "the old client's end is not reported as connection_closed";
    EXPECT_NE(server.tcpPort(), 0);
    EXPECT_EQ(server.clientCount(), 0u);
    // Either the old port now refuses connections or the new listener happens to have reused it.
    EXPECT_FALSE(TcpClient(oldPort).connected && oldPort != server.tcpPort());
    activatedClient();

    server.stop();
    EXPECT_FALSE(server.running());
    events.clear();
    server.stop();
    EXPECT_TRUE(events.kinds().empty()) << "stopping a stopped server reports nothing";

    // A failed start leaves the server stopped.
    DoIPServer other;
    // The name localhost is refused as bind address: start throws and the server stays stopped.
    EXPECT_THROW(other.start(rig.bus, "localhost", 0, 0), std::runtime_error);
    EXPECT_FALSE(other.running());
    server.start(rig.bus, "127.0.0.1", 0, 0);
    try {
        // Binding to the port already in use fails; the message starts with the address and port,
        // then a colon and the reason.
        other.start(rig.bus, "127.0.0.1", server.tcpPort(), 0);
        FAIL() << "the port is taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("bind DoIP TCP 127.0.0.1:" + std::to_string(server.tcpPort()) + ": ", 0),
                  0u)
            << error.what();
    }
    EXPECT_FALSE(other.running());
}

TEST(DoIPServerStartup, AnnouncementIsBroadcastOnTheUdpPort) {
    EXPECT_EQ(DoIPServer::broadcastAddressFor("169.254.1.2"), "169.254.255.255");
    EXPECT_EQ(DoIPServer::broadcastAddressFor("0.0.0.0"), "255.255.255.255");
    EXPECT_EQ(DoIPServer::broadcastAddressFor("127.0.0.1"), "255.255.255.255");

    // Bound to loopback, the limited broadcast stays on the loopback device;
    // a listener sharing the UDP port receives it.
    const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
    // SO_REUSEADDR lets the listener share the UDP port with the server.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    // Reads back the port the system chose, which the server is then told to announce on.
    socklen_t length = sizeof(any);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);

    karv::VirtualBus bus;
    DoIPServer server;
    // The last argument is the UDP port announcements go to; start sends one right away.
    server.start(bus, "127.0.0.1", 0, ntohs(any.sin_port));
    pollfd waitFor{listener, POLLIN, 0};
    ASSERT_GT(::poll(&waitFor, 1, 2000), 0);
    uint8_t buffer[128];
    const ssize_t got = ::recv(listener, buffer, sizeof(buffer), 0);
    EXPECT_EQ(Bytes(buffer, buffer + std::max<ssize_t>(got, 0)), karv::doip::vehicleAnnouncement(DoIPServer::defaultVin));
    // The announcement is the only message the server has sent.
    EXPECT_EQ(server.counters().txMessages, 1u);
    server.stop();
    ::close(listener);
}

}  // namespace

namespace {

using karv::desktop::GatewayServer;

TEST_F(DoIPFixture, SilentClientIsClosedAfterTheInitialTimeAndTheNextTesterIsServed) {
    // The first argument is how long a connection may stay unactivated, 300 ms here; the second is
    // the general idle time.
    server.setInactivityTimeouts(300ms, 10s);
    TcpClient silent(server.tcpPort());
    ASSERT_TRUE(silent.connected);
    // Connected while the silent client holds the server, so it waits in the backlog until the
    // initial timer closes the first.
    auto next = std::make_unique<TcpClient>(server.tcpPort());  // waits in the backlog
    next->send(activation(tester));
    EXPECT_TRUE(silent.closedByPeer(3000ms));
    EXPECT_EQ(next->readDoIP(), activationAnswer(tester, 0x10));
    bool sawTimeout = false;
    for (const auto& event : events.snapshot()) {
        if (event.kind == "connection_error") {
            sawTimeout = true;
            EXPECT_EQ(event.detail, "DoIP initial inactivity timeout");
        }
    }
    EXPECT_TRUE(sawTimeout);
    // Once activated, the initial timer no longer applies.
    std::this_thread::sleep_for(500ms);
    // After a 500 ms pause, longer than the initial time, the connection still works, so
    // activation stopped the initial timer.
    next->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
    EXPECT_EQ(next->readDoIP(), ack(0x07E0, tester));
    EXPECT_EQ(next->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00}));
}

TEST_F(DoIPFixture, GeneralTimerClosesAnIdleTesterButNotAPausingOne) {
    // Generous margins: a loaded machine may oversleep the pauses a lot.
    server.setInactivityTimeouts(5s, 2000ms);
    {
        auto client = activatedClient();
        // The 300 ms pauses stay well below the general time of 2000 ms, so each exchange keeps
        // the connection alive.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(300ms);  // pauses well below the general time
            client->send(diagnostic(tester, 0x07E0, {0x3E, 0x00}));
            EXPECT_EQ(client->readDoIP(), ack(0x07E0, tester)) << i;
            EXPECT_EQ(client->readDoIP(), diagnostic(0x07E0, tester, {0x7E, 0x00})) << i;
        }
        // Left idle after the third exchange, the client is closed by the general timer within 6
        // s.
        EXPECT_TRUE(client->closedByPeer(6000ms));
    }
    bool sawTimeout = false;
    for (const auto& event : events.snapshot()) {
        if (event.kind == "connection_error") {
            sawTimeout = true;
            EXPECT_EQ(event.detail, "DoIP general inactivity timeout");
        }
    }
    EXPECT_TRUE(sawTimeout);
    EXPECT_TRUE(eventually([&] { return server.clientCount() == 0; }));
}

TEST_F(DoIPFixture, DatagramSocketStaysOnLoopbackWhenToldLoopback) {
    // Told loopback, the server binds its datagram socket to loopback too, and identification on
    // it still works.
    EXPECT_EQ(server.udpBoundAddress(), "127.0.0.1");
    EXPECT_TRUE(udpExchange(server.udpPort(), {0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0}).has_value());
    // Loopback addresses keep their own address, as does the any address; the private and
    // link-local addresses shown bind to all interfaces.
    EXPECT_EQ(GatewayServer::datagramBindAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(GatewayServer::datagramBindAddress("127.1.2.3"), "127.1.2.3");
    EXPECT_EQ(GatewayServer::datagramBindAddress("0.0.0.0"), "0.0.0.0");
    EXPECT_EQ(GatewayServer::datagramBindAddress("192.168.1.20"), "0.0.0.0");
    EXPECT_EQ(GatewayServer::datagramBindAddress("169.254.1.1"), "0.0.0.0");
}

}  // namespace
