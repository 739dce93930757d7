#pragma once

// Shared pieces of the fuzz harnesses: a guard that turns an exception thrown
// while an emulated ECU handles bus traffic into a crash (the bus swallows such
// exceptions, which would hide an ECU that gives up on a request instead of
// answering it), a tester participant, and a loaded vehicle on a bus with a
// test clock.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "model/CANFrame.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/LoadedRuntime.h"
#include "support/TestClock.h"

extern "C" void __asan_handle_no_return();

namespace karv::fuzz {

// True while bus traffic is being handled; set by BusPhase.
inline bool g_busPhase = false;

struct BusPhase {
    BusPhase() { g_busPhase = true; }
    ~BusPhase() { g_busPhase = false; }
    BusPhase(const BusPhase&) = delete;
    BusPhase& operator=(const BusPhase&) = delete;
};

// Largest number of frames the ECUs may put on the bus for one input before
// the harness calls it runaway output.
inline constexpr uint64_t kMaxEcuFrames = 200000;

// The tester: counts what the ECUs send and checks every frame is one CAN can carry.
class FuzzTester : public Participant {
public:
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus&) override {
        const bool carried = frame.isFD ? CANFrame::isValidFDLength(frame.length) : frame.length <= 8;
        if (!carried || frame.id >= (1u << 29)) {
            fprintf(stderr, "ECU sent a frame CAN cannot carry: %s\n", frame.toString().c_str());
            abort();
        }
        if (++received > kMaxEcuFrames) {
            fprintf(stderr, "ECUs sent more than %llu frames\n", static_cast<unsigned long long>(kMaxEcuFrames));
            abort();
        }
    }
    uint64_t received = 0;
};

// A loaded runtime attached to its own bus; detaches before the runtime goes.
struct VehicleRig {
    VehicleRig(TestClock& clock, LoadedRuntime loaded) : clock(clock), runtime(std::move(loaded)) {
        bus.attach(tester);
        for (const auto& participant : runtime.participants) bus.attach(*participant);
    }
    ~VehicleRig() {
        for (const auto& participant : runtime.participants) bus.detach(*participant);
        bus.detach(tester);
    }
    VehicleRig(const VehicleRig&) = delete;
    VehicleRig& operator=(const VehicleRig&) = delete;

    void send(const CANFrame& frame) {
        BusPhase phase;
        bus.receiveFrom(tester, frame);
    }
    void advance(double seconds) {
        clock.advance(seconds);
        BusPhase phase;
        bus.serviceDue(clock.seconds());
    }
    // Lets pending answers and timers run out; a timer that keeps itself alive
    // (a periodic transmission) is simply left after the bound.
    void drain() {
        for (int step = 0; step < 64; ++step) {
            std::optional<double> due;
            {
                std::lock_guard<std::recursive_mutex> lock(bus.mutex);
                due = bus.nextDueTime();
            }
            if (!due) return;
            if (*due > clock.seconds()) clock.set(*due);
            BusPhase phase;
            bus.serviceDue(clock.seconds());
        }
    }

    // The address byte an ECU listening on `id` expects before each request frame.
    std::optional<uint8_t> requestAddressByte(uint32_t id) const {
        auto listens = [id](const Participant& ecu) {
            for (uint32_t own : ecu.arbitrationIds()) {
                if (own == id) return true;
            }
            return false;
        };
        for (UDSECU* ecu : runtime.udsEcus()) {
            if (listens(*ecu) && ecu->session.extendedRequest) return ecu->session.extendedRequest;
        }
        for (KWPECU* ecu : runtime.kwpEcus()) {
            if (listens(*ecu) && ecu->session.extendedRequest) return ecu->session.extendedRequest;
        }
        for (OBD2ECU* ecu : runtime.obd2Ecus()) {
            if (listens(*ecu) && ecu->session.extendedRequest) return ecu->session.extendedRequest;
        }
        return std::nullopt;
    }

    TestClock& clock;
    VirtualBus bus;
    FuzzTester tester;
    LoadedRuntime runtime;
};

inline std::string readTextFile(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        abort();
    }
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

}  // namespace karv::fuzz

namespace karv::fuzz {

// An answer too long for ISO-TP is lost by design: the sender refuses it and
// the bus swallows the exception.
inline bool oversizedAnswer(void* object, const std::type_info& type) {
    if (type != typeid(std::runtime_error)) return false;
    const std::string_view what = static_cast<const std::runtime_error*>(object)->what();
    return what == "ISO-TP payload exceeds classic CAN maximum" || what == "ISO-TP/FD payload exceeds maximum";
}

}  // namespace karv::fuzz

// Every C++ throw passes here. During bus traffic any other exception is a
// defect: the ECU dropped the request (the bus swallowed the exception)
// instead of answering it.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    if (karv::fuzz::g_busPhase && !karv::fuzz::oversizedAnswer(object, *type)) {
        fprintf(stderr, "exception of type %s thrown while the bus delivered a frame\n", type->name());
        abort();
    }
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    __asan_handle_no_return();
    real(object, type, destroy);
    __builtin_unreachable();
}
