// The emulated Nodalink adapter: identity, life cycle, the client thread with
// its sessions and periodic frames, request handling and writes to the tester.
#include "net/nodalink/NodalinkTCPServer.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "model/CANFrame.h"
#include "model/VirtualBus.h"
#include "net/BigEndian.h"
#include "net/nodalink/LZ4Block.h"
#include "net/nodalink/NodalinkSockets.h"

namespace karv::desktop {

using namespace nodalink::sockets;
using nodalink::Arbitration;
using nodalink::ChannelProtocol;
using nodalink::PDU;
using nodalink::PDUType;

namespace {

// The listener is polled in slices of this length, so the client thread notices the stop flag
// within about 100 ms even when no client ever connects.
constexpr int kListenWaitMs = 100;
// Each session pass waits at most this long for socket activity, so periodic frames and the timer
// service run at least about every 20 ms while a client is connected.
constexpr int kSessionWaitMs = 20;

// Compares a raw protocol byte from a request with the enumerator's numeric value.
bool isProtocol(uint8_t value, ChannelProtocol protocol) { return value == static_cast<uint8_t>(protocol); }

}  // namespace

// ---- identity ----

std::string NodalinkTCPServer::serialFromMac(const std::vector<uint8_t>& mac) {
    // Each byte becomes two upper-case hex digits, e.g. {0x00, 0x1A, 0x2B} gives "001A2B"; an
    // empty address gives an empty string.
    std::string text;
    // Two digits plus the terminating null that snprintf writes.
    char digits[3];
    for (uint8_t byte : mac) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text;
}

std::optional<std::string> NodalinkTCPServer::serialFromInterfaces(const std::vector<InterfaceEntry>& interfaces) {
    // An interface qualifies only when it is up, not loopback, of Ethernet hardware type, and has
    // a six-byte address.
    const auto qualifies = [](const InterfaceEntry& entry) {
        if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0 || !entry.ethernet ||
            entry.address.size() != 6) {
            return false;
        }
        // An all-zero address is rejected.
        const bool allZero = std::all_of(entry.address.begin(), entry.address.end(), [](uint8_t b) { return b == 0; });
        // A set low bit in the first byte marks a multicast address, so e.g. 01:00:5E:00:00:01 is
        // rejected.
        return !allZero && (entry.address[0] & 0x01) == 0;
    };
    // rfind with position 0 is a starts-with test, so "eth0" and "wlan0" match but "veth0" does
    // not.
    const auto preferredName = [](const std::string& name) {
        for (const char* prefix : {"en", "eth", "wl", "ww"}) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    // The first pass takes the first qualifying interface with a preferred name, so eth0 wins over
    // docker0 even when docker0 is listed first.
    for (const InterfaceEntry& entry : interfaces) {
        if (preferredName(entry.name) && qualifies(entry)) return serialFromMac(entry.address);
    }
    // The second pass accepts any qualifying interface, in list order.
    for (const InterfaceEntry& entry : interfaces) {
        if (qualifies(entry)) return serialFromMac(entry.address);
    }
    return std::nullopt;
}

// Collects every link-layer entry the system reports; if getifaddrs fails the list is empty and
// the constructor keeps the default serial.
std::vector<NodalinkTCPServer::InterfaceEntry> NodalinkTCPServer::systemInterfaces() {
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return entries;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Only AF_PACKET entries carry a hardware address; address-family entries for IPv4 and
        // IPv6 are skipped.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        InterfaceEntry entry;
        entry.name = it->ifa_name;
        entry.flags = it->ifa_flags;
        entry.ethernet = link->sll_hatype == ARPHRD_ETHER;
        // The reported address length is clamped to the size of sll_addr, so the copy never reads
        // past that array.
        const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
        entry.address.assign(link->sll_addr, link->sll_addr + length);
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return entries;
}

// The serial comes from the first qualifying network interface; with none, or on any exception,
// the default serial is kept.
NodalinkTCPServer::NodalinkTCPServer() {
    try {
        if (auto found = serialFromInterfaces(systemInterfaces())) {
            serial = *found;
        }
    } catch (...) {
        // The default serial stays.
    }
}

// stop may throw through its emitted events or joins; a destructor must not let that escape.
NodalinkTCPServer::~NodalinkTCPServer() {
    try {
        stop();
    } catch (...) {
    }
}

// An empty serial is ignored and the previous one stays.
void NodalinkTCPServer::setAdapterSerial(std::string text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(stateMutex);
    serial = std::move(text);
}

std::string NodalinkTCPServer::adapterSerial() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return serial;
}

