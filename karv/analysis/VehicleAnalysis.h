/*
 * Declares VehicleAnalysis, a VirtualBus participant that holds the whole state of one read-only
 * analysis run. Each ECU is a Route with its own probe queue, identifier sweeps, samples and
 * timing. Functional requests wait in a separate queue, and sent requests sit in openRequests
 * until they are answered or expire. The owner drives the run by calling poll with steady-clock
 * times and by passing in answers: CAN frames through feed, and DoIP or HSFZ messages through
 * feedDiagnostic, acknowledged and rejected. status reports progress while the run is going, and
 * result and vehicle build the final documents from the same members.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/analysis/AnalysisText.h"
#include "model/CANFrame.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"
#include "model/BytesLess.h"

namespace karv {

// One read-only analysis run of a real vehicle over an external CAN adapter
// (frames on the private `bus`), DoIP or HSFZ (messages through the installed
// diagnostic sender). It has no thread and no timer: the owner polls it with
// steady-clock times and feeds it the answers, always under one lock.
class VehicleAnalysis : public Participant {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Bytes = std::vector<uint8_t>;
    using DiagnosticSender = std::function<void(uint16_t target, const Bytes& payload)>;

    // The reasons rejected() accepts; the explicit values keep each reason's number fixed.
    enum class Rejection { Busy = 0, Unreachable = 1 };

    // A request that is queued but not yet sent. Open repeats all of its fields, so a probe that
    // is transmitted keeps its route, target, retry and sweep flags and its busy count.
    struct Probe {
        uint64_t route = 0;
        Bytes request;
        bool functional = false;
        uint32_t target = 0;
        bool retry = false;
        bool sweep = false;
        uint32_t busyCount = 0;
    };

    // A range of identifiers, from next to last, still to be probed with one service on one route.
    // refillFromSweeps draws probes from it, and sweepSkips can pass identifiers over.
    struct Sweep {
        uint64_t route = 0;
        uint8_t service = 0;
        uint32_t next = 0;
        uint32_t last = 0;
    };

    // One request together with the answer it drew; Route::samples keys these by a string.
    struct Sample {
        Bytes request;
        Bytes response;
    };

    // One ECU, reached by a request identifier and answered on a reply identifier. The type is
    // move-only so that its queues and maps are never duplicated. Its noexcept move lets
    // std::vector<Route> relocate its elements when it grows.
    struct Route {
        uint32_t requestId = 0;
        uint32_t replyId = 0;
        bool uds = false;
        bool kwp = false;
        // `kwp` rests only on a lone 3E answered 7E, which lenient UDS ECUs give too.
        bool kwpOnlyFromTesterPresent = false;
        bool udsInferred = false;
        bool obd2 = false;
        bool found = false;
        std::map<std::string, Sample> samples;
        std::map<std::string, uint64_t> negativeResponses;
        uint64_t timeouts = 0;
        // Each route starts with three retries of its own.
        uint32_t retriesLeft = 3;
        std::set<uint8_t> kwpIdentifiersQueued;
        std::optional<uint32_t> p2ServerMs;
        std::optional<uint32_t> p2StarServerMs;
        std::deque<int32_t> latenciesMs;
        TimePoint nextProbeAt{};
        std::string faultMemory;
        std::string faultMemoryDetail;
        std::deque<Probe> queue;
        std::deque<Sweep> sweeps;
        TimePoint holdUntil{};
        bool unreachable = false;
        bool planned = false;

        // Only the two identifiers are set here; every other field keeps its default, so found is
        // false and retriesLeft is 3.
        Route(uint32_t request, uint32_t reply) : requestId(request), replyId(reply) {}
        Route(Route&& other) noexcept = default;
        Route& operator=(Route&& other) noexcept = default;
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;
        ~Route() = default;
    };

    // A request that has been sent and is awaiting its answer. answeredRoutes and pendingByRoute
    // are keyed by route, so one request, such as a functional one, can record answers and pending
    // states from several ECUs.
    struct Open {
        uint64_t route = 0;
        Bytes request;
        bool functional = false;
        uint32_t target = 0;
        bool retry = false;
        bool sweep = false;
        uint32_t busyCount = 0;
        TimePoint sentAt{};
        TimePoint acknowledgedAt{};
        TimePoint deadline{};
        TimePoint pendingDeadline{};
        int32_t timeoutMs = 0;
        bool pending = false;
        bool acknowledged = false;
        std::set<uint64_t> answeredRoutes;
        std::map<uint64_t, TimePoint> pendingByRoute;
    };

    // elapsedMs stays at -1 when no elapsed time is logged.
    struct LogEntry {
        int64_t atMs = 0;
        uint32_t id = 0;
        Bytes request;
        std::string outcome;
        int32_t elapsedMs = -1;
    };

    // One identifier with its scaling bytes, as kwpScalingTable reads them from an answer;
    // addKwpIdentifiersFromTables consumes these records.
    struct KwpScalingRecord {
        uint8_t identifier = 0;
        Bytes scaling;
    };

    static constexpr size_t kMaxRoutes = 512;
    static constexpr size_t kMaxLogEntries = 20000;
    static constexpr uint64_t kResultSizeLimit = 8388608;
    static constexpr size_t kSendTimesKept = 256;
    static constexpr size_t kLatenciesKept = 32;
    static constexpr size_t kListenTargetsKept = 32;

    VehicleAnalysis(const nlohmann::json& options, uint64_t runId);
    ~VehicleAnalysis() override;
    VehicleAnalysis(const VehicleAnalysis&) = delete;
    VehicleAnalysis& operator=(const VehicleAnalysis&) = delete;

    // Participant: claims no identifier, so the bus hands it every frame.
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    // Receives every frame on the bus, because arbitrationIds() returns an empty list.
    void feed(const CANFrame& frame, VirtualBus& bus) override;

    // Option readers (construction).
    static uint64_t setting(const nlohmann::json& options, const std::string& key, int64_t defaultValue,
                            int64_t minimum, int64_t maximum);
    static uint64_t number(const nlohmann::json& value, uint32_t maximum);

    // Routes, probes and plans.
    size_t addRoute(uint32_t requestId, uint32_t replyId);
    void enqueue(Probe probe);
    void enqueueDiscovery(size_t route);
    void queueKwpIdentifier(size_t route, uint8_t option);
    void queueKwpIdentifiers(size_t route, const std::optional<Bytes>& answer);
    static std::vector<KwpScalingRecord> kwpScalingTable(const Bytes& answer);
    void planRoute(size_t route, bool swept);
    std::string knownVin() const;
    bool sweepSkips(const Sweep& sweep, uint32_t identifier) const;
    void finishListening();
    // Formats data starting at offset start; identifier() in the identification names passes
    // request.size() so that the echoed request bytes are left out.
    static std::string bytes(const Bytes& data, size_t start = 0);

    // Scheduler.
    void poll(TimePoint t);
    void fail(const std::string& message);
    void cancel();
    // Both tests compare strings, so state and phase must use exactly the spellings "running" and
    // "listening" that the members start from.
    bool running() const { return state == "running"; }
    bool listening() const { return state == "running" && phase == "listening"; }
    void requeueBusy(size_t index);
    int32_t deltaP2Ms(const Route& route) const;
    int32_t p2ClientMs(const Route& route) const;

    // Transmission.
    void transmit(Probe probe);
    void close(size_t index);
    void log(uint32_t id, const Bytes& request, const std::string& outcome, int32_t elapsedMs);
    void setDiagnosticSender(DiagnosticSender sender) { diagnosticSender = std::move(sender); }
    // Whether the read-only allow-list admits a request.
    static bool admitted(const Bytes& request);

    // Answer intake.
    void feedDiagnostic(uint16_t source, uint16_t target, const Bytes& payload, TimePoint time);
    void acknowledged(uint16_t address, TimePoint time);
    void rejected(std::optional<uint16_t> target, Rejection reason);
    void unmatched(size_t index);
    static bool matches(const Bytes& request, const Bytes& response);
    static bool kwpTesterPresentAnsweredAsUds(const Bytes& request, const Bytes& response);

    // Answer interpretation.
    void answered(size_t index, size_t route, const Bytes& answer);
    void accept(size_t route, const Bytes& request, const Bytes& answer);
    void faultMemoryUnread(size_t route, const Bytes& request, const std::string& reason);

    // The live status document.
    nlohmann::json status() const;

    // The vehicle specification the emulator loads to answer as this vehicle did.
    nlohmann::json vehicle() const;
    // Adds the identification fields the ECU's tables describe to its KWP2000 "ecuIdentifiers".
    void addKwpIdentifiersFromTables(const Route& route, const std::vector<KwpScalingRecord>& records,
                                     nlohmann::json& ecuIdentifiers) const;
    // Report, vehicle specification and vehicle bundle of the run so far.
    nlohmann::json result() const;

    // Members, in declaration order.
    std::string transport = "can";
    uint16_t testerAddress = 0;
    uint16_t functionalAddress = 0;
    uint32_t discoveryTimeoutMs = 1500;
    DiagnosticSender diagnosticSender;
    // The private bus that the run's CAN frames travel on.
    VirtualBus bus;
    std::vector<Route> routes;
    std::vector<uint32_t> acceptanceIds;
    std::deque<Probe> functionalQueue;
    std::vector<Open> openRequests;
    // Keyed by route and request bytes, so a request asked twice on one route is recorded only
    // once.
    std::set<std::pair<uint64_t, Bytes>> askedRequests;
    // Uses BytesLess to order the raw request bytes that key this map.
    std::map<Bytes, TimePoint, BytesLess> functionalSentAt;
    uint32_t slowestFunctionalAnswerMs = 0;
    bool acknowledgementsSeen = false;
    std::deque<TimePoint> sendTimes;
    // CAN and CAN FD reassembly receivers, one per uint32_t identifier, kept in separate maps.
    std::map<uint32_t, ISOTPReceiver> receivers;
    std::map<uint32_t, ISOTPFDReceiver> fdReceivers;
    uint64_t runId = 0;
    uint64_t requests = 0;
    uint64_t completedRequests = 0;
    uint64_t positiveResponses = 0;
    uint64_t negativeResponses = 0;
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    uint64_t resultSizeEstimate = 0;
    std::string name;
    std::string depth;
    // state begins as "running" and phase as "discovery"; running() and listening() read only
    // these two strings.
    std::string state = "running";
    std::string phase = "discovery";
    std::string error;
    bool canFd = false;
    bool started = false;
    bool functionalSweep = false;
    uint32_t currentTimeoutMs = 0;
    uint64_t maxParallelEcus = 1;
    uint64_t parallelLimit = 1;
    uint64_t routeCursor = 0;
    uint8_t flowControlStMinMs = 1;
    std::deque<std::pair<TimePoint, uint64_t>> recentTimeouts;
    uint64_t backPressureEvents = 0;
    std::vector<LogEntry> requestLog;
    uint64_t requestLogDropped = 0;
    uint64_t discardedAnswers = 0;
    bool defaultRoutesPending = false;
    uint64_t defaultRouteCount = 0;
    uint32_t passiveListenMs = 0;
    uint8_t canTesterAddress = 0xF9;
    uint64_t passiveFrames = 0;
    uint64_t passiveExtendedFrames = 0;
    std::map<uint8_t, uint64_t> heardSources;
    std::vector<uint8_t> listenTargets;
    std::vector<uint32_t> listenProbedRoutes;
    uint64_t listenOverLimit = 0;
    uint64_t listenAlreadyFound = 0;
    bool listenPending = false;
    uint32_t bitrate = 500000;
    uint32_t dataBitrate = 2000000;
    uint32_t timeoutMs = 600;
    uint32_t intervalMs = 0;
    uint32_t pendingTimeoutMs = 5000;
    uint32_t maxDurationMs = 0;
    bool adaptiveTiming = true;
    uint32_t slowestAnswerMs = 0;
    uint32_t adaptiveFloorMs = 60;
    std::optional<std::pair<double, double>> linkRoundTrip;
    uint64_t answerCount = 0;
    TimePoint now{};
    TimePoint startedAt{};

private:
    void readDiagnosticOptions(const nlohmann::json& options);
    void readCanOptions(const nlohmann::json& options);
    // Scheduler steps.
    void expire(TimePoint t);
    void planEarly();
    // Returns true when something was queued.
    bool idleWork();
    std::optional<size_t> chooseRoute(TimePoint t);
    bool refillFromSweeps(Route& route);
    bool physicalInFlight(uint64_t route) const;
    uint64_t remainingWork(const Route& route) const;
    // The pause before the next request of one ECU.
    uint32_t pauseMs() const;
    int32_t responseTimeoutMs(const Probe& probe) const;
    void sendFrames(uint32_t id, const Bytes& request);
    void feedFunctionalFrame(const CANFrame& frame);
    void followSupportMap(size_t route, const Bytes& request, const Bytes& answer);
    void followUdsSupportMap(size_t route, const Bytes& request, const Bytes& answer);
    int64_t millisecondsSince(TimePoint from) const;
    nlohmann::json ecuEntry(const Route& route, std::string& vin) const;
    uint64_t remainingPlannedRequests() const;
};

}  // namespace karv
