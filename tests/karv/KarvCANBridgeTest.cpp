// Runs the built karv program in CAN bridge mode against adapters on
// loopback: a scripted OpenPort 2.0 behind a socat pty pair. Every wait is
// bounded; a program still running at the end is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"
#include "devices/NodalinkTestSupport.h"
#include "devices/OpenPortTestSupport.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"
#include "net/nodalink/LZ4Block.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TestHelpers.h"

using karv::nodalink::PDU;
using karv::nodalink::PDUType;
using karv::testing::FakeNodalinkAdapter;
using karv::testing::FakeOpenPort;
using karv::testing::runProgram;
using karv::testing::SocatPtyPair;
using namespace std::chrono_literals;

namespace {

// The demo vehicle file is found under KARV_SOURCE_DIR.
const std::string kDemoVehicle = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json";

// Console lines without their time stamp: "E karvelopp  message".
std::vector<std::string> logLines(const std::string& out) {
    // The timestamp is stripped so lines compare as "E karvelopp  message".
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string& line : karv::testing::splitLines(out)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

// karv in bridge mode as a child process; its output goes to a file.
class BridgeKarv : public karv::testing::ChildProcess {
public:
    // Starts KARV_PROGRAM with the given arguments and extra environment. Output is read back with
    // waitForOut() and out().
    explicit BridgeKarv(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : ChildProcess(KARV_PROGRAM, args, Errors::Merged, env) {}
};

// The selector must be refused at start-up: exit status 1 within 30 seconds and exactly one
// console line, an error on the karvelopp channel with the given text.
void expectRefused(const std::string& selector, const std::string& message) {
    const auto r = runProgram(KARV_PROGRAM, {"--vehicle", kDemoVehicle, "--socketcan", selector}, 30.0);
    EXPECT_EQ(r.status, 1) << selector << "\n" << r.out << r.err;
    const auto lines = logLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << selector << "\n" << r.out;
    EXPECT_EQ(lines[0], "E karvelopp  " + message) << selector;
}

// Each byte becomes two upper-case hex digits and a space, and the last space is dropped. For
// example, {0x1F, 0x10} gives "1F 10", and an empty input gives "". The 4-byte buffer holds two
// digits, the space and the terminator.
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

// The open of a Nodalink session, PDU by PDU: the first ping with 13 zero
// bytes, eight timed pings of 13 x k, the raw channel at 500000 bit/s and the
// pass-all arbitration.
void expectNodalinkOpen(const std::vector<PDU>& got, const std::string& what) {
    // The open sequence takes 11 PDUs: index 0 is the first ping, 1 to 8 are the timed pings, 9 is
    // the channel and 10 is the arbitration.
    ASSERT_GE(got.size(), 11u) << what;
    EXPECT_EQ(hexOf(got[0].frame()), "1F 10 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 00") << what;
    for (int k = 1; k <= 8; ++k) {
        EXPECT_TRUE(got[k].is(PDUType::Ping)) << what;
        EXPECT_EQ(got[k].payload, std::vector<uint8_t>(13, uint8_t(k))) << what;
    }
    EXPECT_EQ(hexOf(got[9].frame()), "1F 30 00 06 00 00 07 A1 20 00") << what;
    EXPECT_EQ(hexOf(got[10].frame()), "1F 34 00 0F 00 00 00 00 00 00 00 00 07 00 00 00 07 00 00") << what;
}

// Looks for a Query PDU whose payload, read as text, is "can_bus_health". The end-to-end test
// waits for it before inspecting the open PDUs.
bool hasHealthQuery(FakeNodalinkAdapter& fake) {
    for (const PDU& q : fake.receivedOfType(PDUType::Query)) {
        if (std::string(q.payload.begin(), q.payload.end()) == "can_bus_health") return true;
    }
    return false;
}

// Hands a tester's request for the engine to the bridge and checks that the
// engine's answer goes out: arbitration for 0x7E8 (only when another
// identifier was in force), then a Send of the answer.
void expectAnswered(FakeNodalinkAdapter& fake, const PDU& request, uint8_t service, bool newArbitration,
                    const std::string& what) {
    // Clearing first makes the indices below refer only to traffic caused by this request.
    fake.clear();
    fake.push(request);
    ASSERT_TRUE(fake.waitFor([&] { return !fake.receivedOfType(PDUType::Send).empty(); })) << what;
    const auto got = fake.received();
    // got.size() marks "not seen". The loop keeps only the first index of each type.
    size_t arbitration = got.size();
    size_t sendAt = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].is(PDUType::SetArbitration) && arbitration == got.size()) arbitration = i;
        if (got[i].is(PDUType::Send) && sendAt == got.size()) sendAt = i;
    }
    if (newArbitration) {
        ASSERT_LT(arbitration, sendAt) << what;
        size_t next = 0;
        // The arbitration payload is parsed from offset 1; next receives the position after it.
        const auto a = karv::nodalink::Arbitration::fromPayload(got[arbitration].payload, 1, next);
        EXPECT_EQ(a.txId, 0x7E8u) << what;
    } else {
        // When the identifier is already in force, no arbitration may appear at all.
        EXPECT_EQ(arbitration, got.size()) << what << ": no second arbitration for the same identifier";
    }
    const auto& send = got[sendAt].payload;
    ASSERT_GE(send.size(), 4u) << what;
    EXPECT_EQ(send[0], 0);                                  // the channel
    // A positive answer is the service plus 0x40, so 0x10 gives 0x50.
    EXPECT_EQ(send[2], static_cast<uint8_t>(service + 0x40)) << what;  // positive answer
}

}  // namespace

