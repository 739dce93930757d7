/*
 * Builds the connection log payload in two steps. Capture copies the displayed session, its flags
 * and the history count into a snapshot. Render later turns that snapshot into JSON, so appends
 * made between the two steps do not show. The cursor is the last sequence number issued. A client
 * that passes "after" gets only newer events, unless its cursor predates the retained events; in
 * that case "reset" is set and the whole list is sent. `readAfterCursor` turns the request's
 * "after" into that cursor.
 */
#include "karv/app/ConnectionLogPayload.h"

#include <cctype>
#include <limits>
#include <string>

namespace karv::app {

namespace {

nlohmann::json eventJson(ConnectionLogEvent const& event) {
    return nlohmann::json{
        {"details", event.details ? *event.details : nlohmann::json::object()},
        {"direction", event.direction},
        {"event", event.event},
        {"participants", event.participants},
        {"seq", event.seq},
        {"timestamp", event.timestamp},
    };
}

}  // namespace

ConnectionLogSnapshot captureConnectionLogSnapshot(ConnectionLog const& log, bool includeCursor, bool markCleared,
                                                   std::optional<uint64_t> afterCursor) {
    ConnectionLogSnapshot snapshot;
    // The session is copied, so the snapshot does not depend on the log afterwards.
    if (auto const* session = log.displayed()) snapshot.session = *session;
    snapshot.includeCursor = includeCursor;
    snapshot.markCleared = markCleared;
    snapshot.afterCursor = afterCursor;
    snapshot.historyCount = log.connectionLogHistory.size();
    return snapshot;
}

nlohmann::json ConnectionLogSnapshot::render() const {
    nlohmann::json out = nlohmann::json::object();
    out["active"] = session.has_value();
    out["historyCount"] = historyCount;
    out["session"] = nullptr;
    // The "cursor" and "reset" keys are set here so they exist even when there is no session.
    if (includeCursor) {
        out["cursor"] = nullptr;
        out["reset"] = false;
    }
    if (markCleared) out["cleared"] = true;
    if (!session) return out;

    // For example, nextSeq 8 gives cursor 7, and nextSeq 0 gives 0.
    uint64_t const cursor = session->nextSeq == 0 ? 0 : session->nextSeq - 1;
    bool reset = false;
    if (includeCursor && afterCursor && !session->events.empty()) {
        uint64_t const firstSeq = session->events.front().seq;
        uint64_t const coveredUpTo = firstSeq == 0 ? 0 : firstSeq - 1;
        // A reset happens when the client's cursor lies before the retained events. For example,
        // with events starting at seq 11: after=5 is below 10, so reset is true and all events are
        // sent. With after=10 there is no reset, and only events above 10 are sent.
        reset = *afterCursor < coveredUpTo;
    }
    bool const filter = includeCursor && !reset && afterCursor.has_value();

    nlohmann::json events = nlohmann::json::array();
    for (auto const& event : session->events) {
        if (filter && event.seq <= *afterCursor) continue;
        events.push_back(eventJson(event));
    }
    out["session"] = nlohmann::json{
        {"cursor", cursor},
        {"droppedEvents", session->droppedEvents},
        {"endedAt", session->endedAt ? nlohmann::json(*session->endedAt) : nlohmann::json(nullptr)},
        {"eventCount", session->droppedEvents + session->events.size()},
        {"events", std::move(events)},
        {"id", session->id},
        {"peer", session->peer},
        {"service", session->service},
        {"startedAt", session->startedAt},
    };
    if (includeCursor) {
        out["cursor"] = cursor;
        out["reset"] = reset;
    }
    return out;
}

// Returns nullopt for a missing, null, non-numeric or unparsable "after".
std::optional<uint64_t> readAfterCursor(nlohmann::json const& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("after");
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // A negative integer wraps through the cast; for example, -1 becomes 2^64-1.
    if (it->is_number_integer()) return static_cast<uint64_t>(it->get<int64_t>());
    if (!it->is_string()) return std::nullopt;

    // The C library's unsigned reading: blanks, sign, digits; a minus negates modulo 2^64.
    std::string const& text = it->get_ref<std::string const&>();
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t const digitsStart = i;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t const digit = static_cast<uint64_t>(text[i] - '0');
        // Stops before value*10+digit could exceed 2^64-1, so too many digits give nullopt.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    // Text with no digits gives nullopt. Anything after the digits is ignored, so "12abc" reads as
    // 12.
    if (i == digitsStart) return std::nullopt;
    // "-3" gives 2^64-3, matching the negation noted above.
    return negative ? static_cast<uint64_t>(0) - value : value;
}

}  // namespace karv::app
