// The control server: request round trips over loopback beside a bare TCP
// echo, lateness of due bus tasks while the control loop runs (idle and with
// eight subscribers), and how long one status capture holds the runtime
// mutex against the time its render takes outside it.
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

#include "ControlBenchSupport.h"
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
        std::lock_guard<std::mutex> lock(server.runtime.runtimeMutex);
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
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 1);
    std::thread echo([listener] {
        int const fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char chunk[1024];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) ::send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(fd);
    });
    int const fd = connectTo(ntohs(address.sin_port));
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
            std::lock_guard<std::mutex> lock(server.runtime.runtimeMutex);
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

// Mutex hold of one status capture (ECUs, 256 trace entries) against the render outside it.
void BM_StatusCaptureVersusRender(benchmark::State& state) {
    karv::app::ControlRuntime runtime(demoVehicle());
    for (int i = 0; i < 300; ++i) {
        runtime.bus.appendTrace(karv::TraceDirection::Rx, karv::CANFrame::classic(0x7E8, {0x06, 0x62, 0xF1, 0x90, 1, 2, 3, 4}));
    }
    std::vector<double> capture;
    std::vector<double> render;
    for (auto _ : state) {
        auto const start = Clock::now();
        std::function<nlohmann::json()> renderer;
        {
            std::lock_guard<std::mutex> lock(runtime.runtimeMutex);
            renderer = runtime.captureStatusResult();
        }
        auto const captured = Clock::now();
        benchmark::DoNotOptimize(renderer().dump());
        auto const rendered = Clock::now();
        capture.push_back(std::chrono::duration<double, std::micro>(captured - start).count());
        render.push_back(std::chrono::duration<double, std::micro>(rendered - captured).count());
    }
    std::sort(capture.begin(), capture.end());
    std::sort(render.begin(), render.end());
    state.counters["capture_p50_us"] = capture[capture.size() / 2];
    state.counters["render_p50_us"] = render[render.size() / 2];
}

}  // namespace

BENCHMARK(BM_BareTcpEchoRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ControlHealthRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ControlStatusRoundTrip)->Iterations(500)->UseRealTime();
BENCHMARK(BM_ControlLoopTaskLateness)->Arg(0)->Arg(8)->Iterations(500)->UseRealTime();
BENCHMARK(BM_StatusCaptureVersusRender)->Iterations(500)->UseRealTime();