TEST(KarvCANBridge, NodalinkEndToEnd) {
    FakeNodalinkAdapter fake;
    const std::string selector = fake.selector();
    BridgeKarv karv({"--vehicle", kDemoVehicle, "--socketcan", selector});
    ASSERT_TRUE(karv.waitForOut("Karvelo++ desktop CAN bridge listening on " + selector, 20s)) << karv.out();
    ASSERT_TRUE(fake.waitFor([&] { return hasHealthQuery(fake); })) << karv.out();
    expectNodalinkOpen(fake.received(), "first open");

    // A tester's request on the adapter's bus, plain and compressed.
    expectAnswered(fake, PDU::received(0, 0x7E0, 0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}), 0x10, true, "received");
    // The second request is sent compressed. The answer reuses 0x7E8, which is now in force, so no
    // new arbitration is expected.
    const std::vector<uint8_t> raw{0x02, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    expectAnswered(fake,
                   PDU::receivedCompressed(0, 0x7E0, 0, static_cast<uint16_t>(raw.size()),
                                           karv::nodalink::lz4EncodeBlock(raw)),
                   0x3E, false, "received compressed");

    // The adapter drops the link: one warning, a full second open, restored.
    fake.clear();
    // After the drop, exactly one warning on the "External CAN" channel is expected. The reconnect
    // must repeat the whole open sequence and be announced as an info line on the same channel.
    fake.dropClient();
    ASSERT_TRUE(karv.waitForOut("; reconnecting to the same adapter", 10s)) << karv.out();
    ASSERT_TRUE(karv.waitForOut("CAN adapter reconnected; configuration restored", 20s)) << karv.out();
    EXPECT_EQ(fake.connections(), 2);
    expectNodalinkOpen(fake.received(), "second open");
    const auto lines = logLines(karv.out());
    int warnings = 0;
    for (const std::string& line : lines) {
        if (line.find("; reconnecting to the same adapter") == std::string::npos) continue;
        ++warnings;
        EXPECT_EQ(line.rfind("W External CAN", 0), 0u) << line;
    }
    EXPECT_EQ(warnings, 1) << karv.out();
    for (const std::string& line : lines) {
        if (line.find("CAN adapter reconnected") != std::string::npos) {
            EXPECT_EQ(line.rfind("I External CAN", 0), 0u) << line;
        }
    }
    // The reconnect's open sets the pass-all arbitration again, so 0x7E8 needs a fresh
    // arbitration.
    expectAnswered(fake, PDU::received(0, 0x7E0, 0, {0x02, 0x10, 0x01, 0, 0, 0, 0, 0}), 0x10, true, "after reconnect");

    fake.clear();
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s));
    EXPECT_EQ(*karv.status, 0) << karv.out();
    EXPECT_TRUE(fake.waitFor([&] { return !fake.receivedOfType(PDUType::CloseChannel).empty(); }));
}