// The service is called from serveSession on every pass, so only while a client is connected and
// at least about every 20 ms.
void NodalinkTCPServer::setTimerService(std::function<void()> service) { timerService = std::move(service); }

uint16_t NodalinkTCPServer::boundPort() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return port;
}

std::string NodalinkTCPServer::bindHost() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return host;
}

// The server counts as running exactly while it holds an open listener.
bool NodalinkTCPServer::running() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return listenFd >= 0;
}

// At most one client is served at a time, so the count is 0 or 1.
size_t NodalinkTCPServer::clientCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return clientFd >= 0 ? 1 : 0;
}

void NodalinkTCPServer::emitSafely(const std::string& kind, const std::string& peer, const std::string& detail,
                                   uint64_t bytes) {
    // A failing event sink must not end the service's threads or the bus delivery.
    try {
        emitEvent(kind, peer, detail, bytes);
    } catch (...) {
    }
}

// ---- life cycle ----

void NodalinkTCPServer::start(VirtualBus& targetBus, const std::string& bindHost, uint16_t bindPort) {
    // Stopping first ends the threads and sockets of a running server before the fields they read
    // are replaced.
    stop();
    // chosen starts as the requested port; the value it holds once the listener is open is what
    // gets published as port.
    uint16_t chosen = bindPort;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        host = bindHost;
        port = bindPort;
        bus = &targetBus;
    }
    // The flag is cleared before the threads start, as stop left it set.
    stopping = false;
    // Any failure, including a throwing event sink or a failed thread creation, is undone by stop
    // and then rethrown to the caller.
    try {
        const int fd = openTcpListener(bindHost, chosen, backlog, "Nodalink");
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            listenFd = fd;
            port = chosen;
        }
        // This is emitEvent rather than emitSafely, so a throwing sink makes start fail.
        emitEvent("listening", bindHost, "Nodalink server started", 0);
        // The paced thread runs pacedLoop; the client thread accepts clients and serves their
        // sessions.
        pacedThread = std::thread(&NodalinkTCPServer::pacedLoop, this);
        clientThread = std::thread(&NodalinkTCPServer::clientLoop, this);
    } catch (...) {
        stop();
        throw;
    }
}

// Stop order: raise the flag and wake the paced thread, take the descriptors away from the other
// paths, shut them down, join both threads, and only then close the listener and clear session
// state.
void NodalinkTCPServer::stop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
    }
    pacedCv.notify_all();
    // Once listenFd and clientFd are -1, every other path sees no listener and no client, so
    // sendPDU drops further output.
    int listener = -1;
    int client = -1;
    std::string peer;
    std::string stoppedHost;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        listener = listenFd;
        client = clientFd;
        listenFd = -1;
        clientFd = -1;
        // The peer is saved only when a client was registered, so the closed event can name it.
        if (client >= 0) {
            peer = clientPeer;
            clientPeer = "unknown";
        }
        stoppedHost = host;
    }
    // The listener is closed only after the client thread has ended, so its
    // descriptor number cannot be reused under that thread's wait.
    shutdownFd(listener);
    // The closed event is emitted here, and serveSession will not emit another because it no
    // longer finds its descriptor registered.
    if (client >= 0) {
        emitSafely("connection_closed", peer, "Nodalink client disconnected", 0);
        shutdownFd(client);  // the session closes it
    }
    // The client thread is joined first; a session in progress sees the stop flag within one 20 ms
    // pass.
    if (clientThread.joinable()) clientThread.join();
    if (pacedThread.joinable()) pacedThread.join();
    closeFd(listener);
    // Session state is cleared after both threads have ended, so neither thread can add channels
    // or periodic messages back afterwards.
    resetSession();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // With no bus, sendDuePeriodicFrames returns before sending anything.
        bus = nullptr;
    }
    emitSafely("stopped", stoppedHost, "Nodalink server stopped", 0);
}

