#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/app/ConnectionLogSession.h"
#include "karv/app/EcuSnapshot.h"
#include "karv/app/ExternalCanDiagnosticLog.h"
#include "karv/app/FairMutex.h"
#include "karv/app/RuntimeInterfaces.h"
#include "karv/analysis/DiagnosticClient.h"
#include "karv/analysis/EthernetInventory.h"
#include "karv/analysis/VehicleAnalysis.h"
#include "karv/analysis/VehicleDiscovery.h"
#include "model/CANFrame.h"
#include "model/CANTraceEntry.h"
#include "model/Clock.h"
#include "model/DiagnosticEvent.h"
#include "model/ServiceTelemetry.h"
#include "model/CANBusHealth.h"
#include "model/VirtualBus.h"
#include "devices/CanHotplugMonitor.h"
#include "devices/ICanDevice.h"
#include "devices/PhysicalCANBridge.h"
#include "net/DoIPServer.h"
#include "net/ELM327TCPServer.h"
#include "net/HSFZServer.h"
#include "net/enet/ENETBrokerClient.h"
#include "net/nodalink/LoggerParticipant.h"
#include "net/nodalink/NodalinkLoggerTCPServer.h"
#include "net/nodalink/NodalinkTCPServer.h"
#include "net/zeroconf/ZeroconfPublisher.h"
#include "spec/BundleFile.h"
#include "spec/LoadedRuntime.h"

namespace karv::app {

struct StreamRequest;

// Reply identifier -> request identifier of the loaded ECUs (DoIP and HSFZ reply routes).
using ReplyRoutes = std::map<uint32_t, uint32_t>;
// 16-bit request identifiers of the loaded ECUs (the DoIP server's targets).
using DiagnosticTargets = std::set<uint16_t>;

ReplyRoutes collectReplyRoutes(const LoadedRuntime* runtime);
DiagnosticTargets collectDiagnosticTargets(const LoadedRuntime* runtime);
// "bundle-fnv1a64-v1:" and 16 hex digits; independent of the order of the files.
std::string bundleFingerprint(std::string_view vehicleText, const std::vector<BundleFile>& files);
// {"restart": mode, "restarted_services": [...]}.
nlohmann::json restartEffects(std::string_view mode, const std::vector<std::string>& restarted);

// What an embedding program hands the runtime; the desktop program hands
// nothing (every field empty).
struct ControlRuntimeOptions {
    CanDeviceFactory canDeviceFactory;
    std::unique_ptr<PresetStore> presetStore;
    std::unique_ptr<CanInterfaceLister> canInterfaceLister;
    std::unique_ptr<ExternalCanBackend> externalCanBackend;
    std::unique_ptr<KLineAdapter> klineAdapter;
    // Where vehicle discovery, the interface list and the local-address
    // choice of an Ethernet analysis read the computer's Ethernet addresses;
    // empty: the system's list. Tests hand in loopback records.
    std::function<std::vector<desktop::EthernetAddress>()> ethernetAddressSource;
};

// Events a service thread reports, waiting for the control loop to turn them
// into the connection log. Bounded: a service that reports faster than the
// loop drains loses its oldest events, and they are counted.
struct ServiceEventQueue {
    static constexpr size_t capacity = 4096;
    std::mutex mutex;
    std::deque<ServiceEvent> events;
    uint64_t dropped = 0;
};

// The control runtime: the running emulated vehicle, its network services,
// the external CAN attachment and the applied configuration. Every control
// request and every turn of the control loop run with `runtimeMutex` held;
// members whose names end in Locked expect it held. Service threads reach
// the runtime only through the event queues and the state counter.
class ControlRuntime {
public:
    // The reply of the request in progress, with an optional builder that
    // renders more of "result" once the runtime mutex is released.
    struct PreparedResponse {
        std::string text;
        std::shared_ptr<const void> keepAlive;
        std::function<nlohmann::json()> deferredBuilder;

        PreparedResponse() = default;
        PreparedResponse(PreparedResponse&&) noexcept = default;
        PreparedResponse& operator=(PreparedResponse&& other) noexcept {
            deferredBuilder = nullptr;
            keepAlive.reset();
            text.clear();
            text = std::move(other.text);
            keepAlive = std::move(other.keepAlive);
            deferredBuilder = std::move(other.deferredBuilder);
            other.text.clear();
            return *this;
        }
        PreparedResponse(const PreparedResponse&) = delete;
        PreparedResponse& operator=(const PreparedResponse&) = delete;
        ~PreparedResponse() {
            deferredBuilder = nullptr;
            keepAlive.reset();
        }
    };

