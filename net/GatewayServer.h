#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/CANFrame.h"
#include "model/Participant.h"
#include "net/GatewayLanes.h"
#include "net/NetworkingService.h"

namespace karv {
class VirtualBus;
}

namespace karv::desktop {

// What the DoIP and HSFZ servers share: a bus participant that serves one
// TCP tester at a time and answers vehicle identification over UDP, with a
// TCP thread, a UDP thread, a wake pipe through which finished responses end
// the TCP thread's wait at once, and gateway lanes between the tester's
// addressed requests and ISO-TP on the bus. The protocol itself (cutting the
// byte stream into messages, answering them, framing responses and
// recognising identification requests) is left to the derived server.
//
// Derived classes must call stop() in their own destructor, because the
// threads call into them.
class GatewayServer : public Participant, public NetworkingService {
public:
    using Clock = std::chrono::steady_clock;

    // Largest payload a tester may announce in one message. Diagnostic
    // requests up to this size are still read whole (and refused when ISO-TP
    // cannot carry them); anything larger ends the connection, which keeps
    // the receive buffer bounded.
    static constexpr uint32_t maxMessagePayload = 16384;
    static constexpr size_t tcpReadSize = 2048;
    static constexpr size_t udpReadSize = 512;
    static constexpr std::chrono::milliseconds waitBound{100};

    ~GatewayServer() override;

    // Participant: every frame on the bus is offered to the lanes.
    std::vector<uint32_t> arbitrationIds() const override;
    void feed(const CANFrame& frame, VirtualBus& bus) override;
    // Its lanes put the requests of the testers connected to it on the bus.
    bool isTester() const override { return true; }

    // Opens the listener on host:tcpPort and the datagram socket on
    // 0.0.0.0:udpPort (0 picks free ports), broadcasts one announcement and
    // starts both threads. A running server is stopped first. On failure the
    // server has stopped itself and the exception passes on.
    void start(VirtualBus& bus, const std::string& host, uint16_t tcpPort, uint16_t udpPort);
    void stop() final;
    bool running() const override;
    size_t clientCount() const override;

    // Ports actually bound by the last start.
    uint16_t tcpPort() const;
    uint16_t udpPort() const;
    // The address the datagram socket is bound to, empty when it is not open.
    std::string udpBoundAddress() const;
    std::string bindHost() const;
    // The current or last client, "unknown" before the first.
    std::string peer() const;

    // Inactivity timers of a tester connection (ISO 13400-2's
    // T_TCP_Initial_Inactivity and T_TCP_General_Inactivity): a connection
    // that has not finished its activation within `initial` (none: no such
    // timer), or has sent nothing for `general`, is closed so the next tester
    // gets the slot. Takes effect from the next connection.
    void setInactivityTimeouts(std::optional<std::chrono::milliseconds> initial, std::chrono::milliseconds general);

    // The address the datagram socket binds to for a service bound to host:
    // the host itself when it is a loopback address (no broadcast reaches
    // loopback, and the service must not answer other networks), else
    // every interface, where broadcast identification requests arrive.
    static std::string datagramBindAddress(const std::string& host);

    // Wakes that went through the wake pipe: those from threads other than
    // the TCP thread (and the one of stop()).
    uint64_t pipeWakes() const { return pipeWakeCount; }

    GatewayLanes& lanes() { return gateway; }
    void setReplyRoutes(std::map<uint32_t, uint32_t> routes) { gateway.setReplyRoutes(std::move(routes)); }

    // Destination of the start-up announcement for a bind host:
    // 169.254.255.255 for a link-local host, else 255.255.255.255.
    static std::string broadcastAddressFor(const std::string& host);

protected:
    GatewayServer(std::string protocolName, uint16_t functionalAddress, std::vector<uint8_t> announcement,
                  std::optional<std::chrono::milliseconds> initialInactivity,
                  std::chrono::milliseconds generalInactivity);

    // Cuts complete messages from the front of the buffer and handles them;
    // incomplete data stays. Returns false to end the connection.
    virtual bool processReceived(int clientFd, std::vector<uint8_t>& buffer) = 0;
    // The wire message carrying one response to the tester.
    virtual std::vector<uint8_t> responseMessage(const GatewayLanes::Response& response) const = 0;
    // Whether a datagram is a vehicle identification request to answer.
    virtual bool isIdentificationRequest(const uint8_t* data, size_t size) const = 0;
    // A new client connection begins (on the TCP thread).
    virtual void beginConnection() {}
    // Whether the connection still has to finish its activation (on the TCP
    // thread); only then does the initial inactivity timer run.
    virtual bool awaitingActivation() const { return false; }

    // Hands a tester's request to the lanes (on the TCP thread). An answer the
    // bus completes during the call is sent by the connection's next collect.
    void submitRequest(uint16_t source, uint16_t target, std::vector<uint8_t> payload);
    // Sends one whole message; false when the connection failed (silently).
    bool sendFrame(int clientFd, const std::vector<uint8_t>& message);
    // Events from the service's own threads; a throwing sink is ignored there.
    void emitPeerEvent(const std::string& kind, const std::string& detail, uint64_t bytes);
    void emitFromThread(const std::string& kind, const std::string& eventPeer, const std::string& detail,
                        uint64_t bytes);
    void setAnnouncement(std::vector<uint8_t> announcement);
    std::vector<uint8_t> announcement() const;

    const std::string protocol;
    // Guards the host, ports, descriptors, bus pointer, announcement, peer
    // and whatever the derived server keeps configured.
    mutable std::mutex stateMutex;

private:
    void tcpLoop(int wakeFd);
    void serveClient(int clientFd, int wakeFd);
    void udpLoop();
    void broadcastAnnouncement();
    void sendToBus(uint32_t canId, const GatewayLanes::Frames& frames);
    void wakeUp();
    std::vector<GatewayLanes::Response> collectResponses();

    std::string host = "127.0.0.1";
    uint16_t boundTcpPort = 0;
    uint16_t boundUdpPort = 0;
    int listenFd = -1;
    int udpFd = -1;
    int clientFd = -1;
    VirtualBus* bus = nullptr;
    std::vector<uint8_t> currentAnnouncement;
    std::atomic<bool> stopRequested{false};
    std::thread tcpThread;
    std::thread udpThread;
    std::string currentPeer = "unknown";
    std::optional<std::chrono::milliseconds> initialInactivity;  // guarded by stateMutex
    std::chrono::milliseconds generalInactivity;                 // guarded by stateMutex
    int wakeRead = -1;
    int wakeWrite = -1;
    // Set instead of writing the pipe when the lanes finish an answer while
    // the TCP thread itself is inside submit or collect (the bus delivered
    // the ECU's answer synchronously on it): the thread collects again before
    // it waits. Only the TCP thread reads and writes it.
    bool ownWake = false;
    std::atomic<uint64_t> pipeWakeCount{0};
    GatewayLanes gateway;
};

}  // namespace karv::desktop
