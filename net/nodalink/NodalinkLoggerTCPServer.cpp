/*
 * Streams logger records over TCP to any number of connected clients. A service thread polls the
 * listener and the clients. It accepts connections, flushes queued bytes to writable clients,
 * counts and discards incoming bytes, and closes clients that failed or hung up. sendLoggerFrame
 * writes each record to every client without blocking, queues what does not fit, and only marks
 * failures; closing stays with the service thread. clientMutex guards the client list and pending
 * buffers, and countersMutex the traffic counters.
 */
#include "net/nodalink/NodalinkLoggerTCPServer.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "net/nodalink/NodalinkSockets.h"

namespace karv::desktop {

using namespace nodalink::sockets;

namespace {

// Poll timeout; it bounds how long the service thread takes to notice stopping.
constexpr int kWaitMs = 100;
// Incoming bytes are read in chunks of this size only to be counted.
constexpr size_t kReadSize = 1024;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Exceptions from stop are swallowed so the destructor never throws.
NodalinkLoggerTCPServer::~NodalinkLoggerTCPServer() {
    try {
        stop();
    } catch (...) {
    }
}

void NodalinkLoggerTCPServer::emitSafely(const std::string& kind, const std::string& peer,
                                         const std::string& detail, uint64_t bytes) {
    // A failing event sink must not take the service thread or the bus down.
    try {
        emitEvent(kind, peer, detail, bytes);
    } catch (...) {
    }
}

// Stops any earlier run first and resets the counters. If opening the listener or starting the
// thread throws, stop undoes the partial start before the exception is rethrown.
void NodalinkLoggerTCPServer::start(const std::string& bindHost, uint16_t bindPort) {
    stop();
    host = bindHost;
    port = bindPort;
    stopping = false;
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        rxBytes = txBytes = rxMessages = txMessages = 0;
        lastRxTime.reset();
        lastTxTime.reset();
    }
    try {
        listenFd = openTcpListener(host, port, backlog, "Nodalink logger");
        emitEvent("listening", host, "Logger server started", 0);
        // The thread receives the listener descriptor by value, so it keeps polling that
        // descriptor while stop exchanges listenFd.
        serviceThread = std::thread(&NodalinkLoggerTCPServer::serviceLoop, this, listenFd.load());
    } catch (...) {
        stop();
        throw;
    }
}

void NodalinkLoggerTCPServer::stop() {
    stopping = true;
    // Exchanging with -1 makes running() false at once, and a second stop finds no listener to
    // take.
    const int listener = listenFd.exchange(-1);
    // Shutting the listener down wakes the service thread; it is closed only
    // after the thread has ended, so the descriptor cannot be reused under it.
    shutdownFd(listener);
    if (serviceThread.joinable()) {
        serviceThread.join();
    }
    closeFd(listener);
    // The client list is swapped out under the lock, and the sockets are closed outside it after
    // the service thread has ended.
    std::vector<LoggerClient> closing;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        closing.swap(clients);
    }
    for (const LoggerClient& client : closing) {
        emitSafely("connection_closed", "", "Logger client disconnected", 0);
        shutdownFd(client.fd);
        closeFd(client.fd);
    }
    emitSafely("stopped", host, "Logger server stopped", 0);
}

// True from a successful start until stop takes the listener.
bool NodalinkLoggerTCPServer::running() const { return listenFd.load() >= 0; }

size_t NodalinkLoggerTCPServer::clientCount() const {
    std::lock_guard<std::mutex> lock(clientMutex);
    return clients.size();
}

uint16_t NodalinkLoggerTCPServer::boundPort() const { return port; }

// A record is queued whole or not at all, and every refused record is counted in droppedRecords.
// For example, with 100 bytes pending, a 22-byte record is queued only if 122 fits within
// maxPendingBytes.
void NodalinkLoggerTCPServer::queueRecord(LoggerClient& client, const std::vector<uint8_t>& record) {
    if (client.pending.size() + record.size() <= maxPendingBytes) {
        client.pending.insert(client.pending.end(), record.begin(), record.end());
    } else {
        droppedRecords.fetch_add(1, std::memory_order_relaxed);
    }
}

