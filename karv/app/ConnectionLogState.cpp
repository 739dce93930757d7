/*
 * Keeps each service's connection-log sessions and the history of ended ones. appendShared finds
 * the service's open session through activeConnectionLogSessionIds, or opens one with an opening
 * event when none is found. record then appends each event with the session's running sequence
 * number, dropping the oldest event once kMaxEvents is reached. end writes a closing event, copies
 * the session to the front of the bounded history and forgets the open one. displayed picks the
 * session reports show, and every change goes through bump, which a live Batch holds back until
 * the outermost batch ends.
 */
#include "karv/app/ConnectionLogState.h"

#include <chrono>

namespace karv::app {

namespace {

// When the deque is full, the oldest event is dropped first, so a session never holds more than
// kMaxEvents and droppedEvents counts the losses. seq comes from nextSeq, which nothing resets, so
// drops and clears leave gaps instead of restarting the numbering. An empty direction becomes
// "event", and empty participant names are skipped unless keepEmptyNames is set.
void record(ConnectionLogSession& session, std::string const& direction,
            std::vector<std::string> const& participants, bool keepEmptyNames, std::string const& text,
            std::shared_ptr<const nlohmann::json> details, double timestamp) {
    if (session.events.size() >= ConnectionLog::kMaxEvents) {
        session.events.pop_front();
        ++session.droppedEvents;
    }
    ConnectionLogEvent event;
    event.seq = session.nextSeq;
    event.timestamp = timestamp;
    event.direction = direction.empty() ? std::string("event") : direction;
    for (auto const& name : participants) {
        if (keepEmptyNames || !name.empty()) event.participants.push_back(name);
    }
    event.event = text;
    event.details = std::move(details);
    session.events.push_back(std::move(event));
    ++session.nextSeq;
    session.lastEventAt = timestamp;
}

// A null details value becomes an empty object, so a stored event never holds JSON null as its
// details.
std::shared_ptr<const nlohmann::json> ownDetails(nlohmann::json details) {
    if (details.is_null()) details = nlohmann::json::object();
    return std::make_shared<const nlohmann::json>(std::move(details));
}

}  // namespace

// Example: 1.5 s past the epoch is 1500000 microseconds, and dividing by one million gives 1.5.
double connectionLogNow() {
    auto const us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<double>(us) / 1000000.0;
}

std::string connectionLogSlug(std::string const& service) {
    std::string slug;
    slug.reserve(service.size());
    // Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own hyphen.
    for (unsigned char c : service) {
        if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug.push_back(static_cast<char>(c));
        } else {
            slug.push_back('-');
        }
    }
    return slug;
}

ConnectionLog::ConnectionLog(std::function<void()> notify) : notify_(std::move(notify)) {}

void ConnectionLog::bump() {
    // Inside a batch the notification is only noted; the outermost Batch destructor replays it
    // once.
    if (heldBumps > 0) {
        bumpHeld = true;
        return;
    }
    if (notify_) notify_();
}

ConnectionLog::Batch::Batch(ConnectionLog& log) : log(log) { ++log.heldBumps; }

ConnectionLog::Batch::~Batch() {
    // Only the end of the outermost batch can notify, and only if a change was noted meanwhile;
    // inner batches only decrement the count.
    if (--log.heldBumps == 0 && log.bumpHeld) {
        log.bumpHeld = false;
        log.bump();
    }
}

void ConnectionLog::append(std::string const& service, std::string const& direction,
                           std::vector<std::string> const& participants, std::string const& text,
                           nlohmann::json details, std::optional<double> timestamp) {
    // Checked here as well, so an ignored event never allocates its details object.
    if (service.empty() || text.empty()) return;
    appendShared(service, direction, participants, text, ownDetails(std::move(details)), timestamp);
}

