/*
 * Tests the Nodalink logger path. LoggerParticipant turns each CAN frame it sees into a binary
 * record and hands it to a LoggerFrameSink. NodalinkLoggerTCPServer is such a sink and copies
 * every record to every connected TCP client. A record is an 8-byte big-endian microsecond
 * timestamp, the 4-byte identifier, a flag byte, a length byte and the data. The server tests run
 * a real loopback listener and check its counters, the events it reports to an attached EventLog,
 * and its limit on memory for a client that stops reading.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model/CANFrame.h"
#include "model/VirtualBus.h"
#include "net/NetTestSupport.h"
#include "net/nodalink/LoggerParticipant.h"
#include "net/nodalink/NodalinkLoggerTCPServer.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"

namespace karv::nettest {
namespace {

using desktop::NodalinkLoggerTCPServer;
using nodalink::LoggerFrameSink;
using nodalink::LoggerParticipant;

// Keeps each record the participant produces so it can be compared byte for byte.
struct RecordSink : LoggerFrameSink {
    void sendLoggerFrame(const std::vector<uint8_t>& record) override { records.push_back(record); }
    std::vector<Bytes> records;
};

// Data bytes run 1 to length, and the frame is built as classic or CAN FD.
CANFrame frameWith(uint32_t id, size_t length, bool fd) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i + 1);
    return fd ? CANFrame::fd(id, data) : CANFrame::classic(id, data);
}

TEST(NodalinkLoggerTest, RecordTable) {
    TestClock clock(0.0);
    RecordSink sink;
    LoggerParticipant participant(clock, sink);
    VirtualBus bus;
    // At 1.5 s on the test clock the timestamp is 1,500,000 µs, seen as 00 16 E3 60 in the first 8
    // bytes.
    clock.set(1.5);

    // 14 header bytes plus 8 data bytes: identifier 00 00 07 E8, flag 0, length 8.
    participant.feed(frameWith(0x7E8, 8, false), bus);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0], (Bytes{0, 0, 0, 0, 0, 0x16, 0xE3, 0x60, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x08, 1, 2, 3, 4,
                                      5, 6, 7, 8}));

    // For this 29-bit identifier byte 12 reads 1, and the record is 14 + 3 = 17 bytes.
    participant.feed(frameWith(0x18DAF110, 3, false), bus);
    EXPECT_EQ(sink.records[1].size(), 17u);
    EXPECT_EQ(sink.records[1][12], 1);
    EXPECT_EQ((Bytes(sink.records[1].begin() + 8, sink.records[1].begin() + 12)), (Bytes{0x18, 0xDA, 0xF1, 0x10}));

    // 64 FD bytes still fit the single length byte: 14 + 64 = 78 bytes, and the last data byte is
    // 64.
    participant.feed(frameWith(0x123, 64, true), bus);
    EXPECT_EQ(sink.records[2].size(), 78u);
    EXPECT_EQ(sink.records[2][12], 0);
    EXPECT_EQ(sink.records[2][13], 64);
    EXPECT_EQ(sink.records[2][77], 64);

    // An empty frame is the bare 14-byte header.
    participant.feed(frameWith(0x100, 0, false), bus);
    EXPECT_EQ(sink.records[3].size(), 14u);

    // A frame stamped by an adapter before the participant existed counts from zero.
    CANFrame early = frameWith(0x101, 1, false);
    early.timestampUs = 1000;
    participant.feed(early, bus);
    EXPECT_EQ((Bytes(sink.records[4].begin(), sink.records[4].begin() + 8)), (Bytes(8, 0)));

    // A frame stamped now lands near the bus time of now.
    CANFrame recent = frameWith(0x102, 1, false);
    recent.timestampUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    participant.feed(recent, bus);
    // timestampFor gives under 5,000,000 µs rather than the epoch-based value the frame carries.
    EXPECT_LT(participant.timestampFor(recent), 5'000'000u);
}

TEST(NodalinkLoggerTest, ParticipantOnBusMirrorsEveryFrame) {
    TestClock clock;
    RecordSink sink;
    LoggerParticipant participant(clock, sink);
    RecordingParticipant sender;
    VirtualBus bus;
    bus.attach(participant);
    bus.attach(sender);
    // The participant lists no arbitration identifiers, yet both frames sent by the other
    // participant are recorded.
    EXPECT_TRUE(participant.arbitrationIds().empty());
    bus.receiveFrom(sender, CANFrame::classic(0x7DF, {0x02, 0x01, 0x00}));
    bus.receiveFrom(sender, CANFrame::classic(0x7E0, {0x02, 0x10, 0x03}));
    EXPECT_EQ(sink.records.size(), 2u);
    bus.detach(participant);
    bus.detach(sender);
}

class LoggerServerTest : public ::testing::Test {
protected:
    // Attached before start so the listening event is captured. Port 0 lets the system pick a free
    // port, read back with boundPort.
    void SetUp() override {
        events.attach(server);
        server.start("127.0.0.1", 0);
        ASSERT_NE(server.boundPort(), 0);
    }
    void TearDown() override { server.stop(); }

    Bytes record(uint8_t fill, size_t size = 22) { return Bytes(size, fill); }

    // Members are destroyed in reverse order of declaration, so this log, declared first, is
    // destroyed after the server.
    EventLog events;  // outlives the server, whose stop still reports
    NodalinkLoggerTCPServer server;
};

TEST_F(LoggerServerTest, EveryClientGetsEveryRecord) {
    EXPECT_TRUE(server.running());
    TcpClient first(server.boundPort());
    TcpClient second(server.boundPort());
    ASSERT_TRUE(first.connected && second.connected);
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));
    // Ten 22-byte records with fill 0 to 9. Byte 0 of each client's read comes from the first and
    // byte 219 from the tenth, so each client gets all 220 bytes in order.
    for (uint8_t i = 0; i < 10; ++i) server.sendLoggerFrame(record(i));
    for (TcpClient* client : {&first, &second}) {
        const auto bytes = client->read(220, 20s);
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[0], 0);
        EXPECT_EQ((*bytes)[219], 9);
    }
    // What a client sends is counted and dropped; nothing comes back.
    ASSERT_TRUE(first.send({1, 2, 3}));
    ASSERT_TRUE(events.waitFor("transport_rx"));
    EXPECT_TRUE(first.silentFor(50ms));
    // rxBytes is updated on the server's side, so the test polls until it reaches 3.
    EXPECT_TRUE(eventually([&] { return server.counters().rxBytes == 3; }));
    EXPECT_EQ(server.counters().txMessages, 10u);
    EXPECT_EQ(server.counters().txBytes, 220u);

    // Closing one client leaves the other still served.
    first.close();
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
    server.sendLoggerFrame(record(0x55));
    EXPECT_TRUE(second.read(22, 20s));

    // The client leaves the count before its "connection_closed" event goes
    // out (the server reports it once it has let go of its lock): wait for
    // the event, then check that there is exactly one.
    ASSERT_TRUE(events.waitFor("connection_closed"));
    EXPECT_EQ(events.count("connection_closed"), 1u);
    // Each event kind carries fixed text; only listening and connection_opened name the peer
    // address.
    for (const ServiceEvent& event : events.snapshot()) {
        if (event.kind == "listening") {
            EXPECT_EQ(event.peer, "127.0.0.1");
            EXPECT_EQ(event.detail, "Logger server started");
        }
        if (event.kind == "connection_closed") {
            EXPECT_EQ(event.peer, "");
            EXPECT_EQ(event.detail, "Logger client disconnected");
        }
        if (event.kind == "connection_opened") {
            EXPECT_EQ(event.peer, "127.0.0.1");
            EXPECT_EQ(event.detail, "Logger client connected");
        }
        if (event.kind == "transport_rx") {
            EXPECT_EQ(event.peer, "");
            EXPECT_EQ(event.detail, "Logger transport RX");
            EXPECT_EQ(event.byteCount, 3u);
        }
    }
}

TEST_F(LoggerServerTest, RecordsAreCountedWithoutClients) {
    // With no client connected, both records still count: 14 + 78 = 92 bytes.
    server.sendLoggerFrame(record(1, 14));
    server.sendLoggerFrame(record(2, 78));
    EXPECT_EQ(server.counters().txMessages, 2u);
    EXPECT_EQ(server.counters().txBytes, 92u);
}

TEST_F(LoggerServerTest, StalledClientIsBoundedAndNothingBlocks) {
    // One client reads nothing until the end; the other is drained on its own thread so it keeps
    // up.
    TcpClient stalled(server.boundPort(), 4096);
    TcpClient reader(server.boundPort());
    ASSERT_TRUE(stalled.connected && reader.connected);
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));

    std::atomic<bool> readerDone{false};
    std::atomic<size_t> readerBytes{0};
    std::thread drain([&] {
        uint8_t chunk[65536];
        while (!readerDone) {
            pollfd waitFor{reader.fd, POLLIN, 0};
            if (::poll(&waitFor, 1, 20) > 0) {
                const ssize_t got = ::recv(reader.fd, chunk, sizeof(chunk), 0);
                if (got <= 0) break;
                readerBytes += static_cast<size_t>(got);
            }
        }
    });

    // 100,000 records of 78 bytes must get through quickly even though one client stops reading,
    // so the server drops records for that client instead of blocking.
    const size_t recordCount = 100000;  // 7.8 MB of 78-byte records
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < recordCount; ++i) server.sendLoggerFrame(record(static_cast<uint8_t>(i), 78));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(elapsed, 20s);  // never blocked on the stalled client
    EXPECT_GT(server.droppedRecordCount(), 0u);

    // The reader keeps up (possibly with a few drops of its own); the stalled client lost records.
    size_t lastSeen = 0;
    // Waits until the reader has seen no new bytes for ten 20 ms turns in a row.
    for (int quietTurns = 0; quietTurns < 10;) {
        std::this_thread::sleep_for(20ms);
        const size_t now = readerBytes;
        quietTurns = now == lastSeen ? quietTurns + 1 : 0;
        lastSeen = now;
    }
    readerDone = true;
    drain.join();
    EXPECT_EQ(readerBytes % 78, 0u);  // whole records only

    // The stalled client finally reads: whole records up to about 1 MiB plus what the socket held.
    size_t stalledBytes = 0;
    uint8_t chunk[65536];
    for (;;) {
        pollfd waitFor{stalled.fd, POLLIN, 0};
        // Reads until 300 ms pass with nothing more arriving.
        if (::poll(&waitFor, 1, 300) <= 0) break;
        const ssize_t got = ::recv(stalled.fd, chunk, sizeof(chunk), 0);
        if (got <= 0) break;
        stalledBytes += static_cast<size_t>(got);
    }
    // Only whole 78-byte records arrive, so drops remove whole records and never cut one.
    EXPECT_EQ(stalledBytes % 78, 0u);
    // The kernel's own socket buffers come on top of the 1 MiB queue.
    EXPECT_LT(stalledBytes, recordCount * 78 - server.droppedRecordCount() * 78 + 78);
    // At least 1000 KiB reaches the stalled client, so its queue was kept rather than emptied.
    EXPECT_GE(stalledBytes, 1000u * 1024);
}

TEST_F(LoggerServerTest, RestartClosesClientsAndStopEmitsStopped) {
    TcpClient client(server.boundPort());
    // The client is counted before its "connection_opened" event goes out:
    // wait for the event, so that clearing the log cannot race with it.
    ASSERT_TRUE(eventually([&] { return events.count("connection_opened") == 1; }));
    events.clear();
    // Starting a running server first stops it: the client is closed and stopped is reported, then
    // listening follows.
    server.start("127.0.0.1", 0);
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"connection_closed", "stopped", "listening"}));
    EXPECT_TRUE(client.closedByPeer());
    server.stop();
    server.stop();
    EXPECT_FALSE(server.running());
    // stop reports stopped on each call, even on a stopped server: once for the restart and once
    // for each of the two calls.
    EXPECT_EQ(events.count("stopped"), 3u);

    EventLog neverEvents;
    NodalinkLoggerTCPServer never;
    neverEvents.attach(never);
    // Even a server that was never started reports stopped.
    never.stop();
    EXPECT_EQ(neverEvents.kinds(), (std::vector<std::string>{"stopped"}));
}

TEST_F(LoggerServerTest, BindFailureLeavesServerStopped) {
    NodalinkLoggerTCPServer second;
    try {
        // Binding to the port the fixture server holds throws with the address and the system's
        // error text.
        second.start("127.0.0.1", server.boundPort());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "bind Nodalink logger 127.0.0.1:" + std::to_string(server.boundPort()) + ": Address already in use");
    }
    EXPECT_FALSE(second.running());
}

}  // namespace
}  // namespace karv::nettest
