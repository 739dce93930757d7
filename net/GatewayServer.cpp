/*
 * Implements the shared server behind a gateway bus participant. start opens a TCP listener, a UDP
 * socket and a nonblocking wake pipe, broadcasts the announcement once, then runs a TCP thread and
 * a UDP thread. The TCP thread serves one accepted tester at a time: serveClient repeatedly
 * collects finished responses from the lanes, checks the inactivity timers, and waits in recv or
 * in poll on the client and the wake pipe. The UDP thread answers identification requests with the
 * current announcement. Bus frames reach the lanes through feed, and the lanes send frames through
 * sendToBus and report finished answers through wakeUp. stateMutex guards descriptors and
 * configuration, and stop shuts sockets down, joins both threads and only then closes descriptors.
 */
#include "net/GatewayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "model/VirtualBus.h"

namespace karv::desktop {

namespace {

// A negative descriptor means "not open" throughout this class, so both helpers ignore it; stop
// relies on this when some descriptors were never opened or were already taken.
void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void shutdownFd(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

std::string peerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (address.sin_family != AF_INET || ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) {
        return "tcp-client";
    }
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The server whose lanes this thread is calling as that server's TCP thread.
thread_local const GatewayServer* lanesCalledByTcpThread = nullptr;

// RAII guard that marks the current thread as inside this server's lanes while it lives; it saves
// and restores the previous value, so nested guards unwind correctly even across servers.
class TcpThreadInLanes {
public:
    explicit TcpThreadInLanes(const GatewayServer& server) : previous(lanesCalledByTcpThread) {
        lanesCalledByTcpThread = &server;
    }
    ~TcpThreadInLanes() { lanesCalledByTcpThread = previous; }
    TcpThreadInLanes(const TcpThreadInLanes&) = delete;
    TcpThreadInLanes& operator=(const TcpThreadInLanes&) = delete;

private:
    const GatewayServer* previous;
};

// Rounds up so that a deadline 0.4 ms away gives 1 ms instead of a zero timeout that would spin;
// past deadlines clamp to 0 and long waits to waitBound, so -5 ms gives 0 and 250 ms gives 100.
int pollTimeoutMs(std::chrono::steady_clock::duration wait) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, GatewayServer::waitBound.count()));
}

}  // namespace

// gateway is the last member, so every field its callbacks touch through this is already
// initialised when it is built.
GatewayServer::GatewayServer(std::string protocolName, uint16_t functionalAddress,
                             std::vector<uint8_t> announcement,
                             std::optional<std::chrono::milliseconds> initialInactivityTimeout,
                             std::chrono::milliseconds generalInactivityTimeout)
    : protocol(std::move(protocolName)),
      currentAnnouncement(std::move(announcement)),
      initialInactivity(initialInactivityTimeout),
      generalInactivity(generalInactivityTimeout),
      gateway(
          functionalAddress,
          [this](uint32_t canId, const GatewayLanes::Frames& frames) { sendToBus(canId, frames); },
          [this] { wakeUp(); }) {}

GatewayServer::~GatewayServer() { stop(); }

std::vector<uint32_t> GatewayServer::arbitrationIds() const { return {}; }

// The origin is read from the bus at delivery time, so the lanes can tell a tester's frame from
// vehicle traffic.
void GatewayServer::feed(const CANFrame& frame, VirtualBus& bus) {
    gateway.feed(frame, bus.deliveringTesterFrame() ? GatewayLanes::FrameOrigin::Tester
                                                    : GatewayLanes::FrameOrigin::Vehicle);
}

// The bus pointer is copied under the lock and used outside it, so receiveFrom can re-enter this
// participant without holding stateMutex. After stop clears the pointer, frames are dropped. Each
// payload becomes one classic frame with the same id.
void GatewayServer::sendToBus(uint32_t canId, const GatewayLanes::Frames& frames) {
    VirtualBus* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        target = bus;
    }
    if (target == nullptr) {
        return;
    }
    for (const auto& payload : frames) {
        target->receiveFrom(*this, CANFrame::classic(canId, payload));
    }
}

