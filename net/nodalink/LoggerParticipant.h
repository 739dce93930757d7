#pragma once

#include <cstdint>
#include <vector>

#include "model/CANFrame.h"
#include "model/Clock.h"
#include "model/Participant.h"

namespace karv::nodalink {

// Receives the logger records of every bus frame.
class LoggerFrameSink {
public:
    virtual ~LoggerFrameSink() = default;
    // Called on the bus's delivery thread; must neither block nor throw.
    virtual void sendLoggerFrame(const std::vector<uint8_t>& record) = 0;
};

// One logger record: timestamp (8, microseconds), identifier (4), 29-bit flag,
// length n (at most 64) and n data bytes, every field big-endian.
std::vector<uint8_t> loggerRecord(uint64_t timestampUs, const CANFrame& frame);

// A bus participant that mirrors every frame it is delivered to its sink as a
// logger record. It never transmits.
class LoggerParticipant : public Participant {
public:
    LoggerParticipant(const Clock& clock, LoggerFrameSink& sink);

    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus& bus) override;

    // The microseconds of a frame on the bus clock's time base.
    uint64_t timestampFor(const CANFrame& frame) const;

private:
    const Clock& clock;
    LoggerFrameSink& sink;
    // Wall clock minus bus clock, microseconds, fixed at construction; turns
    // an adapter's wall-clock frame timestamps into bus time.
    int64_t wallClockOffsetUs;
};

}  // namespace karv::nodalink
