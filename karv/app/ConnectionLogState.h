#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::app {

// One entry of a connection-log session.
struct ConnectionLogEvent {
    uint64_t seq = 0;               // 1 for the first event of a session
    double timestamp = 0.0;         // epoch seconds
    std::string direction;          // "event", "inbound" or "outbound"
    std::vector<std::string> participants;  // sender first
    std::string event;              // one line for people
    std::shared_ptr<const nlohmann::json> details;  // shared by every copy of the event
};

// One client connection of one service, open or ended.
struct ConnectionLogSession {
    std::string id;                 // "<slug>-<opening ms>-<number>"
    std::string service;            // the service label the session was opened under
    std::string peer;
    double startedAt = 0.0;
    std::optional<double> endedAt;
    std::deque<ConnectionLogEvent> events;  // oldest first, at most kMaxEvents
    uint64_t droppedEvents = 0;
    double lastEventAt = 0.0;
    uint64_t nextSeq = 1;
};

// The connection log of the control runtime: one open session per service
// label and the newest ended sessions. Every operation expects the runtime
// mutex to be held; `notify` bumps the runtime's state counter.
class ConnectionLog {
public:
    static constexpr size_t kMaxEvents = 1024;
    static constexpr size_t kMaxHistory = 64;

    explicit ConnectionLog(std::function<void()> notify = {});

    // Records one event in the service's open session, opening one first when
    // the service has none. Empty service or text: nothing happens.
    void append(std::string const& service, std::string const& direction,
                std::vector<std::string> const& participants, std::string const& text,
                nlohmann::json details, std::optional<double> timestamp = std::nullopt);
    // The same with details that other events may share (never null).
    void appendShared(std::string const& service, std::string const& direction,
                      std::vector<std::string> const& participants, std::string const& text,
                      std::shared_ptr<const nlohmann::json> details,
                      std::optional<double> timestamp = std::nullopt);
    // Closes the service's open session with a closing event and moves it to the history.
    void end(std::string const& service, std::string const& closingText,
             std::optional<double> timestamp = std::nullopt);
    // Empties the displayed session; it stays open and keeps its numbering.
    void clearActive();

    // While one lives, the log's changes bump the state counter once, when
    // the last batch ends: nobody can read the log between the changes of a
    // batch (they all happen under the runtime mutex), so waking readers for
    // each of them would only wake them again for the same state.
    class Batch {
    public:
        explicit Batch(ConnectionLog& log);
        ~Batch();
        Batch(Batch const&) = delete;
        Batch& operator=(Batch const&) = delete;

    private:
        ConnectionLog& log;
    };

    // The open session that reports show, or null.
    ConnectionLogSession const* displayed() const;

    // Details of traffic events ({"kind", "bytes"}), one object for all
    // events with the same ones, by a key the service event intake makes.
    std::unordered_map<uint64_t, std::shared_ptr<const nlohmann::json>> sharedTrafficDetails;

    std::unordered_map<std::string, ConnectionLogSession> activeConnectionLogSessions;
    std::unordered_map<std::string, std::string> activeConnectionLogSessionIds;
    std::vector<ConnectionLogSession> connectionLogHistory;  // newest first
    std::optional<std::string> currentConnectionLogSessionId;
    uint64_t nextConnectionLogSessionNumber = 1;

private:
    ConnectionLogSession* displayedMutable();
    void bump();

    std::function<void()> notify_;
    int heldBumps = 0;
    bool bumpHeld = false;
};

// Epoch seconds from the system clock at microsecond resolution.
double connectionLogNow();

// "ENET Service Broker" -> "enet-service-broker": ASCII letters lower-cased,
// digits kept, every other byte a hyphen.
std::string connectionLogSlug(std::string const& service);

}  // namespace karv::app
