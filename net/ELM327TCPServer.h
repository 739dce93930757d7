#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/NetworkingService.h"
#include "net/elm327/Adapter.h"

namespace karv {
class VirtualBus;
}

namespace karv::desktop {

// The ELM327/STN adapter emulator offered to one TCP client at a time, the
// way a Wi-Fi OBD dongle offers its ELM327. No thread of its own: the owner
// calls pollOnce repeatedly, and every step happens inside it without waiting
// for the network. The adapter's waits for bus answers run the timer hook.
//
// Owner's thread only: start, pollOnce, stop. The adapter's settings are
// left to that thread; only the frames it collects are also reached from
// other front ends' threads, and the adapter guards those itself.
class ELM327TCPServer : public NetworkingService {
public:
    static constexpr const char* defaultIdentityName = "ELM327/STN2xxx";
    static constexpr size_t readSize = 256;
    static constexpr size_t responseDetailLimit = 120;
    static constexpr int listenBacklog = 8;

    ELM327TCPServer();
    ~ELM327TCPServer() override;

    // Stops a running server, then listens on host:port (0 lets the system
    // choose; port() gives the bound one) and attaches the adapter to the bus.
    // Listener errors pass on after the server has stopped itself.
    void start(VirtualBus& bus, const std::string& host, uint16_t port, std::string identityName);
    // One step: periodic messages, a pending connection, and at most one of
    // the client's lines. Bytes received after that line wait for the next
    // step, and nothing new is received while they hold a complete line, so
    // one step waits for the bus at most once.
    void pollOnce();
    void stop() override;
    bool running() const override;
    size_t clientCount() const override;

    // Closes the client (if any) and reports why.
    void closeClient(const std::string& reason, bool error);

    // Received bytes not handled yet, and characters of the unfinished line.
    size_t bufferedBytes() const;

    uint16_t port() const;
    std::string host() const;
    std::string identityName() const;
    std::string peer() const;

    // Run at every wait step of the adapter; the owner's hook runs the bus timers.
    std::function<void()> timerHook;
    // Its settings survive clients coming and going.
    elm327::Adapter adapter;

private:
    struct LineEnd {
        bool endedWithCR = false;
    };

    void acceptPending(int listener);
    // Moves received bytes into lineBuffer up to the first line end, which it
    // returns; without one every received byte has been taken.
    std::optional<LineEnd> takeLineLocked();
    void clearLineLocked();
    void handleLineEnd(int client, const std::string& clientPeer, bool endedWithCR);
    bool sendAll(int client, const std::string& reply);

    mutable std::mutex stateMutex;
    std::string bindHost;
    uint16_t boundPort = 0;
    std::string identity = defaultIdentityName;
    int listener = -1;
    int client = -1;
    VirtualBus* bus = nullptr;
    bool attached = false;
    std::string receivedBytes;  // received, not yet taken into lineBuffer
    std::string lineBuffer;
    bool lineOverlong = false;  // the line had more than Adapter::maxLineLength characters
    bool skipLineFeed = false;
    std::string currentPeer = "unknown";
    std::atomic<bool> stopping{false};
};

}  // namespace karv::desktop
