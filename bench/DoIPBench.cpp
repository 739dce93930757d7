// DoIP front end under a sequential load: one tester on loopback sends
// 22 F1 90 (read VIN, a multi-frame answer) to an emulated UDS ECU and waits
// for each answer before the next request. Beside it, the round trip of a
// bare TCP echo on the same machine, the floor any TCP front end sits on, and
// a plain server that answers each request with an acknowledgement and an
// answer of the DoIP server's sizes in two sends, measured interleaved.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"
#include "net/DoIPMessages.h"
#include "net/DoIPServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t tester = 0x0E80;
constexpr int requestsPerRun = 2000;

int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval limit{5, 0};  // a lost answer ends the run instead of hanging it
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

void sendAll(int fd, const Bytes& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("send failed");
    }
}

void readExactly(int fd, uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, out, count, 0);
        if (got <= 0) throw std::runtime_error("connection lost or answer timed out");
        out += got;
        count -= static_cast<size_t>(got);
    }
}

// Returns the payload type of one DoIP message read from the stream.
uint16_t readDoIP(int fd, Bytes& body) {
    uint8_t header[8];
    readExactly(fd, header, sizeof(header));
    const uint32_t length = (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) | (uint32_t(header[6]) << 8) |
                            uint32_t(header[7]);
    body.resize(length);
    readExactly(fd, body.data(), length);
    return static_cast<uint16_t>((header[2] << 8) | header[3]);
}

using karv::bench::Percentiles;
using karv::bench::percentilesOf;

void report(benchmark::State& state, const Percentiles& p) {
    state.counters["p50_us"] = p.p50;
    state.counters["p90_us"] = p.p90;
    state.counters["p99_us"] = p.p99;
    state.counters["max_us"] = p.max;
    state.SetItemsProcessed(state.iterations());
}

double elapsedMicros(SteadyClock::time_point since) {
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - since).count();
}

// A bare TCP echo on loopback: one client, every byte sent straight back.
class EchoServer {
public:
    EchoServer() {
        listener = karv::bench::bindLoopback(SOCK_STREAM, port);
        ::listen(listener, 1);
        worker = std::thread([this] {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            uint8_t buffer[2048];
            for (;;) {
                const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0 || ::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
            }
            ::close(client);
        });
    }
    ~EchoServer() {
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    uint16_t port = 0;

private:
    int listener = -1;
    std::thread worker;
};

// Round trips of `size`-byte messages through the echo; latencies in microseconds.
std::vector<double> echoRoundTrips(size_t size, int count) {
    EchoServer echo;
    const int fd = connectLoopback(echo.port);
    Bytes message(size, 0x5A);
    Bytes answer(size);
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = SteadyClock::now();
        sendAll(fd, message);
        readExactly(fd, answer.data(), answer.size());
        micros.push_back(elapsedMicros(start));
    }
    ::close(fd);
    return micros;
}

const Bytes readVinRequest = karv::doip::diagnosticMessage(tester, 0x07E0, {0x22, 0xF1, 0x90});

