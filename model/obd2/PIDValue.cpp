/*
 * Turns configured PID values into bytes. DynamicGenerator maps a clock time to a level through a
 * periodic waveform or a node curve. PIDValue::encode scales, rounds and clamps that level into
 * one or two big-endian bytes. content chooses between fixed bytes, an encoded generated level and
 * the current entry of a sequence, and moves a sequence's position after each read.
 */
#include "model/obd2/PIDValue.h"

#include <algorithm>
#include <cmath>

#include "model/Clock.h"

namespace karv {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

double DynamicGenerator::level(double t) const {
    // Constant ignores max, period and offset and always yields min.
    if (function == "constant") {
        return min;
    }
    const double p = period > 0.0 ? period : 1.0;
    const double x = (t - offset) / p;
    // The fractional part lies in [0, 1) even before the offset: x = -0.25 truncates to 0, gives
    // -0.25, then 0.75.
    double phase = x - std::trunc(x);
    if (phase < 0.0) {
        phase += 1.0;
    }
    const double range = max - min;
    const double half = range * 0.5;
    const double mid = min + half;

    if (function == "sine") {
        // Sine starts at mid and rises, e.g. min 0, max 100 at phase 0.25 gives 100; cosine starts
        // at max.
        return mid + half * std::sin(2.0 * kPi * phase);
    }
    if (function == "cosine") {
        return mid + half * std::cos(2.0 * kPi * phase);
    }
    if (function == "sawtooth") {
        return min + range * phase;
    }
    if (function == "triangle") {
        // The triangle reaches max at phase 0.5 and returns to min at the period's end.
        return min + range * (phase < 0.5 ? 2.0 * phase : 2.0 - 2.0 * phase);
    }
    if (function == "curve") {
        return min + curveLevel(phase, x) * range;
    }
    // An unrecognised function name yields min.
    return min;
}

// Level (as a fraction of the range) of the curve at period fraction `s`;
// `x` is the number of periods since the offset, which decides the direction
// of an alternating window. Window positions stay in doubles: tiny windows or
// periods give window counts far beyond any integer type.
double DynamicGenerator::curveLevel(double s, double x) const {
    const double span = endTime - startTime;
    // Before startTime, or with an empty or reversed window, the period fraction is used
    // unchanged.
    if (s >= startTime && span > 0.0) {
        const double r = std::fmod(s - startTime, span);
        if (mode == "backward") {
            s = endTime - r;
        } else if (mode == "alternating") {
            // k counts windows already passed within this period (only possible when the window is
            // shorter than a period), and q adds the whole periods; odd q runs backward. Example:
            // window 0 to 0.5, s = 0.7, x = 2.7 gives r = 0.2, q = 1 + 2 = 3, so s = 0.3.
            const double k = span < 1.0 ? std::trunc((s - startTime) / span) : 0.0;
            const double q = k + std::trunc(x);
            // Negative q, before the offset, never counts as odd, so those windows run forward.
            const bool odd = q >= 0.0 && std::fmod(q, 2.0) == 1.0;
            s = odd ? endTime - r : startTime + r;
        } else {
            s = startTime + r;
        }
    }

    // With no nodes the curve sits at min; a single node holds its value over the whole period.
    if (nodes.empty()) {
        return 0.0;
    }
    if (nodes.size() == 1) {
        return nodes.front().value;
    }
    // Outside the first and last node times the curve holds the end values flat.
    const double c = std::clamp(s, 0.0, 1.0);
    if (c <= nodes.front().time) {
        return nodes.front().value;
    }
    if (c >= nodes.back().time) {
        return nodes.back().value;
    }
    // Two nodes are always joined by a straight line, whatever the interpolation setting.
    if (interpolation == "smooth" && nodes.size() > 2) {
        return catmullRom(c);
    }
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        const CurveNode& a = nodes[i];
        const CurveNode& b = nodes[i + 1];
        if (a.time <= c && c <= b.time) {
            // Two nodes at the same time make a step, taking the earlier node's value.
            if (a.time == b.time) {
                return a.value;
            }
            return a.value + (c - a.time) / (b.time - a.time) * (b.value - a.value);
        }
    }
    return nodes.back().value;
}

