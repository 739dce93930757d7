/*
 * Serves line-delimited JSON control requests over IPv4 TCP, with one thread per accepted client.
 * runControlTCPServer owns the listener; each pass of its loop runs one control-loop turn under
 * the runtime mutex, joins finished threads and accepts at most one client after a 1 ms poll.
 * serveConnection splits a client's bytes into lines, answers each through the runtime, and hands
 * the socket to runControlStream after a successful subscribe. Each connection shares a
 * ConnectionActivity with the loop, which uses it to count slots and to evict the longest-idle
 * request connection when all slots are taken. sendControlText writes every reply and gives up on
 * stalled clients or when the server should end.
 */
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
#include <cstdlib>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlStream.h"
#include "karv/app/OwnerWatchdog.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the server loop and a connection thread share while it runs.
struct ConnectionActivity {
    // Stored by the thread as its last step, so joinFinished joins only threads that are about to
    // exit.
    std::atomic<bool> finished{false};
    // Set just before runControlStream takes the socket; streams are never chosen for eviction.
    std::atomic<bool> streaming{false};
    // Set by the server loop to make room: the thread closes its connection.
    std::atomic<bool> evicted{false};
    // When the connection was accepted or last completed a request line.
    std::atomic<SteadyClock::rep> lastLine{SteadyClock::now().time_since_epoch().count()};

    // lastLine keeps raw steady_clock ticks, which are turned back into a time_point to measure
    // the gap.
    SteadyClock::duration idleFor(SteadyClock::time_point now) const {
        return now - SteadyClock::time_point(SteadyClock::duration(lastLine.load()));
    }
};

struct Connection {
    std::thread thread;
    // The thread's lambda holds a copy, so the activity lives until both the list entry and the
    // thread release it.
    std::shared_ptr<ConnectionActivity> activity = std::make_shared<ConnectionActivity>();
};

