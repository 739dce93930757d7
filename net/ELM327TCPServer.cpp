/*
 * Runs the ELM327 adapter emulator for one TCP client without a thread of its own. start opens the
 * listener and attaches the adapter to the bus, and the owner's repeated pollOnce calls accept
 * connections, read bytes, cut them into lines and hand each line to the adapter, sending its
 * reply back. Bytes go from the socket into receivedBytes, then into lineBuffer through
 * takeLineLocked. stateMutex guards these buffers, the descriptors and the peer text that the
 * getters also read. Descriptors are taken out under the lock and closed outside it, and a new
 * connection replaces the current client.
 */
#include "net/ELM327TCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "model/VirtualBus.h"

namespace karv::desktop {

namespace {

// A client that stops reading its replies must not hold the owner's thread
// (the control loop) for longer than this in one send.
constexpr long kSendTimeoutSeconds = 1;

// Zero timeout, so this never blocks; a hang-up or error also counts, so the recv that follows
// returns 0 or -1 and the client gets closed.
bool readable(int fd) {
    pollfd waitFor{fd, POLLIN, 0};
    return ::poll(&waitFor, 1, 0) > 0 && (waitFor.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string peerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    // Anything that is not an IPv4 address, or that inet_ntop cannot format, is reported as
    // "unknown".
    if (address.sin_family != AF_INET || ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) {
        return "unknown";
    }
    return text;
}

// Trims spaces, tabs, CR and LF at both ends, so "  :q\r" quits, while a line holding only
// whitespace does not.
bool isQuitLine(const std::string& line) {
    const char* trimmed = " \t\r\n";
    const size_t first = line.find_first_not_of(trimmed);
    if (first == std::string::npos) return false;
    const std::string word = line.substr(first, line.find_last_not_of(trimmed) - first + 1);
    return word == "q" || word == "Q" || word == ":q" || word == ":Q";
}

// Only the reply's first line is logged, cut to responseDetailLimit: a 200-character first line
// logs 120 characters followed by "...".
std::string responseDetail(const std::string& reply) {
    std::string first = reply.substr(0, reply.find_first_of("\r\n"));
    if (first.size() > ELM327TCPServer::responseDetailLimit) {
        first = first.substr(0, ELM327TCPServer::responseDetailLimit) + "...";
    }
    return "Response: " + first;
}

}  // namespace

ELM327TCPServer::ELM327TCPServer() = default;

ELM327TCPServer::~ELM327TCPServer() { stop(); }

void ELM327TCPServer::start(VirtualBus& targetBus, const std::string& host, uint16_t port, std::string identityName) {
    // Releases any earlier listener, client and bus attachment before the new settings are stored.
    stop();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bindHost = host;
        boundPort = port;
        identity = identityName.empty() ? std::string(defaultIdentityName) : std::move(identityName);
        bus = &targetBus;
    }
    stopping = false;
    resetCounters();

    int fd = -1;
    try {
        fd = openTcpListener(host, port, listenBacklog, "ELM327");
    } catch (...) {
        // bus was set above but attached is still false, so this stop clears bus without detaching
        // the adapter from a bus it never joined.
        stop();
        throw;
    }
    adapter.bus = &targetBus;
    targetBus.attach(adapter);
    // Each wait step runs the owner's timers and sleeps at most 1 ms, whatever length was
    // requested: 50 ms requested sleeps 1 ms per call, and 0 ms does not sleep.
    adapter.waitHook = [this](std::chrono::milliseconds requested) {
        if (timerHook) timerHook();
        if (requested >= std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        listener = fd;
        boundPort = port;
        attached = true;
        clearLineLocked();
        currentPeer = "unknown";
    }
    emitEvent("listening", host, "ELM327 server started", 0);
}

void ELM327TCPServer::pollOnce() {
    int listenFd = -1;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        listenFd = listener;
    }
    // Does nothing before start, after stop, or while stop is under way.
    if (listenFd < 0 || stopping) return;

