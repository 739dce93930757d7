// Service event intake and the connection log. The reporting side turns the
// queued events into sessions and renders them; until then the control loop
// only keeps the queues empty.
#include <chrono>

#include "karv/app/ControlRuntime.h"

namespace karv::app {

using nlohmann::json;

namespace {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr size_t kHistoryLimit = 64;

}  // namespace

void ControlRuntime::queueServiceEvent(ServiceEventQueue& queue, const ServiceEvent& event) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.events.size() >= ServiceEventQueue::capacity) {
            queue.events.pop_front();
            ++queue.dropped;
        }
        queue.events.push_back(event);
    }
    notifyStateChanged();
}

void ControlRuntime::clearPendingServiceEvents(ServiceEventQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.events.clear();
}

void ControlRuntime::pollServiceConnectionLogsLocked() {
    pollExternalCanDiagnosticLogLocked();
    for (ServiceEventQueue* queue : {&hsfz.events, &doip.events, &enet.events, &nodalink.events, &logger.events,
                                     &elm327.events}) {
        clearPendingServiceEvents(*queue);
    }
}

void ControlRuntime::appendConnectionLogEventLocked(const std::string& label, const std::string& direction,
                                                    const std::vector<std::string>& participants,
                                                    const std::string& event, const json& details,
                                                    std::optional<double> time) {
    if (label.empty() || event.empty()) return;
    const double stamp = time ? *time : wallSeconds();
    auto [it, opened] = connectionLogActive.try_emplace(label);
    if (opened) {
        it->second.label = label;
        it->second.openedAt = stamp;
    }
    it->second.events.push_back(
        ConnectionLogEvent{nextConnectionLogEventSequence++, stamp, direction, participants, event, details});
}

void ControlRuntime::endConnectionLogSessionLocked(const std::string& label, const std::string& reason,
                                                   std::optional<double> time) {
    if (label.empty()) return;
    const auto it = connectionLogActive.find(label);
    if (it == connectionLogActive.end()) return;
    const double stamp = time ? *time : wallSeconds();
    ConnectionLogSession session = std::move(it->second);
    connectionLogActive.erase(it);
    session.closedAt = stamp;
    session.events.push_back(ConnectionLogEvent{nextConnectionLogEventSequence++, stamp, "event", {}, reason,
                                                json{{"kind", "connection_closed"}}});
    connectionLogHistory.push_back(std::move(session));
    if (connectionLogHistory.size() > kHistoryLimit) {
        connectionLogHistory.erase(connectionLogHistory.begin(),
                                   connectionLogHistory.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
    }
    notifyStateChanged();
}

void ControlRuntime::enableExternalCanDiagnosticLogLocked(VirtualBus& target) {
    std::lock_guard<std::recursive_mutex> lock(target.mutex);
    target.setDiagnosticSink([this](const DiagnosticEvent& event) {
        {
            std::lock_guard<std::mutex> queueLock(externalCanDiagnostics.mutex);
            if (externalCanDiagnostics.events.size() >= ExternalCanDiagnosticQueue::capacity) {
                externalCanDiagnostics.events.pop_front();
                ++externalCanDiagnostics.dropped;
            }
            externalCanDiagnostics.events.push_back(event);
        }
        notifyStateChanged();
    });
}

void ControlRuntime::pollExternalCanDiagnosticLogLocked() {
    std::lock_guard<std::mutex> lock(externalCanDiagnostics.mutex);
    externalCanDiagnostics.events.clear();
    externalCanDiagnostics.dropped = 0;
}

}  // namespace karv::app
