// The emulated Nodalink adapter in-process, on a bus with an emulated UDS ECU
// and a participant that records (and can answer) frames, driven over loopback.
#include <gtest/gtest.h>

#include <net/if.h>

#include <thread>

#include "model/VirtualBus.h"
#include "net/NetTestSupport.h"
#include "net/nodalink/LZ4Block.h"
#include "net/nodalink/NodalinkTCPServer.h"

namespace karv::nettest {
namespace {

using desktop::NodalinkTCPServer;
using nodalink::Arbitration;
using nodalink::PDU;
using nodalink::PDUType;
using Steady = std::chrono::steady_clock;

// Protocol bytes that open() puts first in an open-channel payload; kRawCANFD and kISOTPFD also
// switch open() to the FD request and its longer layout, while other values (such as the 7 used
// below) go out as given.
constexpr uint8_t kRawCAN = 0, kISOTP = 1, kRawCANFD = 3, kISOTPFD = 4;

// Records every frame with the time it was delivered; an optional hook answers.
class TimedRecorder : public Participant {
public:
    // One delivered frame and the steady-clock time it arrived; the spacing and periodic tests
    // subtract these times from each other.
    struct Entry {
        CANFrame frame;
        Steady::time_point at;
    };
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    // The entry is stored under the lock, but the hook runs after the lock is released. A hook
    // that puts a frame back on the bus may reach feed again, and if that happens on the same
    // thread it does not block on the non-recursive mutex.
    void feed(const CANFrame& frame, VirtualBus& bus) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back({frame, Steady::now()});
        }
        if (onFeed) onFeed(frame, bus);
    }
    // Returns a filtered copy in delivery order, taken under the lock, so callers can index it
    // while the bus keeps appending.
    std::vector<Entry> with(uint32_t id) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Entry> out;
        for (const Entry& e : entries) {
            if (e.frame.id == id) out.push_back(e);
        }
        return out;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
    // Set by a test to answer frames; it gets the bus so it can put replies on it, and it is
    // called on whatever thread delivered the frame.
    std::function<void(const CANFrame&, VirtualBus&)> onFeed;

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

// Adds PDU framing to the raw TCP client: every PDU is a 4-byte header whose bytes 2 and 3 hold
// the payload length, followed by that payload.
class NodalinkClient : public TcpClient {
public:
    using TcpClient::TcpClient;
    // ASSERT_TRUE in a void helper returns only from send, not from the calling test, but the
    // failure is still recorded.
    void send(const PDU& pdu) { ASSERT_TRUE(TcpClient::send(pdu.frame())); }
    // Reads the header first and then exactly the announced length. Each read gets the whole
    // limit, so a slow PDU can take up to twice the limit. Returns nullopt if either read comes
    // back empty.
    std::optional<PDU> read(std::chrono::milliseconds limit = 3000ms) {
        auto header = TcpClient::read(4, limit);
        if (!header) return std::nullopt;
        // Big-endian length, e.g. header bytes 2 and 3 of 0x01 0x02 mean 258 more bytes.
        const size_t length = (size_t((*header)[2]) << 8) | (*header)[3];
        Bytes bytes = *header;
        if (length > 0) {
            auto rest = TcpClient::read(length, limit);
            if (!rest) return std::nullopt;
            bytes = concat(bytes, *rest);
        }
        return PDU::fromBytes(bytes);
    }
    // When nothing arrives it returns a PDU of type 0, so the caller's comparisons fail instead of
    // dereferencing an empty optional.
    PDU request(const PDU& pdu) {
        send(pdu);
        auto answer = read();
        return answer ? *answer : PDU(uint8_t{0});
    }
    // A classic open payload is 6 bytes (protocol, four fixed bytes, timing) and an FD one is 10,
    // with four more fixed bytes before the timing. WrongLayoutsGetTheirReplies checks that 5- and
    // 9-byte versions fail. Returns the channel from the first reply byte, or 0xFF if the reply
    // has no payload.
    uint8_t open(uint8_t protocol, uint8_t timing = 0) {
        const bool fd = protocol == kRawCANFD || protocol == kISOTPFD;
        Bytes payload = {protocol, 0x00, 0x07, 0xA1, 0x20};
        if (fd) payload = concat(payload, {0x00, 0x1E, 0x84, 0x80});
        payload.push_back(timing);
        const PDU answer = request(PDU(fd ? PDUType::OpenFDChannel : PDUType::OpenChannel, payload));
        EXPECT_TRUE(answer.is(PDUType::ChannelOpened));
        return answer.payload.empty() ? 0xFF : answer.payload[0];
    }
    // The request is the channel byte followed by the record's own payload, 15 bytes in all, as
    // the 14- and 15-byte cases in WrongLayoutsGetTheirReplies show.
    void arbitrate(uint8_t channel, const Arbitration& record) {
        EXPECT_TRUE(request(PDU(PDUType::SetArbitration, concat({channel}, record.toPayload()))).is(PDUType::Ack));
    }
};

class NodalinkServerTest : public ::testing::Test {
protected:
    // One emulated ECU that takes requests on 0x7E0 and answers on 0x7E8; the ISO-TP test reads
    // its VIN through these ids.
    NodalinkServerTest() : rig({EcuConfig{"engine", 0x7E0, 0x7E8, {}, "WBA0TEST000000001", 50}}) {}

