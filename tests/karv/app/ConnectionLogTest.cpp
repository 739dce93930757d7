/*
 * Exercises the connection log that groups events into one open session per service name. The
 * first append for a service opens that session with a synthetic "Connection opened" event, and
 * `end` closes it into a history list that holds 64 sessions, newest first. Snapshots render a
 * session as JSON, either in full or as a delta after a sequence cursor, with a reset flag when
 * events in between were trimmed. Service events and external CAN diagnostics are translated into
 * the same `append` calls, with text, direction and participants chosen per source and kind. All
 * stored text passes through UTF-8 repair before rendering.
 */
#include <gtest/gtest.h>

#include "karv/app/ConnectionLogState.h"
#include "karv/app/ConnectionLogPayload.h"
#include "karv/app/ExternalCanDiagnosticLog.h"
#include "karv/app/ServiceEventIntake.h"
#include "karv/app/Utf8Text.h"

using karv::app::ConnectionLog;
using nlohmann::json;

namespace {

// Builds the log with a change callback that increments `bumps`, so a test can count how often the
// log reports a change. The lambda captures `this`, so a copy of this struct would still bump the
// original's counter.
struct CountingLog {
    int bumps = 0;
    ConnectionLog log{[this] { ++bumps; }};
};

}  // namespace

// One append produces two events: the synthetic opened event with seq 1 and the real event with
// seq 2, leaving nextSeq at 3. The callback fires once for that single append.
TEST(ConnectionLog, FirstAppendOpensSessionWithSyntheticEvent) {
    CountingLog c;
    c.log.append("DoIP", "inbound", {"10.0.0.2:5000", "DoIP"}, "DoIP inbound", json{{"kind", "x"}}, 0.25);
    ASSERT_EQ(c.log.activeConnectionLogSessions.size(), 1u);
    auto const& s = c.log.activeConnectionLogSessions.begin()->second;
    // The id is the service slug, the start time in milliseconds (0.25 s becomes 250) and a
    // creation counter that starts at 1.
    EXPECT_EQ(s.id, "doip-250-1");
    EXPECT_EQ(s.service, "DoIP");
    EXPECT_EQ(s.peer, "10.0.0.2:5000");
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].seq, 1u);
    EXPECT_EQ(s.events[0].event, "Connection opened from 10.0.0.2:5000");
    EXPECT_EQ(*s.events[0].details, (json{{"kind", "connection_opened"}}));
    EXPECT_EQ(s.events[1].seq, 2u);
    EXPECT_EQ(s.events[1].direction, "inbound");
    EXPECT_EQ(s.nextSeq, 3u);
    EXPECT_EQ(c.log.currentConnectionLogSessionId, s.id);
    EXPECT_EQ(c.bumps, 1);
}

// The first participant becomes the peer, and "unknown" is used only when there are no
// participants at all. An empty direction becomes "event" and null details become an empty object.
// An empty service or an empty event text records nothing and opens no session.
TEST(ConnectionLog, PeerRulesAndEmptyNames) {
    ConnectionLog log;
    log.append("Logger", "", {}, "hello", nullptr, 1.0);
    auto const& a = log.activeConnectionLogSessions.begin()->second;
    EXPECT_EQ(a.peer, "unknown");
    EXPECT_EQ(a.events[0].event, "Connection opened from unknown");
    EXPECT_TRUE(a.events[1].participants.empty());
    EXPECT_EQ(a.events[1].direction, "event");
    EXPECT_EQ(*a.events[1].details, json::object());

    ConnectionLog log2;
    log2.append("HSFZ", "outbound", {"", "HSFZ"}, "x", nullptr, 1.0);
    auto const& b = log2.activeConnectionLogSessions.begin()->second;
    EXPECT_EQ(b.peer, "");
    EXPECT_EQ(b.events[1].participants, std::vector<std::string>{"HSFZ"});

    ConnectionLog log3;
    // These appends omit the timestamp argument and rely on its default.
    log3.append("", "event", {"p"}, "x", nullptr);
    log3.append("DoIP", "event", {"p"}, "", nullptr);
    EXPECT_TRUE(log3.activeConnectionLogSessions.empty());
}