TEST(KarvCANBridge, RefusedSelectors) {
    expectRefused("socketcan:can0", "no desktop CAN backend matched interface 'can0'");
    expectRefused("socketcan", "No CAN adapter matches 'socketcan'");
    expectRefused("gs_usb", "No CAN adapter matches 'gs_usb'");
    expectRefused("peak_usb_fd", "No CAN adapter matches 'peak_usb_fd'");
    expectRefused("toucan", "No CAN adapter matches 'toucan'");
    expectRefused("/dev/null", "no desktop CAN backend matched interface '/dev/null'");
    expectRefused("openport:/dev/null", "tcgetattr(/dev/null): Inappropriate ioctl for device");
    expectRefused("nodalink:", "Nodalink selector must be nodalink:<host>[:<port>]");
    // Port 0 is rejected as a malformed selector, while a free port with nothing listening gets
    // "Connection refused".
    expectRefused("nodalink:127.0.0.1:0", "Nodalink selector must be nodalink:<host>[:<port>]");
    const uint16_t closed = karv::testing::freePort();
    expectRefused("nodalink:127.0.0.1:" + std::to_string(closed),
                  "Cannot reach Nodalink adapter at 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
    // The bare and numbered selectors are checked only when enumerate() finds no adapter, because
    // a present adapter would be matched.
    if (karv::desktop::OpenPortSerialTransport::enumerate().empty()) {
        // No OpenPort on the test machine.
        expectRefused("openport", "No CAN adapter matches 'openport'");
        expectRefused("openport:7", "Selected OpenPort adapter is not connected");
    }
    karv::testing::TempDir dir;
    const std::string file = (dir.path() / "plain.txt").string();
    { std::ofstream(file) << "unchanged"; }
    // A plain file given as a serial device fails at tcgetattr. Its unchanged contents show that
    // nothing was written to it.
    expectRefused("openport:" + file, "tcgetattr(" + file + "): Inappropriate ioctl for device");
    EXPECT_EQ(karv::testing::readFile(file), "unchanged");
}

TEST(KarvCANBridge, OpenPortEndToEnd) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    const std::string selector = "openport:" + pty.devicePath();
    BridgeKarv karv({"--vehicle", kDemoVehicle, "--socketcan", selector});
    ASSERT_TRUE(karv.waitForOut("Karvelo++ desktop CAN bridge listening on " + selector, 20s)) << karv.out();
    // The initialisation sequence is checked byte for byte, including the 8 trailing NUL bytes.
    EXPECT_EQ(fake.received(), std::string("\r\n\r\nati\r\nata\r\nato5 2048 500000 0\r\nats5 23 87\r\nats5 24 1\r\n"
                                           "atf5 1 0 4\r\n") +
                                   std::string(8, '\0'));
    fake.clearReceived();
    // A tester's request to the engine arrives from the bus; the engine answers through the adapter.
    fake.write(FakeOpenPort::record('5', 0, 1000, 0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}));
    // The 15 bytes are the 11-byte "att5 12 0\r\n" plus the 4-byte id 00 00 07 E8. The explicit
    // length keeps the embedded NULs from ending the string.
    ASSERT_TRUE(fake.waitFor(std::string("att5 12 0\r\n\x00\x00\x07\xE8", 15), 10s)) << karv.out();
    const std::string rx = fake.received();
    const size_t at = rx.find(std::string("att5 12 0\r\n\x00\x00\x07\xE8", 15));
    // The 8 data bytes follow the 15-byte prefix, so the answer ends at at + 23.
    ASSERT_GE(rx.size(), at + 23);
    // The positive answer to session control, P2 50 ms and P2* 5000 ms, as one frame.
    EXPECT_EQ(hexOf(std::vector<uint8_t>(rx.begin() + static_cast<std::ptrdiff_t>(at + 15),
                                         rx.begin() + static_cast<std::ptrdiff_t>(at + 23))),
              "06 50 03 00 32 01 F4 00");
    EXPECT_EQ(rx.size(), at + 23) << "nothing else went out";
    fake.clearReceived();
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s));
    EXPECT_EQ(*karv.status, 0) << karv.out();
    // On shutdown the adapter must receive the close and reset commands.
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
}