    // Periodic adapter messages run on every step, even with no client connected.
    adapter.pollPeriodic();
    if (readable(listenFd)) acceptPending(listenFd);

    int clientFd = -1;
    std::string clientPeer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        clientFd = client;
        clientPeer = currentPeer;
    }
    if (clientFd < 0) return;

    // Bytes left from an earlier step come first; only when they hold no
    // complete line is the socket read, at most once per step.
    bool received = false;
    // At most two passes: the first takes a line already buffered; if there is none, one recv
    // happens and the buffer is searched again.
    for (;;) {
        std::optional<LineEnd> lineEnd;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            lineEnd = takeLineLocked();
        }
        if (lineEnd) {
            handleLineEnd(clientFd, clientPeer, lineEnd->endedWithCR);
            return;
        }
        if (received || !readable(clientFd)) return;

        char chunk[readSize];
        const ssize_t count = ::recv(clientFd, chunk, sizeof(chunk), 0);
        // 0 means the peer closed and a negative value means an error; both are reported as an
        // ordinary close.
        if (count <= 0) {
            closeClient("Connection closed", false);
            return;
        }
        countRx(static_cast<uint64_t>(count));
        received = true;
        std::lock_guard<std::mutex> lock(stateMutex);
        receivedBytes.append(chunk, static_cast<size_t>(count));
    }
}

// Trace for "AT Z\r\n01 00\r": the first call stops at the CR after taking 5 bytes. The next call
// drops the LF because skipLineFeed is set and lineBuffer is empty, then takes "01 00" up to its
// CR. Other control bytes and bytes above 0x7E are dropped.
std::optional<ELM327TCPServer::LineEnd> ELM327TCPServer::takeLineLocked() {
    size_t taken = 0;
    std::optional<LineEnd> lineEnd;
    while (taken < receivedBytes.size() && !lineEnd) {
        const unsigned char byte = static_cast<unsigned char>(receivedBytes[taken++]);
        if (byte == '\n') {
            // A LF right after a CR that ended a line is swallowed; a lone LF, or a LF after text,
            // ends a line.
            if (skipLineFeed && lineBuffer.empty()) {
                skipLineFeed = false;
            } else {
                lineEnd = LineEnd{false};
            }
        } else if (byte == '\r') {
            lineEnd = LineEnd{true};
        } else if (byte >= 0x20 && byte <= 0x7E) {
            // A line that never ends must not grow without bound.
            if (lineBuffer.size() < elm327::Adapter::maxLineLength) {
                lineBuffer.push_back(static_cast<char>(byte));
            } else {
                // Characters past the limit are dropped, but the line still ends at the next CR or
                // LF and is then refused as a whole.
                lineOverlong = true;
            }
            skipLineFeed = false;
        }
    }
    receivedBytes.erase(0, taken);
    return lineEnd;
}

void ELM327TCPServer::clearLineLocked() {
    receivedBytes.clear();
    lineBuffer.clear();
    lineOverlong = false;
    skipLineFeed = false;
}

void ELM327TCPServer::acceptPending(int listenFd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // A failed accept is ignored; a connection still waiting is tried again on the next step.
    const int accepted = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (accepted < 0) return;
    // The existing client is closed and reported before the new one is adopted.
    closeClient("Connection replaced", false);
    int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A send to a client that stops reading then fails after about a second instead of blocking
    // pollOnce.
    timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    const std::string clientPeer = length >= sizeof(sockaddr_in) ? peerText(address) : "unknown";
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        client = accepted;
        clearLineLocked();
        currentPeer = clientPeer;
    }
    // The prompt tells the client the adapter is ready for a command.
    if (::send(accepted, ">", 1, MSG_NOSIGNAL) != 1) {
        closeClient("Connection error", true);
        return;
    }
    emitEvent("connection_opened", clientPeer, "ELM327 client connected", 0);
}

