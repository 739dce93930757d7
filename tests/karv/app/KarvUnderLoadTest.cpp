// The built karv in control mode under the load of a busy desktop: status
// streams held open, a DoIP tester that never pauses and a "hello" loop,
// with karv squeezed onto few CPUs at low priority beside busy loops, so
// that its threads are preempted anywhere, also around the runtime mutex.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "karv/app/ControlTestSupport.h"
#include "net/DoIPMessages.h"
#include "net/NetTestSupport.h"
#include "support/Preemption.h"

namespace karv::app {
namespace {

using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// Control connections that asked for the status stream; what arrives is
// counted and dropped.
class StatusSubscribers {
public:
    // The counters are sized up front because atomics can be neither copied nor moved, so the
    // vector can never grow; each reader thread writes only its own slot n.
    StatusSubscribers(uint16_t port, int count) : lines_(static_cast<size_t>(count)) {
        for (int n = 0; n < count; ++n) {
            clients_.push_back(std::make_unique<karv::nettest::TcpClient>(port));
            clients_.back()->send(karv::nettest::ascii(R"({"id":1,"method":"subscribe"})" "\n"));
            int const fd = clients_.back()->fd;
            // The thread captures the raw descriptor and its index instead of the client, so it
            // never touches the clients_ vector while later clients are still being appended.
            readers_.emplace_back([this, fd, n] {
                char chunk[65536];
                // The loop ends when recv returns 0 or an error, which the destructor forces
                // through shutdown.
                for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                    // Newlines are counted per chunk, so a line split across two chunks is counted
                    // once, when its newline arrives.
                    lines_[static_cast<size_t>(n)] += static_cast<uint64_t>(std::count(chunk, chunk + got, '\n'));
                }
            });
        }
    }
    // The sockets are shut down before the joins; without that the readers would stay blocked in
    // recv and join would never return.
    ~StatusSubscribers() {
        for (auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
        for (auto& reader : readers_) reader.join();
    }
    StatusSubscribers(const StatusSubscribers&) = delete;
    StatusSubscribers& operator=(const StatusSubscribers&) = delete;

    // The fewest lines any one subscriber received.
    uint64_t fewestLines() const {
        // With zero subscribers, UINT64_MAX is returned.
        uint64_t fewest = UINT64_MAX;
        for (auto const& lines : lines_) fewest = std::min<uint64_t>(fewest, lines.load());
        return fewest;
    }

private:
    std::vector<std::atomic<uint64_t>> lines_;
    std::vector<std::unique_ptr<karv::nettest::TcpClient>> clients_;
    std::vector<std::thread> readers_;
};

// A DoIP tester reading the engine's VIN back to back until stopped.
class VinReader {
public:
    // tester_, stop_ and answers_ are declared before thread_, so they exist before run() starts
    // on the new thread.
    explicit VinReader(uint16_t port) : tester_(port), thread_([this] { run(); }) {}
    // stop_ ends the send loop, and shutdown wakes a blocked readDoIP or makes the next send fail,
    // so join returns promptly.
    ~VinReader() {
        stop_ = true;
        ::shutdown(tester_.fd, SHUT_RDWR);
        thread_.join();
    }
    VinReader(const VinReader&) = delete;
    VinReader& operator=(const VinReader&) = delete;
    uint64_t answers() const { return answers_; }

private:
    void run() {
        // Bytes 2 and 3 of a DoIP header hold the payload type, big-endian; for example, bytes
        // 0x12 and 0x34 give 0x1234.
        auto const type = [](std::vector<uint8_t> const& message) { return uint16_t(message[2] << 8 | message[3]); };
        // The header's length 7 matches the seven payload bytes appended below.
        std::vector<uint8_t> activation = doip::buildHeader(doip::routingActivationRequestType, 7);
        for (uint8_t b : {0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}) activation.push_back(b);
        if (!tester_.send(activation)) return;
        auto const accepted = tester_.readDoIP(20s);
        // Without an activation response the thread ends with zero answers, which makes the test's
        // eventually check fail.
        if (!accepted || type(*accepted) != doip::routingActivationResponseType) return;
        std::vector<uint8_t> const readVin = doip::diagnosticMessage(0x0E80, 0x07E0, {0x22, 0xF1, 0x90});
        // Each request waits for its response before the next is sent, so answers_ counts
        // completed round trips.
        while (!stop_ && tester_.send(readVin)) {
            for (;;) {
                auto const message = tester_.readDoIP(20s);
                if (!message) return;
                // Messages of any other type are read past until the diagnostic response arrives.
                if (type(*message) == doip::diagnosticMessageType) break;  // not the acknowledgement
            }
            ++answers_;
        }
    }

