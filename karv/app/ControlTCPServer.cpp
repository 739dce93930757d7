#include "karv/app/ControlTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>

#include "karv/ConsoleLog.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Shared {
    ControlRuntime& runtime;
    SteadyClock::time_point start;
    std::optional<int> durationMs;
    const std::atomic<bool>* stopFlag;

    bool durationElapsed() const {
        if (!durationMs) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        return elapsed.count() >= *durationMs;
    }
    bool stopRequested() const { return stopFlag != nullptr && stopFlag->load(); }
};

struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

bool sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Cuts the byte stream into request lines and answers each with one line.
void serveConnection(int fd, bool fromLoopback, const Shared& shared) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    char chunk[1024];
    for (;;) {
        if (shared.stopRequested() || shared.durationElapsed()) break;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        bool open = true;
        size_t consumed = 0;
        for (size_t newline; open && (newline = buffer.find('\n', consumed)) != std::string::npos;) {
            std::string_view line(buffer.data() + consumed, newline - consumed);
            consumed = newline + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            if (line.empty()) continue;
            std::string reply = shared.runtime.handleJsonRequest(line, fromLoopback);
            reply.push_back('\n');
            open = sendAll(fd, reply);
        }
        buffer.erase(0, consumed);
        if (!open) break;
        // A line that never ends would grow without bound.
        if (buffer.size() > kMaxPendingLineBytes) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int openListener(const std::string& host, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket(AF_INET) failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("invalid --control-host IPv4 address: " + host);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed for control TCP server");
    }
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? ntohs(bound.sin_port) : 0;
    }
    if (::listen(fd, 5) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed for control TCP server");
    }
    return fd;
}

void joinFinished(std::list<Connection>& connections) {
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void runControlTCPServer(ControlRuntime& runtime, uint16_t port, const std::string& host,
                         std::optional<int> durationMs, const std::atomic<bool>* stopFlag,
                         std::function<void(uint16_t)> onListening) {
    const int listener = openListener(host, port);
    emitConsoleLog(ConsoleLogLevel::Info, "control-tcp",
                   "Karvelo++ control TCP listening on " + host + ":" + std::to_string(port));
    try {
        if (onListening) onListening(port);
    } catch (...) {
        ::close(listener);
        throw;
    }
    const Shared shared{runtime, SteadyClock::now(), durationMs, stopFlag};
    std::list<Connection> connections;

    for (;;) {
        if (shared.stopRequested()) break;
        bool turnFailed = false;
        {
            std::lock_guard<std::mutex> lock(runtime.runtimeMutex);
            try {
                runtime.runControlLoopTurnLocked();
            } catch (const std::exception& e) {
                emitConsoleLog(ConsoleLogLevel::Error, "control-tcp",
                               std::string("Control loop stopped: ") + e.what());
                turnFailed = true;
            }
        }
        if (turnFailed) break;
        joinFinished(connections);

        pollfd pfd{listener, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (shared.durationElapsed()) break;
            continue;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (connections.size() >= kMaxControlConnections) {
            ::close(fd);
            continue;
        }
        const bool loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
        Connection& connection = connections.emplace_back();
        try {
            connection.thread = std::thread([fd, loopback, &shared, finished = connection.finished] {
                try {
                    serveConnection(fd, loopback, shared);
                } catch (...) {
                    // Nothing may leave a connection thread; the connection just ends.
                    ::close(fd);
                }
                finished->store(true);
            });
        } catch (const std::exception&) {
            connections.pop_back();
            ::close(fd);
            continue;
        }
        if (shared.durationElapsed() || shared.stopRequested()) break;
    }

    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    for (Connection& connection : connections) {
        if (connection.thread.joinable()) connection.thread.join();
    }
}

}  // namespace karv::app
