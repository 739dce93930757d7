// Bridge turnaround: a fake Nodalink adapter on loopback hands requests to
// `karv --socketcan nodalink:...` and times each until the ECU's answer comes
// back as a Send; a bare TCP echo over loopback runs beside it for scale.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/NodalinkTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using karv::nodalink::PDU;
using karv::nodalink::PDUType;

// Sorts the samples in place and reads p50 at index size/2 and p99 at size*99/100, clamped to the
// last index; with 200 samples these are indices 100 and 198. No counters are set when the list is
// empty.
void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BridgeTurnaroundNodalink(benchmark::State& state) {
    karv::testing::FakeNodalinkAdapter fake;
    std::mutex m;
    std::condition_variable cv;
    // Shared with the adapter handler and read by this thread, so both are only touched under m.
    uint64_t sends = 0;
    bool ready = false;
    // Counts every Send PDU and flags readiness on a Query, then still returns the adapter's
    // standard reply, so the bridge sees normal answers.
    fake.setHandler([&](const PDU& p) -> std::vector<PDU> {
        if (p.is(PDUType::Send)) {
            std::lock_guard<std::mutex> lock(m);
            ++sends;
            cv.notify_all();
        }
        if (p.is(PDUType::Query)) {
            std::lock_guard<std::mutex> lock(m);
            ready = true;
            cv.notify_all();
        }
        return karv::testing::FakeNodalinkAdapter::standardReply(p);
    });
    // One UDS engine without response delays: the figure is the bridge's own turnaround.
    const std::string vehicle = std::string(KARV_SOURCE_DIR) + "/tests/karv/fixtures/bench-ecu.json";
    const std::string selector = fake.selector();
    // The child silences stdout and stderr and then runs karv against the fake adapter's selector.
    // It ends with _exit(127) when exec fails, so no parent state is torn down in the child.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(KARV_PROGRAM, KARV_PROGRAM, "--vehicle", vehicle.c_str(), "--socketcan", selector.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // A Query is taken as proof that karv opened the adapter. After 30 s without one, the
        // child is killed and reaped before the benchmark is skipped.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; })) {
            state.SkipWithError("karv did not open the fake adapter");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
    }
    std::vector<double> us;
    // A single-frame tester present (3E 00) from 0x7E0, padded with zeros to 8 bytes.
    const auto request = PDU::received(0, 0x7E0, 0, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0});
    for (auto _ : state) {
        // The Send count is read before the push, so an answer that arrives before the wait still
        // satisfies the sends > before predicate.
        uint64_t before;
        {
            std::lock_guard<std::mutex> lock(m);
            before = sends;
        }
        const auto start = Clock::now();
        fake.push(request);
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return sends > before; })) {
            state.SkipWithError("no answer through the bridge");
            break;
        }
        // Each sample is the time from the push until the answer's Send is counted.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportPercentiles(state, us);
    // karv is stopped and reaped even when the loop ended early with an error.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
// Real time is used because the work happens in the karv process and adapter threads, not on this
// CPU.
BENCHMARK(BM_BridgeTurnaroundNodalink)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackTcpEcho(benchmark::State& state) {
    // The listener binds port 0 on loopback, and getsockname then reads the port the kernel chose.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // Echoes one connection until recv returns 0 or an error, which the client's shutdown below
    // triggers.
    std::thread echo([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        char buf[64];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    // Without this, Nagle's algorithm could hold the small message and inflate the round trip.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> us;
    // 18 bytes: the first is 0x1F and the rest are zero.
    char msg[18] = {0x1F};
    for (auto _ : state) {
        const auto start = Clock::now();
        ::send(s, msg, sizeof msg, MSG_NOSIGNAL);
        size_t got = 0;
        char buf[64];
        // Reads until all 18 bytes are back, since TCP may return the echo in pieces; it stops on
        // close or error.
        while (got < sizeof msg) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportPercentiles(state, us);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    echo.join();
    ::close(listener);
}
BENCHMARK(BM_LoopbackTcpEcho)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
