#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "karv/app/RuntimeInterfaces.h"

namespace karv {
class Clock;
class VirtualBus;
struct KLineEndpoint;
}  // namespace karv

namespace karv::app {

// Most adapter messages the control loop handles in one turn.
inline constexpr int kKLineMessagesPerTurn = 32;

// The answers of every binding of the endpoint to one request, ordered by
// delay (stable: bindings in their order for equal delays). A handler whose
// participant is not receive-armed is not asked; answers of a handler whose
// participant is not transmit-armed are dropped. Takes the bus mutex for the
// arming look-ups.
// `functional`: the request went to the link's functional address.
std::vector<KLineResponse> answerKLineRequest(KLineEndpoint& endpoint, std::vector<uint8_t> const& payload,
                                              uint8_t targetAddress, bool functional, VirtualBus const& bus,
                                              Clock const& clock);

}  // namespace karv::app