    using FrameTraceSink = std::function<void(TraceDirection, const CANFrame&)>;
    using RotateHook = std::function<std::string(const std::string& vehicleName)>;
    using MarkHook = std::function<void(const std::string& marker)>;

    explicit ControlRuntime(std::string vehiclePath);
    ControlRuntime(std::string vehiclePath, ControlRuntimeOptions options);
    ~ControlRuntime();
    ControlRuntime(const ControlRuntime&) = delete;
    ControlRuntime& operator=(const ControlRuntime&) = delete;

    // --- hooks of the program entry ---
    void setFrameTraceSink(FrameTraceSink sink, std::string label);
    void setCanTraceHooks(RotateHook rotate, MarkHook mark);
    void rotateCanTraceLocked();

    // --- state counter ---
    void notifyStateChanged();
    uint64_t stateSequenceValue();
    // Waits until the sequence differs from `seen` or the time is up; returns the current value.
    uint64_t waitForStateChange(uint64_t seen, std::chrono::milliseconds timeout);

    // --- vehicle loading and reset ---
    bool loadRuntimeFromVehiclePath(const std::string& path, std::string& error);
    bool loadRuntimeFromVehicleBundle(std::string_view vehicleText, const std::vector<BundleFile>& files,
                                      const nlohmann::json& metadata, std::string& error, bool* runtimeReplaced);
    void resetRuntimeLocked(bool keepKLineLink);

    // --- configuration transaction and service pass ---
    bool applyConfigurationLocked(const std::string& vehicleText, const std::vector<BundleFile>& files,
                                  const nlohmann::json& metadata, const nlohmann::json& options, bool reload,
                                  std::vector<std::string>& restartedServices, std::string& error,
                                  nlohmann::json& details);
    bool applyServices(const nlohmann::json& busOptions, const nlohmann::json& servicesOptions,
                       std::vector<std::string>& restartedServices, std::string& error);
    bool startELM327Locked(const std::string& host, uint16_t port, std::string& error);
    bool startHSFZLocked(const std::string& host, uint16_t tcpPort, uint16_t udpPort, std::string& error);
    bool startDoIPLocked(const std::string& host, uint16_t tcpPort, uint16_t udpPort, std::string& error);
    bool startENETBrokerLocked(const std::string& vin, const std::string& url, const std::string& mode,
                               std::string& error);
    bool startNodalinkLocked(const std::string& host, uint16_t port, std::string& error);
    void stopELM327Locked();
    void stopHSFZLocked();
    void stopDoIPLocked();
    void stopENETBrokerLocked();
    void stopNodalinkLocked();
    void stopServicesLocked();
    bool applyKLineLocked(const nlohmann::json& servicesOptions, std::string& error);
    void stopKLineLocked();
    bool startExternalCanLocked(const std::string& selector, const control::ExternalCanAttachOptions& options,
                                std::string& error);
    void stopExternalCanLocked();
    // The logger's DNS-SD record for the remembered host and port, unless the
    // options switch it off or the host is a loopback address; a failure only
    // costs the record.
    void publishLoggerLocked(const nlohmann::json& services);
    // The bus an external adapter serves: the analysis bus while set, else the simulation bus.
    VirtualBus& attachmentBusLocked();
    // The external adapter's bus health: the backend's, else the device's,
    // else an empty record (nothing attached).
    CANBusHealth externalCanBusHealthLocked() const;
    // Whether the external adapter is usable: the backend's attached state,
    // else the device's open state (false without device).
    bool externalCanOpenLocked() const;
    // The control loop's hand-over: the emulated Nodalink adapter reports
    // the external adapter's bus health while the Nodalink service runs.
    void handOverNodalinkBusHealthLocked();

