/*
 * Turns health data into display text. canBusHealthText renders one line from a CANBusHealth
 * record. health_lines maps a health JSON object to panel lines, handling error or status results
 * first, then optional heap, process and runtime sections. scalar and quantity render any missing
 * or wrong-typed field as "-", so a partial report still yields full lines.
 */
#include "kctl/client/Health.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "model/CANBusHealth.h"

namespace karv {

std::string canBusHealthText(const CANBusHealth& health) {
    std::string line = health.supported ? "CAN=" + canBusStateText(health.state) : "CAN status unsupported";
    if (health.stale) line += " (stale)";
    // Used for TEC and REC, which print whenever they hold a value, zero included.
    auto counter = [&](const char* label, const auto& value) {
        if (value) line += std::string(" ") + label + "=" + std::to_string(*value);
    };
    // Event counters are shown only when present and non-zero, e.g. errors=3 appears but ACK=0
    // does not.
    auto count = [&](const char* label, const std::optional<uint64_t>& value) {
        if (value && *value != 0) line += std::string(" ") + label + "=" + std::to_string(*value);
    };
    counter("TEC", health.txErrorCounter);
    counter("REC", health.rxErrorCounter);
    count("errors", health.errorFrames);
    count("ACK", health.ackErrors);
    count("protocol", health.protocolErrors);
    count("bus-off", health.busOffEvents);
    count("RX-overruns", health.rxOverruns);
    count("RX-dropped", health.rxDropped);
    count("TX-overruns", health.txOverruns);
    // Any status error goes last, in brackets.
    if (!health.statusError.empty()) line += " [" + health.statusError + "]";
    return line;
}

}  // namespace karv

namespace karv::client {

using nlohmann::json;

namespace {

// Strings are returned without quotes, numbers as JSON text, booleans as yes or no; null, arrays
// and objects give "-".
std::string scalar(const json& object, const char* key) {
    if (!object.is_object()) return "-";
    const auto found = object.find(key);
    if (found == object.end()) return "-";
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    if (found->is_boolean()) return found->get<bool>() ? "yes" : "no";
    return "-";
}

// Bytes step up by 1024 at most to GiB: 1536 gives "1.5 KiB", 3221225472 gives "3.0 GiB", and 5
// TiB stays "5120.0 GiB". Seconds are not scaled: 12.345 gives "12.3 s". Negative, infinite or NaN
// values give "-".
std::string quantity(const json& object, const char* key, bool bytes) {
    if (!object.is_object()) return "-";
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return "-";
    double x = found->get<double>();
    if (x < 0 || std::isinf(x) || std::isnan(x)) return "-";
    const char* unit = "s";
    if (bytes) {
        unit = "B";
        if (x >= 1024) {
            x /= 1024;
            unit = "KiB";
            if (x >= 1024) {
                x /= 1024;
                unit = "MiB";
                if (x >= 1024) {
                    x /= 1024;
                    unit = "GiB";
                }
            }
        }
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", x, unit);
    return buffer;
}

}  // namespace

std::vector<std::string> health_lines(const json& health) {
    // A non-object or empty object means no report has arrived yet; "error" is checked before
    // "status", so an object with both shows the error.
    if (!health.is_object() || health.empty()) return {"Health: waiting for target"};
    if (health.contains("error")) return {"Health unavailable: " + scalar(health, "error")};
    if (health.contains("status")) return {"Health: " + scalar(health, "status")};
    std::vector<std::string> lines;
    const auto heap = health.find("heap");
    if (heap != health.end() && heap->is_object()) {
        lines.push_back("Memory: internal free " + quantity(*heap, "internal_free_bytes", true) + " | min " +
                        quantity(*heap, "internal_min_free_bytes", true) + " | largest block " +
                        quantity(*heap, "internal_largest_free_block_bytes", true));
        // Tasks comes from the separate top-level "tasks" object; if it is missing, scalar gets
        // null and prints "-".
        lines.push_back("PSRAM free " + quantity(*heap, "psram_free_bytes", true) + " | Tasks " +
                        scalar(health.value("tasks", json()), "count"));
    }
    const auto process = health.find("process");
    if (process != health.end() && process->is_object()) {
        std::string line = "Memory: ";
        // RSS appears only when its key exists, while Peak RSS is always shown, possibly as "-".
        if (process->contains("rss_bytes")) line += "RSS " + quantity(*process, "rss_bytes", true) + " | ";
        line += "Peak RSS " + quantity(*process, "peak_rss_bytes", true);
        if (process->contains("threads")) line += " | Threads " + scalar(*process, "threads");
        lines.push_back(line);
        // The CPU line is added only when at least one of the two keys exists.
        if (process->contains("user_cpu_seconds") || process->contains("system_cpu_seconds"))
            lines.push_back("CPU time: user " + quantity(*process, "user_cpu_seconds", false) + " | system " +
                            quantity(*process, "system_cpu_seconds", false));
    }
    const auto runtime = health.find("runtime");
    if (runtime != health.end() && runtime->is_object()) {
        const json running = runtime->value("running", json());
        // A missing or non-boolean "running" shows as unknown.
        const std::string state = running.is_boolean() ? (running.get<bool>() ? "running" : "stopped") : "unknown";
        lines.push_back("Runtime: " + state + " | Revision " + scalar(*runtime, "rev") + " | Participants " +
                        scalar(*runtime, "participants") + " | Trace entries " + scalar(*runtime, "trace_entries"));
    }
    // Reached when the object has keys but none of heap, process or runtime is an object.
    if (lines.empty()) return {"Health: no supported metrics reported"};
    return lines;
}

}  // namespace karv::client
