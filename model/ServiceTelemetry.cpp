/*
 * Implements the traffic counters and event sink of ServiceTelemetry. The counting methods read
 * the clock before taking countersMutex, so that lock covers only the field writes. emitEvent
 * copies the sink under sinkMutex, then builds and delivers the event with no lock held, so a sink
 * may call setEventSink or the counting methods without deadlocking.
 */
#include "model/ServiceTelemetry.h"

#include <chrono>
#include <utility>

namespace karv {

double ServiceTelemetry::wallClockSeconds() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Example: 2,500,000 microseconds gives 2.5 seconds.
    return static_cast<double>(micros.count()) / 1e6;
}

void ServiceTelemetry::setEventSink(std::function<void(const ServiceEvent&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    eventSink = std::move(sink);
}

void ServiceTelemetry::emitEvent(std::string kind, std::string peer, std::string detail, uint64_t byteCount) {
    std::function<void(const ServiceEvent&)> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        // Copied under the lock, so that another thread replacing the sink cannot destroy the
        // function while it is being called.
        sink = eventSink;
    }
    // Without a sink, no event is built and the clock is never read.
    if (!sink) return;
    ServiceEvent event;
    event.kind = std::move(kind);
    event.peer = std::move(peer);
    event.detail = std::move(detail);
    event.timestamp = wallClockSeconds();
    event.byteCount = byteCount;
    sink(event);
}

void ServiceTelemetry::countRx(uint64_t bytes) {
    const double now = wallClockSeconds();
    std::lock_guard<std::mutex> lock(countersMutex);
    rxBytes += bytes;
    rxMessages += 1;
    lastRxTime = now;
}

void ServiceTelemetry::countTx(uint64_t bytes) {
    const double now = wallClockSeconds();
    std::lock_guard<std::mutex> lock(countersMutex);
    txBytes += bytes;
    txMessages += 1;
    lastTxTime = now;
}

void ServiceTelemetry::resetCounters() {
    std::lock_guard<std::mutex> lock(countersMutex);
    rxBytes = 0;
    txBytes = 0;
    rxMessages = 0;
    txMessages = 0;
}

TelemetryCounters ServiceTelemetry::counters() const {
    std::lock_guard<std::mutex> lock(countersMutex);
    return TelemetryCounters{rxBytes, txBytes, rxMessages, txMessages, lastRxTime, lastTxTime};
}

}  // namespace karv
