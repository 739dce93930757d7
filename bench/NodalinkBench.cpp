// The Nodalink front ends under load, beside the bare bus (BusBench) and the
// DoIP round trip (DoIPBench) of the same run:
// - classic frames put on the bus and delivered to a loopback Nodalink client
//   on a raw channel, each as a Received notification;
// - the same frames mirrored to 1 and 8 logger clients;
// - Send 22 F1 90 on an ISO-TP channel to its Received answer, one request at
//   a time, with latency percentiles.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"
#include "net/nodalink/LoggerParticipant.h"
#include "net/nodalink/NodalinkLoggerTCPServer.h"
#include "net/nodalink/NodalinkTCPServer.h"
#include "net/nodalink/PDU.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using karv::nodalink::Arbitration;
using karv::nodalink::PDU;
using karv::nodalink::PDUType;

// This fixes the iteration count of the VIN benchmark and the size reserved for its latency
// samples.
constexpr int requestsPerRun = 2000;

// The tester listens to no identifiers and serves only as the source of frames for receiveFrom.
class Tester : public karv::Participant {
public:
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const karv::CANFrame&, karv::VirtualBus&) override {}
};

// TCP_NODELAY sends small PDUs at once. The 5 s receive timeout makes a silent server surface as a
// recv failure rather than a hang. A failed connect closes the socket and throws.
int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// recv may return fewer bytes than asked for, so this loops. Both 0 (peer closed) and a negative
// result (such as the timeout) throw.
void readExactly(int fd, uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, out, count, 0);
        if (got <= 0) throw std::runtime_error("connection lost or answer timed out");
        out += got;
        count -= static_cast<size_t>(got);
    }
}

// This reads back exactly one PDU: a 4-byte header whose bytes 2 and 3 give the payload length,
// high byte first. A header ending 00 12, for example, means 18 more bytes. The PDU returned is
// whatever arrives first.
PDU exchange(int fd, const PDU& request) {
    const Bytes wire = request.frame();
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
        throw std::runtime_error("send failed");
    }
    uint8_t header[4];
    readExactly(fd, header, 4);
    Bytes bytes(header, header + 4);
    bytes.resize(4 + ((size_t(header[2]) << 8) | header[3]));
    readExactly(fd, bytes.data() + 4, bytes.size() - 4);
    return PDU::fromBytes(bytes);
}

// Reads and counts bytes until told to stop.
class Drain {
public:
    // `worker` is declared after `fd` and `done`, so both are initialised before the thread starts
    // reading them.
    explicit Drain(int fd) : fd(fd), worker([this] { run(); }) {}
    // Joining waits at most about one 10 ms poll for the loop to see `done`.
    ~Drain() {
        done = true;
        worker.join();
    }
    std::atomic<uint64_t> bytes{0};

private:
    void run() {
        std::vector<uint8_t> buffer(1 << 16);
        while (!done) {
            pollfd waitFor{fd, POLLIN, 0};
            // The 10 ms poll timeout lets the loop recheck `done` even when no data arrives.
            if (::poll(&waitFor, 1, 10) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) bytes += static_cast<uint64_t>(got);
            // A receive of 0 bytes means the peer closed the connection, which ends the reader.
            if (got == 0) break;
        }
    }
    int fd;
    std::atomic<bool> done{false};
    std::thread worker;
};