// With --duration-ms 0, the bridge announces it is listening, exits with status 0 and still resets
// the adapter.
TEST(KarvCANBridge, DurationEndsTheBridge) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    const auto r = runProgram(KARV_PROGRAM,
                              {"--vehicle", kDemoVehicle, "--socketcan", "openport:" + pty.devicePath(), "--duration-ms", "0"},
                              30.0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Karvelo++ desktop CAN bridge listening on openport:"), std::string::npos);
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
}

// The Nodalink client driver against karv's own Nodalink adapter emulation.
namespace {

// Sets the variable for the object's lifetime. The destructor unsets it rather than restoring an
// earlier value.
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
    ~EnvVar() { unsetenv(name.c_str()); }
};

// karv --nodalink-tcp on a free loopback port (tried again should another
// program take the port first); nothing when it does not come up.
std::unique_ptr<BridgeKarv> startEmulator(const std::string& vehicle, uint16_t& port) {
    // Each of up to three attempts takes a new free port, in case another program grabbed the port
    // in between. A child that never announces listening is dropped before the next try, and
    // nullptr is returned after three failures.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = karv::testing::freePort();
        auto karv = std::make_unique<BridgeKarv>(std::vector<std::string>{
            "--vehicle", vehicle, "--nodalink-tcp", std::to_string(port), "--nodalink-host", "127.0.0.1",
            "--nodalink-serial", "0123456789AB"});
        if (karv->waitForOut("Karvelo++ Nodalink TCP listening on 127.0.0.1:" + std::to_string(port), 20s)) {
            return karv;
        }
    }
    return nullptr;
}

// A loopback TCP relay between the driver and the emulator that keeps the
// PDUs the emulator sent, so a test can see how they travelled.
class RecordingRelay {
public:
    // Binding loopback port 0 lets the kernel choose a port, which getsockname then reads back.
    // The thread starts only after port_ is known.
    explicit RecordingRelay(uint16_t target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // run() polls in 20 ms slices, so it sees stop_ soon after it is set and join() does not hang.
    ~RecordingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }
    // PDU types the emulator sent, in order.
    std::vector<uint8_t> typesFromEmulator() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> types;
        std::vector<uint8_t> copy = fromEmulator_;
        size_t at = 0;
        while (at + 4 <= copy.size()) {
            if (copy[at] != 0x1F) {
                ++at;
                continue;
            }
            const size_t total = 4 + ((size_t(copy[at + 2]) << 8) | copy[at + 3]);
            if (at + total > copy.size()) break;
            types.push_back(copy[at + 1]);
            at += total;
        }
        return types;
    }

private:
    // Serves a single client. It connects to the emulator only after accepting, and closes both
    // sockets if either step fails.
    void run() {
        pollfd l{listen_, POLLIN, 0};
        while (!stop_ && ::poll(&l, 1, 20) <= 0) {
        }
        if (stop_) return;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (client >= 0) ::close(client);
            ::close(server);
            return;
        }
        // TCP_NODELAY on both legs forwards each small PDU at once instead of batching it.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (!stop_ && open) {
            // A poll timeout just loops back to check stop_ again.
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t chunk[4096];
                // A closed or failed receive on either side ends the relay for both directions.
                const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                // Only bytes from index 1, the emulator's socket, are recorded; everything is
                // still forwarded to the other side.
                if (i == 1) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    fromEmulator_.insert(fromEmulator_.end(), chunk, chunk + n);
                }
                ::send(fds[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
    }

    uint16_t target_;
    uint16_t port_ = 0;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint8_t> fromEmulator_;
};

// The first frame from `id` within the bound.
std::optional<karv::CANFrame> receiveFrom(karv::desktop::ICanDevice& device, uint32_t id,
                                          std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (auto f = device.receive(100ms); f && f->id == id) return f;
    }
    return std::nullopt;
}

}  // namespace