double DynamicGenerator::catmullRom(double t) const {
    const size_t n = nodes.size();
    if (n == 0) {
        return 0.0;
    }
    // The segment containing t is searched; if none is found, the first segment is used.
    size_t i = 0;
    for (size_t j = 0; j + 1 < n; ++j) {
        if (nodes[j].time <= t && t <= nodes[j + 1].time) {
            i = j;
            break;
        }
    }
    // At either end the missing neighbour is the end node itself.
    const CurveNode& p0 = nodes[i == 0 ? 0 : i - 1];
    const CurveNode& p1 = nodes[i];
    const CurveNode& p2 = nodes[std::min(i + 1, n - 1)];
    const CurveNode& p3 = nodes[std::min(i + 2, n - 1)];
    // A zero-length segment gives u = 0 and so the level of p1.
    const double u = p2.time == p1.time ? 0.0 : (t - p1.time) / (p2.time - p1.time);
    const double l0 = p0.value;
    const double l1 = p1.value;
    const double l2 = p2.value;
    const double l3 = p3.value;
    // Uniform Catmull-Rom: equals l1 at u = 0 and l2 at u = 1, and may overshoot the node values
    // between them.
    return 0.5 * (2.0 * l1 + (l2 - l0) * u + (2.0 * l0 - 5.0 * l1 + 4.0 * l2 - l3) * u * u +
                  (3.0 * l1 - l0 - 3.0 * l2 + l3) * u * u * u);
}

std::vector<uint8_t> PIDValue::encode(double level) const {
    // Example: level 90, offset -40, scale 1 gives 130, encoded as uint8 0x82.
    double raw = std::round((level - encodingOffset) * encodingScale);
    if (std::isnan(raw)) {
        raw = 0.0;
    }
    // Clamp while still a double, so that huge levels never reach an integer conversion.
    auto clamped = [raw](double lo, double hi) { return static_cast<int32_t>(std::clamp(raw, lo, hi)); };
    if (encodingType == "uint8") {
        return {static_cast<uint8_t>(clamped(0, 255))};
    }
    if (encodingType == "int8") {
        // Negative values keep their two's-complement byte: -5 becomes 0xFB.
        return {static_cast<uint8_t>(clamped(-128, 127) & 0xFF)};
    }
    if (encodingType == "uint16") {
        const int32_t v = clamped(0, 65535);
        // Big-endian: 1000 becomes 03 E8; int16 -2 likewise becomes FF FE.
        return {static_cast<uint8_t>(v >> 8 & 0xFF), static_cast<uint8_t>(v & 0xFF)};
    }
    if (encodingType == "int16") {
        const uint32_t v = static_cast<uint32_t>(clamped(-32768, 32767)) & 0xFFFF;
        return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
    }
    // An unknown encoding type produces no bytes, so the PID answers with nothing appended.
    return {};
}

std::vector<uint8_t> PIDValue::content(Clock const& clock) {
    switch (kind) {
    case Kind::Simple:
        return simple;
    case Kind::Dynamic:
        return encode(dynamic.level(clock.seconds()));
    case Kind::Sequence: {
        if (responses.empty()) {
            return {};
        }
        const uint64_t count = responses.size();
        // A position left out of range (a hand-built record) is brought back
        // the way the value would have moved: wrapped when looping, else held
        // on the last entry.
        if (position >= count) {
            position = loop ? position % count : count - 1;
        }
        std::vector<uint8_t> result = responses[position];
        // A single entry never moves; without loop the position stops on the last entry, e.g.
        // three entries read as 0, 1, 2, 2, 2.
        if (count >= 2) {
            if (loop) {
                position = (position + 1) % count;
            } else if (position + 1 < count) {
                ++position;
            }
        }
        return result;
    }
    }
    return {};
}

}  // namespace karv