    // --- event intake and connection log (filled in by the reporting side) ---
    void queueServiceEvent(ServiceEventQueue& queue, const ServiceEvent& event);
    void clearPendingServiceEvents(ServiceEventQueue& queue);
    void pollServiceConnectionLogsLocked();
    void appendConnectionLogEventLocked(const std::string& label, const std::string& direction,
                                        const std::vector<std::string>& participants, const std::string& event,
                                        const nlohmann::json& details, std::optional<double> time);
    void endConnectionLogSessionLocked(const std::string& label, const std::string& reason,
                                       std::optional<double> time);
    void enableExternalCanDiagnosticLogLocked(VirtualBus& bus);
    // Records the settings of a bridge that is now on `target` and starts its diagnostic log.
    void markExternalCanAttachedLocked(const std::string& selector, const control::ExternalCanAttachOptions& options,
                                       VirtualBus& target);
    void pollExternalCanDiagnosticLogLocked();
    // Empties the displayed session (it stays open); no state bump.
    void clearConnectionLogActiveLocked();
    // The connection-log payload; during a request an empty placeholder whose
    // content the deferred builder renders after the mutex is released.
    nlohmann::json captureConnectionLogPayload(bool includeCursor, bool markCleared,
                                               std::optional<uint64_t> afterCursor);

    // --- control loop ---
    // One turn of the runtime's periodic work (bus timers, K-Line, backend
    // pump, ELM327, event intake); the control server calls it every turn.
    void runControlLoopTurnLocked();
    void pollKLineLocked();
    // Vehicle discovery and analysis pumps: they send, time out and collect;
    // the analysis pump releases the transport in the turn its run ends.
    void pollVehicleDiscoveryLocked();
    void pollVehicleAnalysisLocked();
    // Adapts the analysis timing to the adapter's link (a Nodalink adapter's round trip).
    void accountForAdapterLinkLocked(const std::string& selector);

    // --- reports (filled in by the reporting side) ---
    // The status document: captured now, rendered by the request's deferred
    // builder when a request is in progress, else at once. `light` changes nothing.
    nlohmann::json buildStatusResult(bool light);
    // The renderer of a status snapshot taken now; renews the options snapshot per revision.
    std::function<nlohmann::json()> captureStatusResult();
    void resetStatusCountersLocked();
    nlohmann::json buildHealthResult();
    // Installs `builder` as the deferred builder of the request in progress and
    // returns the empty placeholder; without a request renders at once.
    nlohmann::json deferOrRender(std::function<nlohmann::json()> builder);

    // --- presets ---
    std::optional<nlohmann::json> loadPresetDocument(const std::string& name, std::string& error) const;
    bool savePresetDocument(const std::string& name, const nlohmann::json& document, std::string& error);
    bool deletePresetDocument(const std::string& name, std::string& error);
    nlohmann::json listPresetsPayload() const;
    void persistConfigIfHookedLocked();

    // --- control requests ---
    // Takes the runtime mutex; `fromLoopback` tells whether the peer is local.
    // When `subscription` is given it is set to what the line asks of its
    // stream when its decoded method is "subscribe", and emptied otherwise.
    std::string handleJsonRequest(std::string_view line, bool fromLoopback = true,
                                  std::optional<StreamRequest>* subscription = nullptr);
    // The same for the requests a status stream makes to itself: they take the
    // runtime mutex only while no request or loop turn waits for it. The reply
    // is written over `reply`, whose storage a stream keeps from pass to pass.
    void handleStreamRequest(std::string_view line, bool fromLoopback, std::string& reply);
    std::string processRequest(std::string_view line);

    bool hasKLineAdapter() const { return klineAdapter != nullptr; }
    // A vehicle analysis is running (configuration changes are refused meanwhile).
    bool analysisRunning() const { return vehicleAnalysis && vehicleAnalysis->running(); }
    // The ELM327 service's connection-log label: its identity name.
    const std::string& elm327Label() const { return elm327.identityName; }

