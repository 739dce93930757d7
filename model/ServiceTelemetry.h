#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace karv {

// One event reported by a service.
struct ServiceEvent {
    std::string kind;
    std::string peer;
    std::string detail;
    double timestamp = 0.0;  // wall-clock seconds since the Unix epoch
    uint64_t byteCount = 0;
};

// Copy of the traffic members of a ServiceTelemetry, taken under its counter mutex.
struct TelemetryCounters {
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    uint64_t rxMessages = 0;
    uint64_t txMessages = 0;
    std::optional<double> lastRxTime;
    std::optional<double> lastTxTime;
};

// Base of every network service, tester transport and adapter bridge: traffic
// counters for both directions and an event sink. The two mutexes are
// independent and never held together; the sink is called with no lock held.
class ServiceTelemetry {
public:
    ServiceTelemetry() = default;
    virtual ~ServiceTelemetry() = default;
    ServiceTelemetry(const ServiceTelemetry&) = delete;
    ServiceTelemetry& operator=(const ServiceTelemetry&) = delete;

    // Replaces the sink; an empty function clears it.
    void setEventSink(std::function<void(const ServiceEvent&)> sink);
    // Calls the sink (if any) outside every lock; the sink's exception passes to the caller.
    void emitEvent(std::string kind, std::string peer, std::string detail, uint64_t byteCount);

    // Traffic recording helpers, each under countersMutex.
    void countRx(uint64_t bytes);
    void countTx(uint64_t bytes);
    // Zeroes the four counts and keeps the last receive and send times.
    void resetCounters();
    TelemetryCounters counters() const;

    // Guards the six traffic members below.
    mutable std::mutex countersMutex;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    uint64_t rxMessages = 0;
    uint64_t txMessages = 0;
    std::optional<double> lastRxTime;
    std::optional<double> lastTxTime;

protected:
    // Wall-clock seconds since the Unix epoch (microsecond resolution).
    static double wallClockSeconds();

private:
    mutable std::mutex sinkMutex;
    std::function<void(const ServiceEvent&)> eventSink;
};

}  // namespace karv
