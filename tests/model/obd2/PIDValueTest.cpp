/*
 * Tests PIDValue: how a DynamicGenerator maps a time to a level between min and max, how encode
 * turns a level into bytes, and how content picks bytes for Simple, Sequence and Dynamic values
 * from a TestClock. The wave, curve and window helpers build generators. Sequence values keep a
 * read position that advances on each content call and is carried along when the value is copied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/obd2/PIDValue.h"
#include "Hex.h"
#include "support/TestClock.h"

namespace karv {
namespace {

using testing::hex;

DynamicGenerator wave(std::string function, double min, double max, double period = 1.0, double offset = 0.0) {
    DynamicGenerator g;
    g.function = std::move(function);
    g.min = min;
    g.max = max;
    g.period = period;
    g.offset = offset;
    return g;
}

DynamicGenerator curve(std::vector<CurveNode> nodes, std::string interpolation = "linear") {
    // Curves span 0..100, so a node y of 0.4 reads as level 40.
    DynamicGenerator g = wave("curve", 0, 100);
    g.nodes = std::move(nodes);
    g.interpolation = std::move(interpolation);
    return g;
}

DynamicGenerator window(double start, double end, std::string mode) {
    // A straight line from (0,0) to (1,1) makes the level 100 times the remapped curve position,
    // so each window case reads off directly.
    DynamicGenerator g = curve({{0, 0}, {1, 1}});
    g.startTime = start;
    g.endTime = end;
    g.mode = std::move(mode);
    return g;
}

struct LevelCase {
    const char* label;
    DynamicGenerator generator;
    double t;
    double level;
};

TEST(PIDValueGeneration, WaveformLevels) {
    // Period 4 puts the peak of 100 at t=1, a quarter period, and t=-1 reads like t=3, the trough.
    const DynamicGenerator sine = wave("sine", 0, 100, 4);
    // Worked values: period 0 acts as 1, so sawtooth at 1.25 is phase 0.25, level 25; offset 1
    // with period 2 puts t=2 at phase 0.5; an unknown function reads min as constant does; smooth
    // nodes give 56.25 where straight lines give 50; forward window 0.25..0.75 maps 0.8 back to
    // 0.30 and backward maps 0.3 to 0.7; alternating reverses on each window pass, so window
    // 0..0.5 at 0.6 reads 0.4, and both -0.75 and -1.75 read 25.
    const std::vector<LevelCase> cases = {
        {"sine start", sine, 0, 50},
        {"sine quarter", sine, 1, 100},
        {"sine three quarters", sine, 3, 0},
        {"sine before zero", sine, -1, 0},
        {"cosine start", wave("cosine", 0, 100, 4), 0, 100},
        {"period 0 is one second", wave("sawtooth", 0, 100, 0), 1.25, 25},
        {"offset starts the period", wave("sawtooth", 0, 100, 2, 1), 2, 50},
        {"triangle phase 0", wave("triangle", 10, 20), 0, 10},
        {"triangle phase 0.5", wave("triangle", 10, 20), 0.5, 20},
        {"triangle phase 0.75", wave("triangle", 10, 20), 0.75, 15},
        {"constant", wave("constant", 7, 100), 0.3, 7},
        {"unknown function", wave("square", 7, 100), 0.3, 7},
        {"curve follows straight line", curve({{0, 0}, {1, 1}}), 0.3, 30},
        {"curve smooth peak", curve({{0, 0}, {0.5, 1}, {1, 0}}, "smooth"), 0.5, 100},
        {"curve smooth between points", curve({{0, 0}, {0.5, 1}, {1, 0}}, "smooth"), 0.25, 56.25},
        {"curve straight between points", curve({{0, 0}, {0.5, 1}, {1, 0}}), 0.25, 50},
        {"curve single node", curve({{0.5, 0.4}}), 0.9, 40},
        {"curve without nodes", curve({}), 0.9, 0},
        {"curve before first node", curve({{0.2, 0.3}, {0.8, 0.9}}), 0.1, 30},
        {"curve after last node", curve({{0.2, 0.3}, {0.8, 0.9}}), 0.9, 90},
        {"forward window below start", window(0.25, 0.75, "forward"), 0.1, 10},
        {"forward window inside", window(0.25, 0.75, "forward"), 0.5, 50},
        {"forward window replays", window(0.25, 0.75, "forward"), 0.8, 30},
        {"backward window", window(0.25, 0.75, "backward"), 0.3, 70},
        {"alternating first period", window(0, 1, "alternating"), 0.25, 25},
        {"alternating second period", window(0, 1, "alternating"), 1.25, 75},
        {"alternating third period", window(0, 1, "alternating"), 2.25, 25},
        {"alternating before offset", window(0, 1, "alternating"), -0.75, 25},
        {"alternating long before offset", window(0, 1, "alternating"), -1.75, 25},
        {"alternating second window pass", window(0, 0.5, "alternating"), 0.6, 40},
    };
    for (const LevelCase& c : cases) {
        EXPECT_NEAR(c.generator.level(c.t), c.level, 1e-9) << c.label;
    }
}

TEST(PIDValueGeneration, FarWindowPositionsStayDefined) {
    // Window and period counts far beyond 32-bit integers.
    DynamicGenerator g = window(0, 1e-12, "alternating");
    // With period 1e-9 and a 1e-12 window, t=3.5e9 spans about 3.5e18 periods and roughly a
    // thousand times as many window passes.
    g.period = 1e-9;
    for (double t : {1e6, -1e6, 3.5e9}) {
        const double level = g.level(t);
        // Even then the level has to stay finite and inside the curve's 0..100 range.
        EXPECT_TRUE(std::isfinite(level)) << t;
        EXPECT_GE(level, 0.0);
        EXPECT_LE(level, 100.0);
    }
    PIDValue value;
    value.kind = PIDValue::Kind::Dynamic;
    value.dynamic = window(0.1, 0.9, "alternating");
    value.dynamic.period = 1e-10;
    TestClock clock(1e9);
    // At t=1e9 with period 1e-10 content still yields the single byte of the default uint8
    // encoding.
    EXPECT_EQ(value.content(clock).size(), 1u);
}

TEST(PIDValueGeneration, SawtoothClimbsAndWrapsInClockTime) {
    PIDValue value;
    value.kind = PIDValue::Kind::Dynamic;
    value.dynamic = wave("sawtooth", 0, 255, 1);
    TestClock clock;
    EXPECT_EQ(value.content(clock), hex("00"));
    clock.set(0.5);
    EXPECT_EQ(value.content(clock), hex("80"));  // 127.5 rounds away from zero
    clock.set(0.9999999);
    // Just below the wrap the level is close to 255.
    EXPECT_GE(value.content(clock)[0], 0xFE);
    clock.set(1.0);
    // At exactly one period the phase wraps back to 0.
    EXPECT_EQ(value.content(clock), hex("00"));
}

TEST(PIDValueGeneration, Encoding) {
    struct Case {
        const char* type;
        double scale;
        double offset;
        double level;
        std::vector<uint8_t> bytes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases show (level - offset) * scale, rounded half away from zero, clamped to the type's
    // range and written big-endian: 60 with offset 10 and scale 2 gives 100 (0x64), 12.5 with
    // scale 4 gives 50 (0x32), -500 as int8 clamps to 0x80, NaN gives 00 and float gives no bytes.
    const std::vector<Case> cases = {
        {"uint8", 1, 0, 300.4, hex("FF")},
        {"uint8", 1, 0, -3, hex("00")},
        {"uint8", 1, 0, 2.5, hex("03")},
        {"int8", 1, 0, -1, hex("FF")},
        {"int8", 1, 0, -2.5, hex("FD")},
        {"int8", 1, 0, -500, hex("80")},
        {"uint16", 1, 0, 4660, hex("12 34")},
        {"uint16", 1, 0, 1e300, hex("FF FF")},
        {"int16", 1, 0, -2, hex("FF FE")},
        {"int16", 1, 0, 40000, hex("7F FF")},
        {"uint8", 4, 0, 12.5, hex("32")},
        {"uint8", 2, 10, 60, hex("64")},
        {"uint8", 1, 0, nan, hex("00")},
        {"float", 1, 0, 12, {}},
    };
    for (const Case& c : cases) {
        PIDValue value;
        value.encodingType = c.type;
        value.encodingScale = c.scale;
        value.encodingOffset = c.offset;
        EXPECT_EQ(value.encode(c.level), c.bytes) << c.type << " " << c.level;
    }
}

TEST(PIDValueGeneration, SequencesAdvancePerRead) {
    struct Case {
        const char* label;
        std::vector<std::vector<uint8_t>> responses;
        bool loop;
        std::vector<std::vector<uint8_t>> reads;
    };
    const auto a = hex("0A");
    const auto b = hex("0B");
    // Without loop the last entry repeats, an empty list reads as empty bytes, and an empty entry
    // still uses up a read.
    const std::vector<Case> cases = {
        {"no loop holds the last", {a, b}, false, {a, b, b, b}},
        {"loop wraps", {a, b}, true, {a, b, a, b}},
        {"single entry forever", {a}, true, {a, a, a}},
        {"no entries", {}, true, {{}, {}}},
        {"empty entry still advances", {{}, b}, true, {{}, b, {}}},
    };
    TestClock clock;
    for (const Case& c : cases) {
        PIDValue value;
        value.kind = PIDValue::Kind::Sequence;
        value.responses = c.responses;
        value.loop = c.loop;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(value.content(clock), c.reads[i]) << c.label << " read " << i;
        }
    }
}

TEST(PIDValueGeneration, CopiesCarryTheirOwnPositionAndDefaults) {
    const PIDValue defaults;
    EXPECT_EQ(defaults.kind, PIDValue::Kind::Simple);
    EXPECT_TRUE(defaults.simple.empty());
    EXPECT_EQ(defaults.encodingType, "uint8");
    EXPECT_EQ(defaults.dynamic.function, "constant");
    EXPECT_EQ(defaults.dynamic.endTime, 1.0);

    TestClock clock;
    PIDValue source;
    source.kind = PIDValue::Kind::Sequence;
    source.responses = {hex("01"), hex("02"), hex("03")};
    EXPECT_EQ(source.content(clock), hex("01"));
    // The copy starts from source's position 1; afterwards each advances on its own, so source
    // still reads 02 next.
    PIDValue copy = source;
    EXPECT_EQ(copy.content(clock), hex("02"));
    EXPECT_EQ(copy.content(clock), hex("03"));
    EXPECT_EQ(source.content(clock), hex("02"));

    // A position out of range never reads past the entries.
    source.position = 7;
    // With loop on, position 7 reads as 7 mod 3 = 1, entry 02.
    EXPECT_EQ(source.content(clock), hex("02"));
    source.loop = false;
    source.position = 9;
    // Without loop, position 9 holds at the last entry, 03.
    EXPECT_EQ(source.content(clock), hex("03"));
}

}  // namespace
}  // namespace karv