// The first append plus 1029 more gives 1030 real events, and the opened event makes 1031 in
// total. The buffer keeps 1024, so 7 are dropped and the oldest kept seq is 8.
TEST(ConnectionLog, EventLimitKeeps1024AndCountsDrops) {
    ConnectionLog log;
    log.append("Logger", "inbound", {"c", "Logger"}, "e", nullptr, 1.0);
    for (int i = 0; i < 1029; ++i) log.append("Logger", "inbound", {"c", "Logger"}, "e", nullptr, 1.0);
    auto const& s = log.activeConnectionLogSessions.begin()->second;
    EXPECT_EQ(s.events.size(), 1024u);
    EXPECT_EQ(s.droppedEvents, 7u);
    EXPECT_EQ(s.events.front().seq, 8u);
    EXPECT_EQ(s.events.back().seq, 1031u);
    EXPECT_EQ(s.nextSeq, 1032u);
}

// Ending a service that has no open session changes nothing and does not fire the callback.
// Sessions p0 to p64 are each ended, 65 in all, so p0 is evicted, p64 sits at the front and p1 at
// the back. endedAt is the end timestamp, 2.0 + 64 = 66.
TEST(ConnectionLog, EndMovesToHistoryAndKeeps64) {
    CountingLog c;
    c.log.end("DoIP", "", 1.0);
    EXPECT_EQ(c.bumps, 0);
    for (int i = 0; i < 65; ++i) {
        std::string peer = "p";
        peer += std::to_string(i);
        c.log.append("DoIP", "event", {peer}, "x", nullptr, 1.0 + i);
        c.log.end("DoIP", "", 2.0 + i);
    }
    ASSERT_EQ(c.log.connectionLogHistory.size(), 64u);
    EXPECT_EQ(c.log.connectionLogHistory.front().peer, "p64");
    EXPECT_EQ(c.log.connectionLogHistory.back().peer, "p1");
    auto const& last = c.log.connectionLogHistory.front();
    EXPECT_EQ(last.events.back().event, "Connection closed");
    EXPECT_EQ(*last.events.back().details, (json{{"kind", "connection_closed"}}));
    EXPECT_EQ(last.endedAt, 66.0);
    EXPECT_FALSE(c.log.currentConnectionLogSessionId);
    EXPECT_TRUE(c.log.activeConnectionLogSessions.empty());
    EXPECT_TRUE(c.log.activeConnectionLogSessionIds.empty());
}

// Clearing an empty log does nothing. After 39 appends the seqs run 1 to 40. Clearing empties the
// events and resets droppedEvents, but the session stays open and keeps nextSeq. The next event
// therefore gets seq 41, and the reference `s` stays valid.
TEST(ConnectionLog, ClearKeepsNumbering) {
    ConnectionLog log;
    log.clearActive();
    for (int i = 0; i < 39; ++i) log.append("Logger", "inbound", {"c"}, "e", nullptr, 1.0);
    log.clearActive();
    auto const& s = log.activeConnectionLogSessions.begin()->second;
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.droppedEvents, 0u);
    log.append("Logger", "inbound", {"c"}, "e", nullptr, 1.0);
    EXPECT_EQ(s.events.front().seq, 41u);
}

// Slugs are lower case, and each run of spaces or slashes becomes one hyphen. The creation counter
// is shared across services, so the second session gets 2 even though its service differs.
TEST(ConnectionLog, SlugsAndDistinctIds) {
    EXPECT_EQ(karv::app::connectionLogSlug("ENET Service Broker"), "enet-service-broker");
    EXPECT_EQ(karv::app::connectionLogSlug("ELM327/STN2xxx"), "elm327-stn2xxx");
    EXPECT_EQ(karv::app::connectionLogSlug("External CAN"), "external-can");
    ConnectionLog log;
    log.append("Logger", "event", {"a"}, "x", nullptr, 5.0);
    log.append("DoIP", "event", {"a"}, "x", nullptr, 5.0);
    EXPECT_EQ(log.activeConnectionLogSessionIds["Logger"], "logger-5000-1");
    EXPECT_EQ(log.activeConnectionLogSessionIds["DoIP"], "doip-5000-2");
}

