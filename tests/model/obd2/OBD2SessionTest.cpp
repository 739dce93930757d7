/*
 * Exercises OBD2Session, which turns a raw OBD-II request into the answer bytes for its mode, or
 * no answer, using configured PID frames, trouble code lists and information types. The fixture
 * keeps one session with a single empty current-data frame and a TestClock. Requests go through
 * handle for the CAN answer, or through handleKLine for the list of K-Line messages. State
 * persists across requests within a test: sequence positions advance on reads and mode 04 empties
 * trouble code lists, so the order of calls inside each test matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Hex.h"
#include "model/obd2/OBD2Session.h"
#include "support/TestClock.h"

namespace karv {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ascii;
using testing::concat;
using testing::hex;

PIDValue simple(Bytes bytes) {
    PIDValue v;
    v.simple = std::move(bytes);
    return v;
}

PIDValue sequence(std::vector<Bytes> responses) {
    PIDValue v;
    v.kind = PIDValue::Kind::Sequence;
    v.responses = std::move(responses);
    return v;
}

// At time zero this wave sits at its midpoint 50, which encodes as 0x32, the byte the monitoring
// test expects whatever the clock reads.
PIDValue sine() {
    PIDValue v;
    v.kind = PIDValue::Kind::Dynamic;
    v.dynamic.function = "sine";
    v.dynamic.min = 0;
    v.dynamic.max = 100;
    v.dynamic.period = 1000;  // long enough that a fresh clock reads as time zero
    return v;
}

// Seventeen characters; the K-Line test slices them as 1 + 4 + 4 + 4 + 4.
const std::string kVin = "WVWZZZ1JZXW000001";

class OBD2SessionTest : public ::testing::Test {
protected:
    // frames[0] holds current data for mode 01 and each later entry is a freeze frame, so freeze
    // frame 00 is frames[1].
    OBD2SessionTest() { session.frames.resize(1); }

    std::optional<Bytes> ask(std::string_view request) { return session.handle(hex(request), clock); }

    // Keeps only the message payloads; no test here configures a delay, so every message must
    // carry delayMs 0.
    std::vector<Bytes> askKLine(std::string_view request) {
        std::vector<Bytes> out;
        for (const TimedResponse& r : session.handleKLine(hex(request), clock)) {
            EXPECT_EQ(r.delayMs, 0);
            out.push_back(r.payload);
        }
        return out;
    }

    // Stores 01 followed by the VIN, 18 bytes, so the stored value itself supplies the 01 that the
    // CAN answer carries after 49 02.
    void configureVin() { session.informational[0x02] = simple(concat(hex("01"), ascii(kVin))); }

    OBD2Session session;
    TestClock clock;
};

TEST_F(OBD2SessionTest, DefaultsOfAnEmptyRecord) {
    const OBD2Session fresh;
    EXPECT_EQ(fresh.requestId, 0x7E0u);
    EXPECT_EQ(fresh.replyId, 0x7E8u);
    EXPECT_TRUE(fresh.frames.empty());
    EXPECT_EQ(fresh.transportProfile, TransportProfile::isotp);
    EXPECT_FALSE(fresh.extendedRequest);
}

TEST_F(OBD2SessionTest, SupportedPidBitmaps) {
    auto& pids = session.frames[0].pids;
    EXPECT_EQ(ask("01 00"), hex("41 00 00 00 00 00"));  // an empty frame still answers range 00
    pids[0x0C] = simple(hex("1A F8"));
    pids[0x0D] = simple(hex("32"));
    // 0x0C and 0x0D fall in the second bitmap byte, which covers PIDs 09 to 10: 0x0C sets 0x10 and
    // 0x0D sets 0x08, giving 0x18.
    EXPECT_EQ(ask("01 00"), hex("41 00 00 18 00 00"));
    // Range 20 is answered only once some PID lies above 0x20.
    EXPECT_EQ(ask("01 20"), std::nullopt);
    pids[0x41] = simple(hex("00"));
    // The lowest bit of range 00, standing for 0x20, now announces that range 20 holds PIDs.
    EXPECT_EQ(ask("01 00"), hex("41 00 00 18 00 01"));
    EXPECT_EQ(ask("01 20"), hex("41 20 00 00 00 01"));
    // 0x41 is the first identifier of range 40, so it takes the top bit 0x80.
    EXPECT_EQ(ask("01 40"), hex("41 40 80 00 00 00"));
    // A value configured under a range key never sets a bit of its own.
    pids[0x40] = simple(hex("FF"));
    pids[0x20] = simple(hex("FF"));
    EXPECT_EQ(ask("01 20"), hex("41 20 00 00 00 01"));
    // The last range has 31 identifiers; 0xFF is its lowest bit but one.
    pids[0xFF] = simple(hex("01"));
    EXPECT_EQ(ask("01 C0"), hex("41 C0 00 00 00 01"));
    // Range E0 covers E1 to FF, so 0xFF is its 31st bit with value 0x02, while range C0 sets only
    // 0x01 to announce range E0.
    EXPECT_EQ(ask("01 E0"), hex("41 E0 00 00 00 02"));
}

TEST_F(OBD2SessionTest, CurrentAndFreezeFrameValues) {
    session.frames[0].pids[0x0C] = sequence({hex("01"), hex("02")});
    EXPECT_EQ(ask("01 0C"), hex("41 0C 01"));
    EXPECT_EQ(ask("01 0C 0D"), hex("41 0C 02"));  // only the first PID is answered
    // With two entries the sequence wraps back to 01 on the third read.
    EXPECT_EQ(ask("01 0C"), hex("41 0C 01"));
    EXPECT_EQ(ask("02 0C 00"), std::nullopt);  // no freeze frame yet
    // This frame becomes freeze frame 00, and its 0x0C value is answered after the frame number.
    session.frames.push_back(OBD2Frame{{{0x0C, simple(hex("0B B8"))}}});
    EXPECT_EQ(ask("02 0C 00"), hex("42 0C 00 0B B8"));
    // The freeze-frame bitmap also echoes the frame number; 0x0C sets 0x10 in the second byte.
    EXPECT_EQ(ask("02 00 00"), hex("42 00 00 00 10 00 00"));
    // Frame 01 would be frames[2], which does not exist.
    EXPECT_EQ(ask("02 0C 01"), std::nullopt);
}

TEST_F(OBD2SessionTest, UnservedRequestsGetNoAnswer) {
    for (const char* request : {"01 0C", "01", "", "00", "0B", "02 0C", "05", "09", "FF 00"}) {
        EXPECT_EQ(ask(request), std::nullopt) << request;
    }
    // With no frame at all even the range 00 bitmap goes unanswered, unlike the single empty frame
    // above.
    OBD2Session noFrames;
    EXPECT_EQ(noFrames.handle(hex("01 00"), clock), std::nullopt);
}

TEST_F(OBD2SessionTest, TroubleCodesAndClearing) {
    // The lone byte 05 is left out and 04 20 11 is cut to its first two bytes, so the count is
    // two.
    session.storedDtcs = {{hex("03 01"), 0x08}, {hex("05"), 0x08}, {hex("04 20 11"), 0x08}};
    session.pendingDtcs = {{hex("01 02"), 0x04}};
    session.permanentDtcs = {{hex("09 09"), 0x0C}};
    EXPECT_EQ(ask("03"), hex("43 02 03 01 04 20"));
    // With a trailing request byte, the answer places that 00 ahead of the count.
    EXPECT_EQ(ask("03 00"), hex("43 00 02 03 01 04 20"));
    EXPECT_EQ(ask("07"), hex("47 01 01 02"));
    // Mode 04 empties the stored and pending lists but keeps the permanent list, as mode 0A shows
    // afterwards.
    EXPECT_EQ(ask("04"), hex("44"));
    EXPECT_EQ(ask("03"), hex("43 00"));
    EXPECT_EQ(ask("07"), hex("47 00"));
    EXPECT_EQ(ask("0A"), hex("4A 01 09 09"));
}

TEST_F(OBD2SessionTest, VehicleInformationCountBytes) {
    struct Case {
        uint8_t type;
        size_t length;
        std::optional<uint8_t> count;
    };
    // A count byte is added only when the length is a whole number of items: 17 bytes each for 02,
    // 16 for 04, 4 for 06, 2 for 08 and 0B, 20 for 0A; for example 32 bytes of 04 give count 02,
    // 31 give none, and 0D never gets one.
    const std::vector<Case> cases = {
        {0x02, 17, 0x01}, {0x02, 18, std::nullopt}, {0x04, 32, 0x02}, {0x04, 31, std::nullopt},
        {0x06, 8, 0x02},  {0x08, 6, 0x03},          {0x0B, 4, 0x02},  {0x0A, 20, 0x01},
        {0x0D, 16, std::nullopt},
    };
    for (const Case& c : cases) {
        OBD2Session s;
        Bytes value(c.length, 0x41);
        value[0] = 0x01;
        s.informational[c.type] = simple(value);
        Bytes expected{0x49, c.type};
        if (c.count) expected.push_back(*c.count);
        expected = concat(expected, value);
        EXPECT_EQ(s.handle(Bytes{0x09, c.type}, clock), expected) << int(c.type) << "/" << c.length;
    }
    configureVin();
    EXPECT_EQ(ask("09 00"), hex("49 00 40 00 00 00"));  // no count types announced on CAN
    EXPECT_EQ(ask("09 02"), concat(hex("49 02 01"), ascii(kVin)));
    // Count type 01 gets no answer on CAN.
    EXPECT_EQ(ask("09 01"), std::nullopt);
}

TEST_F(OBD2SessionTest, MonitoringModesReadStoredValuesUnchangedAtTimeZero) {
    session.frames[0].pids[0x0C] = sequence({hex("01"), hex("02")});
    session.oxygenSensorMonitoring[0x0C] = sequence({hex("01"), hex("02")});
    session.onBoardMonitoring[0x01] = sine();
    session.controlOperations[0x01] = simple(hex("00 11"));
    // Mode 05 reads its sequence without advancing it, so both reads give 01.
    EXPECT_EQ(ask("05 0C"), hex("45 0C 01"));
    EXPECT_EQ(ask("05 0C"), hex("45 0C 01"));
    EXPECT_EQ(ask("05 00"), hex("45 00 00 10 00 00"));
    clock.set(250);  // the sine's peak on the ECU clock; mode 06 ignores it
    EXPECT_EQ(ask("06 01"), hex("46 01 32"));
    clock.set(750);
    EXPECT_EQ(ask("06 01"), hex("46 01 32"));
    EXPECT_EQ(ask("08 01"), hex("48 01 00 11"));
    EXPECT_EQ(ask("08 02"), std::nullopt);
    EXPECT_EQ(ask("08 20"), std::nullopt);
    // The mode 01 sequence under the same PID is a separate value and still starts at 01.
    EXPECT_EQ(ask("01 0C"), hex("41 0C 01"));
}

TEST_F(OBD2SessionTest, CopiesAnswerAlikeAndStayIndependent) {
    session.frames[0].pids[0x0C] = sequence({hex("01"), hex("02"), hex("03")});
    session.storedDtcs = {{hex("03 01"), 0x08}};
    EXPECT_EQ(ask("01 0C"), hex("41 0C 01"));
    // The copy takes the position after one read, so it and the original each go on from 02
    // independently.
    OBD2Session copy = session;
    EXPECT_EQ(copy.handle(hex("01 0C"), clock), hex("41 0C 02"));
    EXPECT_EQ(copy.handle(hex("01 0C"), clock), hex("41 0C 03"));
    copy.handle(hex("04"), clock);
    EXPECT_EQ(ask("01 0C"), hex("41 0C 02"));
    // Clearing through the copy leaves the original's stored code in place.
    EXPECT_EQ(ask("03"), hex("43 01 03 01"));
}

TEST_F(OBD2SessionTest, KLineTroubleCodesThreeToAMessage) {
    session.storedDtcs = {{hex("01 01"), 8}, {hex("02 02"), 8}, {hex("03 03"), 8}, {hex("04 04"), 8}};
    session.pendingDtcs = {{hex("07"), 4}};
    session.permanentDtcs = {{hex("01 01"), 8}, {hex("02 02"), 8}, {hex("03 03"), 8}};
    // Each message holds three two-byte codes and no count; the fourth code goes into a second
    // message padded with zeros.
    EXPECT_EQ(askKLine("03"), (std::vector<Bytes>{hex("43 01 01 02 02 03 03"), hex("43 04 04 00 00 00 00")}));
    // The one-byte pending code is not sent, which leaves one all-zero message.
    EXPECT_EQ(askKLine("07 00"), (std::vector<Bytes>{hex("47 00 00 00 00 00 00")}));
    EXPECT_EQ(askKLine("0A"), (std::vector<Bytes>{hex("4A 01 01 02 02 03 03")}));
    session.storedDtcs.clear();
    // An empty list still sends one zero-filled message.
    EXPECT_EQ(askKLine("03"), (std::vector<Bytes>{hex("43 00 00 00 00 00 00")}));
}

TEST_F(OBD2SessionTest, KLineOxygenSensorResultsPerSensor) {
    // The first stored byte names the sensor the result belongs to, and the rest is the data sent
    // after the echoed sensor byte.
    session.oxygenSensorMonitoring[0x01] = simple(hex("01 80"));
    session.oxygenSensorMonitoring[0x05] = simple(hex("02 00 10 20"));
    session.oxygenSensorMonitoring[0x02] = simple(hex("01 80 00"));  // wrong length for its TID
    session.oxygenSensorMonitoring[0x03] = sequence({hex("01 33"), hex("01 44")});
    EXPECT_EQ(askKLine("05 01 01"), (std::vector<Bytes>{hex("45 01 01 80")}));
    EXPECT_EQ(askKLine("05 01 02"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("05 05 02"), (std::vector<Bytes>{hex("45 05 02 00 10 20")}));
    EXPECT_EQ(askKLine("05 02 01"), std::vector<Bytes>{});
    // Sensor 01 lists TIDs 01 and 03 (0x80 and 0x20); TID 02 drops out for its length.
    EXPECT_EQ(askKLine("05 00 01"), (std::vector<Bytes>{hex("45 00 01 A0 00 00 00")}));
    // Only TID 05 belongs to sensor 02, giving bit 0x08.
    EXPECT_EQ(askKLine("05 00 02"), (std::vector<Bytes>{hex("45 00 02 08 00 00 00")}));
    EXPECT_EQ(askKLine("05 03 01"), (std::vector<Bytes>{hex("45 03 01 33")}));
    EXPECT_EQ(askKLine("05 03 01"), (std::vector<Bytes>{hex("45 03 01 33")}));  // never advanced
    EXPECT_EQ(askKLine("05 01 03"), std::vector<Bytes>{});  // two sensors
    // Without a sensor byte there is no answer.
    EXPECT_EQ(askKLine("05 01"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("05 01 04"), std::vector<Bytes>{});  // no result for sensor 3

    // A generated result follows the K-Line caller's clock; on CAN it reads as time zero.
    PIDValue ramp;
    ramp.kind = PIDValue::Kind::Dynamic;
    ramp.dynamic.function = "sawtooth";
    ramp.dynamic.min = 0x100;
    ramp.dynamic.max = 0x200;
    ramp.dynamic.period = 1000;
    ramp.encodingType = "uint16";
    session.oxygenSensorMonitoring[0x04] = ramp;
    clock.set(500);
    // Halfway through its 1000 period the sawtooth is at 0x180, encoded 01 80; the 01 serves as
    // the sensor byte, leaving 80 as data.
    EXPECT_EQ(askKLine("05 04 01"), (std::vector<Bytes>{hex("45 04 01 80")}));
    // At time zero the level is 0x100, so CAN answers 01 00 whatever the clock reads.
    EXPECT_EQ(ask("05 04"), hex("45 04 01 00"));
}

TEST_F(OBD2SessionTest, KLineVehicleIdentificationInNumberedMessages) {
    configureVin();
    // K-Line adds the message count 01; bits 0xC0 announce types 01 and 02, the count type
    // included.
    EXPECT_EQ(askKLine("09 00"), (std::vector<Bytes>{hex("49 00 01 C0 00 00 00")}));
    // Type 01 reports how many messages type 02 takes.
    EXPECT_EQ(askKLine("09 01"), (std::vector<Bytes>{hex("49 01 05")}));
    // Three zero bytes followed by the 17 VIN characters fill five numbered four-byte messages;
    // the stored leading 01 is not sent.
    const std::vector<Bytes> expected = {
        concat(hex("49 02 01 00 00 00"), ascii(kVin.substr(0, 1))),
        concat(hex("49 02 02"), ascii(kVin.substr(1, 4))),
        concat(hex("49 02 03"), ascii(kVin.substr(5, 4))),
        concat(hex("49 02 04"), ascii(kVin.substr(9, 4))),
        concat(hex("49 02 05"), ascii(kVin.substr(13, 4))),
    };
    EXPECT_EQ(askKLine("09 02"), expected);
    // A trailing byte after the type, a missing type or an unconfigured type all give no messages.
    EXPECT_EQ(askKLine("09 02 00"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("09"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("09 0A"), std::vector<Bytes>{});
}

TEST_F(OBD2SessionTest, KLineOtherInformationTypes) {
    const Bytes calibration = ascii("CALIBRATION_0001");  // 16 bytes, no count byte
    session.informational[0x04] = simple(calibration);
    session.informational[0x0B] = simple(hex("00 01 00 02"));
    session.informational[0x0C] = simple(hex("07"));  // count type with a value of its own
    session.informational[0x11] = sequence({hex("AA"), hex("BB")});
    // Type 03 counts the four messages that the 16-byte type 04 value fills.
    EXPECT_EQ(askKLine("09 03"), (std::vector<Bytes>{hex("49 03 04")}));
    const auto messages = askKLine("09 04");
    ASSERT_EQ(messages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i], concat(Bytes{0x49, 0x04, static_cast<uint8_t>(i + 1)},
                                      Bytes(calibration.begin() + 4 * i, calibration.begin() + 4 * i + 4)));
    }
    EXPECT_EQ(askKLine("09 07"), (std::vector<Bytes>{hex("49 07 01")}));  // performance tracking in 0B
    EXPECT_EQ(askKLine("09 0B"), (std::vector<Bytes>{hex("49 0B 01 00 01 00 02")}));
    // The stored 07 is answered as it is, in place of a computed count.
    EXPECT_EQ(askKLine("09 0C"), (std::vector<Bytes>{hex("49 0C 07")}));
    // Type 11: count-less data, padded to four bytes; the stored sequence advances.
    EXPECT_EQ(askKLine("09 11"), (std::vector<Bytes>{hex("49 11 01 AA 00 00 00")}));
    EXPECT_EQ(askKLine("09 11"), (std::vector<Bytes>{hex("49 11 01 BB 00 00 00")}));
    // Count types are announced with their data types: 03, 04, 07, 0B, 0C; 11 in range 00.
    EXPECT_EQ(askKLine("09 00"), (std::vector<Bytes>{hex("49 00 01 32 30 80 00")}));
    // Longer than 255 four-byte messages can number.
    session.informational[0x04] = simple(Bytes(1024, 0x30));
    // 1024 bytes would take 256 messages, more than one count byte can hold, so neither the count
    // type nor the data is answered.
    EXPECT_EQ(askKLine("09 03"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("09 04"), std::vector<Bytes>{});
}

TEST_F(OBD2SessionTest, KLineOtherModesUseTheCanAnswer) {
    session.frames[0].pids[0x0C] = simple(hex("1A F8"));
    session.storedDtcs = {{hex("01 01"), 8}};
    // Modes without a K-Line form go out as the CAN answer in one message; a request with no CAN
    // answer gives no messages.
    EXPECT_EQ(askKLine("01 0C"), (std::vector<Bytes>{hex("41 0C 1A F8")}));
    EXPECT_EQ(askKLine("01 0D"), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("04"), (std::vector<Bytes>{hex("44")}));
    // Mode 04 over K-Line clears the stored codes just as on CAN.
    EXPECT_TRUE(session.storedDtcs.empty());
    EXPECT_EQ(askKLine(""), std::vector<Bytes>{});
    EXPECT_EQ(askKLine("10 81"), std::vector<Bytes>{});
}

}  // namespace
}  // namespace karv
