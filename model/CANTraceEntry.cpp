/*
 * Prefixes the frame's text with its direction, "Rx " or "Tx ".
 */
#include "model/CANTraceEntry.h"

namespace karv {

std::string CANTraceEntry::toString() const {
    return (direction == TraceDirection::Rx ? "Rx " : "Tx ") + frame.toString();
}

}  // namespace karv