    // The event log is attached before start so start's own events are recorded. The serial is set
    // before any client connects, and Identify reports it. Port 0 lets the system pick a free
    // port, which boundPort then reports.
    void SetUp() override {
        events.attach(server);
        server.setAdapterSerial("0123456789AB");
        rig.bus.attach(recorder);
        rig.bus.attach(server);
        server.start(rig.bus, "127.0.0.1", 0);
        ASSERT_NE(server.boundPort(), 0);
    }
    // Undoes SetUp in reverse: the server is stopped before it and the recorder leave the bus.
    void TearDown() override {
        server.stop();
        rig.bus.detach(server);
        rig.bus.detach(recorder);
    }

    // Puts a frame on the bus as if an ECU sent it.
    void ecuSends(uint32_t id, const Bytes& data) { rig.bus.receiveFrom(recorder, CANFrame::classic(id, data)); }

    // Members are destroyed in reverse order, so the server goes first and the event log it
    // reports to outlives it.
    EventLog events;
    BusRig rig;
    TimedRecorder recorder;
    NodalinkTCPServer server;
};

TEST_F(NodalinkServerTest, IdentityAndSimpleRequests) {
    NodalinkClient client(server.boundPort());
    ASSERT_TRUE(client.connected);
    // The reply is newline-separated text whose fourth line is the serial set in SetUp.
    const PDU identity = client.request(PDU(PDUType::Identify));
    EXPECT_EQ(std::string(identity.payload.begin(), identity.payload.end()),
              "Orvelle-Works\nNodalink\nNLSIM\n0123456789AB\n0.9.999");
    EXPECT_EQ(client.request(PDU(PDUType::ReadVoltage)), PDU(PDUType::VoltageReply, {0x2E, 0xE0}));
    EXPECT_EQ(client.request(PDU(PDUType::Reserved51, {1})), PDU(PDUType::Unsupported));
    // Types with no handler get Failure; the type is printed so a failing case can be told apart.
    for (uint8_t type : {0xB6, 0xC0, 0xD1, 0xE0, 0x80}) {
        EXPECT_EQ(client.request(PDU(type)), PDU(PDUType::Failure)) << int(type);
    }

    // Garbage and a Ping in one write: one received message of 3 bytes, then the reply.
    const auto before = server.counters();
    // The 3 stray bytes count as one message and the Ping as another, hence 2 messages. The byte
    // count is 3 + 4 header + 2 payload = 9.
    ASSERT_TRUE(client.TcpClient::send(concat({0x01, 0x02, 0x03}, PDU(PDUType::Ping, {9, 8}).frame())));
    EXPECT_EQ(client.read(), PDU(PDUType::PingReply, {9, 8}));
    const auto after = server.counters();
    EXPECT_EQ(after.rxMessages - before.rxMessages, 2u);
    EXPECT_EQ(after.rxBytes - before.rxBytes, 9u);

    // A PDU split over two writes is answered once its last byte arrives.
    const Bytes ping = PDU(PDUType::Ping, {1, 2, 3, 4}).frame();
    // The first 5 bytes are the 4-byte header plus one payload byte, so the server must stay
    // silent until the other 3 payload bytes arrive.
    ASSERT_TRUE(client.TcpClient::send(Bytes(ping.begin(), ping.begin() + 5)));
    EXPECT_TRUE(client.silentFor(50ms));
    ASSERT_TRUE(client.TcpClient::send(Bytes(ping.begin() + 5, ping.end())));
    EXPECT_EQ(client.read(), PDU(PDUType::PingReply, {1, 2, 3, 4}));
}

TEST_F(NodalinkServerTest, WrongLayoutsGetTheirReplies) {
    NodalinkClient client(server.boundPort());
    struct Case {
        PDU request;
        PDUType reply;
    };
    // Payloads with the wrong length get Failure. Well-formed ones that name a channel never
    // opened get ChannelUnavailable; 16 is past the 16 slots 0..15 that
    // SlotsFiltersAndExtendedAddresses fills. StopPeriodic for an unknown id still gets Ack, and a
    // Query with an empty or misspelled name gets Unsupported.
    const Case cases[] = {
        {PDU(PDUType::OpenChannel, {0, 0, 0, 0, 0}), PDUType::Failure},
        {PDU(PDUType::OpenChannel, {3, 0, 0, 0, 0, 0}), PDUType::Failure},
        {PDU(PDUType::OpenChannel, {2, 0, 0, 0, 0, 0}), PDUType::Failure},
        {PDU(PDUType::OpenFDChannel, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), PDUType::Failure},
        {PDU(PDUType::OpenFDChannel, {3, 0, 0, 0, 0, 0, 0, 0, 0}), PDUType::Failure},
        {PDU(PDUType::CloseChannel), PDUType::Failure},
        {PDU(PDUType::CloseChannel, {16}), PDUType::ChannelUnavailable},
        {PDU(PDUType::CloseChannel, {3}), PDUType::ChannelUnavailable},
        {PDU(PDUType::SetArbitration, Bytes(14, 0)), PDUType::Failure},
        {PDU(PDUType::SetArbitration, Bytes(15, 0)), PDUType::ChannelUnavailable},
        {PDU(PDUType::Send), PDUType::Failure},
        {PDU(PDUType::Send, {0, 1, 2}), PDUType::ChannelUnavailable},
        {PDU(PDUType::SendCompressed), PDUType::Failure},
        {PDU(PDUType::SendCompressed, {0}), PDUType::ChannelUnavailable},
        {PDU(PDUType::StartPeriodic, Bytes(14, 0)), PDUType::Failure},
        {PDU(PDUType::StopPeriodic, {77}), PDUType::Ack},
        {PDU(PDUType::UploadData, {1}), PDUType::Failure},
        {PDU(PDUType::UploadEnd), PDUType::Failure},
        {PDU(PDUType::UploadBegin, {1}), PDUType::Failure},
        {PDU(PDUType::Restart, {1}), PDUType::Failure},
        {PDU(PDUType::Query, {}), PDUType::Unsupported},
        {PDU(PDUType::Query, ascii("can_bus_healt")), PDUType::Unsupported},
    };
    for (const Case& c : cases) {
        // The reply enum is cast so it compares with the raw type byte; the request type is
        // printed on failure.
        EXPECT_EQ(client.request(c.request).type, static_cast<uint8_t>(c.reply)) << int(c.request.type);
    }
    // An open channel without arbitration refuses Send.
    const uint8_t channel = client.open(kRawCAN);
    EXPECT_TRUE(client.request(PDU(PDUType::Send, {channel, 1})).is(PDUType::ChannelUnavailable));
    EXPECT_TRUE(client.request(PDU(PDUType::SendCompressed, {channel, 0})).is(PDUType::ChannelUnavailable));
    client.arbitrate(channel, Arbitration{0x7E0, 0x7E8, 0x7FF, 0, 0});
    // With arbitration set, a 2-byte SendCompressed is now judged by its layout and fails for
    // being too short, where before it failed for the channel.
    EXPECT_TRUE(client.request(PDU(PDUType::SendCompressed, {channel, 0})).is(PDUType::Failure));
    // Empty block, raw length 0: an empty frame goes out.
    EXPECT_TRUE(client.request(PDU(PDUType::SendCompressed, {channel, 0, 0})).is(PDUType::Ack));
    // The close reply echoes the closed channel.
    EXPECT_EQ(client.request(PDU(PDUType::CloseChannel, {channel})), PDU(PDUType::ChannelClosed, {channel}));
    // Everything still works afterwards.
    EXPECT_TRUE(client.request(PDU(PDUType::Ping)).is(PDUType::PingReply));
}

TEST_F(NodalinkServerTest, SlotsFiltersAndExtendedAddresses) {
    NodalinkClient client(server.boundPort());
    std::vector<uint8_t> slots;
    // Sixteen opens take slots 0 to 15 in order, a seventeenth gets NoFreeSlot, and closing 2..15
    // leaves only channels 0 and 1 open.
    for (int i = 0; i < 16; ++i) slots.push_back(client.open(kRawCAN));
    EXPECT_EQ(slots.front(), 0);
    EXPECT_EQ(slots.back(), 15);
    EXPECT_TRUE(client.request(PDU(PDUType::OpenChannel, {0, 0, 0, 0, 0, 0})).is(PDUType::NoFreeSlot));
    for (int i = 2; i < 16; ++i) client.request(PDU(PDUType::CloseChannel, {static_cast<uint8_t>(i)}));

    client.arbitrate(0, Arbitration{0x100, 0, 0, 0, 0});           // every frame
    client.arbitrate(1, Arbitration{0x100, 0x600, 0x700, 0, 0xF1});  // 0x6xx starting with F1
    // 0x123 masked with 0x700 is 0x100, not 0x600, so only channel 0, which matches every id,
    // reports it.
    ecuSends(0x123, {0xAA});
    auto pdu = client.read();
    ASSERT_TRUE(pdu);
    EXPECT_EQ(*pdu, PDU::received(0, 0x123, 0, {0xAA}));
    // Confirms channel 1 did not deliver a second copy.
    EXPECT_TRUE(client.silentFor(50ms));
    ecuSends(0x612, {0xF1, 0x01, 0x02});
    std::vector<PDU> got;
    // 0x612 masked with 0x700 is 0x600 and the first byte is 0xF1, so both channels report it.
    // Channel 0 reports the raw data; channel 1 moves 0xF1 into the address field and drops it
    // from the data.
    for (int i = 0; i < 2; ++i) {
        auto next = client.read();
        ASSERT_TRUE(next);
        got.push_back(*next);
    }
    EXPECT_EQ(got[0], PDU::received(0, 0x612, 0, {0xF1, 0x01, 0x02}));
    EXPECT_EQ(got[1], PDU::received(1, 0x612, 0xF1, {0x01, 0x02}));
    // A first byte of 0xF2 fails channel 1's address match, so only channel 0 reports this frame.
    ecuSends(0x612, {0xF2, 0x01});
    EXPECT_EQ(client.read(), PDU::received(0, 0x612, 0, {0xF2, 0x01}));
    EXPECT_TRUE(client.silentFor(50ms));
    // An empty frame is delivered too.
    ecuSends(0x321, {});
    EXPECT_EQ(client.read(), PDU::received(0, 0x321, 0, {}));

    // Raw send with an extended address byte in front; the server does not hear itself.
    client.arbitrate(1, Arbitration{0x6F1, 0x600, 0x700, 0x12, 0xF1});
    // The channel's 0x12 is put in front of the sent data. Channel 0 matches every id, so the
    // silence that follows shows the server's own frame is not reported back to it.
    EXPECT_TRUE(client.request(PDU(PDUType::Send, {1, 0x03, 0x22, 0xF1, 0x90})).is(PDUType::Ack));
    // The frame reaches the recorder through the bus, so the test polls rather than checking at
    // once.
    ASSERT_TRUE(eventually([&] { return recorder.with(0x6F1).size() == 1; }));
    EXPECT_EQ(recorder.with(0x6F1)[0].frame.payload(), (Bytes{0x12, 0x03, 0x22, 0xF1, 0x90}));
    EXPECT_TRUE(client.silentFor(50ms));
}

TEST_F(NodalinkServerTest, OversizedSendsGetFailureOnly) {
    NodalinkClient client(server.boundPort());
    const uint8_t raw = client.open(kRawCAN);
    client.arbitrate(raw, Arbitration{0x7E0, 0x7E8, 0x7FF, 0x10, 0});
    const uint8_t fd = client.open(kRawCANFD);
    client.arbitrate(fd, Arbitration{0x7E0, 0x7E8, 0x7FF, 0, 0});
    // Opened with protocol byte 7; the cases below give this channel a 255-byte limit.
    const uint8_t tp20 = client.open(7);
    client.arbitrate(tp20, Arbitration{0x740, 0x300, 0x7FF, 0, 0});
    const uint8_t isotp = client.open(kISOTP);
    client.arbitrate(isotp, Arbitration{0x7E0, 0x7E8, 0x7FF, 0, 0});
    const uint8_t wide = client.open(kRawCAN);
    // With this id even a one-byte send is refused.
    client.arbitrate(wide, Arbitration{0x20000000, 0, 0, 0, 0});
    struct Case {
        uint8_t channel;
        size_t bytes;
        PDUType reply;
    };
    // Each limit sits next to its first refused size. The raw channel has an address byte, so 7
    // data bytes plus 1 fill 8. On FD, 12 and 64 are CAN FD frame lengths while 13 and 65 are not.
    // The ISO-TP limit is 4095.
    const Case cases[] = {
        {raw, 7, PDUType::Ack},      {raw, 8, PDUType::Failure},  // address byte + 8
        {fd, 12, PDUType::Ack},      {fd, 13, PDUType::Failure},    {fd, 64, PDUType::Ack},
        {fd, 65, PDUType::Failure},  {tp20, 255, PDUType::Ack},     {tp20, 256, PDUType::Failure},
        {isotp, 4095, PDUType::Ack}, {isotp, 4096, PDUType::Failure}, {wide, 1, PDUType::Failure},
    };
    for (const Case& c : cases) {
        // Accepted sends can come back as Received notifications, so the reply is searched for
        // after them.
        client.send(PDU(PDUType::Send, concat({c.channel}, Bytes(c.bytes, 0x11))));
        std::optional<PDU> answer = client.read();
        // Skip the notifications the accepted sends cause.
        while (answer && (answer->is(PDUType::Received) || answer->is(PDUType::ReceivedCompressed))) answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, static_cast<uint8_t>(c.reply)) << int(c.channel) << " " << c.bytes;
        // One reply per request: nothing but notifications follows.
        for (;;) {
            // A 60 ms quiet spell is taken as the end of what this request caused.
            auto more = client.read(60ms);
            if (!more) break;
            EXPECT_TRUE(more->is(PDUType::Received) || more->is(PDUType::ReceivedCompressed)) << int(more->type);
        }
    }
}