// Clears all session state under the lock, then wakes the paced thread outside the lock.
void NodalinkTCPServer::resetSession() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        resetSessionLocked();
    }
    pacedCv.notify_all();
}

// The caller must hold stateMutex.
void NodalinkTCPServer::resetSessionLocked() {
    for (auto& channel : channels) channel.reset();
    periodicMessages.clear();
    // A new session numbers its periodic messages from 1 again.
    nextPeriodicId = 1;
    pacedFrames.clear();
}

// ---- client thread ----

void NodalinkTCPServer::clientLoop() {
    // serveSession blocks until its session ends, so while a client is connected the listener is
    // not polled and further connection attempts wait in the backlog.
    while (!stopping.load()) {
        int listener = -1;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            listener = listenFd;
        }
        // A listener of -1 means stop has taken it.
        if (listener < 0) return;
        pollfd waitFor{listener, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, kListenWaitMs);
        if (stopping.load()) return;
        // A timeout or an interrupted poll loops back and checks the stop flag again.
        if (ready <= 0) continue;
        // An error or hangup on the listener, such as after stop shuts it down, ends the thread.
        if ((waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        // SOCK_CLOEXEC sets close-on-exec atomically with the accept.
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // EBADF and EINVAL mean the listener is gone or shut down; other errors, such as a
            // peer that aborted before accept, are retried.
            if (errno == EBADF || errno == EINVAL) return;
            continue;
        }
        // The socket stays blocking; every recv and send on it passes MSG_DONTWAIT instead.
        prepareClient(fd, false);
        const std::string peer = peerAddress(address, length);
        {
            // sendMutex is taken before stateMutex, the same order as in sendPDU and
            // handleRestart. Clearing the queue keeps bytes meant for an earlier client from
            // reaching this one.
            std::lock_guard<std::mutex> sendLock(sendMutex);
            outQueue.clear();
            outOffset = 0;
            std::lock_guard<std::mutex> lock(stateMutex);
            clientFd = fd;
            clientPeer = peer;
        }
        emitSafely("connection_opened", peer, "Nodalink client connected", 0);
        // Returns when the session ends, after which the loop waits for the next client.
        serveSession(fd);
    }
}

// Returns "unknown" once the descriptor is no longer the registered client, e.g. after a restart
// or a send failure.
std::string NodalinkTCPServer::peerFor(int fd) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return clientFd == fd ? clientPeer : "unknown";
}

// True while bytes past outOffset are still waiting to be written.
bool NodalinkTCPServer::hasQueuedOutput() {
    std::lock_guard<std::mutex> lock(sendMutex);
    return outOffset < outQueue.size();
}

