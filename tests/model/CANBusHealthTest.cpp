/*
 * Pins down the CAN bus health record and its JSON form. canBusHealthJson writes every field, with
 * null for unset counters. canBusHealthFromJson reads such a document back, throwing
 * std::invalid_argument for a non-object or a bad counter and json::type_error for a mistyped flag
 * or state. CANBusHealthMonitor keeps a health record guarded by its mutex: reset starts it over,
 * unavailable marks it stale, and snapshot hands the record out for conversion.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "model/CANBusHealth.h"

namespace karv {
namespace {

using nlohmann::json;

// Keys come out sorted, as nlohmann::json objects keep them; in a default record only stale, state
// and supported have values.
TEST(CANBusHealthTest, DefaultRecordDumpsSortedWithNulls) {
    EXPECT_EQ(canBusHealthJson(CANBusHealth{}).dump(),
              R"({"ack_errors":null,"bus_off_events":null,"error_frames":null,"protocol_errors":null,)"
              R"("rx_dropped":null,"rx_error_counter":null,"rx_overruns":null,"stale":false,)"
              R"("state":"unknown","status_error":null,"supported":false,"tx_error_counter":null,)"
              R"("tx_overruns":null,"updated_at_ms":null})");
}

TEST(CANBusHealthTest, ResetWithAndWithoutErrorReporting) {
    CANBusHealthMonitor monitor;
    monitor.health.statusError = "old";
    monitor.health.state = CANBusState::busOff;
    // reset(true, true) clears the old bus-off state and status error and marks the record
    // supported. Event counters start at 0, while both error counters, rx_dropped and the
    // timestamp stay null.
    monitor.reset(true, true);
    json out = canBusHealthJson(monitor.snapshot());
    EXPECT_EQ(out["supported"], true);
    EXPECT_EQ(out["stale"], false);
    EXPECT_EQ(out["state"], "unknown");
    for (const char* name : {"tx_error_counter", "rx_error_counter", "rx_dropped", "updated_at_ms", "status_error"}) {
        EXPECT_TRUE(out[name].is_null()) << name;
    }
    for (const char* name : {"error_frames", "ack_errors", "protocol_errors", "rx_overruns", "tx_overruns",
                             "bus_off_events"}) {
        EXPECT_EQ(out[name], 0) << name;
    }
    // With false as the second argument, every counter and the timestamp stay null.
    monitor.reset(true, false);
    out = canBusHealthJson(monitor.snapshot());
    for (const char* name : {"tx_error_counter", "rx_error_counter", "error_frames", "ack_errors", "protocol_errors",
                             "rx_overruns", "rx_dropped", "tx_overruns", "bus_off_events", "updated_at_ms"}) {
        EXPECT_TRUE(out[name].is_null()) << name;
    }
}

TEST(CANBusHealthTest, UnavailableKeepsLastValues) {
    CANBusHealthMonitor monitor;
    monitor.reset(true, true);
    {
        // Fields are written under monitor.mutex, the lock that guards health.
        std::lock_guard<std::mutex> lock(monitor.mutex);
        monitor.health.state = CANBusState::errorPassive;
        monitor.health.txErrorCounter = 130;
        monitor.health.errorFrames = 7;
        monitor.health.updatedAtMs = 1700000000000ULL;
    }
    // unavailable marks the record stale and stores the reason, but keeps the last state, counters
    // and timestamp.
    monitor.unavailable("timed out");
    const CANBusHealth health = monitor.snapshot();
    EXPECT_TRUE(health.stale);
    EXPECT_EQ(health.statusError, "timed out");
    EXPECT_EQ(health.state, CANBusState::errorPassive);
    EXPECT_EQ(health.txErrorCounter, 130u);
    EXPECT_EQ(health.errorFrames, 7u);
    EXPECT_EQ(health.updatedAtMs, 1700000000000ULL);
    const json out = canBusHealthJson(health);
    EXPECT_EQ(out["status_error"], "timed out");
    EXPECT_EQ(out["state"], "error-passive");
}

// State texts are lower case with hyphens. An enum value outside the table writes as unknown, and
// any other spelling, including other case, underscores or an empty string, reads as unknown
// rather than failing.
TEST(CANBusHealthTest, StateTextsBothWays) {
    const std::pair<CANBusState, const char*> table[] = {
        {CANBusState::unknown, "unknown"},           {CANBusState::errorActive, "error-active"},
        {CANBusState::errorWarning, "error-warning"}, {CANBusState::errorPassive, "error-passive"},
        {CANBusState::busOff, "bus-off"},             {CANBusState::stopped, "stopped"},
        {CANBusState::sleeping, "sleeping"},
    };
    for (const auto& [state, text] : table) {
        CANBusHealth health;
        health.state = state;
        EXPECT_EQ(canBusHealthJson(health)["state"], text);
        EXPECT_EQ(canBusHealthFromJson(json{{"state", text}}).state, state) << text;
    }
    CANBusHealth outside;
    outside.state = static_cast<CANBusState>(7);
    EXPECT_EQ(canBusHealthJson(outside)["state"], "unknown");
    for (const char* text : {"Error-Active", "error_active", "BUS-OFF", ""}) {
        EXPECT_EQ(canBusHealthFromJson(json{{"state", text}}).state, CANBusState::unknown) << text;
    }
}

// The document must be an object; an empty object reads as the default record.
TEST(CANBusHealthTest, ReadingRefusesWhatIsNotAnObject) {
    for (const json& document : {json::array(), json("text"), json(nullptr), json(3)}) {
        try {
            canBusHealthFromJson(document);
            ADD_FAILURE() << document.dump();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid CAN bus health response");
        }
    }
    EXPECT_EQ(canBusHealthFromJson(json::object()), CANBusHealth{});
}

// tx_error_counter and rx_error_counter must fit 32 bits, so 4294967295 passes and one more is out
// of range. error_frames and updated_at_ms take wider values, up to 18446744073709551615. Anything
// but a non-negative integer is invalid, including 2.0 since it parses as a float, and null leaves
// the counter unset. In the last two cases tx_error_counter is checked before ack_errors, though
// it sorts after it: with 4294967296 the range error wins over the bad "x".
TEST(CANBusHealthTest, CounterRules) {
    struct Case {
        const char* document;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"tx_error_counter":4294967295})", nullptr},
        {R"({"tx_error_counter":4294967296})", "CAN bus health counter out of range"},
        {R"({"rx_error_counter":4294967296})", "CAN bus health counter out of range"},
        {R"({"error_frames":4294967296})", nullptr},
        {R"({"updated_at_ms":18446744073709551615})", nullptr},
        {R"({"ack_errors":-1})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":1.5})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":2.0})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":"3"})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":true})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":[1]})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":{}})", "Invalid CAN bus health counter"},
        {R"({"ack_errors":null})", nullptr},
        {R"({"tx_error_counter":-1,"ack_errors":"x"})", "Invalid CAN bus health counter"},
        {R"({"tx_error_counter":4294967296,"ack_errors":"x"})", "CAN bus health counter out of range"},
    };
    for (const Case& c : cases) {
        const json document = json::parse(c.document);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(canBusHealthFromJson(document)) << c.document;
            continue;
        }
        try {
            canBusHealthFromJson(document);
            ADD_FAILURE() << c.document;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error) << c.document;
        }
    }
    EXPECT_EQ(canBusHealthFromJson(json::parse(R"({"tx_error_counter":4294967295})")).txErrorCounter,
              4294967295u);
    EXPECT_FALSE(canBusHealthFromJson(json::parse(R"({"ack_errors":null})")).ackErrors.has_value());
}

// Flags and state must have the right JSON type or json::type_error escapes; a status_error that
// is not text reads as empty.
TEST(CANBusHealthTest, FlagsMustBeBooleansAndStatusErrorMustBeText) {
    for (const char* document : {R"({"supported":null})", R"({"stale":1})", R"({"state":5})"}) {
        EXPECT_THROW(canBusHealthFromJson(json::parse(document)), json::type_error) << document;
    }
    EXPECT_EQ(canBusHealthFromJson(json::parse(R"({"status_error":5})")).statusError, "");
    EXPECT_EQ(canBusHealthFromJson(json::parse(R"({"status_error":"gone"})")).statusError, "gone");
}

// Every field survives both a direct round trip and one through dump and parse; an out-of-range
// state comes back as unknown.
TEST(CANBusHealthTest, RoundTrip) {
    CANBusHealth health;
    health.supported = true;
    health.stale = true;
    health.state = CANBusState::errorWarning;
    health.txErrorCounter = 97;
    health.rxErrorCounter = 0;
    health.errorFrames = 1;
    health.ackErrors = 2;
    health.protocolErrors = 3;
    health.rxOverruns = 4;
    health.rxDropped = 5;
    health.txOverruns = 6;
    health.busOffEvents = 7;
    health.updatedAtMs = 1234567890123ULL;
    health.statusError = "status read failed";
    EXPECT_EQ(canBusHealthFromJson(canBusHealthJson(health)), health);
    EXPECT_EQ(canBusHealthFromJson(json::parse(canBusHealthJson(health).dump())), health);
    health.state = static_cast<CANBusState>(42);
    CANBusHealth expected = health;
    expected.state = CANBusState::unknown;
    EXPECT_EQ(canBusHealthFromJson(canBusHealthJson(health)), expected);
}

}  // namespace
}  // namespace karv
