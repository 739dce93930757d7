#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/Participant.h"
#include "model/ServiceTelemetry.h"
#include "net/enet/BrokerPacket.h"
#include "net/enet/IsoTpBridge.h"

namespace karv {
class VirtualBus;
}

namespace karv::desktop {

// Joins the virtual bus to an ENET service broker: asks the broker over HTTP
// for the ports of a VIN, opens a TCP stream to the vehicle port and
// exchanges broker packets over it, whole diagnostic messages ("isotp", via
// an IsoTpBridge) or single CAN frames ("raw"). Without a broker URL the
// broker is found by DNS-SD. One run thread does discovery, HTTP, connecting,
// all reading and the sends the socket could not take at once; the bus
// thread never blocks on the broker.
class ENETBrokerClient : public Participant, public ServiceTelemetry {
public:
    struct Endpoint {
        std::string scheme;  // "http" or "https"
        std::string host;
        uint16_t port = 0;
        std::string baseUrl;
    };

    // What the control runtime's status report reads.
    struct Status {
        bool connected = false;
        std::string lastError;
        std::optional<uint16_t> vehiclePort;
        std::optional<uint16_t> testerPort;
        std::string vehicleAddress;
        std::string brokerHost;
        std::string brokerName;  // empty unless the broker was found by discovery
        std::string peer;
    };

    // Packets the socket has not taken yet, at most; past it a send fails.
    static constexpr size_t maxQueuedSendBytes = 1 << 20;
    // Port-request answers are read up to this size.
    static constexpr size_t maxResponseBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds retryPause{500};
    static constexpr std::chrono::milliseconds readWait{100};
    static constexpr std::chrono::seconds connectLimit{10};

    ENETBrokerClient();
    ~ENETBrokerClient() override;
    ENETBrokerClient(const ENETBrokerClient&) = delete;
    ENETBrokerClient& operator=(const ENETBrokerClient&) = delete;

    // Stops a running client first. Throws std::runtime_error for a VIN that
    // does not have 17 letters and digits, or a mode other than isotp/raw.
    void start(VirtualBus& bus, std::string vin, std::string brokerUrl, std::string mode);
    // Safe at any time and repeatedly; waits for the run thread (a running
    // port request up to its 10 s limit).
    void stop();

    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus& bus) override;
    // It puts the requests of the testers behind the broker on the bus.
    bool isTester() const override { return true; }

    // One packet towards the broker; dropped without a stream.
    void sendBrokerPacket(uint32_t id, bool extended, uint8_t kind, std::vector<uint8_t> payload);
    // One frame onto the bus, the client as source.
    void writeCanFrame(uint32_t id, bool extended, std::vector<uint8_t> data);

    Endpoint parseEndpoint(std::string_view url) const;
    void setError(std::string text);
    // text + ": " + strerror(errno)
    static std::string socketError(const std::string& text);

    // The shared library the port request loads libcurl from (before start).
    void setCurlLibraryName(std::string name) { curlLibraryName = std::move(name); }

    Status status() const;
    std::string lastError() const;
    bool connected() const;
    const std::string& vin() const { return vinText; }
    const std::string& mode() const { return modeText; }
    bool isoTpMode() const { return isoTp; }

private:
    struct PortAssignment {
        std::string address;
        uint16_t vehiclePort = 0;
        uint16_t testerPort = 0;
    };

    void run();
    // One turn of the cycle; false when it should pause before the next.
    bool cycle();
    std::optional<Endpoint> resolveEndpoint();
    std::optional<std::string> requestPorts(const Endpoint& endpoint);
    std::optional<PortAssignment> readAssignment(const std::string& response, const Endpoint& endpoint);
    int connectStream(const std::string& address, uint16_t port);
    void stream(int fd);
    void dispatchPacket(const enet::BrokerPacket& packet);
    bool flushSendQueue(int fd);
    void pause();
    // With sendMutex held: marks the stream of `fd` as ended (shutdown; the
    // run thread closes it) unless another stream replaced it.
    void endStreamLocked(int fd);
    std::shared_ptr<enet::IsoTpBridge> currentBridge() const;

    // Configuration, written only by start.
    VirtualBus* bus = nullptr;
    std::string vinText;
    std::string brokerUrl;
    std::string modeText = "isotp";
    bool isoTp = true;
    std::string curlLibraryName;

    std::string resolveFailure;  // run thread only
    std::string discoveredName;  // run thread only: the name discovery gave the endpoint

    std::atomic<bool> stopRequested{false};
    std::thread runThread;
    std::mutex pauseMutex;
    std::condition_variable pauseWake;

    // Held during every send on the stream and whenever the stream is
    // marked ended, so no send runs on a descriptor being given up. Taken
    // before stateMutex, after the bus mutex.
    std::mutex sendMutex;
    std::deque<std::vector<uint8_t>> sendQueue;  // whole packets; the front may be partly sent
    size_t sendQueueOffset = 0;
    size_t sendQueueBytes = 0;

    mutable std::mutex stateMutex;
    int socketFd = -1;
    std::string peer;
    std::optional<uint16_t> vehiclePort;
    std::optional<uint16_t> testerPort;
    std::string vehicleAddress;
    std::string brokerHost;
    std::string brokerName;
    std::string lastErrorText;
    std::shared_ptr<enet::IsoTpBridge> bridge;
};

}  // namespace karv::desktop
