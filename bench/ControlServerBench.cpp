// The control server: request round trips over loopback beside a bare TCP
// echo, lateness of due bus tasks while the control loop runs (idle and with
// eight subscribers), how long one status capture holds the runtime mutex
// against the time its render takes outside it, and "hello" round trips
// under DoIP traffic with and without eight subscribers, interleaved.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ControlBenchSupport.h"
#include "karv/app/StatusDocument.h"
#include "model/Participant.h"

namespace {

using Clock = std::chrono::steady_clock;
using karv::bench::connectTo;
using karv::bench::readLine;
using karv::bench::reportPercentiles;
using karv::bench::sendAll;

std::string demoVehicle() { return std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json"; }

// A control server on 127.0.0.1 in a thread of this process.
struct Server {
    karv::app::ControlRuntime runtime;
    karv::bench::ControlServerThread thread{runtime};
    uint16_t port = thread.port();

    explicit Server(std::string vehicle) : runtime(std::move(vehicle)) {}
};

void roundTrips(benchmark::State& state, std::string const& method, bool withVehicle) {
    Server server(withVehicle ? demoVehicle() : "");
    if (withVehicle) {
        // A full trace ring: the status carries all 256 frames.
        std::lock_guard lock(server.runtime.runtimeMutex);
        for (int i = 0; i < 300; ++i) {
            server.runtime.bus.appendTrace(karv::TraceDirection::Tx,
                                           karv::CANFrame::classic(0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}));
        }
    }
    int const fd = connectTo(server.port);
    std::string const request = R"({"id":1,"method":")" + method + R"("})" "\n";
    std::string buffer;
    std::vector<double> samples;
    for (auto _ : state) {
        auto const start = Clock::now();
        sendAll(fd, request);
        if (!readLine(fd, buffer)) std::abort();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    reportPercentiles(state, samples);
}

void BM_ControlHealthRoundTrip(benchmark::State& state) { roundTrips(state, "health", false); }
void BM_ControlStatusRoundTrip(benchmark::State& state) { roundTrips(state, "status", true); }

void BM_BareTcpEchoRoundTrip(benchmark::State& state) {
    uint16_t port = 0;
    int const listener = karv::bench::bindLoopback(SOCK_STREAM, port);
    ::listen(listener, 1);
    std::thread echo([listener] {
        int const fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char chunk[1024];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) ::send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(fd);
    });
    int const fd = connectTo(port);
    std::string const request = R"({"id":1,"method":"health"})" "\n";
    std::string buffer;
    std::vector<double> samples;
    for (auto _ : state) {
        auto const start = Clock::now();
        sendAll(fd, request);
        if (!readLine(fd, buffer)) std::abort();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    reportPercentiles(state, samples);
}

struct Owner : karv::Participant {
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(karv::CANFrame const&, karv::VirtualBus&) override {}
};

// How late the control loop runs bus tasks that fall due every 2 ms.
void BM_ControlLoopTaskLateness(benchmark::State& state) {
    Server server(demoVehicle());
    int const subscriberCount = static_cast<int>(state.range(0));
    std::vector<int> subscribers;
    std::vector<std::thread> readers;
    for (int i = 0; i < subscriberCount; ++i) {
        int const fd = connectTo(server.port);
        sendAll(fd, R"({"method":"subscribe"})" "\n");
        subscribers.push_back(fd);
        readers.emplace_back([fd] {
            char chunk[65536];
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
        });
    }
    Owner owner;
    std::vector<double> lateness;
    for (auto _ : state) {
        std::atomic<bool> ran{false};
        double due = 0.0;
        {
            std::lock_guard lock(server.runtime.runtimeMutex);
            due = server.runtime.clock.seconds() + 0.002;
            server.runtime.bus.scheduleAt(due, owner, [&](karv::VirtualBus&) {
                lateness.push_back((server.runtime.clock.seconds() - due) * 1e6);
                ran = true;
            });
        }
        while (!ran) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int fd : subscribers) ::shutdown(fd, SHUT_RDWR);
    for (auto& reader : readers) reader.join();
    for (int fd : subscribers) ::close(fd);
    reportPercentiles(state, lateness);
}

// Mutex hold of one status capture (ECUs, 256 trace entries) against the
// render outside it: as a JSON tree dumped, and as text.
void BM_StatusCaptureVersusRender(benchmark::State& state) {
    karv::app::ControlRuntime runtime(demoVehicle());
    for (int i = 0; i < 300; ++i) {
        runtime.bus.appendTrace(karv::TraceDirection::Rx, karv::CANFrame::classic(0x7E8, {0x06, 0x62, 0xF1, 0x90, 1, 2, 3, 4}));
    }
    std::vector<double> capture;
    std::vector<double> render;
    std::vector<double> text;
    for (auto _ : state) {
        auto const start = Clock::now();
        std::function<nlohmann::json()> renderer;
        {
            std::lock_guard lock(runtime.runtimeMutex);
            renderer = runtime.captureStatusResult();
        }
        auto const captured = Clock::now();
        benchmark::DoNotOptimize(renderer().dump());
        auto const rendered = Clock::now();
        // The same snapshot as the request handler renders it: straight to
        // text, taking over the texts of the previous render.
        benchmark::DoNotOptimize(renderer.target<karv::app::StatusRenderer>()->status->renderText());
        auto const written = Clock::now();
        capture.push_back(std::chrono::duration<double, std::micro>(captured - start).count());
        render.push_back(std::chrono::duration<double, std::micro>(rendered - captured).count());
        text.push_back(std::chrono::duration<double, std::micro>(written - rendered).count());
    }
    std::sort(capture.begin(), capture.end());
    std::sort(render.begin(), render.end());
    std::sort(text.begin(), text.end());
    state.counters["capture_p50_us"] = capture[capture.size() / 2];
    state.counters["render_p50_us"] = render[render.size() / 2];
    state.counters["text_render_p50_us"] = text[text.size() / 2];
}

// A free TCP or UDP port on 127.0.0.1 (the kernel's pick, released again).
uint16_t freePort(int type) {
    uint16_t port = 0;
    ::close(karv::bench::bindLoopback(type, port));
    return port;
}

bool readExactly(int fd, uint8_t* out, size_t count) {
    while (count > 0) {
        ssize_t const got = ::recv(fd, out, count, 0);
        if (got <= 0) return false;
        out += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// The payload type of the next DoIP message; its payload in `body`.
int readDoIPMessage(int fd, std::vector<uint8_t>& body) {
    uint8_t header[8];
    if (!readExactly(fd, header, sizeof header)) return -1;
    body.resize((size_t(header[4]) << 24) | (size_t(header[5]) << 16) | (size_t(header[6]) << 8) | header[7]);
    if (!readExactly(fd, body.data(), body.size())) return -1;
    return (header[2] << 8) | header[3];
}

// A DoIP tester reading the engine's VIN until stopped, back to back or one
// request per `pause`.
class DoIPTraffic {
public:
    DoIPTraffic(uint16_t port, std::chrono::microseconds pause) : pause_(pause) {
        fd_ = connectTo(port);
        thread_ = std::thread([this] { run(); });
    }
    ~DoIPTraffic() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    DoIPTraffic(DoIPTraffic const&) = delete;
    DoIPTraffic& operator=(DoIPTraffic const&) = delete;
    uint64_t roundTrips() const { return roundTrips_; }

private:
    void run() {
        std::string const activation{"\x02\xFD\x00\x05\x00\x00\x00\x07\x0E\x80\x00\x00\x00\x00\x00", 15};
        std::string const readVin{"\x02\xFD\x80\x01\x00\x00\x00\x07\x0E\x80\x07\xE0\x22\xF1\x90", 15};
        std::vector<uint8_t> body;
        sendAll(fd_, activation);
        if (readDoIPMessage(fd_, body) != 0x0006) return;
        while (!stop_) {
            sendAll(fd_, readVin);
            int type = 0;
            while ((type = readDoIPMessage(fd_, body)) == 0x8002) {
            }
            if (type != 0x8001) return;
            ++roundTrips_;
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
    }

    std::chrono::microseconds pause_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> roundTrips_{0};
    std::thread thread_;
};

// Subscribed connections whose status lines are read and dropped.
class Subscribers {
public:
    Subscribers(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            int const fd = connectTo(port);
            sendAll(fd, R"({"method":"subscribe"})" "\n");
            fds_.push_back(fd);
            readers_.emplace_back([this, fd] {
                char chunk[65536];
                for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                    lines_ += static_cast<uint64_t>(std::count(chunk, chunk + n, '\n'));
                }
            });
        }
    }
    ~Subscribers() {
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& reader : readers_) reader.join();
        for (int fd : fds_) ::close(fd);
    }
    Subscribers(Subscribers const&) = delete;
    Subscribers& operator=(Subscribers const&) = delete;
    // Lines the subscribers received, over all of them.
    uint64_t lines() const { return lines_; }

private:
    std::atomic<uint64_t> lines_{0};
    std::vector<int> fds_;
    std::vector<std::thread> readers_;
};

// "hello" round trips on the example vehicle while a DoIP tester reads the
// VIN (back to back, or pausing the second argument in microseconds after
// each answer): rounds without subscribers and with the first argument's
// number alternate, so both see the same machine; the ratio of their 99th
// percentiles.
void BM_HelloUnderDoIPTrafficWithSubscribers(benchmark::State& state) {
    constexpr int hellosPerRound = 300;
    int const subscriberCount = static_cast<int>(state.range(0));
    std::chrono::microseconds const doipPause{state.range(1)};
    Server server(demoVehicle());
    uint16_t const doipPort = freePort(SOCK_STREAM);
    std::string const ops = R"({"method":"apply_ops","params":{"base_rev":)" + std::to_string(server.runtime.revision) +
                            R"(,"ops":[{"kind":"service.patch","service":"doip","patch":{"enabled":true,"host":"127.0.0.1","port":)" +
                            std::to_string(doipPort) + R"(,"udpPort":)" + std::to_string(freePort(SOCK_DGRAM)) + "}}]}}";
    if (server.runtime.handleJsonRequest(ops).find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError("DoIP could not be enabled");
        return;
    }
    DoIPTraffic traffic(doipPort, doipPause);
    int const fd = connectTo(server.port);
    std::string const hello = R"({"id":1,"method":"hello"})" "\n";
    std::string buffer;
    std::vector<double> alone;
    std::vector<double> subscribed;
    auto hellos = [&](std::vector<double>& samples) {
        for (int i = 0; i < hellosPerRound; ++i) {
            auto const start = Clock::now();
            sendAll(fd, hello);
            if (!readLine(fd, buffer)) std::abort();
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    uint64_t statusLines = 0;
    double subscribedSeconds = 0;
    for (auto _ : state) {
        hellos(alone);
        Subscribers subscribers(server.port, subscriberCount);
        auto const start = Clock::now();
        hellos(subscribed);
        subscribedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        statusLines += subscribers.lines();
    }
    ::close(fd);
    karv::bench::Percentiles const without = karv::bench::percentilesOf(alone);
    karv::bench::Percentiles const with = karv::bench::percentilesOf(subscribed);
    state.counters["alone_p50_us"] = without.p50;
    state.counters["alone_p99_us"] = without.p99;
    state.counters["subscribed_p50_us"] = with.p50;
    state.counters["subscribed_p99_us"] = with.p99;
    state.counters["p99_ratio"] = with.p99 / std::max(without.p99, 1e-9);
    state.counters["doip_round_trips"] = static_cast<double>(traffic.roundTrips());
    // Passes that wrote a status line, per subscriber and second.
    state.counters["status_lines_per_s"] = statusLines / std::max(subscribedSeconds, 1e-9) / std::max(subscriberCount, 1);
}

}  // namespace

BENCHMARK(BM_BareTcpEchoRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ControlHealthRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ControlStatusRoundTrip)->Iterations(500)->UseRealTime();
BENCHMARK(BM_ControlLoopTaskLateness)->Arg(0)->Arg(8)->Iterations(500)->UseRealTime();
BENCHMARK(BM_StatusCaptureVersusRender)->Iterations(500)->UseRealTime();
BENCHMARK(BM_HelloUnderDoIPTrafficWithSubscribers)->Args({8, 0})->Args({8, 1000})->Iterations(8)->UseRealTime();
