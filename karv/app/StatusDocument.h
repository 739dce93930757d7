#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/app/EcuSnapshot.h"
#include "model/CANTraceEntry.h"

namespace karv::app {

// One network service as the status document shows it, copied under the
// runtime mutex.
struct CapturedService {
    std::string key;
    std::string name;   // empty: the key's default display name
    std::string error;
    bool active = false;
    bool connected = false;
    uint64_t clients = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    uint64_t rxMessages = 0;
    uint64_t txMessages = 0;
    std::optional<double> lastRx;
    std::optional<double> lastTx;
    std::optional<std::string> listenHost;
    std::optional<std::string> brokerHost;
    std::optional<std::string> brokerName;
    std::optional<std::string> mode;
    std::optional<uint16_t> listenPort;
    std::optional<uint16_t> udpPort;
    std::optional<uint16_t> testerPort;
    std::optional<uint16_t> vehiclePort;
    bool listenIsWildcard = false;
    bool isKLineService = false;
    bool showsVehiclePort = false;
    bool showsUdpPort = false;
    bool showsCanSettings = false;
    bool reconnecting = false;
    std::optional<uint32_t> bitrate;
    std::optional<uint32_t> dataBitrate;
    std::optional<nlohmann::json> busHealth;  // the adapter's bus health in its JSON form
    std::optional<uint64_t> suppressedEchoFrames;
    std::function<nlohmann::json()> extraStatus;  // the K-Line adapter's status, merged when rendered

    // One element of "snapshot"."services". Throws the JSON library's type
    // error when the K-Line adapter's status is not an object.
    nlohmann::json render(nlohmann::json const& servicesOptions, bool kLineAdapterPresent) const;
};

// The status snapshot, copied under the runtime mutex and rendered after it
// has been released; it owns everything it shows.
struct CapturedStatus {
    std::shared_ptr<const nlohmann::json> options;
    std::string activePreset;
    std::string specPath;
    std::string canTraceLog;
    std::string recoveryReason;
    bool running = false;
    bool kLineAdapterPresent = false;
    uint64_t rev = 0;
    uint64_t participants = 0;
    uint64_t canInterfacesRevision = 0;
    uint64_t traceEntries = 0;
    uint64_t traceTotal = 0;
    double timestamp = 0.0;
    std::shared_ptr<const std::vector<CANTraceEntry>> trace;
    std::vector<CapturedService> services;
    std::vector<CapturedEcu> ecus;
    bool connectionLogActive = false;
    uint64_t connectionLogHistoryCount = 0;
    uint64_t connectionLogEventCount = 0;
    std::string connectionLogSessionId;
    std::string connectionLogService;
    std::string connectionLogPeer;
    double connectionLogStartedAt = 0.0;
    nlohmann::json vehicleAnalysis = nlohmann::json{{"state", "idle"}};

    nlohmann::json render() const;
    // The compact text of render(), byte for byte, written straight from the
    // snapshot without building the tree; throws what rendering and dumping
    // the tree throw, in the same order. appendText writes it after `out`.
    std::string renderText() const;
    void appendText(std::string& out) const;
};

// The deferred builder of the status replies. The request handler asks it for
// the text directly when nothing else is merged into the result.
struct StatusRenderer {
    std::shared_ptr<const CapturedStatus> status;

    nlohmann::json operator()() const { return status->render(); }
    void appendText(std::string& out) const { status->appendText(out); }
};

// The nine services in the order the status lists them.
inline constexpr std::array<char const*, 9> kStatusServiceOrder{
    "canBus", "externalCan", "externalKLine", "elm327", "hsfz", "doip", "enetServiceBroker", "nodalink", "logger"};

// Default display name and short name of a service key.
std::string serviceDisplayName(std::string const& key);
std::string serviceShortName(std::string const& key);

// One element of "snapshot"."recent_can_frames".
nlohmann::json traceEntryJson(CANTraceEntry const& entry);

}  // namespace karv::app