TEST_F(NodalinkServerTest, ISOTPBothWaysWithFlowControl) {
    NodalinkClient client(server.boundPort());
    const uint8_t channel = client.open(kISOTP, 0x50);  // rxStMin 5, no spacing
    client.arbitrate(channel, Arbitration{0x7E0, 0x7E8, 0x7FF, 0, 0});
    // The VIN answer is a multi-frame message: the server sends 30 20 05 and reassembles it.
    EXPECT_TRUE(client.request(PDU(PDUType::Send, {channel, 0x22, 0xF1, 0x90})).is(PDUType::Ack));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PDU::received(channel, 0x7E8, 0, concat({0x62, 0xF1, 0x90}, ascii("WBA0TEST000000001"))));
    // 0x7E0 carries the single-frame request and then the server's flow control for the ECU's
    // multi-frame answer. The flow control's third byte 0x05 comes from the high nibble of the
    // timing byte 0x50.
    const auto flowControls = recorder.with(0x7E0);
    ASSERT_EQ(flowControls.size(), 2u);
    EXPECT_EQ(flowControls[1].frame.payload(), (Bytes{0x30, 0x20, 0x05, 0, 0, 0, 0, 0}));

    // A 20-byte request: the first frame goes out at once, the consecutive frames after 30 00 00.
    const Bytes request = concat({0x2E, 0xF1, 0x98}, Bytes(17, 0x42));
    EXPECT_TRUE(client.request(PDU(PDUType::Send, concat({channel}, request))).is(PDUType::Ack));
    ASSERT_TRUE(eventually([&] { return recorder.with(0x7E0).size() == 5; }));
    const auto sent = recorder.with(0x7E0);
    EXPECT_EQ(sent[2].frame.payload()[0], 0x10);
    EXPECT_EQ(sent[3].frame.payload()[0], 0x21);
    EXPECT_EQ(sent[4].frame.payload()[0], 0x22);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    // Byte 6 follows the channel, four id bytes and the address byte, the same prefix the
    // compressed layout in ReceivedPDUChoosesCompression shows. 0x7F there is a negative response,
    // which the ECU sends only after it has reassembled the whole request.
    EXPECT_EQ(reply->payload[6], 0x7F);  // the ECU refuses the write, but it got all of it

    // A long repetitive answer from an ECU goes out compressed with raw length 100.
    const uint8_t sniff = client.open(kISOTP);
    client.arbitrate(sniff, Arbitration{0x7A0, 0x7A8, 0x7FF, 0, 0});
    // A first frame announcing 100 bytes and carrying 6 of them.
    ecuSends(0x7A8, {0x10, 100, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    ASSERT_TRUE(eventually([&] { return recorder.with(0x7A0).size() == 1; }));
    EXPECT_EQ(recorder.with(0x7A0)[0].frame.payload(), (Bytes{0x30, 0x20, 0x00, 0, 0, 0, 0, 0}));
    uint8_t sequence = 1;
    // sentBytes runs 6, 13, ..., 97, which is 14 consecutive frames with sequence numbers 1 to 14
    // in the low nibble. The 94 remaining bytes fit into 14 × 7 = 98.
    for (int sentBytes = 6; sentBytes < 100; sentBytes += 7) {
        ecuSends(0x7A8, {static_cast<uint8_t>(0x20 | (sequence++ & 0x0F)), 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    }
    auto compressed = client.read();
    ASSERT_TRUE(compressed);
    ASSERT_TRUE(compressed->is(PDUType::ReceivedCompressed));
    // The compressed payload keeps the raw length at bytes 6 and 7 and the LZ4 block from byte 8.
    EXPECT_EQ(nodalink::uint16FromBytes(compressed->payload, 6), 100);
    EXPECT_EQ(nodalink::lz4DecodeBlock(Bytes(compressed->payload.begin() + 8, compressed->payload.end()), 100),
              Bytes(100, 0x55));
    // A short frame (fewer than 8 bytes) is ignored by the receiver.
    ecuSends(0x7A8, {0x02, 0x50, 0x01});
    EXPECT_TRUE(client.silentFor(60ms));
}

TEST_F(NodalinkServerTest, SpacingOfConsecutiveFramesOnTheBus) {
    // A participant plays an ECU that asks for all consecutive frames at once.
    recorder.onFeed = [this](const CANFrame& frame, VirtualBus& bus) {
        if (frame.id == 0x710 && frame.length > 0 && (frame.data[0] & 0xF0) == 0x10) {
            bus.receiveFrom(recorder, CANFrame::classic(0x718, {0x30, 0x00, 0x00, 0, 0, 0, 0, 0}));
        }
    };
    NodalinkClient client(server.boundPort());
    struct Case {
        uint8_t code;
        std::chrono::microseconds minimum;
    };
    // Each case pairs an open timing code with the least gap expected between consecutive frames
    // on the bus.
    for (const Case& c : {Case{0, 0us}, Case{2, 2000us}, Case{9, 300us}}) {
        const uint8_t channel = client.open(kISOTP, c.code);
        client.arbitrate(channel, Arbitration{0x710, 0x718, 0x7FF, 0, 0});
        const size_t before = recorder.with(0x710).size();
        // 60 bytes are a first frame with 6 and then 54 bytes over 7-byte consecutive frames,
        // which makes 8 of them and 9 frames in all.
        const Bytes message(60, static_cast<uint8_t>(c.code));  // first frame + 8 consecutive frames
        EXPECT_TRUE(client.request(PDU(PDUType::Send, concat({channel}, message))).is(PDUType::Ack));
        ASSERT_TRUE(eventually([&] { return recorder.with(0x710).size() == before + 9; }));
        const auto frames = recorder.with(0x710);
        // Starts at the second consecutive frame, because the gap before the first one is set by
        // the flow-control round trip, not by the spacing.
        for (size_t i = before + 2; i < frames.size(); ++i) {
            EXPECT_GE(frames[i].at - frames[i - 1].at, c.minimum) << "code " << int(c.code) << " frame " << i;
        }
        // Closed so each case opens a fresh channel with its own timing code.
        client.request(PDU(PDUType::CloseChannel, {channel}));
    }
}

TEST_F(NodalinkServerTest, PeriodicFrames) {
    NodalinkClient client(server.boundPort());
    const Bytes record = Arbitration{0x5A0, 0, 0, 0, 0}.toPayload();
    const Steady::time_point asked = Steady::now();
    // The payload is a leading byte, the arbitration record for 0x5A0, then the frame data 0xDE
    // 0xAD.
    const PDU started = client.request(PDU(PDUType::StartPeriodic, concat(concat({2}, record), {0xDE, 0xAD})));
    ASSERT_TRUE(started.is(PDUType::PeriodicStarted));
    // The first periodic id in a session is 1.
    EXPECT_EQ(started.payload, Bytes{1});
    ASSERT_TRUE(eventually([&] { return recorder.with(0x5A0).size() >= 3; }, 5000ms));
    const auto frames = recorder.with(0x5A0);
    EXPECT_EQ(frames[0].frame.payload(), (Bytes{0xDE, 0xAD}));
    for (size_t i = 1; i < 3; ++i) {
        // Never early: the n-th frame is not due before n periods from the
        // start. The gap to the frame before can be shorter than a period
        // when that one was sent late, so it is only bounded above.
        EXPECT_GE(frames[i].at - asked, i * 1000ms) << "frame " << i;
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at - frames[i - 1].at);
        EXPECT_LE(gap.count(), 1500);
    }
    EXPECT_TRUE(client.request(PDU(PDUType::StopPeriodic)).is(PDUType::Ack));

    // 254 periodic frames fill every id.
    const Bytes quiet = concat(concat({200}, Arbitration{0x5A1, 0, 0, 0, 0}.toPayload()), {1});
    // 254 starts take every id and the next one gets NoFreeSlot. Stopping id 7 frees it, and the
    // following start gets 7 back.
    for (int i = 0; i < 254; ++i) {
        ASSERT_TRUE(client.request(PDU(PDUType::StartPeriodic, quiet)).is(PDUType::PeriodicStarted)) << i;
    }
    EXPECT_TRUE(client.request(PDU(PDUType::StartPeriodic, quiet)).is(PDUType::NoFreeSlot));
    EXPECT_TRUE(client.request(PDU(PDUType::StopPeriodic, {7})).is(PDUType::Ack));
    EXPECT_EQ(client.request(PDU(PDUType::StartPeriodic, quiet)), PDU(PDUType::PeriodicStarted, {7}));
    // A StopPeriodic with an empty payload is acknowledged, and a start still succeeds after it.
    EXPECT_TRUE(client.request(PDU(PDUType::StopPeriodic, {})).is(PDUType::Ack));
    const PDU again = client.request(PDU(PDUType::StartPeriodic, quiet));
    EXPECT_TRUE(again.is(PDUType::PeriodicStarted));
    // After a session reset the next id is 1.
    client.close();
    // Waiting for the count to reach zero makes sure the first session has ended before the next
    // client connects.
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 0; }));
    NodalinkClient next(server.boundPort());
    EXPECT_EQ(next.request(PDU(PDUType::StartPeriodic, quiet)), PDU(PDUType::PeriodicStarted, {1}));
}

