// External CAN intake: frames per second from an adapter in memory through
// the runtime's receive thread (batches of at most 512 per hold of the
// runtime mutex) into a bus with one ECU, beside handing the same frames to
// the bus directly, and the round trip of "hello" over the control server
// while such a flood runs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlBenchSupport.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/RuntimeFakes.h"

namespace {

using Clock = std::chrono::steady_clock;
using karv::testing::FakeCanDevice;
using nlohmann::json;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A vehicle of one UDS ECU.
json oneEcuBundle() {
    // The ECU description is read from the source tree and carried in the bundle under the same
    // name the vehicle JSON lists, so the runtime finds it by that path.
    const std::string dir = std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/";
    const std::string vehicle =
        R"({"name": "Intake bench", "ecus": [{"name": "Engine", "path": "ecus/engine-uds.json"}]})";
    return {{"format", "karvelo.vehicle_bundle"},
            {"version", 1},
            {"vehicle_json", vehicle},
            {"ecu_files", {{{"name", "ecus/engine-uds.json"}, {"contents", readFile(dir + "ecus/engine-uds.json")}}}}};
}

// A runtime whose external adapter is a fake device in `state`.
struct Rig {
    // Shared with every fake device the factory makes: frames pushed into `incoming` under its
    // mutex and signalled through `arrived` are what the runtime's receive thread picks up.
    std::shared_ptr<FakeCanDevice::State> state = std::make_shared<FakeCanDevice::State>();
    std::unique_ptr<karv::app::ControlRuntime> runtime;

    Rig() {
        karv::app::ControlRuntimeOptions options;
        // Whatever interface name and options the runtime asks for, it gets a new FakeCanDevice
        // over the same shared state.
        options.canDeviceFactory = [this](const std::string&, const karv::desktop::CanOpenOptions&,
                                          std::string&) -> std::unique_ptr<karv::desktop::ICanDevice> {
            return std::make_unique<FakeCanDevice>(state);
        };
        runtime = std::make_unique<karv::app::ControlRuntime>("", std::move(options));
        request({{"method", "apply_bundle"}, {"params", {{"bundle", oneEcuBundle()}}}});
        // Enables the external CAN service on a gs_usb interface, based on the revision the bundle
        // produced. Without it no frame would reach the bus, so a rejected patch aborts.
        const json reply = request(
            {{"method", "apply_ops"},
             {"params",
              {{"base_rev", runtime->revision},
               {"ops", json::array({{{"kind", "service.patch"},
                                     {"service", "externalCan"},
                                     {"patch", {{"enabled", true}, {"interface", "gs_usb:bench"}}}}})}}}});
        if (reply.value("ok", false) != true) std::abort();
    }
    json request(const json& message) { return json::parse(runtime->handleJsonRequest(message.dump())); }
    // Read under the runtime mutex because the receive thread updates the bus from its own thread.
    uint64_t busFrames() {
        std::lock_guard lock(runtime->runtimeMutex);
        return runtime->bus.trafficCounters().txFrames;
    }
};

// Frames no ECU answers, so only the intake is measured.
karv::CANFrame floodFrame(uint32_t n) {
    // The first two data bytes hold the low 16 bits of n, so n = 0x1234 gives 34 12 00 00 00 00 00
    // 00.
    return karv::CANFrame::classic(0x321, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0, 0, 0, 0, 0});
}

void BM_ExternalCanIntake(benchmark::State& state) {
    Rig rig;
    const auto batch = static_cast<uint32_t>(state.range(0));
    uint64_t total = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(rig.state->mutex);
            for (uint32_t i = 0; i < batch; ++i) rig.state->incoming.push_back(floodFrame(i));
        }
        rig.state->arrived.notify_all();
        // The iteration ends only when the bus transmit counter reaches the running total. So each
        // timing covers the receive thread draining the whole batch onto the bus.
        total += batch;
        while (rig.busFrames() < total) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    std::lock_guard<std::mutex> lock(rig.state->mutex);
    // longestDrain belongs to the fake device's state, so it is read under that state's mutex.
    state.counters["longest_drain"] = static_cast<double>(rig.state->longestDrain);
}
BENCHMARK(BM_ExternalCanIntake)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same frames handed to the bus by a participant directly.
class Tester : public karv::Participant {
public:
    // Listens to no IDs and ignores what it is fed. It serves only as the sender passed to
    // receiveFrom.
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const karv::CANFrame&, karv::VirtualBus&) override {}
};

void BM_DirectReceiveFrom(benchmark::State& state) {
    karv::app::ControlRuntime runtime("");
    runtime.handleJsonRequest(json({{"method", "apply_bundle"}, {"params", {{"bundle", oneEcuBundle()}}}}).dump());
    Tester tester;
    const auto batch = static_cast<uint32_t>(state.range(0));
    // Held for the whole run, including the detach, so the timed loop pays for no locking.
    std::lock_guard lock(runtime.runtimeMutex);
    runtime.bus.attach(tester);
    uint64_t total = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < batch; ++i) runtime.bus.receiveFrom(tester, floodFrame(i));
        total += batch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    runtime.bus.detach(tester);
}
BENCHMARK(BM_DirectReceiveFrom)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HelloRoundTripDuringFlood(benchmark::State& state) {
    Rig rig;
    std::optional<karv::bench::ControlServerThread> server(std::in_place, *rig.runtime);
    // Keeps the adapter's queue full: the receive thread always finds a batch waiting.
    std::atomic<bool> flooding{state.range(0) != 0};
    // With Arg 0, `flooding` starts false and the feeder exits at once, which gives the hello
    // round trip without load for comparison.
    std::thread feeder([&] {
        uint32_t n = 0;
        while (flooding) {
            {
                // Tops the queue back up to 4096 frames on each pass.
                std::lock_guard<std::mutex> lock(rig.state->mutex);
                while (rig.state->incoming.size() < 4096) rig.state->incoming.push_back(floodFrame(n++));
            }
            rig.state->arrived.notify_all();
            std::this_thread::yield();
        }
    });
    const int fd = karv::bench::connectTo(server->port());
    const std::string hello = R"({"id":1,"method":"hello"})" "\n";
    std::string buffer;
    std::vector<double> samples;
    // `before` and `started` bracket the timed loop, so the flood rate covers the same span as the
    // hello samples.
    const uint64_t before = rig.busFrames();
    const auto started = Clock::now();
    for (auto _ : state) {
        const auto start = Clock::now();
        karv::bench::sendAll(fd, hello);
        if (!karv::bench::readLine(fd, buffer)) std::abort();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const uint64_t frames = rig.busFrames() - before;
    // The feeder is stopped and joined before the connection closes and the control server is
    // reset, ahead of reporting.
    flooding = false;
    feeder.join();
    ::close(fd);
    server.reset();
    karv::bench::reportPercentiles(state, samples);
    // Frames the bus counted during the hello loop, divided by its wall-clock seconds; zero if no
    // time elapsed.
    state.counters["flood_frames_per_s"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
}
BENCHMARK(BM_HelloRoundTripDuringFlood)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