    // ===== data (named as the runtime's parts describe them) =====
    PreparedResponse* currentResponse = nullptr;
    std::optional<StreamRequest>* currentSubscription = nullptr;
    bool currentRequestFromLoopback = true;
    CanDeviceFactory canDeviceFactory;
    std::unique_ptr<KLineAdapter> klineAdapter;
    std::string klineError;
    bool klineLinkKept = false;
    std::unique_ptr<PresetStore> presetStore;
    std::unique_ptr<CanInterfaceLister> canInterfaceLister;
    std::unique_ptr<ExternalCanBackend> externalCanBackend;
    std::function<void(std::string_view)> configPersistHook;
    const std::string vehiclePath;
    std::string currentVehicleText;
    std::string currentBundleFingerprint;
    std::string currentVehicleName;
    std::vector<BundleFile> currentBundleFiles;
    nlohmann::json currentBundleMetadata;
    nlohmann::json currentOptions;
    int64_t optionsSnapshotRevision = -1;
    std::shared_ptr<const nlohmann::json> optionsSnapshot;
    std::optional<std::string> activePresetName;
    std::string recoveryReason;
    std::atomic<uint32_t> ownerPid{0};
    uint64_t revision = 0;
    SystemClock clock;
    VirtualBus bus;
    VirtualBus* analysisBus = nullptr;
    std::unique_ptr<VehicleAnalysis> vehicleAnalysis;
    std::unique_ptr<desktop::DiagnosticClient> diagnosticClient;
    std::unique_ptr<desktop::VehicleDiscovery> vehicleDiscovery;
    std::function<std::vector<desktop::EthernetAddress>()> ethernetAddressSource;
    uint64_t discoveryRunCounter = 0;
    uint64_t analysisRunCounter = 0;
    bool analysisReceiveAll = false;
    std::unique_ptr<LoadedRuntime> loadedRuntime;

    // Connection-log state: the external-CAN diagnostic queue, the sessions
    // and their history.
    ExternalCanDiagnosticLog externalCanDiagnostics;
    ConnectionLog connectionLog{[this] { notifyStateChanged(); }};

    struct LoggerService {
        std::optional<desktop::NodalinkLoggerTCPServer> server;
        std::optional<nodalink::LoggerParticipant> participant;
        ServiceEventQueue events;
        bool participantAttached = false;
        std::string host = "0.0.0.0";
        uint16_t port = 2518;
        std::string lastError;
        // Present while the logger service is announced by DNS-SD.
        std::optional<desktop::ZeroconfPublisher> publisher;
        bool present() const { return server.has_value(); }
    } logger;

    struct NodalinkService {
        std::optional<desktop::NodalinkTCPServer> server;
        ServiceEventQueue events;
        bool attached = false;
        std::string host = "0.0.0.0";
        uint16_t port = 8129;
        std::string serial;
        std::string lastError;
        bool present() const { return server.has_value(); }
    } nodalink;

    struct ExternalCanAttachment {
        std::string selector;
        bool attached = false;
        bool canFd = false;
        uint32_t bitrate = 0;
        uint32_t dataBitrate = 0;
        bool listenOnly = false;
        std::optional<bool> termination;
        std::string lastError;
        // The device path (no backend): the adapter, the bridge that joins it
        // to the attachment bus, and the thread that reads the adapter.
        std::unique_ptr<desktop::ICanDevice> device;
        std::unique_ptr<desktop::PhysicalCANBridge> bridge;
        std::thread receiveThread;
        std::atomic<bool> stopFlag{false};
    } externalCan;

    struct ELM327Service {
        std::optional<desktop::ELM327TCPServer> server;
        ServiceEventQueue events;
        std::string host = "0.0.0.0";
        uint16_t port = 35000;
        std::string identityName = "ELM327/STN2xxx";
        std::string lastError;
    } elm327;

    struct HSFZService {
        std::optional<desktop::HSFZServer> server;
        ServiceEventQueue events;
        bool attached = false;
        std::string host = "0.0.0.0";
        uint16_t tcpPort = 6801;
        uint16_t udpPort = 6811;
        std::string vin = "VOZ45678901234567";
        std::string diagnosticAddress = "10";
        std::string mac = "112233445566";
        std::string lastError;
    } hsfz;

    struct DoIPService {
        std::optional<desktop::DoIPServer> server;
        ServiceEventQueue events;
        bool attached = false;
        std::string host = "0.0.0.0";
        uint16_t tcpPort = 13400;
        uint16_t udpPort = 13400;
        std::string vin = "VOZ45678901234567";
        std::optional<uint16_t> testerAddress;
        std::string lastError;
    } doip;

    struct ENETBrokerService {
        std::optional<desktop::ENETBrokerClient> client;
        ServiceEventQueue events;
        bool attached = false;
        std::string vin = "VOZ45678901234567";
        std::string url;
        std::string mode = "isotp";
        std::string lastError;
        bool present() const { return client.has_value(); }
    } enet;

    FrameTraceSink frameTraceSink;
    std::string tracePath;
    RotateHook rotateHook;
    MarkHook markHook;

