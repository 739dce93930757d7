#pragma once
// Pieces the control-server benchmarks share: a server thread for a runtime,
// a line client over loopback and the latency counters.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "karv/app/ControlRuntime.h"
#include "karv/app/ControlTCPServer.h"

namespace karv::bench {

// The control server for `runtime` on 127.0.0.1 in a thread of this process,
// stopped at destruction.
class ControlServerThread {
public:
    explicit ControlServerThread(karv::app::ControlRuntime& runtime) {
        thread_ = std::thread([this, &runtime] {
            karv::app::runControlTCPServer(runtime, 0, "127.0.0.1", std::nullopt, &stop_,
                                           [this](uint16_t bound) { port_ = bound; });
        });
        while (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ControlServerThread() {
        stop_ = true;
        thread_.join();
    }
    ControlServerThread(const ControlServerThread&) = delete;
    ControlServerThread& operator=(const ControlServerThread&) = delete;
    uint16_t port() const { return port_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::thread thread_;
};

// A TCP connection to 127.0.0.1:port without Nagle's delay; aborts when refused.
inline int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<size_t>(n);
    }
}

// Reads one line (the reply) into `buffer`, keeping what follows it.
inline bool readLine(int fd, std::string& buffer) {
    for (;;) {
        const size_t newline = buffer.find('\n');
        if (newline != std::string::npos) {
            buffer.erase(0, newline + 1);
            return true;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// The "p50_us" and "p99_us" counters of round-trip samples in microseconds.
inline void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace karv::bench