TEST(NodalinkClientAgainstKarv, RequestRoundTripHealthAndIdentity) {
    const std::string vehicle = std::string(KARV_SOURCE_DIR) + "/tests/karv/fixtures/nodalink-uds.json";
    uint16_t port = 0;
    const auto emulator = startEmulator(vehicle, port);
    ASSERT_TRUE(emulator);
    BridgeKarv& karv = *emulator;
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(port);

    // The identity, read before any session (a session keeps the probe off the link).
    {
        EnvVar host("KARV_NODALINK_HOST", "127.0.0.1");
        EnvVar portVar("KARV_NODALINK_PORT", std::to_string(port));
        // The probe cache is reset before and after, so this probe sees the current environment
        // variables and leaves no result for later tests.
        karv::desktop::NodalinkCanDevice::resetProbeCache();
        const auto info = karv::desktop::NodalinkCanDevice::probeAccessPoint(2000ms);
        ASSERT_TRUE(info.has_value()) << karv.out();
        EXPECT_EQ(info->selector, selector);
        EXPECT_EQ(info->vendor, "Orvelle-Works");
        EXPECT_EQ(info->product, "Nodalink");
        EXPECT_EQ(info->model, "NLSIM");
        EXPECT_EQ(info->serial, "0123456789AB");
        EXPECT_EQ(info->firmware, "0.9.999");
        karv::desktop::NodalinkCanDevice::resetProbeCache();
    }

    karv::desktop::NodalinkCanDevice device;
    device.open(selector, karv::desktop::CanOpenOptions{});
    ASSERT_TRUE(device.isOpen());
    const auto rt = device.linkRoundTrip();
    ASSERT_TRUE(rt.has_value());
    // Opening the device measured the link with 8 pings.
    EXPECT_EQ(rt->pings, 8u);
    EXPECT_GT(rt->maxMs, 0.0);
    EXPECT_LE(rt->medianMs, rt->maxMs);

    // A diagnostic session request to the engine, answered through the emulator's bus.
    device.send(karv::CANFrame::classic(0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}));
    const auto answer = receiveFrom(device, 0x7E8, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data[1], 0x50);
    EXPECT_EQ(answer->data[2], 0x03);

    // The emulator's bus health answers the device's poll: no stale record, no error.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) device.receive(50ms);
    const auto health = device.busHealth();
    EXPECT_FALSE(health.stale);
    EXPECT_EQ(health.statusError, "");
    EXPECT_EQ(device.lastError(), "");
    device.close();
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s));
    EXPECT_EQ(*karv.status, 0);
}

TEST(NodalinkClientAgainstKarv, FdSessionReceivesACompressedAnswer) {
    const std::string vehicle = std::string(KARV_SOURCE_DIR) + "/tests/karv/fixtures/nodalink-fd.json";
    uint16_t port = 0;
    const auto emulator = startEmulator(vehicle, port);
    ASSERT_TRUE(emulator);
    BridgeKarv& karv = *emulator;
    RecordingRelay relay(port);
    karv::desktop::NodalinkCanDevice device;
    karv::desktop::CanOpenOptions options;
    options.fd = true;
    // The device connects to the relay rather than the emulator, so the relay sees every PDU the
    // emulator sends.
    device.open("nodalink:127.0.0.1:" + std::to_string(relay.port()), options);
    // Read the long repetitive block: the first frame of the answer fills a
    // 64-byte CAN FD frame with A5, which the emulator sends compressed.
    device.send(karv::CANFrame::fd(0x7E0, {0x03, 0x22, 0xF1, 0xA0}));
    const auto first = receiveFrom(device, 0x7E8, 5s);
    ASSERT_TRUE(first.has_value()) << karv.out();
    ASSERT_EQ(first->length, 64);
    EXPECT_TRUE(first->isFD);
    // A first frame has 1 in its high nibble, and data[2] 0x62 is the positive answer to the 0x22
    // read. Bytes 5 to 63 are the repeated A5 block.
    EXPECT_EQ(first->data[0] & 0xF0, 0x10);  // first frame
    EXPECT_EQ(first->data[2], 0x62);
    for (size_t i = 5; i < 64; ++i) EXPECT_EQ(first->data[i], 0xA5) << i;
    // A ReceivedCompressed PDU must appear among the emulator's PDUs.
    const auto types = relay.typesFromEmulator();
    EXPECT_NE(std::find(types.begin(), types.end(), static_cast<uint8_t>(PDUType::ReceivedCompressed)), types.end())
        << "the answer did not travel compressed";
    device.close();
    ::kill(karv.pid, SIGTERM);
    ASSERT_TRUE(karv.wait(10s));
}