// This checks every 1 ms for up to 10 s and returns whether the target count was reached.
bool waitForBytes(const std::atomic<uint64_t>& bytes, uint64_t target) {
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    while (bytes < target && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bytes >= target;
}

const karv::CANFrame kFrame = karv::CANFrame::classic(0x7E8, {0x10, 0x14, 0x62, 0xF1, 0x90, 0x57, 0x42, 0x41});

// The channel number in SetArbitration is the first payload byte of the OpenChannel answer.
void BM_NodalinkRawToClient(benchmark::State& state) {
    karv::VirtualBus bus;
    Tester tester;
    bus.attach(tester);
    karv::desktop::NodalinkTCPServer server;
    bus.attach(server);
    server.start(bus, "127.0.0.1", 0);
    int fd = -1;
    try {
        fd = connectLoopback(server.boundPort());
        const PDU opened = exchange(fd, PDU(PDUType::OpenChannel, {0, 0, 0x07, 0xA1, 0x20, 0}));
        const Bytes arbitration = Arbitration{0x7E0, 0, 0, 0, 0}.toPayload();
        Bytes payload = {opened.payload.at(0)};
        payload.insert(payload.end(), arbitration.begin(), arbitration.end());
        exchange(fd, PDU(PDUType::SetArbitration, payload));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    uint64_t delivered = 0;
    {
        // The Drain lives in this block so that its destructor joins the reader before the socket
        // is closed below.
        Drain drain(fd);
        for (auto _ : state) {
            bus.receiveFrom(tester, kFrame);
        }
        // Each frame arrives as an 18-byte Received.
        const uint64_t expected = state.iterations() * 18;
        if (!waitForBytes(drain.bytes, expected)) state.SkipWithError("client fell behind and was dropped");
        delivered = drain.bytes / 18;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["delivered"] = static_cast<double>(delivered);
    if (fd >= 0) ::close(fd);
    server.stop();
    bus.detach(server);
    bus.detach(tester);
}
BENCHMARK(BM_NodalinkRawToClient)->UseRealTime();

void BM_NodalinkLoggerClients(benchmark::State& state) {
    // The argument gives the number of logger clients: 1 or 8.
    const auto clientCount = static_cast<size_t>(state.range(0));
    karv::SystemClock clock;
    karv::VirtualBus bus;
    Tester tester;
    bus.attach(tester);
    karv::desktop::NodalinkLoggerTCPServer server;
    karv::nodalink::LoggerParticipant participant(clock, server);
    bus.attach(participant);
    server.start("127.0.0.1", 0);
    std::vector<int> fds;
    std::vector<std::unique_ptr<Drain>> drains;
    try {
        for (size_t i = 0; i < clientCount; ++i) fds.push_back(connectLoopback(server.boundPort()));
        const auto end = SteadyClock::now() + std::chrono::seconds(5);
        // This waits up to 5 s for the server to report every client before the frames are sent.
        while (server.clientCount() < clientCount && SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int fd : fds) drains.push_back(std::make_unique<Drain>(fd));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    for (auto _ : state) {
        bus.receiveFrom(tester, kFrame);
    }
    // Each record of an 8-byte frame is 22 bytes; whatever was dropped does not come.
    const uint64_t dropped = server.droppedRecordCount();
    // For example, 1000 iterations to 8 clients with 100 dropped records expect (8000 − 100) × 22
    // = 173800 bytes.
    const uint64_t expected = (state.iterations() * clientCount - dropped) * 22;
    auto total = [&] {
        uint64_t sum = 0;
        for (const auto& drain : drains) sum += drain->bytes;
        return sum;
    };
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    while (total() < expected && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetItemsProcessed(state.iterations());
    state.counters["records_delivered"] = static_cast<double>(total() / 22);
    state.counters["records_dropped"] = static_cast<double>(dropped);
    // The drains are cleared first so that every reader thread is joined before its socket is
    // closed.
    drains.clear();
    for (int fd : fds) ::close(fd);
    server.stop();
    bus.detach(participant);
    bus.detach(tester);
}
BENCHMARK(BM_NodalinkLoggerClients)->Arg(1)->Arg(8)->UseRealTime();

using karv::bench::Percentiles;
using karv::bench::percentilesOf;

void BM_NodalinkReadVin(benchmark::State& state) {
    karv::bench::VinEngineBus engine;
    karv::VirtualBus& bus = engine.bus;
    karv::desktop::NodalinkTCPServer server;
    bus.attach(server);
    server.start(bus, "127.0.0.1", 0);

    int fd = -1;
    uint8_t channel = 0;
    try {
        fd = connectLoopback(server.boundPort());
        // The channel used in every later PDU is the first payload byte of the OpenChannel answer.
        channel = exchange(fd, PDU(PDUType::OpenChannel, {1, 0, 0x07, 0xA1, 0x20, 0})).payload.at(0);
        const Bytes arbitration = Arbitration{0x7E0, 0x7E8, 0x7FF, 0, 0}.toPayload();
        Bytes payload = {channel};
        payload.insert(payload.end(), arbitration.begin(), arbitration.end());
        exchange(fd, PDU(PDUType::SetArbitration, payload));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    const PDU request(PDUType::Send, {channel, 0x22, 0xF1, 0x90});
    std::vector<double> micros;
    micros.reserve(requestsPerRun);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        try {
            PDU answer = exchange(fd, request);  // the Ack
            // Any PDUs between the first reply and Received are read and discarded.
            while (!answer.is(PDUType::Received)) {
                uint8_t header[4];
                readExactly(fd, header, 4);
                Bytes bytes(header, header + 4);
                bytes.resize(4 + ((size_t(header[2]) << 8) | header[3]));
                readExactly(fd, bytes.data() + 4, bytes.size() - 4);
                answer = PDU::fromBytes(bytes);
            }
            // The Received payload must be 6 bytes ahead of the 20-byte answer. The answer must
            // start with 0x62, which is 0x22 + 0x40, the positive reply to the request's service.
            if (answer.payload.size() != 6 + 20 || answer.payload[6] != 0x62) {
                state.SkipWithError("unexpected answer");
                break;
            }
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        // A sample is recorded only for an exchange that succeeded, timed from just before the
        // send to the accepted Received.
        micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    if (fd >= 0) ::close(fd);
    server.stop();
    bus.detach(server);
    // The percentiles are computed from the samples after the loop and reported in microseconds.
    const Percentiles p = percentilesOf(micros);
    state.counters["p50_us"] = p.p50;
    state.counters["p90_us"] = p.p90;
    state.counters["p99_us"] = p.p99;
    state.counters["max_us"] = p.max;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodalinkReadVin)->Iterations(requestsPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
