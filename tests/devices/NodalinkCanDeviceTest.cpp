/*
 * Drives NodalinkCanDevice against FakeNodalinkAdapter, a local TCP peer that records each PDU it
 * receives and answers through a replaceable handler, by default standardReply. The tests cover
 * the open handshake with its ping round trip, one arbitration per identifier and the reply filter
 * it carries, framed reception past stray bytes, queue limits and compressed blocks, and health
 * polling with its failures. They also cover the static probe of an access point, whose cache runs
 * on a settable clock, and the lease files that decide whether the access point was joined.
 * fake.clear() drops earlier records, so a test sees only the traffic it causes.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/DesktopCanFactory.h"
#include "devices/DeviceTestSupport.h"
#include "devices/NodalinkTestSupport.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "net/nodalink/LZ4Block.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::desktop::NodalinkCanDevice;
using karv::nodalink::PDU;
using karv::nodalink::PDUType;
using karv::testing::FakeNodalinkAdapter;

namespace {

using karv::testing::errorOf;

// Writes each byte as two upper-case hex digits followed by a space, then drops the last space; an
// empty vector gives an empty string. The 4-byte buffer holds two digits, a space and the
// terminator.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// The arbitration record of a SetArbitration request.
karv::nodalink::Arbitration arbitrationOf(const PDU& p) {
    size_t next = 0;
    // Parsing starts at payload offset 1; next receives the offset past the record and is ignored.
    return karv::nodalink::Arbitration::fromPayload(p.payload, 1, next);
}

// Sets a variable for the scope of the object and unsets it on destruction, so later tests do not
// see it.
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
    ~EnvVar() { unsetenv(name.c_str()); }
};

}  // namespace

TEST(NodalinkCanDevice, OpenSequenceAndLinkRoundTrip) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    EXPECT_TRUE(device.isOpen());
    // The count is static and spans instances, so it returns to 0 once this device closes.
    EXPECT_EQ(NodalinkCanDevice::openSessionCount(), 1);
    const auto got = fake.received();
    // Eleven PDUs: one request, eight pings whose 13-byte payloads repeat their own index 1 to 8,
    // then two setup requests compared byte for byte.
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(hexOf(got[0].frame()), "1F 10 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 00");
    for (int k = 1; k <= 8; ++k) EXPECT_EQ(got[k].payload, std::vector<uint8_t>(13, uint8_t(k)));
    EXPECT_EQ(hexOf(got[9].frame()), "1F 30 00 06 00 00 07 A1 20 00");
    EXPECT_EQ(hexOf(got[10].frame()), "1F 34 00 0F 00 00 00 00 00 00 00 00 07 00 00 00 07 00 00");
    // The round trip is measured over the eight pings, so the median can never exceed the maximum.
    const auto rt = device.linkRoundTrip();
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(rt->pings, 8u);
    EXPECT_LE(rt->medianMs, rt->maxMs);
    device.close();
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(NodalinkCanDevice::openSessionCount(), 0);
    // The fake records on its own thread, so the test waits for the close request instead of
    // reading at once.
    EXPECT_TRUE(fake.waitFor([&] { return !fake.receivedOfType(PDUType::CloseChannel).empty(); }));
}

TEST(NodalinkCanDevice, FdSessionOpensAnFdChannel) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    CanOpenOptions o;
    o.fd = true;
    // With fd set, the channel opens with one OpenFDChannel request, whose payload is compared
    // byte for byte.
    device.open(fake.selector(), o);
    const auto opens = fake.receivedOfType(PDUType::OpenFDChannel);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(hexOf(opens[0].payload), "03 00 07 A1 20 00 1E 84 80 00");
}

TEST(NodalinkCanDevice, ReplyFilters) {
    struct Case {
        std::vector<uint32_t> filterIds;
        bool receiveAll;
        uint32_t frameId;
        uint32_t rxId;
        uint32_t rxMask;
    };
    // Each case gives the filters, receiveAll, the frame id, then the receive id and mask the
    // arbitration must carry; mask 0 accepts every id. 0x7E0 and 0x7E8 differ only in bit 3, so id
    // 0x7E0 with mask 0x7F7 admits exactly both. Filters that mix 11-bit and 29-bit ids, or one
    // above 29 bits, give 0 and 0.
    const std::vector<Case> cases = {
        {{0x7E0, 0x7E8}, false, 0x7E0, 0x7E0, 0x7F7},
        {{0x7E0, 0x18DAF110}, false, 0x7E0, 0, 0},
        {{0x20000000}, false, 0x7E0, 0, 0},
        {{}, false, 0x7DF, 0x700, 0x700},
        {{}, false, 0x18DB33F1, 0x18DA0000, 0x1FFE0000},
        {{}, true, 0x7DF, 0, 0},
        {{0x18DAF110}, false, 0x18DA10F1, 0x18DAF110, 0x1FFFFFFF},
    };
    // Without filters, an 11-bit id gets 0x700 and 0x700, and 0x18DB33F1 masked by 0x1FFE0000
    // gives 0x18DA0000; a single 29-bit filter gets the full 29-bit mask.
    for (const auto& c : cases) {
        FakeNodalinkAdapter fake;
        NodalinkCanDevice device;
        CanOpenOptions o;
        o.filterIds = c.filterIds;
        o.receiveAll = c.receiveAll;
        device.open(fake.selector(), o);
        // Drops the open traffic so only the arbitration and sends made here are counted.
        fake.clear();
        device.send(CANFrame::classic(c.frameId, {0x02, 0x3E, 0x00}));
        // The same identifier twice: its arbitration is set once and reused.
        device.send(CANFrame::classic(c.frameId, {0x02, 0x3E, 0x80}));
        const auto arbs = fake.receivedOfType(PDUType::SetArbitration);
        ASSERT_EQ(arbs.size(), 1u) << std::hex << c.frameId;  // no second arbitration for one identifier
        const auto a = arbitrationOf(arbs[0]);
        EXPECT_EQ(a.txId, c.frameId);
        EXPECT_EQ(a.rxId, c.rxId) << std::hex << c.frameId;
        EXPECT_EQ(a.rxMask, c.rxMask) << std::hex << c.frameId;
        const auto sends = fake.receivedOfType(PDUType::Send);
        ASSERT_EQ(sends.size(), 2u);
        // The first send's payload is a 00 byte followed by the three data bytes.
        EXPECT_EQ(hexOf(sends[0].payload), "00 02 3E 00");
    }
}

TEST(NodalinkCanDevice, PromiscuousSwitchSendsANewFilter) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    CanOpenOptions o;
    o.receiveAll = true;
    device.open(fake.selector(), o);
    // A send first, so an arbitration for 0x7E0 exists for the filter change to repeat.
    device.send(CANFrame::classic(0x7E0, {1}));
    fake.clear();
    device.setPromiscuous(true);  // already on: nothing
    EXPECT_TRUE(fake.received().empty());
    // Turning receiveAll off resends the last identifier's arbitration with mask 0x700; turning it
    // back on resends it with mask 0.
    device.setPromiscuous(false);
    auto arbs = fake.receivedOfType(PDUType::SetArbitration);
    ASSERT_EQ(arbs.size(), 1u);
    EXPECT_EQ(arbitrationOf(arbs[0]).rxMask, 0x700u);
    EXPECT_EQ(arbitrationOf(arbs[0]).txId, 0x7E0u);
    device.setPromiscuous(true);
    arbs = fake.receivedOfType(PDUType::SetArbitration);
    ASSERT_EQ(arbs.size(), 2u);
    EXPECT_EQ(arbitrationOf(arbs[1]).rxMask, 0u);
}

TEST(NodalinkCanDevice, PingMismatchStillOpens) {
    FakeNodalinkAdapter fake;
    fake.setHandler([](const PDU& p) -> std::vector<PDU> {
        // A reply that does not echo the ping stops the measurement after one ping; the device
        // still opens but reports no round trip.
        if (p.is(PDUType::Ping)) return {PDU(PDUType::PingReply, {1, 2, 3})};
        return FakeNodalinkAdapter::standardReply(p);
    });
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    EXPECT_TRUE(device.isOpen());
    EXPECT_FALSE(device.linkRoundTrip().has_value());
    EXPECT_EQ(fake.receivedOfType(PDUType::Ping).size(), 1u);
}

TEST(NodalinkCanDevice, RefusalsOfTheAdapter) {
    const std::vector<std::pair<PDUType, std::string>> cases = {
        {PDUType::OpenChannel, "Nodalink adapter refused to open a raw CAN channel"},
        {PDUType::SetArbitration, "Nodalink adapter rejected the arbitration for this frame"},
    };
    for (const auto& [refused, text] : cases) {
        FakeNodalinkAdapter fake;
        fake.setHandler([refused = refused](const PDU& p) -> std::vector<PDU> {
            // The raw type byte is compared, so each case refuses exactly one request type with
            // Failure.
            if (p.type == static_cast<uint8_t>(refused)) return {PDU(PDUType::Failure)};
            return FakeNodalinkAdapter::standardReply(p);
        });
        NodalinkCanDevice device;
        // A refused open throws, keeps the same text as lastError and marks health as stale.
        EXPECT_EQ(errorOf([&] { device.open(fake.selector(), CanOpenOptions{}); }), text);
        EXPECT_FALSE(device.isOpen());
        EXPECT_EQ(device.lastError(), text);
        EXPECT_TRUE(device.busHealth().stale);
    }
    FakeNodalinkAdapter fake;
    fake.setHandler([](const PDU& p) -> std::vector<PDU> {
        // ChannelUnavailable in answer to a send makes it throw and closes the device, so the
        // second send finds it not open.
        if (p.is(PDUType::Send)) return {PDU(PDUType::ChannelUnavailable)};
        return FakeNodalinkAdapter::standardReply(p);
    });
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    EXPECT_EQ(errorOf([&] { device.send(CANFrame::classic(0x7E0, {1})); }), "Nodalink adapter did not accept the frame");
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(errorOf([&] { device.send(CANFrame::classic(0x7E0, {1})); }), "Nodalink adapter is not open");
}

TEST(NodalinkCanDevice, SilentAdapterTimesOut) {
    FakeNodalinkAdapter fake;
    // With no answers at all, open waits out its answer timeout; the 2900 ms lower bound checks
    // that it waited roughly 3 s.
    fake.setHandler([](const PDU&) { return std::vector<PDU>{}; });
    NodalinkCanDevice device;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { device.open(fake.selector(), CanOpenOptions{}); }), "Nodalink adapter did not answer in time");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    EXPECT_FALSE(device.isOpen());
}

TEST(NodalinkCanDevice, SelectorsAndUnreachableAdapters) {
    NodalinkCanDevice device;
    const std::string selectorError = "Nodalink selector must be nodalink:<host>[:<port>]";
    // Each is malformed: an empty host, port 0, trailing text after brackets, unclosed brackets, a
    // port above 65535, a non-digit port, empty brackets, or another scheme.
    for (const std::string s : {"nodalink:", "nodalink:10.0.0.1:0", "nodalink:[::1]x", "nodalink:[::1", "nodalink:h:70000",
                                "nodalink:h:12a", "nodalink:[]:5", "gs_usb:1"}) {
        EXPECT_EQ(errorOf([&] { device.open(s, CanOpenOptions{}); }), selectorError) << s;
    }
    CanOpenOptions selfTest;
    selfTest.selfTest = karv::desktop::CanSelfTestMode::txEcho;
    // The self-test check comes before any connection, since nothing listens on port 1 and no
    // connection error appears.
    EXPECT_EQ(errorOf([&] { device.open("nodalink:127.0.0.1:1", selfTest); }),
              "CAN self-test mode is not supported by this adapter");
    // freePort yields a port with no listener, so the connect is refused and the system's error
    // text is appended.
    const uint16_t port = karv::testing::freePort();
    EXPECT_EQ(errorOf([&] { device.open("nodalink:127.0.0.1:" + std::to_string(port), CanOpenOptions{}); }),
              "Cannot reach Nodalink adapter at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    // The scheme matches regardless of case; a name under .invalid never resolves.
    EXPECT_EQ(errorOf([&] { device.open("NODALINK:host.invalid:5", CanOpenOptions{}); }),
              "Cannot resolve Nodalink host host.invalid");
    EXPECT_TRUE(NodalinkCanDevice::matchesSelector("NODALINK:10.0.0.7"));
    EXPECT_TRUE(NodalinkCanDevice::matchesSelector("nodalink:[fe80::1]:8129"));
    // A scheme without its colon does not match.
    EXPECT_FALSE(NodalinkCanDevice::matchesSelector("nodalink"));
}

TEST(NodalinkCanDevice, Ipv6LoopbackWithBrackets) {
    // Binding port 0 on ::1 lets the system pick a free port; the socket is closed again, so that
    // port has no listener.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    NodalinkCanDevice device;
    const std::string port = std::to_string(ntohs(a.sin6_port));
    // The message shows the host without its brackets.
    EXPECT_EQ(errorOf([&] { device.open("nodalink:[::1]:" + port, CanOpenOptions{}); }),
              "Cannot reach Nodalink adapter at ::1:" + port + ": Connection refused");
}

TEST(NodalinkCanDevice, ReceivesFramesAndDropsBeyondTheQueueLimit) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    // Stray bytes, then frames.
    std::vector<uint8_t> burst = {0x00, 0x42, 0x99};
    // One frame more than the queue holds, each with its index as two low-byte-first data bytes so
    // order can be checked.
    for (uint32_t i = 0; i < NodalinkCanDevice::frameQueueLimit + 1; ++i) {
        const auto bytes = PDU::received(0, 0x7E8, 0, {uint8_t(i & 0xFF), uint8_t(i >> 8)}).frame();
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    fake.push(burst);
    // Let everything arrive before anything is taken from the queue.
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::vector<CANFrame> frames;
    // receive pumps only while the queue is empty, so take one to start pumping, then read all.
    while (std::chrono::steady_clock::now() < end && frames.size() < NodalinkCanDevice::frameQueueLimit) {
        auto f = device.receive(200ms);
        if (!f) break;
        frames.push_back(*f);
    }
    ASSERT_FALSE(frames.empty());
    // The stray bytes before the burst were skipped, and the first frame is index 0.
    EXPECT_EQ(frames[0].id, 0x7E8u);
    EXPECT_FALSE(frames[0].timestampUs.has_value());
    EXPECT_EQ(frames[0].payload(), (std::vector<uint8_t>{0, 0}));
    // The low byte of each index must follow in order; the frame beyond the limit is dropped and
    // never read.
    for (size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frames[i].data[0], uint8_t(i & 0xFF));
}

TEST(NodalinkCanDevice, QueueOverflowIsCountedIntoHealth) {
    FakeNodalinkAdapter fake;
    // Health replies are held back until asked below.
    std::atomic<bool> answerHealth{false};
    // Queries go unanswered until answerHealth is set, so the first reading shows only the count
    // kept locally.
    fake.setHandler([&](const PDU& p) -> std::vector<PDU> {
        if (p.is(PDUType::Query)) {
            if (!answerHealth) return {};
            return {PDU(PDUType::QueryReply, FakeNodalinkAdapter::bytesOf(R"({"supported":true,"rx_dropped":5})"))};
        }
        return FakeNodalinkAdapter::standardReply(p);
    });
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < NodalinkCanDevice::frameQueueLimit + 1; ++i) {
        const auto bytes = PDU::received(0, 0x7E8, 0, {1}).frame();
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    // One receive fills the queue from what arrives; repeated short receives
    // with the queue non-empty do not read, so pump through send's await.
    fake.push(burst);
    std::this_thread::sleep_for(100ms);
    device.send(CANFrame::classic(0x7DF, {1}));  // its acknowledgement waits behind the burst
    // The burst held one frame more than the queue limit, so one drop is counted while the adapter
    // has reported nothing yet.
    EXPECT_EQ(device.busHealth().rxDropped, std::optional<uint64_t>(1));
    answerHealth = true;
    // Drain, then the next health poll brings 5 + 1.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Once the adapter answers, its rx_dropped of 5 is added to the local 1, giving 6.
    while (std::chrono::steady_clock::now() < end && device.busHealth().rxDropped != std::optional<uint64_t>(6)) {
        device.receive(20ms);
    }
    EXPECT_EQ(device.busHealth().rxDropped, std::optional<uint64_t>(6));
    EXPECT_TRUE(device.busHealth().supported);
}

TEST(NodalinkCanDevice, HealthPolling) {
    struct Case {
        std::string name;
        std::optional<PDUType> reply;  // none: silence
    };
    // Failure and Unsupported both end polling: 40 receives of 20 ms send only one query, and
    // health stays at its default.
    for (const Case& c : std::vector<Case>{{"failure", PDUType::Failure}, {"unsupported", PDUType::Unsupported}}) {
        FakeNodalinkAdapter fake;
        fake.setHandler([&](const PDU& p) -> std::vector<PDU> {
            if (p.is(PDUType::Query)) return {PDU(*c.reply)};
            return FakeNodalinkAdapter::standardReply(p);
        });
        NodalinkCanDevice device;
        device.open(fake.selector(), CanOpenOptions{});
        for (int i = 0; i < 40; ++i) device.receive(20ms);
        EXPECT_EQ(fake.receivedOfType(PDUType::Query).size(), 1u) << c.name;
        EXPECT_FALSE(device.busHealth().supported) << c.name;
        EXPECT_EQ(device.busHealth(), karv::CANBusHealth{}) << c.name;
    }
    {
        FakeNodalinkAdapter fake;
        NodalinkCanDevice device;
        device.open(fake.selector(), CanOpenOptions{});
        // The default handler answers the can_bus_health query with a supported error-active state
        // and a transmit error count of 0.
        device.receive(50ms);
        const auto q = fake.receivedOfType(PDUType::Query);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(std::string(q[0].payload.begin(), q[0].payload.end()), "can_bus_health");
        const auto h = device.busHealth();
        EXPECT_TRUE(h.supported);
        EXPECT_EQ(h.state, karv::CANBusState::errorActive);
        EXPECT_EQ(h.txErrorCounter, std::optional<uint32_t>(0));
    }
    {
        FakeNodalinkAdapter fake;
        fake.setHandler([&](const PDU& p) -> std::vector<PDU> {
            // A JSON array instead of an object is rejected: health turns stale with the
            // invalid-response text.
            if (p.is(PDUType::Query)) return {PDU(PDUType::QueryReply, FakeNodalinkAdapter::bytesOf("[1,2]"))};
            return FakeNodalinkAdapter::standardReply(p);
        });
        NodalinkCanDevice device;
        device.open(fake.selector(), CanOpenOptions{});
        device.receive(50ms);
        EXPECT_TRUE(device.busHealth().stale);
        EXPECT_EQ(device.busHealth().statusError, "Invalid Nodalink CAN status response");
    }
    {
        FakeNodalinkAdapter fake;
        fake.setHandler([&](const PDU& p) -> std::vector<PDU> {
            if (p.is(PDUType::Query)) return {};
            return FakeNodalinkAdapter::standardReply(p);
        });
        NodalinkCanDevice device;
        device.open(fake.selector(), CanOpenOptions{});
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end && !device.busHealth().stale) device.receive(50ms);
        EXPECT_TRUE(device.busHealth().stale);
        EXPECT_EQ(device.busHealth().statusError, "Nodalink CAN status request timed out");
        EXPECT_EQ(fake.receivedOfType(PDUType::Query).size(), 1u);
    }
}

TEST(NodalinkCanDevice, AdapterClosingTheLink) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    fake.push(PDU::received(0, 0x7E8, 0, {1}));
    fake.push(PDU::received(0, 0x7E8, 0, {2}));
    // Both frames reach the device before the link is dropped.
    std::this_thread::sleep_for(50ms);
    auto f = device.receive(500ms);
    ASSERT_TRUE(f.has_value());
    fake.dropClient();
    std::this_thread::sleep_for(50ms);
    // A frame received before the drop is still delivered after the adapter closes the link.
    auto g = device.receive(500ms);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->data[0], 2);
    // Receives until the device sees the closed link; it then closes itself and keeps the reason
    // in both lastError and health.
    for (int i = 0; i < 10 && device.isOpen(); ++i) device.receive(50ms);
    EXPECT_FALSE(device.receive(50ms).has_value());
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.lastError(), "Nodalink connection closed by the adapter");
    EXPECT_EQ(device.busHealth().statusError, "Nodalink connection closed by the adapter");
    EXPECT_EQ(errorOf([&] { device.send(CANFrame::classic(0x7E0, {1})); }), "Nodalink adapter is not open");
}

TEST(NodalinkCanDevice, CompressedFramesAreUnpacked) {
    // Blocks made by an independent encoder (Debian's python3-lz4).
    const std::string script =
        "import lz4.block,sys\n"
        "data=bytes(range(8))*8\n"
        "sys.stdout.write(lz4.block.compress(data,store_size=False).hex())\n";
    // Needs python3 with its lz4 module; the block it prints has no size header.
    FILE* p = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    ASSERT_EQ(pclose(p), 0) << "python3-lz4 is missing";
    std::vector<uint8_t> block;
    // Turns the printed hex back into bytes, two characters at a time.
    for (size_t i = 0; i + 1 < n; i += 2) block.push_back(static_cast<uint8_t>(std::stoi(std::string(buf + i, 2), nullptr, 16)));
    ASSERT_FALSE(block.empty());
    std::vector<uint8_t> expected;
    // The block unpacks to the bytes 0 to 7 repeated eight times, 64 bytes in all.
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(i));

    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    CanOpenOptions fd;
    fd.fd = true;
    device.open(fake.selector(), fd);
    // Declares a raw length of 64, the size the block unpacks to, so it arrives as an FD frame.
    fake.push(PDU::receivedCompressed(0, 0x7E8, 0, 64, block));
    fake.push(PDU::receivedCompressed(0, 0x7E8, 0, 63, block));  // wrong raw length: dropped
    fake.push(PDU::receivedCompressed(0, 0x7E8, 0, 64, {0xFF}));  // malformed: dropped
    // A plain frame after the two dropped ones shows that reception goes on past them.
    fake.push(PDU::received(0, 0x7E9, 0, {1}));
    auto f = device.receive(1000ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->isFD);
    EXPECT_EQ(f->payload(), expected);
    auto g = device.receive(1000ms);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->id, 0x7E9u);
    // Nothing was taken for a reply: the next send is acknowledged.
    EXPECT_NO_THROW(device.send(CANFrame::fd(0x7E0, {1, 2})));
}

TEST(NodalinkCanDevice, UnaskedRepliesAreBounded) {
    FakeNodalinkAdapter fake;
    NodalinkCanDevice device;
    device.open(fake.selector(), CanOpenOptions{});
    std::vector<uint8_t> burst;
    // 5000 replies that no request asked for.
    for (int i = 0; i < 5000; ++i) {
        const auto b = PDU(PDUType::ChannelClosed, {7}).frame();
        burst.insert(burst.end(), b.begin(), b.end());
    }
    fake.push(burst);
    // These receives read the burst in; what is kept of it waits to be taken as a reply.
    for (int i = 0; i < 20; ++i) device.receive(20ms);
    // The stale replies are taken as answers: the send fails on the first one.
    EXPECT_EQ(errorOf([&] { device.send(CANFrame::classic(0x7E1, {1})); }),
              "Nodalink adapter rejected the arbitration for this frame");
}

TEST(NodalinkCanDevice, ProbeAndItsCache) {
    FakeNodalinkAdapter fake;
    fake.setHandler([](const PDU& p) -> std::vector<PDU> {
        if (p.is(PDUType::Identify)) {
            return {PDU(PDUType::IdentifyReply, FakeNodalinkAdapter::bytesOf("Vendor\nProduct\nModel"))};
        }
        return FakeNodalinkAdapter::standardReply(p);
    });
    // The probe finds its host and port in these variables.
    EnvVar host("KARV_NODALINK_HOST", "127.0.0.1");
    EnvVar port("KARV_NODALINK_PORT", std::to_string(fake.port()));
    auto now = std::chrono::steady_clock::now();
    // The cache reads time from this clock, so the test moves time by changing now instead of
    // sleeping; the reset discards any earlier result.
    NodalinkCanDevice::setProbeClock([&] { return now; });
    NodalinkCanDevice::resetProbeCache();

    const std::string selector = fake.selector();
    // Before any probe, the known access point holds only the selector, with empty identity
    // fields.
    EXPECT_EQ(NodalinkCanDevice::knownAccessPoint().selector, selector);
    EXPECT_EQ(NodalinkCanDevice::knownAccessPoint().vendor, "");
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(true));
    auto info = NodalinkCanDevice::probeAccessPoint(400ms);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->selector, selector);
    // The three reply lines fill vendor and model as checked; no line is left for serial, so it
    // stays empty.
    EXPECT_EQ(info->vendor, "Vendor");
    EXPECT_EQ(info->model, "Model");
    EXPECT_EQ(info->serial, "");
    EXPECT_EQ(NodalinkCanDevice::knownAccessPoint(), *info);
    // One connection for this probe.
    EXPECT_EQ(fake.connections(), 1);
    // Trusted for 20 s: no traffic.
    now += 19s;
    EXPECT_TRUE(NodalinkCanDevice::probeAccessPoint(400ms).has_value());
    EXPECT_EQ(fake.connections(), 1);
    // 20 s after the success the adapter is asked again; silence now means gone.
    fake.setHandler([](const PDU&) { return std::vector<PDU>{}; });
    now += 1s;
    // At exactly 20 s the cached success has expired, and the silent adapter makes the probe fail
    // after its 200 ms wait.
    EXPECT_FALSE(NodalinkCanDevice::probeAccessPoint(200ms).has_value());
    EXPECT_TRUE(fake.waitFor([&] { return fake.connections() == 2; }));
    now += 1s;  // within the 2 s of an absent adapter: no traffic
    const int before = fake.connections();
    EXPECT_FALSE(NodalinkCanDevice::probeAccessPoint(200ms).has_value());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.connections(), before);
    // Restores the real clock and clears the cache for the tests that follow.
    NodalinkCanDevice::setProbeClock({});
    NodalinkCanDevice::resetProbeCache();
}

TEST(NodalinkCanDevice, ProbeReadsPastStrayBytes) {
    FakeNodalinkAdapter fake;
    fake.setHandler([&fake](const PDU& p) -> std::vector<PDU> {
        if (p.is(PDUType::Identify)) {
            // Two stray bytes go out ahead of the reply; the probe must skip them to find the
            // reply frame.
            fake.push(std::vector<uint8_t>{0x00, 0x55});
            return {PDU::info("A", "B", "C", "D", "E\nF")};
        }
        return {};
    });
    EnvVar host("KARV_NODALINK_HOST", "127.0.0.1");
    EnvVar port("KARV_NODALINK_PORT", std::to_string(fake.port()));
    NodalinkCanDevice::resetProbeCache();
    const auto info = NodalinkCanDevice::probeAccessPoint(1000ms);
    ASSERT_TRUE(info.has_value());
    // The firmware field ends at the newline, so "E\nF" gives "E".
    EXPECT_EQ(info->firmware, "E");
    NodalinkCanDevice::resetProbeCache();
}

TEST(NodalinkCanDevice, AddressFromTheEnvironment) {
    NodalinkCanDevice::resetProbeCache();
    // Ports of 0, above 65535 or not a number are ignored, leaving a selector without a port; 8129
    // is appended.
    const std::vector<std::pair<std::string, std::string>> ports = {
        {"0", "nodalink:192.168.4.1"}, {"70000", "nodalink:192.168.4.1"}, {"abc", "nodalink:192.168.4.1"},
        {"8129", "nodalink:192.168.4.1:8129"}};
    for (const auto& [value, selector] : ports) {
        EnvVar port("KARV_NODALINK_PORT", value);
        EXPECT_EQ(NodalinkCanDevice::knownAccessPoint().selector, selector) << value;
    }
}

TEST(NodalinkCanDevice, AccessPointJoinedFromLeases) {
    karv::testing::TempDirForTest dir;
    const auto networkd = dir.path() / "networkd";
    const auto nm = dir.path() / "nm";
    std::filesystem::create_directories(networkd);
    std::filesystem::create_directories(nm);
    // Points the lease scan at empty temporary directories; the system paths are set back at the
    // end.
    NodalinkCanDevice::setLeaseDirectories(networkd.string(), nm.string());
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(false));
    // A lease from another server does not count as joined.
    std::ofstream(networkd / "3") << "ADDRESS=192.168.4.2\nSERVER_ADDRESS=10.0.0.1\n";
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(false));
    std::ofstream(nm / "dhclient-x-wlan0.lease") << "lease {\n  option dhcp-server-identifier 192.168.4.1;\n}\n";
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(true));
    std::filesystem::remove(nm / "dhclient-x-wlan0.lease");
    // The key=value form counts as well.
    std::ofstream(nm / "internal-x-wlan0.lease") << "ADDRESS=192.168.4.2\nSERVER_ADDRESS=192.168.4.1\n";
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(true));
    std::filesystem::remove(nm / "internal-x-wlan0.lease");
    // The same form counts in the networkd directory too.
    std::ofstream(networkd / "4") << "SERVER_ADDRESS=192.168.4.1\n";
    EXPECT_EQ(NodalinkCanDevice::accessPointJoined(), std::optional<bool>(true));
    NodalinkCanDevice::setLeaseDirectories("/run/systemd/netif/leases", "/var/lib/NetworkManager");
}

TEST(NodalinkCanDevice, ThroughTheFactory) {
    FakeNodalinkAdapter fake;
    std::string error;
    // On failure the factory returns null and puts the reason into error.
    auto device = karv::desktop::openDesktopCanDevice(fake.selector(), 500000u, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_TRUE(device->isOpen());
    EXPECT_TRUE(device->linkRoundTrip().has_value());
    // A bare scheme resolves to the default access point address.
    EXPECT_EQ(karv::desktop::resolveCanSelector("nodalink"), "nodalink:192.168.4.1");
    std::string refused;
    EXPECT_EQ(karv::desktop::openDesktopCanDevice("nodalink:", 0u, refused), nullptr);
    EXPECT_EQ(refused, "Nodalink selector must be nodalink:<host>[:<port>]");
}