// Cuts the byte stream into request lines and answers each with one line; a
// successful "subscribe" turns the connection into a stream.
void serveConnection(int fd, bool fromLoopback, ControlServerShared const& shared, ConnectionActivity& activity) {
    // Disables Nagle's algorithm so short reply lines go out at once; the result is unchecked.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    char chunk[1024];
    for (;;) {
        if (shared.shouldEnd() || activity.evicted.load()) break;
        pollfd pfd{fd, POLLIN, 0};
        // The 100 ms timeout lets the loop notice the end flags and eviction while the client is
        // silent.
        const int ready = ::poll(&pfd, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the client closed; any other recv error also ends the connection.
        if (n <= 0) break;
        // Earlier bytes hold no newline: only the bytes just received are searched.
        size_t search = buffer.size();
        buffer.append(chunk, static_cast<size_t>(n));
        bool open = true;
        bool streamed = false;
        size_t consumed = 0;
        // Stops at the first failed send. Example: a buffer holding "a", a newline, then "b" gives
        // line "a" with consumed 2, and "b" stays for later bytes.
        for (size_t newline; open && (newline = buffer.find('\n', search)) != std::string::npos;) {
            std::string_view line(buffer.data() + consumed, newline - consumed);
            consumed = newline + 1;
            search = consumed;
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            // Blank lines get no reply and leave lastLine alone, so they do not protect a
            // connection from eviction.
            if (line.empty()) continue;
            activity.lastLine.store(SteadyClock::now().time_since_epoch().count());
            std::optional<StreamRequest> subscription;
            std::string reply = shared.runtime.handleJsonRequest(line, fromLoopback, &subscription);
            reply.push_back('\n');
            open = sendControlText(fd, reply, shared);
            if (open && subscription) {
                // Only a reply that parses with ok: true starts a stream; otherwise the connection
                // keeps answering requests.
                json const parsed = json::parse(reply, nullptr, false, false);
                auto const ok = parsed.is_object() ? parsed.find("ok") : parsed.end();
                if (parsed.is_object() && ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
                    // Without its newline, the reply seeds the stream's last status. Bytes after
                    // the subscribe line in this chunk are not answered.
                    reply.pop_back();
                    activity.streaming.store(true);
                    runControlStream(fd, fromLoopback, *subscription, std::move(reply), shared);
                    streamed = true;
                    break;
                }
            }
        }
        if (streamed || !open) break;
        buffer.erase(0, consumed);
        // Only an unfinished line is left after the erase, so this caps the length of one request
        // line; the error carries no id.
        if (buffer.size() > kMaxPendingLineBytes) {
            sendControlText(fd,
                            replyText(errorResponse(std::nullopt, "E_REQUEST_SHAPE",
                                                    "request line exceeds " + std::to_string(kMaxPendingLineBytes) +
                                                        " bytes")) +
                                "\n",
                            shared);
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int openListener(const std::string& host, uint16_t& port) {
    // IPv4 only; close-on-exec keeps child processes from inheriting the listener.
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
    // port is both input and output: 0 binds an ephemeral port, which is written back, or 0 if
    // getsockname fails.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? ntohs(bound.sin_port) : 0;
    }
    // Each failure path closes the socket before throwing.
    if (::listen(fd, 5) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed for control TCP server");
    }
    return fd;
}

void joinFinished(std::list<Connection>& connections) {
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->activity->finished.load()) {
            it->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// With every slot taken, makes room for one more client by closing the
// request connection that has gone longest without completing a line, when
// that is at least `idleLimit`; false when no connection may go.
bool evictIdlest(std::list<Connection>& connections, std::chrono::milliseconds idleLimit) {
    auto const now = SteadyClock::now();
    ConnectionActivity* idlest = nullptr;
    for (Connection const& connection : connections) {
        ConnectionActivity& activity = *connection.activity;
        // Finished entries are about to be joined, evicted ones are already leaving, and streams
        // are never candidates.
        if (activity.finished.load() || activity.evicted.load() || activity.streaming.load()) continue;
        if (idlest == nullptr || activity.idleFor(now) > idlest->idleFor(now)) idlest = &activity;
    }
    // Example: with idleLimit 30 s and the idlest connection at 12 s, nothing is evicted and the
    // new client is refused.
    if (idlest == nullptr || idlest->idleFor(now) < idleLimit) return false;
    // The thread sees the flag at the top of its read loop and closes its socket; connectionsInUse
    // stops counting it at once, which frees the slot.
    idlest->evicted.store(true);
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(idlest->idleFor(now)).count();
    emitConsoleLog(ConsoleLogLevel::Warning, "control-tcp",
                   "All " + std::to_string(kMaxControlConnections) +
                       " control connections taken; closing the one idle longest (" + std::to_string(seconds) +
                       " s without a request) to serve a new client");
    return true;
}

// Connections that still hold a slot: evicted ones are on their way out.
size_t connectionsInUse(std::list<Connection> const& connections) {
    size_t count = 0;
    for (Connection const& connection : connections) {
        // Finished but not yet joined entries still count.
        if (!connection.activity->evicted.load()) ++count;
    }
    return count;
}

// The owner is gone when an owner is set and probing it finds no such process.
bool ownerGone(ControlRuntime& runtime) {
    uint32_t const owner = runtime.ownerPid.load(std::memory_order_acquire);
    return owner != 0 && !pidExists(owner);
}

}  // namespace

bool ControlServerShared::durationElapsed() const {
    // No duration means no time limit.
    if (!durationMs) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    return elapsed.count() >= *durationMs;
}

bool ControlServerShared::shouldEnd() const {
    return (stopFlag != nullptr && stopFlag->load()) || serverStop.load() || durationElapsed();
}

bool sendControlText(int fd, std::string_view text, ControlServerShared const& shared) {
    size_t sent = 0;
    auto lastProgress = SteadyClock::now();
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE; MSG_DONTWAIT keeps a
        // full buffer from blocking, so the end conditions stay checked.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = SteadyClock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // n == 0, or any error other than a full buffer, is final.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // The client is not reading: wait in short slices so that the stop
        // flag, the run duration and the server's own flag are noticed, and
        // drop a client that takes nothing for kSendStallLimit.
        if (shared.shouldEnd()) return false;
        // The stall clock restarts on every byte accepted, so a slow but steady reader is not
        // dropped.
        if (SteadyClock::now() - lastProgress >= kSendStallLimit) return false;
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 100) < 0 && errno != EINTR) return false;
    }
    return true;
}

