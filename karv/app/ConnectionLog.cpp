// Service event intake and the connection log of the runtime.
#include <utility>

#include "karv/app/ConnectionLogPayload.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/ServiceEventIntake.h"

namespace karv::app {

using nlohmann::json;

// The queue is bounded. When it is full, the oldest event is removed and `dropped` counts it, so
// the newest events are kept.
void ControlRuntime::queueServiceEvent(ServiceEventQueue& queue, const ServiceEvent& event) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.events.size() >= ServiceEventQueue::capacity) {
            queue.events.pop_front();
            ++queue.dropped;
        }
        queue.events.push_back(event);
    }
    // Listeners are notified after the queue mutex is released.
    notifyStateChanged();
}

// Pending events are discarded without being counted in `dropped`.
void ControlRuntime::clearPendingServiceEvents(ServiceEventQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.events.clear();
}

void ControlRuntime::pollServiceConnectionLogsLocked() {
    // One batch spans the whole drain, including the external CAN diagnostics, which are drained
    // before the service queues.
    ConnectionLog::Batch const batch(connectionLog);
    pollExternalCanDiagnosticLogLocked();
    std::pair<ServiceEventQueue*, ServiceEventSource> const queues[] = {
        {&logger.events, ServiceEventSource::Logger}, {&nodalink.events, ServiceEventSource::Nodalink},
        {&hsfz.events, ServiceEventSource::HSFZ},     {&doip.events, ServiceEventSource::DoIP},
        {&enet.events, ServiceEventSource::ENET},     {&elm327.events, ServiceEventSource::ELM327},
    };
    // Sources are drained in the fixed order above. Each queue is swapped out under its lock and
    // logged after the lock is released, so producers are not held while logging. Events end up
    // grouped by source rather than interleaved by time.
    for (auto const& [queue, source] : queues) {
        std::deque<ServiceEvent> taken;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            taken.swap(queue->events);
        }
        // The ELM327 label is read at each drain: a renamed service logs under its new name.
        for (auto const& record : taken) logServiceEvent(connectionLog, source, elm327.identityName, record);
    }
}

void ControlRuntime::appendConnectionLogEventLocked(const std::string& label, const std::string& direction,
                                                    const std::vector<std::string>& participants,
                                                    const std::string& event, const json& details,
                                                    std::optional<double> time) {
    connectionLog.append(label, direction, participants, event, details, time);
}

void ControlRuntime::endConnectionLogSessionLocked(const std::string& label, const std::string& reason,
                                                   std::optional<double> time) {
    connectionLog.end(label, reason, time);
}

void ControlRuntime::enableExternalCanDiagnosticLogLocked(VirtualBus& target) {
    std::lock_guard<std::recursive_mutex> lock(target.mutex);
    // The sink only queues events and notifies listeners. The events reach the connection log only
    // when `pollExternalCanDiagnosticLogLocked` drains them.
    target.setDiagnosticSink(
        [this](const DiagnosticEvent& event) { externalCanDiagnostics.queue(event, [this] { notifyStateChanged(); }); });
}

void ControlRuntime::pollExternalCanDiagnosticLogLocked() { externalCanDiagnostics.drainInto(connectionLog); }

void ControlRuntime::clearConnectionLogActiveLocked() { connectionLog.clearActive(); }

json ControlRuntime::captureConnectionLogPayload(bool includeCursor, bool markCleared,
                                                 std::optional<uint64_t> afterCursor) {
    // The snapshot is taken now, but rendering may be deferred; the shared pointer keeps it alive
    // until the render runs.
    auto snapshot = std::make_shared<const ConnectionLogSnapshot>(
        captureConnectionLogSnapshot(connectionLog, includeCursor, markCleared, afterCursor));
    return deferOrRender([snapshot] { return snapshot->render(); });
}

}  // namespace karv::app