// Each pass sends due periodic frames, runs the timer service, then waits for input and, only when
// output is queued, for writability.
void NodalinkTCPServer::serveSession(int fd) {
    nodalink::PDUStreamReader reader;
    while (!stopping.load()) {
        sendDuePeriodicFrames();
        if (timerService) timerService();
        // Asking for POLLOUT only when bytes are waiting keeps poll from returning at once on an
        // idle writable socket and spinning the loop.
        const bool wantWrite = hasQueuedOutput();
        pollfd waitFor{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        const int ready = ::poll(&waitFor, 1, kSessionWaitMs);
        // EINTR retries the pass; any other poll error ends the session.
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Queued output is flushed before input is read, so older replies leave ahead of the
        // replies new requests produce.
        if (ready > 0 && (waitFor.revents & POLLOUT) != 0) {
            bool ok = true;
            {
                std::lock_guard<std::mutex> lock(sendMutex);
                ok = flushQueueLocked(fd);
            }
            // A send failure only unregisters and shuts down the socket; the next read then fails
            // and ends the loop.
            if (!ok) dropClientAfterSendFailure(fd);
        }
        // Hangup and error events also go through a read, so that recv returning 0 or an error
        // ends the session.
        if (ready > 0 && (waitFor.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            if (!readFromClient(fd, reader)) break;
        }
    }
    // Session end.
    bool wasRegistered = false;
    std::string peer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // If a restart or send failure already unregistered this descriptor and reported it, no
        // second closed event is emitted.
        if (clientFd == fd) {
            clientFd = -1;
            peer = clientPeer;
            clientPeer = "unknown";
            wasRegistered = true;
        }
    }
    if (wasRegistered) emitSafely("connection_closed", peer, "Nodalink client disconnected", 0);
    {
        // Unsent output is discarded so a later client never receives it.
        std::lock_guard<std::mutex> lock(sendMutex);
        outQueue.clear();
        outOffset = 0;
    }
    // Client descriptors are closed only here; stop, restart and send failure only shut them down.
    shutdownFd(fd);
    closeFd(fd);
    // The next client starts with no open channels, periodic messages or paced frames.
    resetSession();
}

// Due messages are copied and their next times advanced under the lock, then sent after it is
// released, so bus delivery never holds stateMutex.
void NodalinkTCPServer::sendDuePeriodicFrames() {
    const auto now = SteadyClock::now();
    std::vector<PeriodicMessage> due;
    VirtualBus* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto& [id, message] : periodicMessages) {
            if (message.nextDue <= now) {
                due.push_back(message);
                // The next time counts from now, not from the old due time, so a late pass sends
                // one frame rather than a catch-up burst: period 500 ms, due at 1000, checked at
                // 1015, next due at 1515.
                message.nextDue = now + std::chrono::milliseconds(message.periodMs);
            }
        }
        target = bus;
    }
    if (target == nullptr) return;
    for (const PeriodicMessage& message : due) {
        std::vector<uint8_t> data;
        // A nonzero extended address goes in front of the data as its first byte: extended address
        // 0x10 and 3 data bytes give a 4-byte frame.
        if (message.arbitration.txExtAddress != 0) data.push_back(message.arbitration.txExtAddress);
        data.insert(data.end(), message.data.begin(), message.data.end());
        // A classic CAN frame holds at most 8 bytes; a longer message is skipped silently in every
        // period.
        if (data.size() > 8) continue;
        try {
            // The server passes itself as the sender of the frame.
            target->receiveFrom(*this, CANFrame::classic(message.arbitration.txId, data));
        } catch (const std::exception&) {
            // An identifier beyond 29 bits: this frame is lost, the others go on.
        }
    }
}

// One non-blocking recv per call, then every complete PDU in the reader is handled; a false return
// ends the session.
bool NodalinkTCPServer::readFromClient(int fd, nodalink::PDUStreamReader& reader) {
    const std::string peer = peerFor(fd);
    uint8_t buffer[readSize];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    // Zero bytes means the peer closed the connection.
    if (n == 0) return false;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) return false;
        emitSafely("connection_error", peer, "Nodalink receive failed", 0);
        return false;
    }
    emitSafely("transport_rx", peer, "Nodalink transport RX", static_cast<uint64_t>(n));
    reader.append(buffer, static_cast<size_t>(n));
    while (auto piece = reader.next()) {
        // Pieces that report skipped bytes count toward received bytes and get no reply.
        if (piece->skipped > 0) {
            countRx(piece->skipped);
            continue;
        }
        countRx(piece->bytes.size());
        PDU request;
        try {
            // A PDU that cannot be parsed gets a Failure reply and handling moves on to the next
            // piece.
            request = PDU::fromBytes(piece->bytes);
        } catch (const std::exception&) {
            reply(PDUType::Failure);
            continue;
        }
        emitSafely("adapter_command", peer, "PDU: " + std::to_string(request.type), request.payload.size());
        bool goOn = true;
        try {
            // A handler exception gets a Failure reply and the session goes on, since goOn stays
            // true.
            goOn = handleRequest(fd, request);
        } catch (const std::exception&) {
            reply(PDUType::Failure);
        }
        // Only Restart returns false; any further input already buffered is dropped with the
        // session.
        if (!goOn) {
            reader.clear();
            return false;
        }
    }
    return true;
}

