/*
 * Builds the health result at call time. CPU times and peak resident size come from getrusage and
 * are left out of "process" when that call fails, the timestamp comes from connectionLogNow, and
 * the runtime section comes from a capture made earlier.
 */
#include "karv/app/HealthReport.h"

#include <sys/resource.h>

#include "karv/app/ConnectionLogState.h"

namespace karv::app {

nlohmann::json renderHealth(HealthCapture const& capture) {
    nlohmann::json process = nlohmann::json::object();
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        // Seconds plus microseconds over one million, so 2 s and 250000 µs give 2.25.
        process["user_cpu_seconds"] =
            static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1000000.0;
        process["system_cpu_seconds"] =
            static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1000000.0;
        // Linux reports the peak resident size in kilobytes.
        process["peak_rss_bytes"] = static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
    }
    return nlohmann::json{
        {"target", "desktop"},
        {"timestamp", connectionLogNow()},
        {"process", std::move(process)},
        {"runtime",
         {{"running", capture.running},
          {"rev", capture.rev},
          {"participants", capture.participants},
          {"trace_entries", capture.traceEntries}}},
    };
}

}  // namespace karv::app
