#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace karv {

class Clock;

// One point of a curve: where in the period (0..1) and how high within the
// value range (0 = min, 1 = max; values outside are allowed).
struct CurveNode {
    double time = 0.0;
    double value = 0.0;
};

// The waveform of a generated value.
struct DynamicGenerator {
    std::string function = "constant";    // constant, sine, cosine, sawtooth, triangle, curve
    double min = 0.0;
    double max = 0.0;
    double period = 0.0;                  // clock seconds; 0 or less means 1 s
    double offset = 0.0;                  // clock time at which a period starts
    std::vector<CurveNode> nodes;         // curve points, ascending by time
    std::string interpolation = "smooth";  // smooth: Catmull-Rom; anything else: straight lines
    double startTime = 0.0;               // repeated window of a curve, as period fractions
    double endTime = 1.0;
    std::string mode = "forward";         // forward, backward, alternating

    // Level of the waveform at clock time `t` (before encoding).
    double level(double t) const;
    // Interpolated curve level at the period fraction `t`.
    double catmullRom(double t) const;

private:
    double curveLevel(double s, double x) const;
};

// The value of one PID, test identifier or information type.
struct PIDValue {
    enum class Kind : uint32_t {
        Simple = 0,    // fixed bytes
        Dynamic = 1,   // generated over time and encoded
        Sequence = 2,  // one entry of `responses` per read
    };

    Kind kind = Kind::Simple;
    std::vector<uint8_t> simple;
    DynamicGenerator dynamic;
    std::string encodingType = "uint8";  // uint8, int8, uint16, int16; anything else encodes to nothing
    double encodingScale = 1.0;
    double encodingOffset = 0.0;
    std::vector<std::vector<uint8_t>> responses;
    bool loop = true;
    uint64_t position = 0;

    // The value's bytes at the clock's current time. Reading a sequence
    // advances it; nothing is cached.
    std::vector<uint8_t> content(Clock const& clock);

    // Encodes a generated level with the encoding fields.
    std::vector<uint8_t> encode(double level) const;
};

}  // namespace karv