// ---- request handlers ----

bool NodalinkTCPServer::handleRequest(int fd, const PDU& request) {
    // Returns false only for Restart; every request that returns true has been answered.
    const std::vector<uint8_t>& payload = request.payload;
    switch (static_cast<PDUType>(request.type)) {
    case PDUType::Ping:
        // The ping payload is echoed unchanged.
        reply(PDUType::PingReply, payload);
        return true;
    case PDUType::Identify: {
        std::string currentSerial;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            currentSerial = serial;
        }
        // The serial is read under the lock because setAdapterSerial may change it from another
        // thread.
        sendPDU(PDU::info(vendor, product, model, currentSerial, firmware));
        return true;
    }
    case PDUType::ReadVoltage:
        // A fixed two-byte reading, the same for every request.
        reply(PDUType::VoltageReply, {0x2E, 0xE0});
        return true;
    case PDUType::OpenChannel:
    case PDUType::OpenFDChannel: {
        const bool fdRequest = request.is(PDUType::OpenFDChannel);
        // Payload: protocol byte, 4-byte big-endian bitrate, for FD a 4-byte data bitrate, then
        // one timing byte, so 6 bytes for classic and 10 for FD.
        if (payload.size() < (fdRequest ? 10u : 6u)) {
            reply(PDUType::Failure);
            return true;
        }
        const uint8_t protocol = payload[0];
        // An FD open accepts only the two FD protocols; a classic open accepts raw CAN, ISO-TP and
        // TP20.
        const bool accepted =
            fdRequest ? (isProtocol(protocol, ChannelProtocol::RawCANFD) || isProtocol(protocol, ChannelProtocol::ISOTPFD))
                      : (isProtocol(protocol, ChannelProtocol::RawCAN) || isProtocol(protocol, ChannelProtocol::ISOTP) ||
                         isProtocol(protocol, ChannelProtocol::TP20));
        if (!accepted) {
            reply(PDUType::Failure);
            return true;
        }
        const uint8_t timing = payload[fdRequest ? 9 : 5];
        std::optional<uint8_t> slot;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // The lowest free slot is taken; when all are open the reply is NoFreeSlot.
            for (size_t i = 0; i < channelCount; ++i) {
                if (channels[i]) continue;
                // Built complete, then moved in: clang 14 judges a nested
                // class with member initialisers not default-constructible
                // inside std::optional.
                ChannelState& channel = channels[i].emplace(ChannelState{});
                channel.protocol = protocol;
                channel.bitrate = bigendian::readU32(payload.data() + 1);
                channel.dataBitrate = fdRequest ? bigendian::readU32(payload.data() + 5) : 0;
                // High nibble is the receive STmin, low nibble the transmit spacing code: timing
                // 0x3A gives 3 and 10.
                channel.rxStMin = static_cast<uint8_t>(timing >> 4);
                channel.txSpacingCode = static_cast<uint8_t>(timing & 0x0F);
                channel.fd = fdRequest;
                slot = static_cast<uint8_t>(i);
                break;
            }
        }
        if (slot) {
            // The reply carries the slot index the tester must use for later requests.
            reply(PDUType::ChannelOpened, {*slot});
        } else {
            reply(PDUType::NoFreeSlot);
        }
        return true;
    }
    case PDUType::CloseChannel: {
        if (payload.empty()) {
            reply(PDUType::Failure);
            return true;
        }
        bool closed = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // An index out of range or already closed gets ChannelUnavailable.
            if (payload[0] < channelCount && channels[payload[0]]) {
                channels[payload[0]].reset();
                closed = true;
            }
        }
        if (closed) {
            reply(PDUType::ChannelClosed, {payload[0]});
        } else {
            reply(PDUType::ChannelUnavailable);
        }
        return true;
    }
    case PDUType::SetArbitration: {
        // At least a channel byte plus the arbitration record that starts at offset 1.
        if (payload.size() < 15) {
            reply(PDUType::Failure);
            return true;
        }
        size_t next = 0;
        // The record is parsed before the channel is checked, so a bad channel still costs a
        // parse.
        const Arbitration record = Arbitration::fromPayload(payload, 1, next);
        bool stored = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (payload[0] < channelCount && channels[payload[0]]) {
                ChannelState& channel = *channels[payload[0]];
                channel.arbitration = record;
                // Setting an arbitration clears both receiver sets of the channel.
                channel.receivers.clear();
                channel.fdReceivers.clear();
                stored = true;
            }
        }
        reply(stored ? PDUType::Ack : PDUType::ChannelUnavailable);
        return true;
    }
    case PDUType::Send:
    case PDUType::SendCompressed:
        handleSend(request);
        return true;
    case PDUType::StartPeriodic: {
        if (payload.size() < 15) {
            reply(PDUType::Failure);
            return true;
        }
        size_t next = 0;
        PeriodicMessage message;
        message.arbitration = Arbitration::fromPayload(payload, 1, next);
        message.data.assign(payload.begin() + 15, payload.end());
        // The period byte counts 500 ms steps, with 0 mapped to 1 ms: 4 gives 2000 ms.
        message.periodMs = payload[0] == 0 ? 1 : static_cast<uint64_t>(payload[0]) * 500;
        // Due at once, so the first frame goes out on the next session pass.
        message.nextDue = SteadyClock::now();
        std::optional<uint8_t> id;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // Identifiers 1 to 254 are handed out round-robin from nextPeriodicId, skipping ones
            // in use; 254 tries visit each once, so NoFreeSlot means all are taken. From 254 the
            // counter wraps to 1.
            for (int tried = 0; tried < 254; ++tried) {
                const uint8_t candidate = nextPeriodicId;
                nextPeriodicId = candidate >= 254 ? 1 : static_cast<uint8_t>(candidate + 1);
                if (candidate >= 1 && candidate <= 254 && periodicMessages.count(candidate) == 0) {
                    periodicMessages.emplace(candidate, std::move(message));
                    id = candidate;
                    break;
                }
            }
        }
        if (id) {
            reply(PDUType::PeriodicStarted, {*id});
        } else {
            reply(PDUType::NoFreeSlot);
        }
        return true;
    }
    case PDUType::StopPeriodic: {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // An empty payload or identifier 0 stops all periodic messages; an unknown identifier
            // changes nothing and is still acknowledged.
            if (payload.empty() || payload[0] == 0) {
                periodicMessages.clear();
            } else {
                periodicMessages.erase(payload[0]);
            }
        }
        reply(PDUType::Ack);
        return true;
    }
    case PDUType::UploadBegin:
        if (!payload.empty()) {
            reply(PDUType::Failure);
            return true;
        }
        // Begin takes no payload and starts a fresh, open upload.
        uploadActive = true;
        uploadClosed = false;
        uploadBuffer.clear();
        reply(PDUType::Ack);
        return true;
    case PDUType::UploadData:
        // Data is accepted only between Begin and End.
        if (!uploadActive || uploadClosed) {
            reply(PDUType::Failure);
            return true;
        }
        // The uploaded bytes are never used; keep a bounded amount of them.
        if (uploadBuffer.size() < maxUploadBytes) {
            // Bytes beyond maxUploadBytes are dropped, yet the request is still acknowledged.
            const size_t room = maxUploadBytes - uploadBuffer.size();
            uploadBuffer.insert(uploadBuffer.end(), payload.begin(),
                                payload.begin() + static_cast<std::ptrdiff_t>(std::min(room, payload.size())));
        }
        reply(PDUType::Ack);
        return true;
    case PDUType::UploadEnd:
        // Only an active upload can end; uploadActive stays true afterwards, so a repeated End is
        // also acknowledged.
        if (!payload.empty() || !uploadActive) {
            reply(PDUType::Failure);
            return true;
        }
        uploadClosed = true;
        reply(PDUType::Ack);
        return true;
    case PDUType::Restart:
        if (!payload.empty()) {
            reply(PDUType::Failure);
            return true;
        }
        // Returning false makes readFromClient drop the remaining input and end the session.
        handleRestart(fd);
        return false;
    case PDUType::Query: {
        // The payload is the query name as raw bytes; only "can_bus_health" is answered.
        const std::string name(payload.begin(), payload.end());
        if (name != "can_bus_health") {
            reply(PDUType::Unsupported);
            return true;
        }
        // The reply payload is the JSON text of the current health snapshot.
        const std::string text = canBusHealthJson(healthMonitor.snapshot()).dump();
        reply(PDUType::QueryReply, std::vector<uint8_t>(text.begin(), text.end()));
        return true;
    }
    // This type gets Unsupported, while any unknown type gets Failure.
    case PDUType::Reserved51:
        reply(PDUType::Unsupported);
        return true;
    default:
        reply(PDUType::Failure);
        return true;
    }
}