void ConnectionLog::appendShared(std::string const& service, std::string const& direction,
                                 std::vector<std::string> const& participants, std::string const& text,
                                 std::shared_ptr<const nlohmann::json> details, std::optional<double> timestamp) {
    if (service.empty() || text.empty()) return;
    double const now = timestamp ? *timestamp : connectionLogNow();

    ConnectionLogSession* session = nullptr;
    // A label whose id names no open session counts as having none; the new session below
    // overwrites that stale mapping.
    if (auto ids = activeConnectionLogSessionIds.find(service); ids != activeConnectionLogSessionIds.end()) {
        if (auto open = activeConnectionLogSessions.find(ids->second); open != activeConnectionLogSessions.end()) {
            session = &open->second;
        }
    }
    if (session == nullptr) {
        ConnectionLogSession fresh;
        double const ms = now * 1000.0;
        // Example: a time of 1700.25 s gives 1700250 ms, so service "ENET Broker" with counter 3
        // gets the id "enet-broker-1700250-3". A time of zero or below gives 0 ms. The counter
        // keeps ids distinct within one millisecond.
        uint64_t const millis = ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
        fresh.id = connectionLogSlug(service) + "-" + std::to_string(millis) + "-" +
                   std::to_string(nextConnectionLogSessionNumber++);
        fresh.service = service;
        fresh.peer = participants.empty() ? std::string("unknown") : participants.front();
        fresh.startedAt = now;
        fresh.lastEventAt = now;
        // The opening event takes seq 1 and names the first participant, or "unknown". The
        // caller's event that follows takes seq 2.
        record(fresh, "event", {fresh.peer, service}, false, "Connection opened from " + fresh.peer,
               ownDetails({{"kind", "connection_opened"}}), now);
        std::string const id = fresh.id;
        currentConnectionLogSessionId = id;
        activeConnectionLogSessionIds[service] = id;
        session = &activeConnectionLogSessions.try_emplace(id, std::move(fresh)).first->second;
    }
    record(*session, direction, participants, false, text, std::move(details), now);
    // The current id follows the latest writer, so reports show the session that last received an
    // event.
    currentConnectionLogSessionId = session->id;
    bump();
}

void ConnectionLog::end(std::string const& service, std::string const& closingText,
                        std::optional<double> timestamp) {
    if (service.empty()) return;
    auto ids = activeConnectionLogSessionIds.find(service);
    if (ids == activeConnectionLogSessionIds.end()) return;
    auto open = activeConnectionLogSessions.find(ids->second);
    // A mapping whose session is gone is removed without recording an event or notifying.
    if (open == activeConnectionLogSessions.end()) {
        activeConnectionLogSessionIds.erase(ids);
        return;
    }
    double const now = timestamp ? *timestamp : connectionLogNow();
    ConnectionLogSession& session = open->second;
    // Empty names are kept here, so the closing event always lists both the peer slot and the
    // service slot.
    record(session, "event", {session.peer, session.service}, true,
           closingText.empty() ? std::string("Connection closed") : closingText,
           ownDetails({{"kind", "connection_closed"}}), now);
    session.endedAt = now;
    // The history is newest first. It receives a copy of the session, so the erase below does not
    // touch it, and truncating keeps at most kMaxHistory entries.
    connectionLogHistory.insert(connectionLogHistory.begin(), session);
    if (connectionLogHistory.size() > kMaxHistory) connectionLogHistory.resize(kMaxHistory);
    // Only a current id naming this session is cleared; displayed then falls back to the open
    // session with the latest event.
    if (currentConnectionLogSessionId && *currentConnectionLogSessionId == session.id) {
        currentConnectionLogSessionId.reset();
    }
    activeConnectionLogSessions.erase(open);
    activeConnectionLogSessionIds.erase(ids);
    bump();
}

ConnectionLogSession const* ConnectionLog::displayed() const {
    // Shares the lookup with displayedMutable, which only searches and changes no state.
    return const_cast<ConnectionLog*>(this)->displayedMutable();
}

ConnectionLogSession* ConnectionLog::displayedMutable() {
    if (currentConnectionLogSessionId) {
        if (auto it = activeConnectionLogSessions.find(*currentConnectionLogSessionId);
            it != activeConnectionLogSessions.end()) {
            return &it->second;
        }
    }
    ConnectionLogSession* best = nullptr;
    for (auto& [id, session] : activeConnectionLogSessions) {
        // On equal lastEventAt values, the session the unordered map visits first wins, so the
        // choice between them is unspecified.
        if (best == nullptr || session.lastEventAt > best->lastEventAt) best = &session;
    }
    return best;
}

void ConnectionLog::clearActive() {
    ConnectionLogSession* session = displayedMutable();
    if (session == nullptr) return;
    session->events.clear();
    session->droppedEvents = 0;
    // Stamping the clear time keeps the emptied session ranked as recently active in
    // displayedMutable's fallback. nextSeq is untouched, and no bump is sent.
    session->lastEventAt = connectionLogNow();
}

}  // namespace karv::app