TEST(ConnectionLog, DisplayedSessionRule) {
    ConnectionLog log;
    log.append("DoIP", "event", {"a"}, "x", nullptr, 5.0);
    log.append("HSFZ", "event", {"b"}, "x", nullptr, 3.0);
    EXPECT_EQ(log.displayed()->service, "HSFZ");  // the session of the latest append
    log.end("HSFZ", "", 6.0);
    EXPECT_EQ(log.displayed()->service, "DoIP");  // the open one with the latest event
    log.end("DoIP", "", 6.0);
    EXPECT_EQ(log.displayed(), nullptr);
}

// Each replacement is the three-byte encoding of U+FFFD. A valid two-byte or four-byte sequence
// passes through unchanged, and a truncated sequence collapses into one replacement. The
// three-byte input on the surrogate line yields one replacement per byte.
TEST(Utf8Text, ReplacesIllFormedSequences) {
    EXPECT_EQ(karv::app::validUtf8("abc"), "abc");
    EXPECT_EQ(karv::app::validUtf8("\xC3\xA4"), "\xC3\xA4");
    EXPECT_EQ(karv::app::validUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(karv::app::validUtf8("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(karv::app::validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(karv::app::validUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

namespace {

// `cursor` adds the top-level cursor and reset fields, `cleared` adds "cleared":true, and `after`
// is the delta cursor; an empty `after` asks for every retained event.
json payload(ConnectionLog const& log, bool cursor, bool cleared, std::optional<uint64_t> after) {
    return karv::app::captureConnectionLogSnapshot(log, cursor, cleared, after).render();
}

// Collects the seq of each event in the rendered session, in order.
std::vector<uint64_t> seqs(json const& p) {
    std::vector<uint64_t> out;
    for (auto const& e : p["session"]["events"]) out.push_back(e["seq"].get<uint64_t>());
    return out;
}

}  // namespace

// Object keys are dumped in sorted order, which is nlohmann::json's default map order. Without a
// session, cursor mode still emits cursor null and reset false, even when an `after` value is
// given.
TEST(ConnectionLogPayload, NoSession) {
    ConnectionLog log;
    EXPECT_EQ(payload(log, false, false, {}).dump(), R"({"active":false,"historyCount":0,"session":null})");
    EXPECT_EQ(payload(log, true, false, 3).dump(),
              R"({"active":false,"cursor":null,"historyCount":0,"reset":false,"session":null})");
    EXPECT_EQ(payload(log, true, true, {}).dump(),
              R"({"active":false,"cleared":true,"cursor":null,"historyCount":0,"reset":false,"session":null})");
}

TEST(ConnectionLogPayload, DeltaTable) {
    ConnectionLog log;
    for (int i = 0; i < 4; ++i) log.append("DoIP", "inbound", {"p", "DoIP"}, "e", nullptr, 1.0);  // seq 1..5
    auto full = payload(log, false, false, {});
    EXPECT_EQ(seqs(full), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(full["session"]["cursor"], 5);
    EXPECT_EQ(full["session"]["eventCount"], 5);
    EXPECT_EQ(full["session"]["endedAt"], nullptr);
    // A delta returns only events with a seq above `after`, and the top-level cursor is the last
    // seq issued. An `after` at or beyond that cursor yields no events.
    auto three = payload(log, true, false, 3);
    EXPECT_EQ(seqs(three), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(three["cursor"], 5);
    EXPECT_EQ(three["reset"], false);
    EXPECT_TRUE(seqs(payload(log, true, false, 5)).empty());
    EXPECT_TRUE(seqs(payload(log, true, false, UINT64_MAX)).empty());
    EXPECT_EQ(seqs(payload(log, true, false, {})).size(), 5u);

    // Trim the first four: events 5..1028 retained.
    ConnectionLog big;
    // 1027 appends plus the opened event make seqs 1 to 1028, of which 5 to 1028 are kept. `after`
    // 4 continues cleanly at 5. `after` 3 needs seq 4, which was dropped, so reset is true and all
    // 1024 retained events are sent. eventCount still counts all 1028.
    for (int i = 0; i < 1027; ++i) big.append("DoIP", "inbound", {"p"}, "e", nullptr, 1.0);  // seq 1..1028
    auto four = payload(big, true, false, 4);
    EXPECT_EQ(four["reset"], false);
    EXPECT_EQ(four["session"]["events"][0]["seq"], 5);
    auto threeBig = payload(big, true, false, 3);
    EXPECT_EQ(threeBig["reset"], true);
    EXPECT_EQ(threeBig["session"]["events"].size(), 1024u);
    EXPECT_EQ(threeBig["session"]["eventCount"], 1028);

    // After a clear: nothing until new events, then the older cursor resets.
    log.clearActive();
    // With no events left there is nothing to skip, so reset stays false even for the older cursor
    // 1. The cursor stays at 5, the last seq issued. After one more event, seq 6, cursor 5
    // resumes, but cursor 4 would need the cleared seq 5 and resets.
    auto afterClear = payload(log, true, true, 1);
    EXPECT_TRUE(afterClear["session"]["events"].empty());
    EXPECT_EQ(afterClear["reset"], false);
    EXPECT_EQ(afterClear["cursor"], 5);
    EXPECT_EQ(afterClear["cleared"], true);
    log.append("DoIP", "inbound", {"p"}, "e", nullptr, 2.0);
    EXPECT_EQ(seqs(payload(log, true, false, 5)), (std::vector<uint64_t>{6}));
    EXPECT_EQ(payload(log, true, false, 4)["reset"], true);
}

TEST(ConnectionLogPayload, EventObjectShape) {
    ConnectionLog log;
    log.append("DoIP", "inbound", {"p", "DoIP"}, "req", json{{"bytes", 12}, {"kind", "diagnostic_request"}}, 2.5);
    auto p = payload(log, false, false, {});
    // Index 1 is used because index 0 is the synthetic opened event.
    EXPECT_EQ(p["session"]["events"][1].dump(),
              R"({"details":{"bytes":12,"kind":"diagnostic_request"},"direction":"inbound","event":"req","participants":["p","DoIP"],"seq":2,"timestamp":2.5})");
}

// Accepted inputs are non-negative integers and numeric strings, with leading blanks and '+'
// allowed and parsing stopped at the first non-digit. Floats, booleans, objects, non-numeric or
// overflowing strings, null and a missing key give no cursor. -1, as a number or as a string,
// becomes UINT64_MAX, which the delta table shows returns no events.
TEST(ConnectionLogPayload, AfterCursorReader) {
    struct Case {
        json params;
        std::optional<uint64_t> want;
    };
    std::vector<Case> cases{
        {json{{"after", 12}}, 12},
        {json{{"after", "12"}}, 12},
        {json{{"after", " +12"}}, 12},
        {json{{"after", "12abc"}}, 12},
        {json{{"after", 12.0}}, std::nullopt},
        {json{{"after", true}}, std::nullopt},
        {json{{"after", json::object()}}, std::nullopt},
        {json{{"after", "abc"}}, std::nullopt},
        {json{{"after", "99999999999999999999"}}, std::nullopt},
        {json{{"after", -1}}, UINT64_MAX},
        {json{{"after", "-1"}}, UINT64_MAX},
        {json{{"after", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(karv::app::readAfterCursor(c.params), c.want) << c.params.dump();
}

namespace {

// Builds a ServiceEvent from kind, peer, detail text, timestamp and byte count, with the byte
// count defaulting to 0.
karv::ServiceEvent ev(std::string kind, std::string peer, std::string detail, double t, uint64_t bytes = 0) {
    return karv::ServiceEvent{std::move(kind), std::move(peer), std::move(detail), t, bytes};
}

}  // namespace

// connection_opened records "DoIP client connected" at the event's own time, after the synthetic
// opened event. A non-empty detail replaces the default request text, while an empty one falls
// back to "DoIP inbound". A nack is outbound with the participants reversed, service first. The
// unknown kind adds nothing, so five events remain. Closing ignores the "bye" detail and writes
// "Connection closed".
TEST(ServiceEventIntake, DoIPConnectRequestResponseClose) {
    using karv::app::ServiceEventSource;
    ConnectionLog log;
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("connection_opened", "1.2.3.4:5", "", 1.0));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "",
                               ev("diagnostic_request", "1.2.3.4:5", "DoIP diagnostic request", 2.0, 12));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("diagnostic_request", "1.2.3.4:5", "", 2.0, 3));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("diagnostic_nack", "1.2.3.4:5", "", 2.0, 3));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("unknown_kind", "1.2.3.4:5", "", 2.0, 3));
    auto const& s = log.activeConnectionLogSessions.begin()->second;
    ASSERT_EQ(s.events.size(), 5u);
    EXPECT_EQ(s.events[0].event, "Connection opened from 1.2.3.4:5");
    EXPECT_EQ(s.events[1].event, "DoIP client connected");
    EXPECT_EQ(s.events[1].timestamp, 1.0);
    EXPECT_EQ(s.events[2].event, "DoIP diagnostic request");
    EXPECT_EQ(*s.events[2].details, (json{{"bytes", 12}, {"kind", "diagnostic_request"}}));
    EXPECT_EQ(s.events[2].participants, (std::vector<std::string>{"1.2.3.4:5", "DoIP"}));
    EXPECT_EQ(s.events[3].event, "DoIP inbound");
    EXPECT_EQ(s.events[4].event, "DoIP outbound");
    EXPECT_EQ(s.events[4].direction, "outbound");
    EXPECT_EQ(s.events[4].participants, (std::vector<std::string>{"DoIP", "1.2.3.4:5"}));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("connection_closed", "1.2.3.4:5", "bye", 3.0));
    EXPECT_EQ(log.connectionLogHistory.front().events.back().event, "Connection closed");
}

// After 5000 distinct byte counts per kind, the repeated rx of 4999 still reuses the details
// object of the earlier rx 4999. A tx with the same byte count has another kind, so it gets its
// own object. The HSFZ tx has equal content but is a distinct object from the DoIP one.
TEST(ServiceEventIntake, TrafficEventsWithEqualDetailsShareThem) {
    using karv::app::ServiceEventSource;
    ConnectionLog log;
    // Far more distinct byte counts than the log keeps shared details for.
    for (uint64_t bytes = 0; bytes < 5000; ++bytes) {
        karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("transport_rx", "p", "", 1.0, bytes));
        karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("transport_tx", "p", "", 1.0, bytes));
    }
    karv::app::logServiceEvent(log, ServiceEventSource::HSFZ, "", ev("transport_tx", "p", "", 1.0, 4999));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("transport_rx", "p", "", 1.0, 4999));
    auto const& doip = log.activeConnectionLogSessions.at(log.activeConnectionLogSessionIds.at("DoIP")).events;
    auto const& hsfz = log.activeConnectionLogSessions.at(log.activeConnectionLogSessionIds.at("HSFZ")).events;
    auto const& last = doip.back();
    // The tail order is rx 4998, tx 4998, rx 4999, tx 4999, then the extra rx 4999 as the last
    // event.
    auto const& rx = doip[doip.size() - 3];
    auto const& tx = doip[doip.size() - 2];
    EXPECT_EQ(*rx.details, (json{{"bytes", 4999}, {"kind", "transport_rx"}}));
    EXPECT_EQ(*tx.details, (json{{"bytes", 4999}, {"kind", "transport_tx"}}));
    EXPECT_EQ(*hsfz.back().details, (json{{"bytes", 4999}, {"kind", "transport_tx"}}));
    EXPECT_EQ(*doip[doip.size() - 5].details, (json{{"bytes", 4998}, {"kind", "transport_rx"}}));
    EXPECT_EQ(last.details.get(), rx.details.get());
    EXPECT_NE(tx.details.get(), rx.details.get());
    EXPECT_NE(hsfz.back().details.get(), tx.details.get());
}

// For each source and kind, the table gives the session label, the event text and the direction.
// ELM327 sessions take the label passed in ("My ELM"), and ENET uses its fixed broker name. A
// non-empty detail replaces the adapter command text.
TEST(ServiceEventIntake, MappingTable) {
    using karv::app::ServiceEventSource;
    struct Case {
        ServiceEventSource source;
        std::string kind;
        std::string detail;
        std::string label;
        std::string text;
        std::string direction;
        std::string peer;
    };
    std::vector<Case> cases{
        {ServiceEventSource::Logger, "connection_opened", "", "Logger", "Logger client connected", "event", "tcp-client"},
        {ServiceEventSource::Logger, "transport_rx", "", "Logger", "Logger transport RX", "inbound", "tcp-client"},
        {ServiceEventSource::Nodalink, "adapter_command", "", "Nodalink", "Adapter command", "inbound", "tcp-client"},
        {ServiceEventSource::Nodalink, "adapter_command", "ATZ", "Nodalink", "ATZ", "inbound", "tcp-client"},
        {ServiceEventSource::HSFZ, "diagnostic_response", "", "HSFZ", "HSFZ outbound", "outbound", "tcp-client"},
        {ServiceEventSource::HSFZ, "transport_rx", "", "HSFZ", "HSFZ inbound", "inbound", "tcp-client"},
        {ServiceEventSource::ENET, "connection_opened", "", "ENET Service Broker", "ENET broker stream connected", "event",
         "enet-broker"},
        {ServiceEventSource::ELM327, "adapter_command", "", "My ELM", "ELM327 command", "inbound", "tcp-client"},
        {ServiceEventSource::ELM327, "adapter_response", "", "My ELM", "ELM327 response", "outbound", "tcp-client"},
        {ServiceEventSource::ELM327, "connection_opened", "", "My ELM", "ELM327 client connected", "event", "tcp-client"},
    };
    for (auto const& c : cases) {
        ConnectionLog log;
        karv::app::logServiceEvent(log, c.source, "My ELM", ev(c.kind, "", c.detail, 4.0, 2));
        ASSERT_EQ(log.activeConnectionLogSessions.size(), 1u) << c.kind;
        auto const& s = log.activeConnectionLogSessions.begin()->second;
        EXPECT_EQ(s.service, c.label);
        // With an empty peer, inbound and plain events fall back to "tcp-client" or "enet-broker".
        // An outbound event lists the service first, so the session peer becomes the label.
        EXPECT_EQ(s.peer, c.direction == "outbound" ? c.label : c.peer) << c.kind;
        EXPECT_EQ(s.events.back().event, c.text);
        EXPECT_EQ(s.events.back().direction, c.direction);
    }
    // Kinds a service does not report leave no trace.
    for (auto [source, kind] : std::vector<std::pair<ServiceEventSource, std::string>>{
             {ServiceEventSource::Nodalink, "transport_rx"},
             {ServiceEventSource::Nodalink, "transport_tx"},
             {ServiceEventSource::ENET, "transport_rx"},
             {ServiceEventSource::Logger, "transport_tx"}}) {
        ConnectionLog log;
        karv::app::logServiceEvent(log, source, "", ev(kind, "p", "", 1.0));
        EXPECT_TRUE(log.activeConnectionLogSessions.empty()) << kind;
    }
}

// A connection error writes the service's error event, with the detail stored as "message", and
// then ends the session with "Connection error": three events, moved to history. A later close
// with no open session adds nothing.
TEST(ServiceEventIntake, ErrorsAndClosingTexts) {
    using karv::app::ServiceEventSource;
    ConnectionLog log;
    karv::app::logServiceEvent(log, ServiceEventSource::HSFZ, "", ev("connection_error", "p", "reset by peer", 1.0, 7));
    ASSERT_EQ(log.connectionLogHistory.size(), 1u);
    auto const& s = log.connectionLogHistory.front();
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[1].event, "HSFZ connection error");
    EXPECT_EQ(*s.events[1].details, (json{{"bytes", 7}, {"kind", "connection_error"}, {"message", "reset by peer"}}));
    EXPECT_EQ(s.events[2].event, "Connection error");
    karv::app::logServiceEvent(log, ServiceEventSource::HSFZ, "", ev("connection_closed", "p", "", 2.0));
    EXPECT_EQ(log.connectionLogHistory.size(), 1u);

    karv::app::logServiceEvent(log, ServiceEventSource::ELM327, "ELM327/STN2xxx", ev("connection_opened", "p", "", 1.0));
    karv::app::logServiceEvent(log, ServiceEventSource::ELM327, "ELM327/STN2xxx",
                               ev("connection_closed", "p", "client timed out", 2.0));
    // For ELM327 the closing detail becomes the closing text, while DoIP below ignores its "why"
    // and writes "Connection closed". Ids start with the slug of the label.
    EXPECT_EQ(log.connectionLogHistory.front().events.back().event, "client timed out");
    EXPECT_EQ(log.connectionLogHistory.front().id.rfind("elm327-stn2xxx-", 0), 0u);
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("connection_opened", "p", "", 1.0));
    karv::app::logServiceEvent(log, ServiceEventSource::DoIP, "", ev("connection_closed", "p", "why", 2.0));
    EXPECT_EQ(log.connectionLogHistory.front().events.back().event, "Connection closed");
}

