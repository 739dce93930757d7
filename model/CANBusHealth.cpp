/*
 * Converts the adapter health record to and from its JSON form and guards the copy for one
 * session. The monitor's methods lock its mutex for every change and for the copy they hand out.
 * The writer emits every member, with null for an unset value. The reader accepts that shape back,
 * checking the type and range of each counter and leaving the state unknown for any unrecognised
 * text.
 */
#include "model/CANBusHealth.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

namespace karv {

namespace {

// Indexed by the numeric CANBusState value, so its order must follow the enum.
constexpr std::array<const char*, 7> kStateTexts = {
    "unknown", "error-active", "error-warning", "error-passive", "bus-off", "stopped", "sleeping",
};

// Every counter, 32- or 64-bit, is written as an unsigned JSON number; an empty optional becomes
// null.
template <class T>
nlohmann::json optionalJson(const std::optional<T>& value) {
    if (!value) {
        return nullptr;
    }
    return static_cast<uint64_t>(*value);
}

// A counter member: absent or null leaves it unset; anything but a
// non-negative JSON integer is refused.
std::optional<uint64_t> readCounter(const nlohmann::json& document, const char* name) {
    const auto it = document.find(name);
    if (it == document.end() || it->is_null()) {
        return std::nullopt;
    }
    // Both unsigned and non-negative signed JSON integers are taken, so a value stored as either
    // kind is accepted; a float, string, boolean or negative number throws.
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    if (it->is_number_integer()) {
        const int64_t value = it->get<int64_t>();
        if (value >= 0) {
            return static_cast<uint64_t>(value);
        }
    }
    throw std::invalid_argument("Invalid CAN bus health counter");
}

std::optional<uint32_t> readCounter32(const nlohmann::json& document, const char* name) {
    const std::optional<uint64_t> value = readCounter(document, name);
    if (!value) {
        return std::nullopt;
    }
    // The two error counters are 32-bit, so 4294967296 is refused rather than truncated.
    if (*value > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("CAN bus health counter out of range");
    }
    return static_cast<uint32_t>(*value);
}

}  // namespace

void CANBusHealthMonitor::reset(bool supported, bool errorReporting) {
    std::lock_guard<std::mutex> lock(mutex);
    // Clears every value, including stale and statusError.
    health = CANBusHealth{};
    health.supported = supported;
    // Only the six event counts become known zeros; the error counters, rxDropped and updatedAtMs
    // stay unset until reported.
    if (errorReporting) {
        health.errorFrames = 0;
        health.ackErrors = 0;
        health.protocolErrors = 0;
        health.rxOverruns = 0;
        health.txOverruns = 0;
        health.busOffEvents = 0;
    }
}

// Leaves every value as it was; only the stale flag and the reason change.
void CANBusHealthMonitor::unavailable(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    health.stale = true;
    health.statusError = text;
}

CANBusHealth CANBusHealthMonitor::snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy taken under the lock, so a caller never reads health while another thread
    // writes it.
    return health;
}

std::string canBusStateText(CANBusState state) {
    const auto index = static_cast<uint32_t>(state);
    // An out-of-range value falls back to "unknown" instead of indexing past the table.
    return index < kStateTexts.size() ? kStateTexts[index] : kStateTexts[0];
}

nlohmann::json canBusHealthJson(const CANBusHealth& health) {
    nlohmann::json out = nlohmann::json::object();
    out["supported"] = health.supported;
    out["stale"] = health.stale;
    out["state"] = canBusStateText(health.state);
    out["tx_error_counter"] = optionalJson(health.txErrorCounter);
    out["rx_error_counter"] = optionalJson(health.rxErrorCounter);
    out["error_frames"] = optionalJson(health.errorFrames);
    out["ack_errors"] = optionalJson(health.ackErrors);
    out["protocol_errors"] = optionalJson(health.protocolErrors);
    out["rx_overruns"] = optionalJson(health.rxOverruns);
    out["rx_dropped"] = optionalJson(health.rxDropped);
    out["tx_overruns"] = optionalJson(health.txOverruns);
    out["bus_off_events"] = optionalJson(health.busOffEvents);
    out["updated_at_ms"] = optionalJson(health.updatedAtMs);
    // An empty reason is written as null, which the reader maps back to empty.
    out["status_error"] = health.statusError.empty() ? nlohmann::json(nullptr)
                                                     : nlohmann::json(health.statusError);
    return out;
}

CANBusHealth canBusHealthFromJson(const nlohmann::json& document) {
    CANBusHealth health;
    if (!document.is_object()) {
        throw std::invalid_argument("Invalid CAN bus health response");
    }
    // An absent flag keeps its default; a present one must be a boolean, or get<bool> throws.
    if (const auto it = document.find("supported"); it != document.end()) {
        health.supported = it->get<bool>();
    }
    if (const auto it = document.find("stale"); it != document.end()) {
        health.stale = it->get<bool>();
    }
    std::string stateText = "unknown";
    if (const auto it = document.find("state"); it != document.end()) {
        stateText = it->get<std::string>();
    }
    // Starts at 1, so "unknown" and any unrecognised text leave the state unknown instead of
    // failing.
    for (size_t i = 1; i < kStateTexts.size(); ++i) {
        if (stateText == kStateTexts[i]) {
            health.state = static_cast<CANBusState>(i);
        }
    }
    health.txErrorCounter = readCounter32(document, "tx_error_counter");
    health.rxErrorCounter = readCounter32(document, "rx_error_counter");
    health.errorFrames = readCounter(document, "error_frames");
    health.ackErrors = readCounter(document, "ack_errors");
    health.protocolErrors = readCounter(document, "protocol_errors");
    health.rxOverruns = readCounter(document, "rx_overruns");
    health.rxDropped = readCounter(document, "rx_dropped");
    health.txOverruns = readCounter(document, "tx_overruns");
    health.busOffEvents = readCounter(document, "bus_off_events");
    health.updatedAtMs = readCounter(document, "updated_at_ms");
    // A status_error that is not a string, null included, is ignored.
    if (const auto it = document.find("status_error"); it != document.end() && it->is_string()) {
        health.statusError = it->get<std::string>();
    }
    return health;
}

}  // namespace karv