    karv::nettest::TcpClient tester_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
    std::thread thread_;
};

TEST(KarvUnderLoad, StreamsDoIPAndHellosAreServedOnABusyMachineAndSigtermEndsIt) {
    cpu_set_t const cpus = karv::testing::fewCpus(2);
    KarvControlProcess karv({"--vehicle", (karv::testing::demoVehicleDir() / "vehicle.json").string()}, {},
                            [cpus] { karv::testing::runCallingThreadOn(cpus, 10); });
    ControlClient control(karv.port());
    // The DoIP TCP and UDP ports are chosen freshly so the service can bind them on loopback.
    uint16_t const doipPort = karv::testing::freePort();
    // The current rev is read so that apply_ops can pass it as base_rev.
    json const rev = control.request({{"id", 1}, {"method", "get_config"}})["result"]["rev"];
    json const doip = {{"kind", "service.patch"},
                       {"service", "doip"},
                       {"patch",
                        {{"enabled", true},
                         {"host", "127.0.0.1"},
                         {"port", doipPort},
                         {"udpPort", karv::testing::freePort(SOCK_DGRAM)}}}};
    json const enabled =
        control.request({{"id", 2}, {"method", "apply_ops"}, {"params", {{"base_rev", rev}, {"ops", json::array({doip})}}}});
    ASSERT_EQ(enabled["ok"], true) << enabled;

    // The busy loops are started on the same CPU set that karv was confined to, so they compete
    // for the same cores.
    karv::testing::BusyLoops busy(cpus);
    // The eight subscribers and the DoIP tester start only after DoIP is enabled, so the tester
    // has a port to connect to.
    StatusSubscribers subscribers(karv.port(), 8);
    VinReader tester(doipPort);
    // A "hello" every 5 ms for a few seconds; each must be answered.
    int hellos = 0;
    double slowest = 0;
    auto const end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        auto const start = std::chrono::steady_clock::now();
        control.send(R"({"id":3,"method":"hello"})" "\n");
        // readLine returns an empty string when no line arrives in time, and that aborts the test
        // with karv's output attached.
        std::string const reply = control.readLine(30);
        ASSERT_FALSE(reply.empty()) << "no answer to hello " << hellos << "\n" << karv.output();
        ASSERT_EQ(json::parse(reply)["ok"], true) << reply;
        // slowest records the longest hello round trip; it is only printed and never asserted.
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++hellos;
        std::this_thread::sleep_for(5ms);
    }
    // A newcomer is served too, while the load goes on.
    ControlClient newcomer(karv.port());
    EXPECT_EQ(newcomer.request({{"id", 4}, {"method", "health"}})["ok"], true);
    // Both loads must have made progress: at least one DoIP answer, and at least one status line
    // for every subscriber.
    EXPECT_TRUE(karv::testing::eventually([&] { return tester.answers() > 0 && subscribers.fewestLines() > 0; }, 30s))
        << "DoIP answers " << tester.answers() << ", fewest status lines " << subscribers.fewestLines();

    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(30), 0) << karv.output();
    // The figures are printed for information only; the test passes on the assertions above.
    std::cout << hellos << " hellos (slowest " << slowest << " s), " << tester.answers() << " DoIP answers, at least "
              << subscribers.fewestLines() << " status lines per subscriber\n";
}

}  // namespace
}  // namespace karv::app