void GatewayServer::wakeUp() {
    // Only true on the TCP thread while it is inside submitRequest or collectResponses.
    if (lanesCalledByTcpThread == this) {
        // The TCP thread finished the answer itself and collects again before
        // it waits: no need to go through the pipe.
        ownWake = true;
        return;
    }
    // Under the state mutex so that stop() cannot close the pipe in between.
    std::lock_guard<std::mutex> lock(stateMutex);
    // stop sets the write end to -1, so a late wake from the bus is dropped instead of writing a
    // closed or reused descriptor.
    if (wakeWrite >= 0) {
        const uint8_t byte = 0x01;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);  // a full pipe already wakes
        // Counts attempts, including writes refused by a full pipe.
        ++pipeWakeCount;
    }
}

// The guard lets a wake that the bus triggers synchronously during submit set ownWake instead of
// writing the pipe.
void GatewayServer::submitRequest(uint16_t source, uint16_t target, std::vector<uint8_t> payload) {
    const TcpThreadInLanes inside(*this);
    gateway.submit(source, target, std::move(payload), Clock::now());
}

std::vector<GatewayLanes::Response> GatewayServer::collectResponses() {
    const TcpThreadInLanes inside(*this);
    return gateway.collect(Clock::now());
}

// serveClient copies these once when a connection starts, so a change applies from the next
// connection.
void GatewayServer::setInactivityTimeouts(std::optional<std::chrono::milliseconds> initial,
                                          std::chrono::milliseconds general) {
    std::lock_guard<std::mutex> lock(stateMutex);
    initialInactivity = initial;
    generalInactivity = general;
}

std::string GatewayServer::datagramBindAddress(const std::string& bindHost) {
    in_addr address{};
    if (::inet_pton(AF_INET, bindHost.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127) {
        return bindHost;
    }
    return "0.0.0.0";
}

std::string GatewayServer::broadcastAddressFor(const std::string& bindHost) {
    return bindHost.rfind("169.254.", 0) == 0 ? "169.254.255.255" : "255.255.255.255";
}

// Each descriptor is published under the lock as soon as it is opened. If a later step throws, the
// stop in the catch finds it and closes it.
void GatewayServer::start(VirtualBus& targetBus, const std::string& bindHost, uint16_t tcpPortWanted,
                          uint16_t udpPortWanted) {
    stop();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        host = bindHost;
        boundTcpPort = tcpPortWanted;
        boundUdpPort = udpPortWanted;
        bus = &targetBus;
    }
    // Cleared only after the stop above has joined any old threads, and before the new ones start.
    stopRequested = false;
    resetCounters();
    try {
        uint16_t tcpPortValue = tcpPortWanted;
        // The port is passed by reference and comes back as the bound port, which matters when 0
        // asked for a free one.
        const int listener = openTcpListener(bindHost, tcpPortValue, 1, protocol + " TCP");
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            listenFd = listener;
            boundTcpPort = tcpPortValue;
        }
        uint16_t udpPortValue = udpPortWanted;
        const int datagram =
            openUdpSocket(udpPortValue, true, protocol + " UDP", datagramBindAddress(bindHost));
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            udpFd = datagram;
            boundUdpPort = udpPortValue;
        }
        int pipeFds[2] = {-1, -1};
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(protocol + " wake pipe failed");
        }
        // The read end goes to the TCP thread by value so its loop needs no lock to find it; stop
        // closes it only after the join.
        int wakeReadFd = pipeFds[0];
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            wakeRead = pipeFds[0];
            wakeWrite = pipeFds[1];
        }
        // Sent before the threads start, to the broadcast address on the port just bound.
        broadcastAnnouncement();
        tcpThread = std::thread([this, wakeReadFd] { tcpLoop(wakeReadFd); });
        udpThread = std::thread([this] { udpLoop(); });
    } catch (...) {
        stop();
        throw;
    }
    emitEvent("listening", bindHost, protocol + " server started", 0);
}

