#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/analysis/VehicleAnalysis.h"
#include "model/VirtualBus.h"
#include "net/GatewayLanes.h"
#include "spec/PresetLoader.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"

namespace karv::test {

using Bytes = std::vector<uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

inline std::filesystem::path analysisFixture(const std::string& relative) {
    return std::filesystem::path(KARV_SOURCE_DIR) / "tests/karv/analysis/fixtures" / relative;
}

// Time for a run driven by the test: steps forward by a fixed amount but never
// falls behind the steady clock (the analysis paces ECUs from the real clock
// as well), and keeps the emulated ECUs' clock in step.
class RunTime {
public:
    RunTime() : base(std::chrono::steady_clock::now()), current(base) {}

    TimePoint step(milliseconds amount) {
        current = std::max(current + amount, std::chrono::steady_clock::now());
        clock.set(seconds());
        return current;
    }
    TimePoint at() const { return current; }
    double seconds() const { return std::chrono::duration<double>(current - base).count(); }

    TestClock clock;

private:
    TimePoint base;
    TimePoint current;
};

// A CAN analysis whose private bus carries a loaded vehicle.
struct CanRun {
    std::unique_ptr<VehicleAnalysis> analysis;
    RunTime time;
    LoadedRuntime vehicle;

    CanRun(const nlohmann::json& options, const std::filesystem::path& vehiclePath)
        : analysis(std::make_unique<VehicleAnalysis>(options, 1)),
          vehicle(PresetLoader::loadVehicle(vehiclePath, time.clock)) {
        for (auto& participant : vehicle.participants) analysis->bus.attach(*participant);
    }
    ~CanRun() {
        for (auto& participant : vehicle.participants) analysis->bus.detach(*participant);
    }

    // Polls until the run stops; false when it still runs after `limit` steps.
    bool run(size_t limit = 200000, milliseconds stepSize = milliseconds(2)) {
        for (size_t i = 0; i < limit && analysis->running(); ++i) {
            const TimePoint t = time.step(stepSize);
            analysis->bus.serviceDue(time.seconds());
            analysis->poll(t);
        }
        return !analysis->running();
    }
};

// A DoIP or HSFZ analysis whose sender goes through gateway lanes to a loaded
// vehicle on a second bus, as karv's servers do: each request is acknowledged,
// and each answer comes back from the address the server gives it.
struct GatewayRun {
    std::unique_ptr<VehicleAnalysis> analysis;
    RunTime time;
    VirtualBus vehicleBus;
    LoadedRuntime vehicle;
    RecordingParticipant gateway{"gateway"};
    std::unique_ptr<desktop::GatewayLanes> lanes;
    std::map<uint32_t, uint32_t> replyToRequest;
    std::vector<std::pair<uint16_t, Bytes>> sent;
    std::vector<uint16_t> toAcknowledge;
    bool hsfz = false;

    GatewayRun(const nlohmann::json& options, const std::filesystem::path& vehiclePath,
               std::map<uint32_t, uint32_t> routes)
        : analysis(std::make_unique<VehicleAnalysis>(options, 1)),
          vehicle(PresetLoader::loadVehicle(vehiclePath, time.clock)),
          replyToRequest(std::move(routes)) {
        hsfz = analysis->transport == "hsfz";
        lanes = std::make_unique<desktop::GatewayLanes>(
            analysis->functionalAddress,
            [this](uint32_t canId, const desktop::GatewayLanes::Frames& frames) {
                for (const auto& frame : frames) vehicleBus.receiveFrom(gateway, CANFrame::classic(canId, frame));
            },
            [] {});
        lanes->setReplyRoutes(replyToRequest);
        gateway.onFeed = [this](const CANFrame& frame, VirtualBus&) { lanes->feed(frame); };
        vehicleBus.attach(gateway);
        for (auto& participant : vehicle.participants) vehicleBus.attach(*participant);
        analysis->setDiagnosticSender([this](uint16_t target, const Bytes& payload) {
            sent.emplace_back(target, payload);
            toAcknowledge.push_back(target);
            lanes->submit(analysis->testerAddress, target, payload, time.at());
        });
    }
    ~GatewayRun() {
        for (auto& participant : vehicle.participants) vehicleBus.detach(*participant);
        vehicleBus.detach(gateway);
    }

    uint16_t answerSource(uint32_t responder) const {
        if (hsfz) return static_cast<uint16_t>(responder & 0xFF);
        auto it = replyToRequest.find(responder);
        return static_cast<uint16_t>(it == replyToRequest.end() ? responder : it->second);
    }

    void step(milliseconds stepSize = milliseconds(2)) {
        const TimePoint t = time.step(stepSize);
        vehicleBus.serviceDue(time.seconds());
        for (uint16_t target : std::exchange(toAcknowledge, {})) analysis->acknowledged(target, t);
        for (auto& response : lanes->collect(t)) {
            analysis->feedDiagnostic(answerSource(response.source), response.target, response.payload, t);
        }
        analysis->poll(t);
    }

    bool run(size_t limit = 200000, milliseconds stepSize = milliseconds(2)) {
        for (size_t i = 0; i < limit && analysis->running(); ++i) step(stepSize);
        return !analysis->running();
    }
};

inline const nlohmann::json* ecuWithRequestId(const nlohmann::json& status, uint32_t requestId) {
    for (const auto& ecu : status.at("ecus")) {
        if (ecu.at("requestId") == requestId) return &ecu;
    }
    return nullptr;
}

}  // namespace karv::test
