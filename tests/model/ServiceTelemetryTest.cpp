/*
 * Checks ServiceTelemetry through an otherwise empty subclass. emitEvent builds a ServiceEvent
 * with a wall-clock timestamp and hands it to whichever sink is set at that moment, doing nothing
 * without one. countRx and countTx each add their bytes and one message and record a last time,
 * which resetCounters keeps.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "model/ServiceTelemetry.h"

namespace {
class Service : public karv::ServiceTelemetry {};
}  // namespace

TEST(ServiceTelemetry, EventsReachTheCurrentSink) {
    Service service;
    service.emitEvent("connect", "1.2.3.4", "ignored", 1);  // no sink: nothing happens

    std::vector<karv::ServiceEvent> seen;
    service.setEventSink([&](const karv::ServiceEvent& event) { seen.push_back(event); });
    service.emitEvent("connect", "127.0.0.1:4000", "tester", 42);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "connect");
    EXPECT_EQ(seen[0].peer, "127.0.0.1:4000");
    EXPECT_EQ(seen[0].detail, "tester");
    EXPECT_EQ(seen[0].byteCount, 42u);
    EXPECT_GT(seen[0].timestamp, 1.5e9);  // wall clock, seconds since the epoch

    // An empty function clears the sink, so the drop event reaches no one.
    service.setEventSink({});
    service.emitEvent("drop", "", "", 0);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(ServiceTelemetry, SinkMayReplaceItselfAndItsErrorsReachTheCaller) {
    Service service;
    int calls = 0;
    service.setEventSink([&](const karv::ServiceEvent&) {
        ++calls;
        service.setEventSink([](const karv::ServiceEvent&) { throw std::runtime_error("sink failed"); });
        service.emitEvent("nested", "", "", 0);  // reaches the replacement, which throws
    });
    // The first sink runs once, replaces itself with a throwing one and emits again; that
    // exception passes out through both emitEvent calls.
    EXPECT_THROW(service.emitEvent("first", "", "", 0), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(service.emitEvent("second", "", "", 0), std::runtime_error);
}

TEST(ServiceTelemetry, CountersAndResetKeepTimes) {
    Service service;
    service.countRx(10);
    service.countRx(5);
    service.countTx(7);
    karv::TelemetryCounters counters = service.counters();
    EXPECT_EQ(counters.rxBytes, 15u);
    EXPECT_EQ(counters.rxMessages, 2u);
    EXPECT_EQ(counters.txBytes, 7u);
    EXPECT_EQ(counters.txMessages, 1u);
    ASSERT_TRUE(counters.lastRxTime && counters.lastTxTime);

    // Reset zeroes the byte and message counts but leaves the last receive and transmit times.
    service.resetCounters();
    const karv::TelemetryCounters after = service.counters();
    EXPECT_EQ(after.rxBytes + after.txBytes + after.rxMessages + after.txMessages, 0u);
    EXPECT_EQ(after.lastRxTime, counters.lastRxTime);
    EXPECT_EQ(after.lastTxTime, counters.lastTxTime);
}