// Logger clients share one session, and a second client does not change its peer. Once "a" closes
// that session, traffic from "b" opens a fresh one with peer "b".
TEST(ServiceEventIntake, TwoLoggerClientsShareOneSession) {
    using karv::app::ServiceEventSource;
    ConnectionLog log;
    karv::app::logServiceEvent(log, ServiceEventSource::Logger, "", ev("connection_opened", "a", "", 1.0));
    karv::app::logServiceEvent(log, ServiceEventSource::Logger, "", ev("connection_opened", "b", "", 2.0));
    EXPECT_EQ(log.activeConnectionLogSessions.size(), 1u);
    EXPECT_EQ(log.activeConnectionLogSessions.begin()->second.peer, "a");
    karv::app::logServiceEvent(log, ServiceEventSource::Logger, "", ev("connection_closed", "a", "", 3.0));
    karv::app::logServiceEvent(log, ServiceEventSource::Logger, "", ev("transport_rx", "b", "", 4.0, 5));
    ASSERT_EQ(log.activeConnectionLogSessions.size(), 1u);
    EXPECT_EQ(log.activeConnectionLogSessions.begin()->second.peer, "b");
}

// nlohmann::json `dump` throws on invalid UTF-8 under its default error handler, so the stray
// bytes must already be replaced in both the peer and the event text.
TEST(ServiceEventIntake, StrayBytesBecomeReplacementCharacters) {
    ConnectionLog log;
    karv::app::logServiceEvent(log, karv::app::ServiceEventSource::ELM327, "ELM327/STN2xxx",
                               ev("adapter_command", "p\xFF", "AT\xC0Z", 1.0, 4));
    auto p = karv::app::captureConnectionLogSnapshot(log, false, false, {}).render();
    EXPECT_NO_THROW((void)p.dump());
    EXPECT_EQ(p["session"]["peer"], "p\xEF\xBF\xBD");
    EXPECT_EQ(p["session"]["events"][1]["event"], "AT\xEF\xBF\xBDZ");
}