void BM_TcpEchoRoundTrip(benchmark::State& state) {
    EchoServer echo;
    const int fd = connectLoopback(echo.port);
    Bytes answer(readVinRequest.size());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        try {
            sendAll(fd, readVinRequest);
            readExactly(fd, answer.data(), answer.size());
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        micros.push_back(elapsedMicros(start));
    }
    ::close(fd);
    report(state, percentilesOf(micros));
}
BENCHMARK(BM_TcpEchoRoundTrip)->Iterations(requestsPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DoIPReadVin(benchmark::State& state) {
    karv::bench::VinEngineBus engine;
    karv::VirtualBus& bus = engine.bus;

    karv::desktop::DoIPServer server;
    server.setReplyRoutes({{0x7E8, 0x7E0}});
    server.start(bus, "127.0.0.1", 0, 0);
    bus.attach(server);

    // A lost connection or answer ends the run with an error instead of
    // escaping the benchmark with the server and the timer thread running.
    int fd = -1;
    Bytes body;
    try {
        fd = connectLoopback(server.tcpPort());
        sendAll(fd, {0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, uint8_t(tester >> 8), uint8_t(tester), 0, 0, 0, 0,
                     0});
        if (readDoIP(fd, body) != karv::doip::routingActivationResponseType || body.size() < 5 || body[4] != 0x10) {
            state.SkipWithError("routing activation failed");
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }

    std::vector<double> micros;
    micros.reserve(requestsPerRun);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        try {
            sendAll(fd, readVinRequest);
            // The acknowledgement, then the answer: 62 F1 90 and the 17-byte VIN.
            while (readDoIP(fd, body) != karv::doip::diagnosticMessageType) {
            }
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        micros.push_back(elapsedMicros(start));
        if (body.size() != 4 + 20 || body[4] != 0x62) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    server.stop();
    bus.detach(server);

    const Percentiles doip = percentilesOf(micros);
    report(state, doip);
    // The physical floor measured in the same run, with the same request size.
    Percentiles echo;
    try {
        echo = percentilesOf(echoRoundTrips(readVinRequest.size(), requestsPerRun));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    state.counters["echo_p50_us"] = echo.p50;
    state.counters["p50_vs_echo"] = echo.p50 > 0 ? doip.p50 / echo.p50 : 0;
}
BENCHMARK(BM_DoIPReadVin)->Iterations(requestsPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A plain blocking TCP server: reads one DoIP message, sends a 13-byte
// acknowledgement and a 32-byte answer (the sizes the DoIP server sends for
// 22 F1 90), each in its own send.
class TwoSendServer {
public:
    TwoSendServer() {
        listener = karv::bench::bindLoopback(SOCK_STREAM, port);
        ::listen(listener, 1);
        worker = std::thread([this] { serve(); });
    }
    ~TwoSendServer() {
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    uint16_t port = 0;

private:
    void serve() {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) return;
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const Bytes ack = karv::doip::diagnosticAck(0x07E0, tester);
        const Bytes answer = karv::doip::diagnosticMessage(
            0x07E0, tester, {0x62, 0xF1, 0x90, 'W', 'B', 'A', '0', 'B', 'E', 'N', 'C', 'H', '0', '0', '0', '0', '0', '0', '0', '1'});
        uint8_t buffer[2048];
        size_t held = 0;
        for (;;) {
            const ssize_t got = ::recv(client, buffer + held, sizeof(buffer) - held, 0);
            if (got <= 0) break;
            held += static_cast<size_t>(got);
            while (held >= 8) {
                const size_t size = 8 + ((size_t(buffer[4]) << 24) | (size_t(buffer[5]) << 16) |
                                         (size_t(buffer[6]) << 8) | size_t(buffer[7]));
                if (held < size) break;
                std::memmove(buffer, buffer + size, held - size);
                held -= size;
                if (::send(client, ack.data(), ack.size(), MSG_NOSIGNAL) <= 0 ||
                    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) {
                    ::close(client);
                    return;
                }
            }
        }
        ::close(client);
    }

    int listener = -1;
    std::thread worker;
};

// One read-VIN round trip: the request, then messages up to the answer.
double readVinRoundTrip(int fd, Bytes& body) {
    const auto start = SteadyClock::now();
    sendAll(fd, readVinRequest);
    while (readDoIP(fd, body) != karv::doip::diagnosticMessageType) {
    }
    const double micros = elapsedMicros(start);
    if (body.size() != 4 + 20 || body[4] != 0x62) throw std::runtime_error("unexpected answer");
    return micros;
}

// The DoIP server and the two-send server alternately, in blocks, so both see
// the same machine load; ratios of their percentiles.
void BM_DoIPReadVinVersusTwoSendServer(benchmark::State& state) {
    constexpr int blockSize = 100;
    karv::bench::VinEngineBus engine;
    karv::desktop::DoIPServer server;
    server.setReplyRoutes({{0x7E8, 0x7E0}});
    server.start(engine.bus, "127.0.0.1", 0, 0);
    engine.bus.attach(server);
    TwoSendServer plain;

    int doipFd = -1;
    int plainFd = -1;
    std::vector<double> doipMicros;
    std::vector<double> plainMicros;
    Bytes body;
    try {
        doipFd = connectLoopback(server.tcpPort());
        plainFd = connectLoopback(plain.port);
        sendAll(doipFd, {0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, uint8_t(tester >> 8), uint8_t(tester), 0, 0,
                         0, 0, 0});
        if (readDoIP(doipFd, body) != karv::doip::routingActivationResponseType) {
            throw std::runtime_error("routing activation failed");
        }
        for (auto _ : state) {
            for (int i = 0; i < blockSize; ++i) doipMicros.push_back(readVinRoundTrip(doipFd, body));
            for (int i = 0; i < blockSize; ++i) plainMicros.push_back(readVinRoundTrip(plainFd, body));
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    if (doipFd >= 0) ::close(doipFd);
    if (plainFd >= 0) ::close(plainFd);
    server.stop();
    engine.bus.detach(server);

    const Percentiles doip = percentilesOf(doipMicros);
    const Percentiles reference = percentilesOf(plainMicros);
    state.counters["p50_us"] = doip.p50;
    state.counters["p99_us"] = doip.p99;
    state.counters["plain_p50_us"] = reference.p50;
    state.counters["plain_p99_us"] = reference.p99;
    state.counters["p50_vs_plain"] = reference.p50 > 0 ? doip.p50 / reference.p50 : 0;
    state.counters["p99_vs_plain"] = reference.p99 > 0 ? doip.p99 / reference.p99 : 0;
}
BENCHMARK(BM_DoIPReadVinVersusTwoSendServer)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
