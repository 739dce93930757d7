#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/CANBusHealth.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"
#include "model/Participant.h"
#include "net/NetworkingService.h"
#include "net/nodalink/PDU.h"

namespace karv {
class VirtualBus;
}

namespace karv::desktop {

// The virtual bus as a Nodalink CAN adapter over TCP: one tester at a time
// opens channels, sets arbitration records and exchanges raw frames, ISO-TP
// (classic and FD) and VW TP 2.0 messages with the emulated ECUs.
//
// Threads: the client thread (sessions, requests, periodic frames, the timer
// service), the paced-frame thread (consecutive frames kept apart by the
// channel's spacing) and whichever thread delivers bus frames to feed.
// Lock order: sendMutex before stateMutex; neither is held while calling the
// bus or an event sink.
//
// Writes to the tester never block: what the socket does not take at once is
// kept, whole PDUs in order, and flushed by the client thread; a tester that
// lets more than maxQueuedBytes pile up is dropped, so a tester that stops
// reading never stalls the bus.
class NodalinkTCPServer : public Participant, public NetworkingService {
public:
    using SteadyClock = std::chrono::steady_clock;

    static constexpr size_t channelCount = 16;
    static constexpr size_t maxReceivers = 256;
    static constexpr size_t maxQueuedBytes = 1024 * 1024;
    static constexpr size_t maxUploadBytes = 1024 * 1024;
    static constexpr size_t readSize = 4096;
    static constexpr int backlog = 1;

    // One entry of the system's interface list, as the serial choice sees it.
    struct InterfaceEntry {
        std::string name;
        unsigned flags = 0;     // IFF_* flags
        bool ethernet = false;  // a link-layer address of Ethernet type
        std::vector<uint8_t> address;
    };

    NodalinkTCPServer();
    ~NodalinkTCPServer() override;

    // Participant: every frame on the bus is offered to the open channels.
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus& bus) override;
    // It puts the frames of the diagnostic software connected to it on the bus.
    bool isTester() const override { return true; }

    // Listens on host:port (0 picks a free port) and starts both threads; a
    // running server is stopped first. On failure the server is stopped and
    // the exception passes on.
    void start(VirtualBus& bus, const std::string& host, uint16_t port);
    void stop() override;
    bool running() const override;
    size_t clientCount() const override;

    // An empty text keeps the current serial.
    void setAdapterSerial(std::string serial);
    std::string adapterSerial() const;
    // Runs on every turn of a client session; install before start.
    void setTimerService(std::function<void()> service);
    // Closes every channel, periodic frame and paced frame of the session.
    void resetSession();

    uint16_t boundPort() const;
    std::string bindHost() const;

    // The emulated controller's health, answered to "can_bus_health"; an
    // embedding runtime may overwrite it under the monitor's mutex.
    CANBusHealthMonitor healthMonitor;

    // Received, or ReceivedCompressed when the LZ4 block saves more than 2 bytes.
    static nodalink::PDU receivedPDU(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                                     const std::vector<uint8_t>& data);
    // Twelve upper-case hexadecimal digits of a MAC address.
    static std::string serialFromMac(const std::vector<uint8_t>& mac);
    // The serial of the first suitable Ethernet interface: names beginning
    // with en, eth, wl or ww first, then any name; none when none qualifies.
    static std::optional<std::string> serialFromInterfaces(const std::vector<InterfaceEntry>& interfaces);
    // The link-layer entries of this machine's interfaces.
    static std::vector<InterfaceEntry> systemInterfaces();
    // Spacing of a channel's paced frames for its timing code.
    static std::chrono::microseconds spacingOf(uint8_t code);

private:
    struct ChannelState {
        uint8_t protocol = 0;
        uint32_t bitrate = 0;
        uint32_t dataBitrate = 0;
        uint8_t rxStMin = 0;
        uint8_t txSpacingCode = 0;
        bool fd = false;
        std::optional<nodalink::Arbitration> arbitration;
        ISOTPSender sender;
        std::unordered_map<uint64_t, ISOTPReceiver> receivers;
        ISOTPFDSender fdSender;
        std::unordered_map<uint64_t, ISOTPFDReceiver> fdReceivers;
        bool tp20Connected = false;
        uint8_t tp20TxSeq = 0;
        uint8_t tp20RxSeq = 0;
        uint8_t tp20BlockSize = 15;
        std::vector<uint8_t> tp20Buffer;
    };