namespace {

// Builds a UDS event for the ECU "Engine". totalLength keeps the full length while the stored
// payload is capped at 64 bytes of 0x22.
karv::DiagnosticEvent diag(bool request, size_t payloadLength, double t) {
    karv::DiagnosticEvent e;
    e.protocol = "UDS";
    e.ecuName = "Engine";
    e.isRequest = request;
    e.requestId = 0x7E0;
    e.responseId = 0x7E8;
    e.timestamp = t;
    e.totalLength = payloadLength;
    e.payload.assign(std::min<size_t>(payloadLength, 64), 0x22);
    return e;
}

}  // namespace

// The notify callback runs on every `queue`, 300 times in all. The queue holds 256 events, so the
// oldest 44 (times 1000 to 1043) are dropped. Draining writes one overflow event with that count,
// then the 256 kept events from 1044 to 1299, and resets both the queue and the drop counter. An
// empty callback is accepted.
TEST(ExternalCanDiagnosticLog, OverflowDropsOldestAndReportsOnce) {
    karv::app::ExternalCanDiagnosticLog diagnostics;
    int notified = 0;
    for (int i = 0; i < 300; ++i) diagnostics.queue(diag(true, 3, 1000.0 + i), [&] { ++notified; });
    EXPECT_EQ(notified, 300);
    ConnectionLog log;
    diagnostics.drainInto(log);
    auto const& s = log.activeConnectionLogSessions.begin()->second;
    ASSERT_EQ(s.events.size(), 1u + 1u + 256u);
    EXPECT_EQ(s.service, "External CAN");
    EXPECT_EQ(s.events[1].event, "44 diagnostic events dropped during logging backlog");
    EXPECT_EQ(*s.events[1].details, (json{{"droppedEvents", 44}, {"kind", "diagnostic_overflow"}}));
    EXPECT_EQ(s.events[1].participants, std::vector<std::string>{"External CAN"});
    EXPECT_EQ(s.events[2].timestamp, 1044.0);
    EXPECT_EQ(s.events.back().timestamp, 1299.0);
    EXPECT_TRUE(diagnostics.pendingExternalCanDiagnostics.empty());
    EXPECT_EQ(diagnostics.droppedExternalCanDiagnostics, 0u);

    // Exactly 256 events overflow nothing, so no overflow event appears: the opened event plus
    // 256.
    for (int i = 0; i < 256; ++i) diagnostics.queue(diag(true, 3, 2000.0), {});
    ConnectionLog log2;
    diagnostics.drainInto(log2);
    EXPECT_EQ(log2.activeConnectionLogSessions.begin()->second.events.size(), 1u + 256u);
}