TEST_F(NodalinkServerTest, RestartAndOneClientAtATime) {
    NodalinkClient first(server.boundPort());
    const uint8_t channel = first.open(kRawCAN);
    EXPECT_TRUE(first.request(PDU(PDUType::Ping)).is(PDUType::PingReply));
    NodalinkClient second(server.boundPort());  // waits in the backlog
    ASSERT_TRUE(second.TcpClient::send(PDU(PDUType::Ping, {2}).frame()));
    // While the first client is served the second gets no answer, and the server counts a single
    // client.
    EXPECT_TRUE(second.silentFor(150ms));
    EXPECT_EQ(server.clientCount(), 1u);

    // After acknowledging Restart, the server closes the first connection and only then serves the
    // queued client, whose Ping is answered.
    EXPECT_TRUE(first.request(PDU(PDUType::Restart)).is(PDUType::Ack));
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_EQ(second.read(), PDU(PDUType::PingReply, {2}));
    // Channels belong to the session, so the channel the first client opened does not exist for
    // the second.
    EXPECT_TRUE(second.request(PDU(PDUType::CloseChannel, {channel})).is(PDUType::ChannelUnavailable));
    ASSERT_TRUE(events.waitFor("connection_closed"));
    bool reset = false;
    for (const ServiceEvent& event : events.snapshot()) {
        if (event.kind == "connection_closed" && event.detail == "Nodalink session reset") {
            reset = true;
            EXPECT_EQ(event.peer, "127.0.0.1");
        }
        // The adapter_command event for "PDU: 67" must report no bytes.
        if (event.kind == "adapter_command" && event.detail == "PDU: 67") {
            EXPECT_EQ(event.byteCount, 0u);
        }
    }
    EXPECT_TRUE(reset);
}