// Swapping the descriptors out under the lock means a second call finds only -1. This includes the
// call from the destructor and the one at the top of start.
void GatewayServer::stop() {
    stopRequested = true;
    int listener = -1;
    int datagram = -1;
    int client = -1;
    std::string bindHost;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        std::swap(listener, listenFd);
        std::swap(datagram, udpFd);
        std::swap(client, clientFd);
        bindHost = host;
    }
    // Shut the sockets down first: that ends every wait and blocked call of
    // the threads. They are closed only after the threads are joined, so no
    // thread can ever use a descriptor number that was already reused.
    shutdownFd(listener);
    shutdownFd(datagram);
    shutdownFd(client);
    // On the calling thread this writes the pipe, ending a TCP-thread poll that is waiting on the
    // client and the wake pipe.
    wakeUp();
    // Emitted only when something was open, so the repeated and pre-start calls stay silent.
    if (listener >= 0 || datagram >= 0 || client >= 0) {
        emitFromThread("stopped", bindHost, protocol + " server stopped", 0);  // stop() never throws
    }
    if (tcpThread.joinable()) {
        tcpThread.join();
    }
    if (udpThread.joinable()) {
        udpThread.join();
    }
    closeFd(listener);
    closeFd(datagram);
    closeFd(client);
    // Cleared after the TCP thread has been joined, so no submit or collect runs at the same time.
    gateway.clear();
    // The pipe is closed under the same lock that wakeUp holds while writing it. Resetting bus
    // makes later sendToBus calls drop their frames.
    std::lock_guard<std::mutex> lock(stateMutex);
    closeFd(wakeRead);
    closeFd(wakeWrite);
    wakeRead = -1;
    wakeWrite = -1;
    bus = nullptr;
}

bool GatewayServer::running() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return listenFd >= 0 || udpFd >= 0;
}

size_t GatewayServer::clientCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return clientFd >= 0 ? 1 : 0;
}

uint16_t GatewayServer::tcpPort() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return boundTcpPort;
}

std::string GatewayServer::udpBoundAddress() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    char text[INET_ADDRSTRLEN] = {};
    if (udpFd < 0 || ::getsockname(udpFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text)) == nullptr) {
        return "";
    }
    return text;
}

uint16_t GatewayServer::udpPort() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return boundUdpPort;
}

std::string GatewayServer::bindHost() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return host;
}

std::string GatewayServer::peer() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentPeer;
}

void GatewayServer::setAnnouncement(std::vector<uint8_t> announcement) {
    std::lock_guard<std::mutex> lock(stateMutex);
    currentAnnouncement = std::move(announcement);
}

std::vector<uint8_t> GatewayServer::announcement() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentAnnouncement;
}

void GatewayServer::emitPeerEvent(const std::string& kind, const std::string& detail, uint64_t bytes) {
    emitFromThread(kind, peer(), detail, bytes);
}

void GatewayServer::emitFromThread(const std::string& kind, const std::string& eventPeer, const std::string& detail,
                                   uint64_t bytes) {
    // A failing event sink must not end the service's threads (and with them
    // the program); the event is lost, the traffic goes on.
    try {
        emitEvent(kind, eventPeer, detail, bytes);
    } catch (...) {
    }
}

// Uses its own short-lived socket rather than the UDP thread's. Binding it to a specific host sets
// the source address. Errors after socket creation are not checked, and only bytes actually sent
// are counted.
void GatewayServer::broadcastAnnouncement() {
    std::string bindHost;
    uint16_t port = 0;
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bindHost = host;
        port = boundUdpPort;
        message = currentAnnouncement;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    if (bindHost != "0.0.0.0") {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bindHost.c_str(), &local.sin_addr) == 1) {
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        }
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    ::inet_pton(AF_INET, broadcastAddressFor(bindHost).c_str(), &destination.sin_addr);
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    if (sent > 0) {
        countTx(static_cast<uint64_t>(sent));
    }
    ::close(fd);
}