    struct PeriodicMessage {
        nodalink::Arbitration arbitration;
        std::vector<uint8_t> data;
        uint64_t periodMs = 0;
        SteadyClock::time_point nextDue;
    };

    struct PacedFrame {
        nodalink::Arbitration arbitration;
        bool fd = false;
        std::vector<uint8_t> data;
        SteadyClock::time_point due;
        uint64_t spacingUs = 0;
    };

    struct PendingFrame {
        nodalink::Arbitration arbitration;
        bool fd = false;
        std::vector<uint8_t> data;
        uint8_t spacingCode = 0;
        bool paced = false;
    };

    // What a Send puts on the bus once its Ack is out.
    struct TransmitPlan {
        nodalink::Arbitration arbitration;
        bool fd = false;
        uint8_t spacingCode = 0;
        std::vector<std::vector<uint8_t>> frames;
        bool oneByOne = false;  // TP 2.0: every frame straight to the bus
    };

    // Client thread.
    void clientLoop();
    void serveSession(int fd);
    void sendDuePeriodicFrames();
    bool readFromClient(int fd, nodalink::PDUStreamReader& reader);
    // False when the session must end (Restart).
    bool handleRequest(int fd, const nodalink::PDU& request);
    void handleSend(const nodalink::PDU& request);
    void handleRestart(int fd);
    std::string peerFor(int fd);

    // Writing to the tester.
    void sendPDU(const nodalink::PDU& pdu);
    void reply(nodalink::PDUType type, std::vector<uint8_t> payload = {});
    // Sends what the socket takes of the queue; false when the write failed.
    bool flushQueueLocked(int fd);
    void dropClientAfterSendFailure(int fd);
    bool hasQueuedOutput();

    // Bus side.
    // Checks and prepares a transmission under stateMutex; nothing on failure.
    std::optional<TransmitPlan> planTransmit(uint8_t channel, const std::vector<uint8_t>& data);
    void runTransmit(const TransmitPlan& plan);
    void sendPacedFrames(const nodalink::Arbitration& arbitration, bool fd,
                         const std::vector<std::vector<uint8_t>>& frames, uint8_t spacingCode, bool paced);
    void sendCANFrame(const nodalink::Arbitration& arbitration, bool fd, const std::vector<uint8_t>& data);
    void pacedLoop();
    void processChannelFrame(uint8_t index, ChannelState& channel, const CANFrame& frame,
                             std::vector<PendingFrame>& frames, std::vector<nodalink::PDU>& pdus);
    void resetSessionLocked();

    void emitSafely(const std::string& kind, const std::string& peer, const std::string& detail,
                    uint64_t bytes);

    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int listenFd = -1;
    int clientFd = -1;
    VirtualBus* bus = nullptr;
    std::atomic<bool> stopping{false};
    std::thread clientThread;
    std::thread pacedThread;
    mutable std::mutex stateMutex;
    std::condition_variable pacedCv;
    std::function<void()> timerService;
    std::mutex sendMutex;
    std::array<std::optional<ChannelState>, channelCount> channels;
    std::unordered_map<uint8_t, PeriodicMessage> periodicMessages;
    std::deque<PacedFrame> pacedFrames;
    uint8_t nextPeriodicId = 1;
    bool uploadActive = false;
    bool uploadClosed = false;
    std::vector<uint8_t> uploadBuffer;
    std::string vendor = "Orvelle-Works";
    std::string product = "Nodalink";
    std::string model = "NLSIM";
    std::string serial = "000000000000";
    std::string firmware = "0.9.999";
    std::string clientPeer = "unknown";
    // Bytes of whole PDUs the socket has not taken yet (sendMutex).
    std::vector<uint8_t> outQueue;
    size_t outOffset = 0;
};

}  // namespace karv::desktop
