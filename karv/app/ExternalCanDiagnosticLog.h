#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "karv/app/ConnectionLogState.h"
#include "model/DiagnosticEvent.h"

namespace karv::app {

// The hand-over of the diagnostic records of the bus an external CAN adapter
// is joined to into the "External CAN" session. The sink runs inside bus
// dispatch on any thread and only copies into a bounded queue; the drain runs
// under the runtime mutex.
class ExternalCanDiagnosticLog {
public:
    static constexpr size_t kMaxPending = 256;

    // Sink side: queue one record (the oldest is dropped and counted when
    // full), then call `notify` after the queue's mutex is released.
    void queue(DiagnosticEvent const& event, std::function<void()> const& notify);
    // Drain side: take every queued record and append it, after one overflow
    // event when records were dropped.
    void drainInto(ConnectionLog& log);

    std::mutex pendingExternalCanDiagnosticsMutex;
    std::deque<DiagnosticEvent> pendingExternalCanDiagnostics;
    uint64_t droppedExternalCanDiagnostics = 0;
};

// The connection-log event of one diagnostic record.
void appendExternalCanDiagnosticEvent(ConnectionLog& log, DiagnosticEvent const& event);

inline constexpr char kExternalCanLabel[] = "External CAN";

}  // namespace karv::app
