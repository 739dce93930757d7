#pragma once

// An ELM327/STN adapter on a virtual bus in front of a loaded vehicle. Time is
// the test's: every wait step of the adapter moves the adapter's steady time
// and the ECUs' clock by the step and runs the due bus timers, so timeouts,
// response-pending answers and periodic messages need no real waiting.

#include <chrono>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/VirtualBus.h"
#include "net/elm327/Adapter.h"
#include "spec/LoadedRuntime.h"
#include "spec/PresetLoader.h"
#include "support/TestClock.h"

namespace karv::elm327test {

using namespace std::chrono_literals;
using elm327::Adapter;

inline std::string demoVehicle() { return std::string(KARV_SOURCE_DIR) + "/examples/demo-vehicle/vehicle.json"; }
// A KWP2000 ECU on a VW TP2.0 channel: target 02, channel frames on 0x740.
inline std::string tp20Vehicle() {
    return std::string(KARV_SOURCE_DIR) + "/tests/net/fixtures/elm327/vehicle-tp20.json";
}

class AdapterBench {
public:
    explicit AdapterBench(const std::string& vehicle = demoVehicle())
        : runtime(PresetLoader::loadVehicle(vehicle, clock)) {
        for (auto& participant : runtime.participants) bus.attach(*participant);
        adapter.bus = &bus;
        bus.attach(adapter);
        adapter.steadyNow = [this] { return origin + elapsed; };
        adapter.waitHook = [this](std::chrono::milliseconds step) { advance(step); };
    }
    ~AdapterBench() {
        bus.detach(adapter);
        for (auto it = runtime.participants.rbegin(); it != runtime.participants.rend(); ++it) bus.detach(**it);
    }
    AdapterBench(const AdapterBench&) = delete;
    AdapterBench& operator=(const AdapterBench&) = delete;

    void advance(std::chrono::milliseconds step) {
        elapsed += step;
        clock.advance(static_cast<double>(step.count()) / 1000.0);
        bus.serviceDue(clock.seconds());
    }

    std::string line(const std::string& text) { return adapter.handleLine(text); }

    // The frames handed to the bus from outside the ECUs (the adapter's), oldest first.
    std::vector<CANFrame> sentFrames() const {
        std::vector<CANFrame> out;
        for (const CANTraceEntry& entry : bus.traceSnapshot()) {
            if (entry.direction == TraceDirection::Tx) out.push_back(entry.frame);
        }
        return out;
    }
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> out;
        for (const CANFrame& frame : sentFrames()) out.push_back(frame.toString());
        return out;
    }
    void clearTrace() { bus.clearTrace(); }
    std::chrono::milliseconds now() const { return elapsed; }

    TestClock clock;
    VirtualBus bus;
    LoadedRuntime runtime;
    Adapter adapter;

private:
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
};

}  // namespace karv::elm327test
