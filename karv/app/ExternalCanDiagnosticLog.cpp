/*
 * Moves diagnostic records from bus-dispatch threads into the connection log. queue copies one
 * record into a deque bounded by kMaxPending under its own small mutex. drainInto swaps the whole
 * deque out under that mutex and appends the records after releasing it, so a sink never waits on
 * log writes. Records dropped on overflow are counted and reported as one event ahead of the
 * records that survived. appendExternalCanDiagnosticEvent turns one record into a directed log
 * entry.
 */
#include "karv/app/ExternalCanDiagnosticLog.h"

#include <string>

#include "karv/app/Utf8Text.h"

namespace karv::app {

void ExternalCanDiagnosticLog::queue(DiagnosticEvent const& event, std::function<void()> const& notify) {
    {
        std::lock_guard<std::mutex> lock(pendingExternalCanDiagnosticsMutex);
        // A full queue drops its oldest record, so it keeps the newest 256. For example, 300
        // records queued with no drain leave records 45 to 300 and a dropped count of 44.
        if (pendingExternalCanDiagnostics.size() >= kMaxPending) {
            pendingExternalCanDiagnostics.pop_front();
            ++droppedExternalCanDiagnostics;
        }
        pendingExternalCanDiagnostics.push_back(event);
    }
    if (notify) notify();
}

void ExternalCanDiagnosticLog::drainInto(ConnectionLog& log) {
    std::deque<DiagnosticEvent> taken;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(pendingExternalCanDiagnosticsMutex);
        // One hold both empties the shared queue and resets the count, so no record or drop can
        // fall between the two.
        taken.swap(pendingExternalCanDiagnostics);
        dropped = droppedExternalCanDiagnostics;
        droppedExternalCanDiagnostics = 0;
    }
    if (dropped != 0) {
        log.append(kExternalCanLabel, "event", {kExternalCanLabel},
                   std::to_string(dropped) + " diagnostic events dropped during logging backlog",
                   nlohmann::json{{"kind", "diagnostic_overflow"}, {"droppedEvents", dropped}});
    }
    for (auto const& event : taken) appendExternalCanDiagnosticEvent(log, event);
}

void appendExternalCanDiagnosticEvent(ConnectionLog& log, DiagnosticEvent const& event) {
    // The ECU name is made valid UTF-8 once, then used both in the details and as a participant
    // label.
    std::string const ecu = validUtf8(event.ecuName);
    nlohmann::json details{
        {"kind", "diagnostic"},
        {"protocol", validUtf8(event.protocol)},
        {"ecu", ecu},
        {"requestId", event.requestId},
        {"replyId", event.responseId},
        {"bytes", event.payload},
        {"payloadLength", event.totalLength},
        {"truncated", event.payload.size() < event.totalLength},
    };
    if (event.session) details["session"] = *event.session;
    // A request is logged as inbound from "Tester" to the ECU and a reply as outbound from the ECU
    // to "Tester", both with the record's own timestamp.
    if (event.isRequest) {
        log.append(kExternalCanLabel, "inbound", {"Tester", ecu}, validUtf8(describeDiagnosticEvent(event)),
                   details, event.timestamp);
    } else {
        log.append(kExternalCanLabel, "outbound", {ecu, "Tester"}, validUtf8(describeDiagnosticEvent(event)),
                   details, event.timestamp);
    }
}

}  // namespace karv::app