// The poll is bounded by waitBound, so stopRequested is rechecked at least every 100 ms; stop's
// shutdown of the listener also ends it. serveClient runs on this thread, so the next connection
// is accepted only after it returns.
void GatewayServer::tcpLoop(int wakeFd) {
    while (!stopRequested) {
        int listener = -1;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            listener = listenFd;
        }
        // stop swaps listenFd to -1, which makes this the thread's exit once stop has run.
        if (listener < 0) {
            return;
        }
        pollfd waitFor{listener, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(waitBound.count()));
        if (ready <= 0 || stopRequested) {
            continue;
        }
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or memory: the pending connection stays ready,
            // so back off instead of spinning until something is freed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A receive waits at most the wait bound, as every wait of the thread.
        const timeval bound{0, static_cast<suseconds_t>(std::chrono::microseconds(waitBound).count())};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        // A shortened address length falls back to the generic peer text.
        const std::string clientPeer = length >= sizeof(sockaddr_in) ? peerText(address) : "tcp-client";
        int previous = -1;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // Checked under the lock that stop also takes: either stop sees this client and shuts
            // it down, or this thread sees the stop and closes the client itself.
            if (stopRequested) {
                ::close(client);
                return;
            }
            previous = clientFd;
            clientFd = client;
            currentPeer = clientPeer;
        }
        // An earlier client still registered in clientFd is shut down and closed here.
        if (previous >= 0) {
            ::shutdown(previous, SHUT_RDWR);
            ::close(previous);
        }
        emitFromThread("connection_opened", clientPeer, protocol + " client connected", 0);
        serveClient(client, wakeFd);
    }
}