// The channel must be open and have an arbitration set before any data is decoded.
void NodalinkTCPServer::handleSend(const PDU& request) {
    const std::vector<uint8_t>& payload = request.payload;
    if (payload.empty()) {
        reply(PDUType::Failure);
        return;
    }
    const uint8_t channel = payload[0];
    bool available = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A channel without an arbitration counts as unavailable.
        available = channel < channelCount && channels[channel] && channels[channel]->arbitration;
    }
    if (!available) {
        reply(PDUType::ChannelUnavailable);
        return;
    }
    std::vector<uint8_t> data;
    if (request.is(PDUType::SendCompressed)) {
        if (payload.size() < 3) {
            reply(PDUType::Failure);
            return;
        }
        // Compressed layout: channel byte, 16-bit raw length at offset 1, LZ4 block from offset 3;
        // a failed decode gets Failure.
        const uint16_t rawLength = nodalink::uint16FromBytes(payload, 1);
        try {
            data = nodalink::lz4DecodeBlock(std::vector<uint8_t>(payload.begin() + 3, payload.end()), rawLength);
        } catch (const std::exception&) {
            reply(PDUType::Failure);
            return;
        }
    } else {
        // A plain send carries the data right after the channel byte.
        data.assign(payload.begin() + 1, payload.end());
    }
    // Whatever the channel cannot send is refused before the Ack, so one
    // request gets exactly one reply and an Ack means the data goes out.
    const std::optional<TransmitPlan> plan = planTransmit(channel, data);
    // A refused plan gets Failure and nothing is sent.
    if (!plan) {
        reply(PDUType::Failure);
        return;
    }
    // The Ack enters the output order ahead of any PDUs that runTransmit sends.
    reply(PDUType::Ack);
    runTransmit(*plan);
}