void runControlTCPServer(ControlRuntime& runtime, uint16_t port, const std::string& host,
                         std::optional<int> durationMs, const std::atomic<bool>* stopFlag,
                         std::function<void(uint16_t)> onListening, std::chrono::milliseconds idleLimit) {
    // port comes back as the bound one, so the log and onListening see the real port.
    const int listener = openListener(host, port);
    emitConsoleLog(ConsoleLogLevel::Info, "control-tcp",
                   "Karvelo++ control TCP listening on " + host + ":" + std::to_string(port));
    try {
        // A throwing callback must not leak the listener: the listener is closed, then the
        // exception is rethrown.
        if (onListening) onListening(port);
    } catch (...) {
        ::close(listener);
        throw;
    }
    // Threads hold shared by reference; it outlives them because every thread is joined below.
    ControlServerShared shared{runtime, SteadyClock::now(), durationMs, stopFlag};
    std::list<Connection> connections;
    std::optional<std::string> failure;
    {
        // The safety net for an owner that exits while clients keep the
        // shutdown waiting; an orderly shutdown destroys it first.
        OwnerWatchdog watchdog(
            [&runtime]() -> std::optional<uint32_t> {
                uint32_t const owner = runtime.ownerPid.load(std::memory_order_acquire);
                if (owner == 0) return std::nullopt;
                return owner;
            },
            pidExists,
            [] {
                emitConsoleLog(ConsoleLogLevel::Warning, "control-tcp",
                               "Owner process exited and the control server did not stop; exiting");
                // _Exit ends the process at once, skipping destructors and atexit handlers.
                std::_Exit(0);
            },
            kOwnerGraceMs, kOwnerCheckIntervalMs);

        for (;;) {
            if (stopFlag != nullptr && stopFlag->load()) break;
            if (ownerGone(runtime)) {
                emitConsoleLog(ConsoleLogLevel::Info, "control-tcp",
                               "Owner process exited; shutting down managed control server");
                break;
            }
            {
                // Runs one control-loop turn per pass, under the runtime mutex.
                std::lock_guard lock(runtime.runtimeMutex);
                try {
                    runtime.runControlLoopTurnLocked();
                } catch (const std::exception& e) {
                    failure = e.what();
                } catch (...) {
                    // Whatever a component throws, the server still shuts down in order.
                    failure = "unknown exception in the control loop";
                }
            }
            // A failed turn stops accepting; the error is rethrown only after every connection has
            // been joined.
            if (failure) {
                emitConsoleLog(ConsoleLogLevel::Error, "control-tcp", "Control loop stopped: " + *failure);
                break;
            }
            joinFinished(connections);

            pollfd pfd{listener, POLLIN, 0};
            // The 1 ms poll keeps control-loop turns running about once a millisecond when no
            // client arrives.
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
            // Slots are counted before eviction is tried, and a refused client costs only one
            // nonblocking send.
            if (connectionsInUse(connections) >= kMaxControlConnections && !evictIdlest(connections, idleLimit)) {
                // Never block the loop on this client: one attempt, then close.
                std::string const refusal =
                    replyText(errorResponse(std::nullopt, "E_CONSTRAINT", "too many control connections")) + "\n";
                [[maybe_unused]] ssize_t const ignored =
                    ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
                continue;
            }
            const bool loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
            Connection& connection = connections.emplace_back();
            try {
                connection.thread = std::thread([fd, loopback, &shared, activity = connection.activity] {
                    try {
                        serveConnection(fd, loopback, shared, *activity);
                    } catch (...) {
                        // Nothing may leave a connection thread; the connection just ends.
                        ::shutdown(fd, SHUT_RDWR);
                        ::close(fd);
                    }
                    // Stored on both paths, so joinFinished reclaims the thread even after an
                    // exception.
                    activity->finished.store(true);
                });
            } catch (const std::exception&) {
                // If the thread cannot start, the empty entry is dropped and the socket closed.
                connections.pop_back();
                ::close(fd);
                continue;
            }
            // Checked here too, because a steady run of clients keeps the idle branch and its
            // duration check from running.
            if (shared.durationElapsed() || (stopFlag != nullptr && stopFlag->load()) || ownerGone(runtime)) break;
        }

        // After a failed turn the connections stop on the server's own flag;
        // otherwise they end by themselves (stop flag, duration, client).
        if (failure) shared.serverStop.store(true);
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        // Connections end on their own checks. After the owner goes, they keep running until their
        // clients leave, since shouldEnd does not look at the owner; the watchdog, alive until
        // this block closes, covers that wait.
        for (Connection& connection : connections) {
            if (connection.thread.joinable()) connection.thread.join();
        }
    }
    // Reached only after every join and the watchdog's destruction.
    if (failure) throw std::runtime_error(*failure);
}

}  // namespace karv::app
