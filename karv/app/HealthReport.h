#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace karv::app {

// The runtime values of the health report, taken under the runtime mutex.
struct HealthCapture {
    bool running = false;
    uint64_t rev = 0;
    uint64_t participants = 0;
    uint64_t traceEntries = 0;
};

// The "health" result: process figures (getrusage, peak RSS in bytes) and the
// wall time are taken when it is called, the runtime values from the capture.
nlohmann::json renderHealth(HealthCapture const& capture);

}  // namespace karv::app