void ELM327TCPServer::handleLineEnd(int clientFd, const std::string& clientPeer, bool endedWithCR) {
    std::string line;
    bool overlong = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        line = lineBuffer;
        overlong = lineOverlong;
    }
    // An overlong line is never taken as a quit. skipLineFeed is set again after clearing, so a LF
    // that follows the CR is swallowed.
    if (!overlong && isQuitLine(line)) {
        closeClient("Session terminated", false);
        std::lock_guard<std::mutex> lock(stateMutex);
        clearLineLocked();
        skipLineFeed = endedWithCR;
        return;
    }
    // Empty lines are not logged but still go to the adapter.
    if (!line.empty()) emitEvent("adapter_command", clientPeer, "Command: " + line, 0);
    // An adapter exception leaves the line in the buffer for the owner to see.
    const std::string reply = overlong ? adapter.refuseOverlongLine(line) : adapter.handleLine(line);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        lineBuffer.clear();
        lineOverlong = false;
        // Remembers whether the line ended with CR, so a LF following it on the next step does not
        // end an empty line.
        skipLineFeed = endedWithCR;
    }
    emitEvent("adapter_response", clientPeer, responseDetail(reply), 0);
    if (!sendAll(clientFd, reply)) {
        closeClient("Connection error", true);  // drops the bytes still waiting
        return;
    }
    countTx(reply.size());
}

// Loops over partial sends and retries after EINTR. A zero result, or any other error such as the
// send timeout expiring, returns false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool ELM327TCPServer::sendAll(int clientFd, const std::string& reply) {
    size_t offset = 0;
    while (offset < reply.size()) {
        const ssize_t sent = ::send(clientFd, reply.data() + offset, reply.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        offset += static_cast<size_t>(sent);
    }
    return true;
}

// With no client this closes nothing and emits no event, so calling it twice reports only once.
void ELM327TCPServer::closeClient(const std::string& reason, bool error) {
    int fd = -1;
    std::string oldPeer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        fd = std::exchange(client, -1);
        oldPeer = std::exchange(currentPeer, "unknown");
        clearLineLocked();
    }
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    emitEvent(error ? "connection_error" : "connection_closed", oldPeer, reason, 0);
}

void ELM327TCPServer::stop() {
    stopping = true;
    int listenFd = -1;
    int clientFd = -1;
    VirtualBus* attachedBus = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        listenFd = std::exchange(listener, -1);
        clientFd = std::exchange(client, -1);
        // Only a bus the adapter actually joined is detached, and a second stop finds nothing to
        // close or detach.
        if (std::exchange(attached, false)) attachedBus = bus;
        bus = nullptr;
        clearLineLocked();
        currentPeer = "unknown";
    }
    if (clientFd >= 0) {
        // The event is emitted before the descriptor is shut down.
        emitEvent("connection_closed", "", "ELM327 client disconnected", 0);
        ::shutdown(clientFd, SHUT_RDWR);
        ::close(clientFd);
    }
    if (listenFd >= 0) {
        ::shutdown(listenFd, SHUT_RDWR);
        ::close(listenFd);
    }
    if (attachedBus != nullptr) {
        attachedBus->detach(adapter);
        adapter.bus = nullptr;
    }
}

bool ELM327TCPServer::running() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return listener >= 0;
}

size_t ELM327TCPServer::clientCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // The server holds at most one client at a time.
    return client >= 0 ? 1 : 0;
}

size_t ELM327TCPServer::bufferedBytes() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Counts both the bytes not yet taken and the characters of the unfinished line.
    return receivedBytes.size() + lineBuffer.size();
}

uint16_t ELM327TCPServer::port() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return boundPort;
}

std::string ELM327TCPServer::host() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return bindHost;
}

std::string ELM327TCPServer::identityName() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return identity;
}

std::string ELM327TCPServer::peer() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentPeer;
}

}  // namespace karv::desktop
