#pragma once

#include <chrono>
#include <vector>

#include "karv/analysis/VehicleAnalysis.h"
#include "support/RecordingParticipant.h"

namespace karv::test {

// Scripted times far ahead of the steady clock, so that the real clock the
// analysis also consults when it paces an ECU never decides anything.
inline std::chrono::steady_clock::time_point scriptStart() {
    static const auto start = std::chrono::steady_clock::now() + std::chrono::hours(24);
    return start;
}
inline std::chrono::steady_clock::time_point at(int64_t ms) { return scriptStart() + std::chrono::milliseconds(ms); }

// A CAN analysis with the given routes and a recording ECU side on its bus.
struct ScriptedCan {
    VehicleAnalysis analysis;
    RecordingParticipant ecu{"ecu"};

    explicit ScriptedCan(nlohmann::json options) : analysis(std::move(options), 1) { analysis.bus.attach(ecu); }
    ~ScriptedCan() { analysis.bus.detach(ecu); }

    // The ECU answers with one single frame (padded to 8 bytes).
    void reply(uint32_t id, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> frame{static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(8, 0x00);
        analysis.bus.transmitFrom(ecu, CANFrame::classic(id, frame));
    }
    void frame(uint32_t id, const std::vector<uint8_t>& data) { analysis.bus.transmitFrom(ecu, CANFrame::classic(id, data)); }

    // Payload bytes of the frames the analysis sent, in order.
    std::vector<std::vector<uint8_t>> sentFrames() const {
        std::vector<std::vector<uint8_t>> out;
        for (const CANFrame& f : ecu.received) out.push_back(f.payload());
        return out;
    }
};

inline nlohmann::json oneRoute(uint32_t request = 0x7E0, uint32_t reply = 0x7E8) {
    return {{"routes", {{{"requestId", request}, {"replyId", reply}}}}};
}

}  // namespace karv::test
