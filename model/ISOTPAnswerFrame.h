#pragma once

#include <cstdint>
#include <optional>

#include "model/CANFrame.h"
#include "model/ISOTP.h"

namespace karv {

// The CAN frame (classic, or CAN FD filled to a length it can carry) for one
// ISO-TP frame of an emulated ECU's answer on `reply`, behind the address
// byte if there is one.
CANFrame isotpAnswerFrame(uint32_t reply, std::optional<uint8_t> addressByte, bool fd, ISOTPFrame const& data);

}  // namespace karv
