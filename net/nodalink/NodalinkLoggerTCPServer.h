#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetworkingService.h"
#include "net/nodalink/LoggerParticipant.h"

namespace karv::desktop {

// Sends every logger record to every connected logger client. The stream is
// one-way: what a client sends is read, counted and thrown away. Sending
// never blocks the bus: a client that cannot keep up has at most
// maxPendingBytes of whole records queued and loses further records.
class NodalinkLoggerTCPServer : public nodalink::LoggerFrameSink, public NetworkingService {
public:
    static constexpr size_t maxPendingBytes = 1024 * 1024;
    static constexpr int backlog = 5;

    NodalinkLoggerTCPServer() = default;
    ~NodalinkLoggerTCPServer() override;

    // Listens on host:port (port 0 picks a free one) and starts the service
    // thread; a running server is stopped first. On failure the server is
    // stopped and the exception passes on.
    void start(const std::string& host, uint16_t port);
    void stop() override;
    bool running() const override;
    size_t clientCount() const override;

    void sendLoggerFrame(const std::vector<uint8_t>& record) override;

    uint16_t boundPort() const;
    const std::string& bindHost() const { return host; }
    uint64_t droppedRecordCount() const { return droppedRecords.load(std::memory_order_relaxed); }

private:
    struct LoggerClient {
        int fd = -1;
        std::vector<uint8_t> pending;
        bool failed = false;  // shut down, waiting for the service thread to close it
    };
    enum class Flush { Done, Later, Failed };

    void serviceLoop(int listener);
    void acceptClient(int listener);
    void removeClient(int fd);
    // Queues a whole record when it fits under the cap, else counts it dropped.
    void queueRecord(LoggerClient& client, const std::vector<uint8_t>& record);
    static Flush flush(LoggerClient& client);
    void emitSafely(const std::string& kind, const std::string& peer, const std::string& detail,
                    uint64_t bytes);

    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Written by start and stop on the controlling thread only.
    std::atomic<int> listenFd{-1};
    std::atomic<bool> stopping{false};
    std::thread serviceThread;
    mutable std::mutex clientMutex;
    std::vector<LoggerClient> clients;
    std::atomic<uint64_t> droppedRecords{0};
};

}  // namespace karv::desktop