TEST_F(NodalinkServerTest, UploadIsCappedAndKeepsItsReplies) {
    NodalinkClient client(server.boundPort());
    EXPECT_TRUE(client.request(PDU(PDUType::UploadBegin)).is(PDUType::Ack));
    const Bytes chunk(60000, 0x5C);
    // 40 chunks of 60000 bytes are all acknowledged, so going past the cap does not turn into a
    // Failure reply.
    for (int i = 0; i < 40; ++i) {  // 2.4 MB in all
        ASSERT_TRUE(client.request(PDU(PDUType::UploadData, chunk)).is(PDUType::Ack)) << i;
    }
    EXPECT_TRUE(client.request(PDU(PDUType::UploadEnd)).is(PDUType::Ack));
    // After UploadEnd, data is refused until a new UploadBegin. A second UploadEnd is still
    // acknowledged.
    EXPECT_TRUE(client.request(PDU(PDUType::UploadData, {1})).is(PDUType::Failure));
    EXPECT_TRUE(client.request(PDU(PDUType::UploadEnd)).is(PDUType::Ack));
    EXPECT_TRUE(client.request(PDU(PDUType::UploadBegin)).is(PDUType::Ack));
    EXPECT_TRUE(client.request(PDU(PDUType::UploadData, {1})).is(PDUType::Ack));
}