// Sends as much of the queue as the socket takes without blocking, then erases the sent bytes from
// the front once. The result is Done when the queue emptied, Later on would-block, EINTR or a
// zero-byte send, and Failed on any other error.
NodalinkLoggerTCPServer::Flush NodalinkLoggerTCPServer::flush(LoggerClient& client) {
    size_t sent = 0;
    Flush result = Flush::Done;
    while (sent < client.pending.size()) {
        const ssize_t n = ::send(client.fd, client.pending.data() + sent, client.pending.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            result = Flush::Failed;
        } else {
            result = Flush::Later;
        }
        break;
    }
    client.pending.erase(client.pending.begin(), client.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    return result;
}

void NodalinkLoggerTCPServer::sendLoggerFrame(const std::vector<uint8_t>& record) {
    {
        // The counters grow once per record, whatever the number of clients.
        const double now = wallSeconds();
        std::lock_guard<std::mutex> lock(countersMutex);
        txBytes += record.size();
        txMessages += 1;
        lastTxTime = now;
    }
    // A failed client is only shut down here; the service thread, which
    // polls its descriptor, sees the hang-up and closes it, so a descriptor
    // number is never reused while that thread may still wait on it.
    std::lock_guard<std::mutex> lock(clientMutex);
    for (LoggerClient& client : clients) {
        if (client.failed) {
            continue;
        }
        // A direct send is tried only with an empty queue, so bytes never overtake queued ones.
        if (client.pending.empty()) {
            const ssize_t n = ::send(client.fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(record.size())) {
                continue;
            }
            if (n > 0) {
                // The rest of a record already begun must follow, cap or not.
                client.pending.insert(client.pending.end(), record.begin() + n, record.end());
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                queueRecord(client, record);
            } else {
                client.failed = true;
            }
        } else {
            // Otherwise the record joins the queue, and a flush is tried at once.
            queueRecord(client, record);
            client.failed = flush(client) == Flush::Failed;
        }
        if (client.failed) {
            shutdownFd(client.fd);
        }
    }
}

// Does nothing when the descriptor is no longer listed, so a descriptor reported twice is closed
// only once.
void NodalinkLoggerTCPServer::removeClient(int fd) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->fd == fd) {
                clients.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return;
    }
    emitSafely("connection_closed", "", "Logger client disconnected", 0);
    shutdownFd(fd);
    closeFd(fd);
}

void NodalinkLoggerTCPServer::acceptClient(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // A failed accept is ignored; the next poll tries again.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    prepareClient(fd, true);
    const std::string peer = peerAddress(address, length);
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        // A new client starts with nothing pending and not failed.
        clients.push_back(LoggerClient{fd, {}});
    }
    emitSafely("connection_opened", peer, "Logger client connected", 0);
}

// Each pass removes the clients found failed in the previous pass, polls the listener and the
// remaining clients, accepts, flushes, reads, and then collects newly failed clients.
void NodalinkLoggerTCPServer::serviceLoop(int listener) {
    std::vector<pollfd> waits;
    std::vector<int> failed;
    uint8_t buffer[kReadSize];
    while (!stopping.load()) {
        for (int fd : failed) {
            removeClient(fd);
        }
        failed.clear();
        waits.clear();
        waits.push_back({listener, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            for (const LoggerClient& client : clients) {
                if (client.failed) {
                    failed.push_back(client.fd);
                    continue;
                }
                // POLLOUT is requested only while bytes are queued, so an idle client does not
                // wake the loop.
                waits.push_back({client.fd, static_cast<short>(POLLIN | (client.pending.empty() ? 0 : POLLOUT)), 0});
            }
        }
        const int ready = ::poll(waits.data(), waits.size(), kWaitMs);
        if (stopping.load()) {
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;
        }
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            break;  // the listener was shut down
        }
        if ((waits[0].revents & POLLIN) != 0) {
            acceptClient(listener);
        }
        bool anyWritable = false;
        // The scan for writable clients runs without the lock, so the lock is taken only when
        // there is something to flush.
        for (size_t i = 1; i < waits.size(); ++i) {
            anyWritable = anyWritable || (waits[i].revents & POLLOUT) != 0;
        }
        if (anyWritable) {
            std::lock_guard<std::mutex> lock(clientMutex);
            for (size_t i = 1; i < waits.size(); ++i) {
                if ((waits[i].revents & POLLOUT) == 0) {
                    continue;
                }
                for (LoggerClient& client : clients) {
                    // Poll entries are matched to clients by descriptor, since the list may have
                    // changed since the poll.
                    if (client.fd == waits[i].fd && !client.pending.empty() && flush(client) == Flush::Failed) {
                        client.failed = true;
                    }
                }
            }
        }
        for (size_t i = 1; i < waits.size(); ++i) {
            if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // Data from a client is only counted and reported. End of stream or a hard error marks
            // the descriptor for removal on the next pass.
            const ssize_t n = ::recv(waits[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                countRx(static_cast<uint64_t>(n));
                emitSafely("transport_rx", "", "Logger transport RX", static_cast<uint64_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                failed.push_back(waits[i].fd);
            }
        }
        // Clients marked failed by a flush here or by sendLoggerFrame are collected now and closed
        // at the top of the next pass.
        std::lock_guard<std::mutex> lock(clientMutex);
        for (const LoggerClient& client : clients) {
            if (client.failed) {
                failed.push_back(client.fd);
            }
        }
    }
}

}  // namespace karv::desktop
