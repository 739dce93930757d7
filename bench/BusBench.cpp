// Virtual bus throughput: frames handed in by a tester and delivered to N listeners.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/CANFrame.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"

namespace {

// A participant that claims no arbitration IDs and only counts the frames and payload bytes fed to
// it.
class Listener : public karv::Participant {
public:
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const karv::CANFrame& frame, karv::VirtualBus&) override {
        bytes += frame.length;
        ++frames;
    }
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

// One tester plus range(0) listeners. Each iteration has the bus deliver one frame from the
// tester, so per-iteration cost grows with the listener count.
void BM_BusDeliver(benchmark::State& state) {
    const auto listenerCount = static_cast<size_t>(state.range(0));
    karv::VirtualBus bus;
    Listener tester;
    std::vector<std::unique_ptr<Listener>> listeners;
    bus.attach(tester);
    for (size_t i = 0; i < listenerCount; ++i) {
        listeners.push_back(std::make_unique<Listener>());
        bus.attach(*listeners.back());
    }
    const karv::CANFrame frame = karv::CANFrame::classic(0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0});

    for (auto _ : state) {
        bus.receiveFrom(tester, frame);
    }

    uint64_t delivered = 0;
    // Only listener counts are summed; with 8 listeners, 1000 iterations give 8000 deliveries.
    for (const auto& listener : listeners) delivered += listener->frames;
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);

    // Everything is detached before the listeners and tester go out of scope, so the bus holds no
    // references to destroyed participants.
    for (const auto& listener : listeners) bus.detach(*listener);
    bus.detach(tester);
}

}  // namespace

BENCHMARK(BM_BusDeliver)->Arg(1)->Arg(8)->Arg(64);
