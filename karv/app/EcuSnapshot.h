#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv {
class Participant;
class VirtualBus;
struct LoadedRuntime;
}  // namespace karv

namespace karv::app {

// One loaded ECU as the control API sees it.
struct RuntimeEcuInfo {
    std::string name;
    std::string protocol;  // "obd2", "kwp" or "uds"
    uint32_t requestId = 0;
    uint32_t replyId = 0;
    Participant* participant = nullptr;  // owned by the LoadedRuntime
};

// The loaded ECUs in participant order; OBD-II, KWP2000 and UDS ECUs only.
std::vector<RuntimeEcuInfo> runtimeEcus(LoadedRuntime const* runtime);

// A self-contained copy of one ECU's reportable state, taken under the runtime
// mutex and rendered after it has been released.
struct CapturedEcu {
    struct Sequence {
        std::string label;  // "22", "1A", "21", or an OBD-II table ("frame:0", "informational", ...)
        uint32_t id = 0;
        uint64_t next = 0;
    };
    struct IngressTiming {
        uint32_t minimumSpacingUs = 0;
        std::vector<uint8_t> spacingServiceIds;
        std::optional<uint64_t> smallestObservedSpacingUs;
        uint64_t rejectedMessages = 0;
    };

    std::string name;
    std::string protocol;
    uint32_t requestId = 0;
    uint32_t replyId = 0;
    bool rxArmed = true;
    bool txArmed = true;
    double obd2ClockSeconds = 0.0;
    bool isObd2 = false;
    std::vector<Sequence> sequences;
    std::optional<IngressTiming> ingressTiming;

    // The ECU entry: the detailed form for the status document, the brief
    // form (without "lock_status" and "handlers") for the ECU control replies.
    nlohmann::json render(bool detailed) const;
};

// Copies the ECU's state; takes the bus mutex for everything that bus
// deliveries on other threads may change.
CapturedEcu captureEcu(RuntimeEcuInfo const& info, VirtualBus const& bus);

// The builder of the ECU control replies: runs the builder it replaces and
// sets "ecu" of its object to the brief entry of the captured ECU.
std::function<nlohmann::json()> ecuReplyBuilder(std::function<nlohmann::json()> previous, CapturedEcu ecu);

}  // namespace karv::app