// A request is inbound from "Tester" to the ECU, and a response is outbound the other way.
// "session" appears in the details only when it is set. The bytes array is capped at 64 while
// payloadLength reports the full 100, with truncated true.
TEST(ExternalCanDiagnosticLog, EventShape) {
    ConnectionLog log;
    karv::app::appendExternalCanDiagnosticEvent(log, diag(true, 3, 1.0));
    auto response = diag(false, 100, 2.0);
    response.session = 3;
    karv::app::appendExternalCanDiagnosticEvent(log, response);
    auto const& s = log.activeConnectionLogSessions.begin()->second;
    auto const& req = s.events[1];
    EXPECT_EQ(req.direction, "inbound");
    EXPECT_EQ(req.participants, (std::vector<std::string>{"Tester", "Engine"}));
    EXPECT_FALSE(req.details->contains("session"));
    EXPECT_EQ((*req.details)["truncated"], false);
    EXPECT_EQ((*req.details)["requestId"], 0x7E0);
    EXPECT_EQ((*req.details)["replyId"], 0x7E8);
    EXPECT_EQ((*req.details)["kind"], "diagnostic");
    EXPECT_FALSE(req.event.empty());
    auto const& res = s.events[2];
    EXPECT_EQ(res.direction, "outbound");
    EXPECT_EQ(res.participants, (std::vector<std::string>{"Engine", "Tester"}));
    EXPECT_EQ((*res.details)["bytes"].size(), 64u);
    EXPECT_EQ((*res.details)["payloadLength"], 100);
    EXPECT_EQ((*res.details)["truncated"], true);
    EXPECT_EQ((*res.details)["session"], 3);
}