TEST_F(NodalinkServerTest, ClientThatNeverReadsIsDroppedAndTheBusGoesOn) {
    NodalinkClient client(server.boundPort());
    const uint8_t channel = client.open(kRawCANFD);
    client.arbitrate(channel, Arbitration{0x100, 0, 0, 0, 0});
    // The client stops reading; the bus keeps delivering 64-byte frames.
    Bytes data(64);
    // Byte i is i × 37 mod 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37);  // does not compress
    const auto begin = Steady::now();
    size_t sent = 0;
    // Socket buffers take a few MB before the server's own queue fills up.
    for (; sent < 400000 && server.clientCount() == 1; ++sent) {
        rig.bus.receiveFrom(recorder, CANFrame::fd(0x123, data));
    }
    EXPECT_LT(Steady::now() - begin, 30s);
    EXPECT_EQ(server.clientCount(), 0u) << sent;
    // The drop must be reported as a connection_error whose detail is "Nodalink send failed".
    ASSERT_TRUE(events.waitFor("connection_error"));
    bool sendFailed = false;
    for (const ServiceEvent& event : events.snapshot()) {
        sendFailed = sendFailed || (event.kind == "connection_error" && event.detail == "Nodalink send failed");
    }
    EXPECT_TRUE(sendFailed);
    // Another tester is served after the dropped one.
    NodalinkClient next(server.boundPort());
    EXPECT_TRUE(next.request(PDU(PDUType::Ping)).is(PDUType::PingReply));
}

