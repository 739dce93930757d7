// ENET broker client under a sequential load: a broker on loopback sends
// 22 F1 90 (read VIN) as one kind-1 packet, the client's ISO-TP bridge puts
// it on the bus, the emulated UDS ECU answers with a multi-frame message and
// the bridge sends it back as one kind-1 packet. The broker waits for each
// answer before the next request. Compare with BM_DoIPReadVin: the client's
// 100 ms read waits must not show as latency.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"
#include "net/enet/BrokerPacket.h"
#include "net/enet/ENETBrokerClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr int requestsPerRun = 2000;

int listenLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ::listen(fd, 4);
    return fd;
}

// Waits at most `millis` for a pending connection and throws if none arrives or poll fails, so a
// client that never connects ends the run instead of blocking in accept.
int acceptWithin(int listener, int millis) {
    pollfd waitFor{listener, POLLIN, 0};
    if (::poll(&waitFor, 1, millis) <= 0) throw std::runtime_error("the client did not connect");
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Loops because recv may return fewer bytes than asked; a closed peer (zero) or an error,
// including the five-second receive timeout set on the stream, throws.
void readExactly(int fd, uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, out, count, 0);
        if (got <= 0) throw std::runtime_error("stream lost or answer timed out");
        out += got;
        count -= static_cast<size_t>(got);
    }
}

// The broker's port request: one HTTP answer naming the stream port.
void answerPortRequest(int listener, uint16_t streamPort) {
    // The request is read only up to the blank line that ends its headers. The reply sends the
    // client to the stream listener on loopback, and the socket is closed right after it.
    const int fd = acceptWithin(listener, 10000);
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
    }
    const std::string body = "{\"vehicle\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(streamPort) +
                             "},\"tester\":{\"ip\":\"127.0.0.1\",\"port\":1}}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// Expects a sorted, non-empty vector and takes the element at index q times the size, clamped to
// the last one: with 2000 samples, q 0.50 picks index 1000 and q 0.99 index 1980.
double percentile(std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

void BM_ENETBrokerReadVin(benchmark::State& state) {
    karv::bench::VinEngineBus engine;
    karv::VirtualBus& bus = engine.bus;

    uint16_t httpPort = 0;
    uint16_t streamPort = 0;
    // Both listeners exist before the client starts, so the HTTP port can go into the broker URL
    // and the stream port into the HTTP answer.
    const int httpListener = listenLoopback(httpPort);
    const int streamListener = listenLoopback(streamPort);
    karv::desktop::ENETBrokerClient client;
    int stream = -1;
    try {
        client.start(bus, "WBA0BENCH00000001", "http://127.0.0.1:" + std::to_string(httpPort), "isotp");
        bus.attach(client);
        // The port request is answered on this thread only after start has returned, and the
        // stream connection is accepted after that; each wait gives up after 10 seconds.
        answerPortRequest(httpListener, streamPort);
        stream = acceptWithin(streamListener, 10000);
        int one = 1;
        ::setsockopt(stream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A lost answer makes recv fail after five seconds, so readExactly throws instead of
        // hanging the loop.
        timeval limit{5, 0};
        ::setsockopt(stream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    } catch (const std::exception& error) {
        // The stream then stays at -1 and the loop below breaks on its first pass, so the cleanup
        // after it still runs.
        state.SkipWithError(error.what());
    }

    const Bytes request = karv::enet::BrokerPacket{1, false, 0x7E0, 0, {0x22, 0xF1, 0x90}}.encode();
    Bytes header(karv::enet::BrokerPacket::headerSize);
    Bytes payload;
    std::vector<double> micros;
    micros.reserve(requestsPerRun);
    for (auto _ : state) {
        if (stream < 0) break;
        const auto start = SteadyClock::now();
        try {
            if (::send(stream, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                throw std::runtime_error("send failed");
            }
            readExactly(stream, header.data(), header.size());
            // The payload is read to exactly the length the header announces, so the next request
            // starts on a packet boundary.
            payload.resize(karv::enet::BrokerPacket::announcedLength(header.data()));
            readExactly(stream, payload.data(), payload.size());
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        // A read-VIN answer is a kind-1 packet of 20 bytes: 62 F1 90 and the 17-byte VIN. The
        // sample is already recorded when this check fails.
        if (header[1] != 1 || payload.size() != 20 || payload[0] != 0x62) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    client.stop();
    bus.detach(client);
    if (stream >= 0) ::close(stream);
    ::close(streamListener);
    ::close(httpListener);

    // percentile needs at least one sample. Items processed counts only recorded round trips, not
    // the iterations asked for.
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = percentile(micros, 0.50);
        state.counters["p90_us"] = percentile(micros, 0.90);
        state.counters["p99_us"] = percentile(micros, 0.99);
        state.counters["max_us"] = micros.back();
    }
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}
BENCHMARK(BM_ENETBrokerReadVin)->Iterations(requestsPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
