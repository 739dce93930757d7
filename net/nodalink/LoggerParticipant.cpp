/*
 * Turns delivered bus frames into fixed-layout logger records and hands them to a sink.
 * loggerRecord serialises one frame. LoggerParticipant stamps each frame in bus-clock microseconds
 * through timestampFor, using a wall-to-bus offset taken once in the constructor, and passes the
 * record on from feed.
 */
#include "net/nodalink/LoggerParticipant.h"

#include <algorithm>
#include <chrono>

#include "net/BigEndian.h"

namespace karv::nodalink {

std::vector<uint8_t> loggerRecord(uint64_t timestampUs, const CANFrame& frame) {
    // Data beyond 64 bytes is cut off; an 8-byte frame gives a 22-byte record.
    const uint8_t length = std::min<uint8_t>(frame.length, 64);
    std::vector<uint8_t> record;
    record.reserve(14 + length);
    bigendian::appendU32(record, static_cast<uint32_t>(timestampUs >> 32));
    bigendian::appendU32(record, static_cast<uint32_t>(timestampUs));
    bigendian::appendU32(record, frame.id);
    record.push_back(frame.extended ? 1 : 0);
    record.push_back(length);
    record.insert(record.end(), frame.data.begin(), frame.data.begin() + length);
    return record;
}

LoggerParticipant::LoggerParticipant(const Clock& clock, LoggerFrameSink& sink) : clock(clock), sink(sink) {
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // For example, a wall time of 5,000,000 µs with a bus clock at 1.5 s gives an offset of
    // 3,500,000. A frame stamped at 4,000,000 µs of wall time then lands at 500,000 µs of bus
    // time.
    wallClockOffsetUs = wallUs - static_cast<int64_t>(clock.seconds() * 1'000'000.0);
}

uint64_t LoggerParticipant::timestampFor(const CANFrame& frame) const {
    const double seconds = clock.seconds();
    if (frame.timestampUs) {
        // Frames stamped before this participant existed count from zero.
        const __int128 onBus = static_cast<__int128>(*frame.timestampUs) - wallClockOffsetUs;
        // The 128-bit difference cannot overflow for any 64-bit stamp and offset; negative results
        // clamp to 0.
        return onBus < 0 ? 0 : static_cast<uint64_t>(onBus);
    }
    // Frames without an adapter stamp take the bus clock's current time, clamped at zero.
    return seconds > 0 ? static_cast<uint64_t>(seconds * 1'000'000.0) : 0;
}

void LoggerParticipant::feed(const CANFrame& frame, VirtualBus&) {
    sink.sendLoggerFrame(loggerRecord(timestampFor(frame), frame));
}

}  // namespace karv::nodalink