// Sends the Ack, clears session and upload state, tries to push the Ack out, then unregisters and
// shuts down the socket; serveSession closes it afterwards without a second closed event.
void NodalinkTCPServer::handleRestart(int fd) {
    reply(PDUType::Ack);
    resetSession();
    uploadActive = false;
    uploadClosed = false;
    uploadBuffer.clear();
    std::string peer;
    {
        std::lock_guard<std::mutex> sendLock(sendMutex);
        flushQueueLocked(fd);  // the Ack, if the socket takes it now
        // Same lock order as elsewhere: sendMutex, then stateMutex.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (clientFd == fd) {
            clientFd = -1;
            peer = clientPeer;
            clientPeer = "unknown";
        }
    }
    shutdownFd(fd);
    // The peer is empty when the descriptor was no longer registered, so the event names
    // "unknown".
    emitSafely("connection_closed", peer.empty() ? "unknown" : peer, "Nodalink session reset", 0);
}

// ---- writing to the tester ----

void NodalinkTCPServer::reply(PDUType type, std::vector<uint8_t> payload) { sendPDU(PDU(type, std::move(payload))); }

// The caller holds sendMutex. Sends from outOffset until all is written or the socket is full; a
// hard error or a zero-byte send returns false.
bool NodalinkTCPServer::flushQueueLocked(int fd) {
    while (outOffset < outQueue.size()) {
        const ssize_t n = ::send(fd, outQueue.data() + outOffset, outQueue.size() - outOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outOffset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // A fully sent queue is emptied; a partly sent one is compacted only once 64 KiB have gone,
    // e.g. 70 KiB sent of 100 KiB erases those 70 KiB and resets the offset to 0.
    if (outOffset == outQueue.size()) {
        outQueue.clear();
        outOffset = 0;
    } else if (outOffset >= 64 * 1024) {
        outQueue.erase(outQueue.begin(), outQueue.begin() + static_cast<std::ptrdiff_t>(outOffset));
        outOffset = 0;
    }
    return true;
}

// Unregisters the client only if it is still current, so a single error event is emitted for it.
void NodalinkTCPServer::dropClientAfterSendFailure(int fd) {
    bool wasRegistered = false;
    std::string peer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (clientFd == fd) {
            clientFd = -1;
            peer = clientPeer;
            clientPeer = "unknown";
            wasRegistered = true;
        }
    }
    shutdownFd(fd);  // the session notices and closes it
    if (wasRegistered) emitSafely("connection_error", peer, "Nodalink send failed", 0);
}

// Frames the PDU and writes directly only once older queued bytes are gone; the unsent rest is
// queued, and an error or a queue over maxQueuedBytes drops the client.
void NodalinkTCPServer::sendPDU(const PDU& pdu) {
    const std::vector<uint8_t> wire = pdu.frame();
    int fd = -1;
    std::string peer;
    bool failed = false;
    {
        std::lock_guard<std::mutex> sendLock(sendMutex);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            fd = clientFd;
            peer = clientPeer;
        }
        // With no client the PDU is discarded and nothing is counted.
        if (fd < 0) return;
        // Queued bytes go first, so PDUs reach the tester in the order they were sent.
        failed = !flushQueueLocked(fd);
        if (!failed) {
            size_t sent = 0;
            // While queued bytes remain, nothing is written directly and the whole frame goes
            // behind them.
            if (outOffset == outQueue.size()) {
                while (sent < wire.size()) {
                    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    failed = true;
                    break;
                }
            }
            if (!failed && sent < wire.size()) {
                // The cap covers the bytes still pending plus the unsent part of this frame; past
                // it the client is dropped rather than sent a stream missing part of a PDU.
                if (outQueue.size() - outOffset + (wire.size() - sent) > maxQueuedBytes) {
                    failed = true;
                } else {
                    outQueue.insert(outQueue.end(), wire.begin() + static_cast<std::ptrdiff_t>(sent), wire.end());
                }
            }
        }
        if (failed) {
            // A failed client's queue is emptied, so none of it reaches a later client.
            outQueue.clear();
            outOffset = 0;
        }
    }
    if (failed) {
        dropClientAfterSendFailure(fd);
        return;
    }
    // The full frame size is counted even when part of it is still queued.
    countTx(wire.size());
    emitSafely("transport_tx", peer, "Nodalink transport TX", wire.size());
}

}  // namespace karv::desktop