    FairMutex runtimeMutex;
    std::mutex stateMutex;
    std::condition_variable stateCondition;
    uint64_t stateSequence = 0;

private:
    using Handler = std::string (ControlRuntime::*)(const std::optional<nlohmann::json>& id,
                                                    const nlohmann::json& params);
    static const std::unordered_map<std::string, Handler>& methodTable();
    // handleJsonRequest's work with `mutex` standing for the runtime mutex.
    template <class Lockable>
    void handleRequestUnder(Lockable& mutex, std::string_view line, bool fromLoopback,
                            std::optional<StreamRequest>* subscription, std::string& reply);

    // ENET broker and Nodalink back onto a replaced bus; the logger participant off it.
    void attachStandingServicesLocked();
    // After a load: the services that the reset left detached, and the logger participant.
    void attachLoggerParticipantLocked();
    // stopServicesLocked's logger part: ends its session, no console line.
    void stopLoggerForShutdownLocked();
    void applyLoggerStepLocked(const nlohmann::json& services, std::vector<std::string>& restarted,
                               std::string& error, bool& ok);
    void stopLoggerLocked(bool forRestart, std::vector<std::string>& restarted);
    bool startLoggerLocked(const std::string& host, uint16_t port, const nlohmann::json& services,
                           std::string& error);

    // Method families, one file each.
    std::string handleHello(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleGetConfig(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleValidateBundle(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleApplyBundle(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleApplyOps(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleStart(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleStop(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleShutdown(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleClearConfig(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleListPresets(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleGetActivePreset(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleSavePreset(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleDeletePreset(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleActivatePreset(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    // Observation and maintenance.
    std::string handleStatus(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleHealth(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleConnectionLogActive(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleConnectionLogActiveDelta(const std::optional<nlohmann::json>& id,
                                               const nlohmann::json& params);
    std::string handleConnectionLogClearActive(const std::optional<nlohmann::json>& id,
                                               const nlohmann::json& params);
    std::string handleClearRecentFrames(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleResetStatusCounters(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleMarkCanTrace(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    // ECU control and CAN tools.
    std::string handleSetEcuEnabled(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleSetEcuArming(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleListCanInterfaces(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleCanSelfTest(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleSetOwnerPid(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleDiscoverEnetBroker(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    // Stores the new flags of one ECU and answers with its entry laid over the status.
    // Vehicle analysis and discovery.
    std::string handleAnalysisStart(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleAnalysisRun(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                                  std::string_view method);
    std::string handleAnalysisStatus(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleAnalysisCancel(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleAnalysisResult(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleListEthernetInterfaces(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleAnalysisDiscover(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string handleAnalysisDiscoveryStatus(const std::optional<nlohmann::json>& id,
                                              const nlohmann::json& params);
    std::string handleAnalysisDiscoveryCancel(const std::optional<nlohmann::json>& id,
                                              const nlohmann::json& params);
    std::string analysisStartCanLocked(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string analysisStartEthernetLocked(const std::optional<nlohmann::json>& id, const nlohmann::json& params);
    std::string discoveryReplyLocked(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                                     bool cancel, bool checkRunId);
    std::vector<desktop::EthernetAddress> ethernetAddressesLocked() const;
    std::string applyEcuArmingLocked(const std::optional<nlohmann::json>& id, const RuntimeEcuInfo& ecu,
                                     bool receive, bool transmit);

    // The receive loop of the device path (one thread per attachment).
    void startExternalCanPumpLocked();
    void externalCanReceiveLoop();
    // Takes the runtime mutex by polling; false once the stop flag is set.
    bool lockForExternalCanIntake();

public:
    // The hot-plug monitor comes last so that it is destroyed first.
    std::unique_ptr<desktop::CanHotplugMonitor> hotplugMonitor;
};

// Reply helpers of the control protocol.
std::optional<nlohmann::json> readId(const nlohmann::json& request);
nlohmann::json okResponse(const std::optional<nlohmann::json>& id, nlohmann::json result);
nlohmann::json errorResponse(const std::optional<nlohmann::json>& id, std::string_view code,
                             std::string_view message, const nlohmann::json& details = nullptr);
// Compact text as every reply is written.
std::string replyText(const nlohmann::json& reply);

// The 39 method names in the order "hello" lists them.
const std::vector<std::string>& controlMethodNames();

}  // namespace karv::app
