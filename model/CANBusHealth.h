#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The health of an adapter's CAN controller: one record for every driver, the
// emulated Nodalink adapter, the status reports and the remote-control client.
namespace karv {

enum class CANBusState : uint32_t {
    unknown = 0,
    errorActive = 1,
    errorWarning = 2,
    errorPassive = 3,
    busOff = 4,
    stopped = 5,
    sleeping = 6,
};

// An unset optional means the adapter has not reported that value.
struct CANBusHealth {
    bool supported = false;
    // The values below are not current (the last status read failed or the session ended).
    bool stale = false;
    CANBusState state = CANBusState::unknown;
    std::optional<uint32_t> txErrorCounter;
    std::optional<uint32_t> rxErrorCounter;
    std::optional<uint64_t> errorFrames;
    std::optional<uint64_t> ackErrors;
    std::optional<uint64_t> protocolErrors;
    std::optional<uint64_t> rxOverruns;
    std::optional<uint64_t> rxDropped;
    std::optional<uint64_t> txOverruns;
    std::optional<uint64_t> busOffEvents;
    // Wall-clock time of the last successful update, milliseconds since the Unix epoch.
    std::optional<uint64_t> updatedAtMs;
    // Why the values are unavailable or stale; empty when there is no such reason.
    std::string statusError;

    bool operator==(const CANBusHealth&) const = default;
};

// The current record of one adapter session. Its owner changes `health` only
// while holding `mutex` and hands out copies taken under it.
class CANBusHealthMonitor {
public:
    std::mutex mutex;
    CANBusHealth health;

    // A fresh record for a new session: only `supported` set, and with
    // errorReporting the six event counts known to be zero.
    void reset(bool supported, bool errorReporting);
    // Keeps the last known values visible, marks them stale and says why.
    void unavailable(const std::string& text);
    CANBusHealth snapshot();
};

// The JSON text of a state ("unknown" for values outside the known range).
std::string canBusStateText(CANBusState state);

// The 14-member JSON object; unset values are null.
nlohmann::json canBusHealthJson(const CANBusHealth& health);
// Reads the JSON object back. Throws std::invalid_argument for a document
// that is not an object or a counter that is not a fitting non-negative
// integer, and nlohmann's type error for a flag or state of the wrong type.
CANBusHealth canBusHealthFromJson(const nlohmann::json& document);

}  // namespace karv