// The timeouts are read once per connection. Each pass first sends every collected response, then
// enforces the timers, then waits for data, a wake or a deadline, and finally feeds the received
// bytes to processReceived.
void GatewayServer::serveClient(int client, int wakeFd) {
    beginConnection();
    std::optional<std::chrono::milliseconds> initialTimeout;
    std::chrono::milliseconds generalTimeout{0};
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        initialTimeout = initialInactivity;
        generalTimeout = generalInactivity;
    }
    const auto connectedAt = Clock::now();
    auto lastMessageAt = connectedAt;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(tcpReadSize);
    for (;;) {
        // Collect again while the bus finished answers during the previous
        // submit or collect on this thread (queued requests of a target start
        // inside collect and may be answered at once).
        do {
            // Reset before each collect; a wake during that collect sets it again and forces
            // another round before any wait.
            ownWake = false;
            for (const GatewayLanes::Response& response : collectResponses()) {
                sendFrame(client, responseMessage(response));
                emitPeerEvent("diagnostic_response", protocol + " diagnostic response", response.payload.size());
            }
        } while (ownWake);

        // An idle tester must not keep the only connection slot for ever.
        const auto now = Clock::now();
        // Example: with an initial timeout of 2 s, a connection still awaiting activation at 2.1 s
        // after connect is closed, even if it sent messages.
        const bool initialRuns = initialTimeout.has_value() && awaitingActivation();
        if (initialRuns && now - connectedAt >= *initialTimeout) {
            emitPeerEvent("connection_error", protocol + " initial inactivity timeout", 0);
            break;
        }
        if (now - lastMessageAt >= generalTimeout) {
            emitPeerEvent("connection_error", protocol + " general inactivity timeout", 0);
            break;
        }
        // The earlier of the two timers. With the general timeout at 5 s, the last message at +3 s
        // and the initial timeout at 2 s, the deadline is +2 s while activation is pending.
        auto timerDeadline = lastMessageAt + generalTimeout;
        if (initialRuns) {
            timerDeadline = std::min(timerDeadline, connectedAt + *initialTimeout);
        }

        // Only this thread starts lanes: while none awaits an answer, no other
        // thread can finish one before the tester's next request, so the
        // thread waits in the receive itself (bounded by the socket's receive
        // timeout, the wait bound) unless a timer falls due sooner.
        const bool awaiting = gateway.awaitingAnswers();
        int timeoutMs = static_cast<int>(waitBound.count());
        if (awaiting) {
            if (const auto deadline = gateway.earliestDeadline()) {
                timeoutMs = pollTimeoutMs(*deadline - Clock::now());
            }
        }
        timeoutMs = std::min(timeoutMs, pollTimeoutMs(timerDeadline - Clock::now()));
        ssize_t received = 0;
        // A plain recv is used only when no answer is pending and no timer is due within
        // waitBound; SO_RCVTIMEO bounds it, and EAGAIN just loops to recheck the timers.
        if (!awaiting && timeoutMs == static_cast<int>(waitBound.count())) {
            received = ::recv(client, chunk.data(), chunk.size(), 0);
            if (received < 0) {
                if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopRequested) {
                    continue;
                }
                break;
            }
        } else {
            // Otherwise the wait covers the wake pipe too, so a finished answer or a lane deadline
            // ends it early.
            pollfd waitFor[2] = {{client, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(waitFor, 2, timeoutMs);
            if (ready < 0) {
                if (errno == EINTR && !stopRequested) {
                    continue;
                }
                break;
            }
            if ((waitFor[1].revents & POLLIN) != 0) {
                // The pipe is nonblocking, so this reads until it is empty; many wakes collapse
                // into one collect.
                uint8_t drain[64];
                while (::read(wakeFd, drain, sizeof(drain)) > 0) {
                }
            }
            // A timeout or a wake alone loops back to collect and recheck the timers.
            if ((waitFor[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                if (stopRequested) {
                    break;
                }
                continue;
            }
            do {
                received = ::recv(client, chunk.data(), chunk.size(), 0);
            } while (received < 0 && errno == EINTR && !stopRequested);
        }
        // 0 is an orderly close by the peer and a negative value is a failure; both end the
        // connection.
        if (received <= 0) {
            break;
        }
        lastMessageAt = Clock::now();
        countRx(static_cast<uint64_t>(received));
        emitPeerEvent("transport_rx", protocol + " transport RX", static_cast<uint64_t>(received));
        // Only the received bytes are appended; processReceived takes complete messages from the
        // front and leaves partial ones.
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + received);
        if (!processReceived(client, buffer)) {
            break;
        }
        if (stopRequested) {
            break;
        }
    }

    // Lane state is cleared when the connection ends, before the thread goes back to accept.
    gateway.clear();
    bool ours = false;
    std::string clientPeer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // If stop already took clientFd, it closes the socket after the join, and this thread must
        // not close it a second time.
        if (clientFd == client) {
            clientFd = -1;
            ours = true;
        }
        clientPeer = currentPeer;
    }
    if (ours) {
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        emitFromThread("connection_closed", clientPeer, protocol + " client disconnected", 0);
    }
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE. Counters and the event are updated only after the whole message has
// gone out.
bool GatewayServer::sendFrame(int client, const std::vector<uint8_t>& message) {
    size_t offset = 0;
    while (offset < message.size()) {
        const ssize_t sent = ::send(client, message.data() + offset, message.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        offset += static_cast<size_t>(sent);
    }
    countTx(message.size());
    emitPeerEvent("transport_tx", protocol + " transport TX", message.size());
    return true;
}

// Every datagram read counts as received bytes, but only identification requests get an answer,
// sent back to the sender's address.
void GatewayServer::udpLoop() {
    std::vector<uint8_t> datagram(udpReadSize);
    while (!stopRequested) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            fd = udpFd;
        }
        if (fd < 0) {
            return;
        }
        pollfd waitFor{fd, POLLIN, 0};
        if (::poll(&waitFor, 1, static_cast<int>(waitBound.count())) <= 0 || stopRequested) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // MSG_DONTWAIT keeps the read from blocking if the readiness reported by poll no longer
        // holds.
        const ssize_t received = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            continue;
        }
        countRx(static_cast<uint64_t>(received));
        if (!isIdentificationRequest(datagram.data(), static_cast<size_t>(received))) {
            continue;
        }
        // Read under the lock on each request, so the next reply already carries an announcement
        // set by setAnnouncement.
        const std::vector<uint8_t> answer = announcement();
        const ssize_t sent = ::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&from), fromLength);
        if (sent > 0) {
            countTx(static_cast<uint64_t>(sent));
        }
    }
}

}  // namespace karv::desktop