TEST_F(NodalinkServerTest, QueryAnswersTheHealthRecord) {
    NodalinkClient client(server.boundPort());
    PDU health = client.request(PDU(PDUType::Query, ascii("can_bus_health")));
    ASSERT_TRUE(health.is(PDUType::QueryReply));
    // With no health data yet, every counter is null, supported is false and state is unknown.
    EXPECT_EQ(std::string(health.payload.begin(), health.payload.end()),
              R"({"ack_errors":null,"bus_off_events":null,"error_frames":null,"protocol_errors":null,)"
              R"("rx_dropped":null,"rx_error_counter":null,"rx_overruns":null,"stale":false,"state":"unknown",)"
              R"("status_error":null,"supported":false,"tx_error_counter":null,"tx_overruns":null,)"
              R"("updated_at_ms":null})");
    {
        // The monitor's fields are changed under its own mutex; the next Query must reflect them.
        std::lock_guard<std::mutex> lock(server.healthMonitor.mutex);
        server.healthMonitor.health.supported = true;
        server.healthMonitor.health.state = CANBusState::errorPassive;
    }
    health = client.request(PDU(PDUType::Query, ascii("can_bus_health")));
    const std::string text(health.payload.begin(), health.payload.end());
    // errorPassive is written out as "error-passive".
    EXPECT_NE(text.find(R"("state":"error-passive")"), std::string::npos);
    EXPECT_NE(text.find(R"("supported":true)"), std::string::npos);
}

TEST_F(NodalinkServerTest, EventsAndStop) {
    {
        NodalinkClient client(server.boundPort());
        EXPECT_TRUE(client.request(PDU(PDUType::Send, {0, 1})).is(PDUType::ChannelUnavailable));
        // The server tells of its answer once it is on the wire: wait for
        // that event, so that clearing the log cannot race with it.
        ASSERT_TRUE(eventually([&] { return events.count("transport_tx") == 1; }));
        events.clear();
        // Stopping the server closes the connected client, which logs connection_closed before the
        // final stopped event.
        server.stop();
        EXPECT_TRUE(client.closedByPeer());
    }
    const auto kinds = events.kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), "connection_closed");
    EXPECT_EQ(kinds.back(), "stopped");
    EXPECT_FALSE(server.running());
    // Stopping a stopped server logs another stopped event, so the count becomes 2.
    server.stop();
    EXPECT_EQ(events.count("stopped"), 2u);
    for (const ServiceEvent& event : events.snapshot()) {
        if (event.kind == "stopped") {
            EXPECT_EQ(event.detail, "Nodalink server stopped");
        }
        if (event.kind == "connection_closed") {
            EXPECT_EQ(event.detail, "Nodalink client disconnected");
        }
    }
    NodalinkTCPServer other;
    // The fixture server is started again to hold a port; the second server binding the same port
    // must throw and stay stopped. TearDown stops the fixture server.
    server.start(rig.bus, "127.0.0.1", 0);
    try {
        other.start(rig.bus, "127.0.0.1", server.boundPort());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "bind Nodalink 127.0.0.1:" + std::to_string(server.boundPort()) + ": Address already in use");
    }
    EXPECT_FALSE(other.running());
}

TEST(NodalinkServerUnitTest, SerialFromInterfaceList) {
    using Entry = NodalinkTCPServer::InterfaceEntry;
    const unsigned up = IFF_UP;
    const Bytes mac = {0xA4, 0xC3, 0xF0, 0x85, 0x1B, 0x2E};
    // Six bytes become twelve upper-case hex digits with no separators.
    EXPECT_EQ(NodalinkTCPServer::serialFromMac(mac), "A4C3F0851B2E");
    struct Case {
        std::vector<Entry> list;
        std::optional<std::string> serial;
    };
    // Entries are skipped when they are loopback, not up, flagged false in the third field,
    // all-zero, or have a first MAC octet with its low (group) bit set. The 02:42 MAC loses to a
    // later usable entry but is taken when it is the only candidate. Between two usable entries,
    // the first in the list wins.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"lo", up | IFF_LOOPBACK, true, mac}}, std::nullopt},
        {{{"eth0", 0, true, mac}}, std::nullopt},
        {{{"eth0", up, false, mac}}, std::nullopt},
        {{{"eth0", up, true, {0, 0, 0, 0, 0, 0}}}, std::nullopt},
        {{{"eth0", up, true, {0x01, 0, 0x5E, 0, 0, 1}}}, std::nullopt},
        {{{"eth0", up, true, mac}}, "A4C3F0851B2E"},
        {{{"docker0", up, true, {0x02, 0x42, 0, 0, 0, 1}}, {"wlan0", up, true, mac}}, "A4C3F0851B2E"},
        {{{"docker0", up, true, {0x02, 0x42, 0, 0, 0, 1}}, {"lo", up | IFF_LOOPBACK, true, mac}}, "024200000001"},
        {{{"enp3s0", up, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, {"eth1", up, true, mac}}, "001122334455"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NodalinkTCPServer::serialFromInterfaces(c.list), c.serial);
    }
    // A default server already has a 12-character serial, and setting an empty one leaves it
    // unchanged.
    NodalinkTCPServer server;
    const std::string serial = server.adapterSerial();
    EXPECT_EQ(serial.size(), 12u);
    server.setAdapterSerial("");
    EXPECT_EQ(server.adapterSerial(), serial);
}

TEST(NodalinkServerUnitTest, ReceivedPDUChoosesCompression) {
    // Payloads of 8, 12 and 0 bytes stay uncompressed, while 64 bytes of one repeated value go out
    // compressed.
    EXPECT_TRUE(NodalinkTCPServer::receivedPDU(0, 0x7E8, 0, Bytes(8, 0x41)).is(PDUType::Received));
    EXPECT_TRUE(NodalinkTCPServer::receivedPDU(0, 0x7E8, 0, Bytes(12, 0x41)).is(PDUType::Received));
    EXPECT_TRUE(NodalinkTCPServer::receivedPDU(0, 0x7E8, 0, {}).is(PDUType::Received));
    const PDU compressed = NodalinkTCPServer::receivedPDU(3, 0x7E8, 0xF1, Bytes(64, 0x41));
    ASSERT_TRUE(compressed.is(PDUType::ReceivedCompressed));
    // The layout is channel 0x03, id 0x000007E8 in four bytes, address 0xF1, raw length 0x0040 =
    // 64, then the LZ4 block.
    EXPECT_EQ(compressed.payload, (Bytes{0x03, 0x00, 0x00, 0x07, 0xE8, 0xF1, 0x00, 0x40, 0x1F, 0x41, 0x01, 0x00, 0x27,
                                         0x50, 0x41, 0x41, 0x41, 0x41, 0x41}));
    // Codes up to 6 give milliseconds (6 gives 6000 µs), while 7 and 15 give 100 µs and 900 µs.
    EXPECT_EQ(NodalinkTCPServer::spacingOf(0), 0us);
    EXPECT_EQ(NodalinkTCPServer::spacingOf(6), 6000us);
    EXPECT_EQ(NodalinkTCPServer::spacingOf(7), 100us);
    EXPECT_EQ(NodalinkTCPServer::spacingOf(15), 900us);
}

}  // namespace
}  // namespace karv::nettest
