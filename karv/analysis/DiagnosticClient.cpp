/*
 * Keeps one non-blocking TCP connection to a vehicle gateway, speaking DoIP or HSFZ, and moves it
 * forward only when poll is called. start resolves the host and connectNext tries each stored
 * address in turn. poll finishes the connect, moves to RoutingActivation for DoIP or straight to
 * Ready for HSFZ, flushes queued output, then reads and hands complete frames to the callbacks.
 * send and the alive-check answers go through queue, which buffers and flushes at once. Every
 * error ends in error(), which throws, and the traffic counters are shared with other readers
 * under countersMutex.
 */
#include "karv/analysis/DiagnosticClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/BigEndian.h"
#include "net/DoIPMessages.h"
#include "net/HSFZMessage.h"

namespace karv::desktop {

namespace {

// Every failure in this file throws from here, so the message always begins "Diagnostic
// connection: ".
[[noreturn]] void error(const std::string& message) {
    throw std::runtime_error("Diagnostic connection: " + message);
}

constexpr uint8_t kRoutingActivated = 0x10;
constexpr uint16_t kHsfzAliveCheck = 0x0012;
constexpr uint16_t kHsfzUnreachable = 0x0043;
constexpr uint16_t kHsfzBusy = 0x0045;
constexpr uint16_t kHsfzOutOfMemory = 0x00FF;
constexpr uint16_t kHsfzFirstRejection = 0x0040;

}  // namespace

// This call assumes the GNU strerror_r, which returns a pointer that may be a static string rather
// than buffer. A null result becomes "error N".
std::string socketErrorMessage(int number) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(number);
}

std::string lastSocketErrorMessage() { return socketErrorMessage(errno); }

DiagnosticClient::~DiagnosticClient() { closeSocket(); }

// Reached from start, from connectNext and after each failed address. Besides the descriptor it
// drops partial input, unsent output and the state, so the next connection starts from Idle with
// empty buffers.
void DiagnosticClient::closeSocket() {
    if (socketFd >= 0) {
        ::shutdown(socketFd, SHUT_RDWR);
        ::close(socketFd);
    }
    socketFd = -1;
    currentState = State::Idle;
    receiveBuffer.clear();
    sendBuffer.clear();
    sendOffset = 0;
}

void DiagnosticClient::start(const std::string& transport, const std::string& host, uint16_t port,
                             uint16_t tester, uint8_t activation, const std::string& local, uint32_t index) {
    // A repeated start drops any earlier connection and zeroes the counters under countersMutex,
    // the same lock that flush and poll take while updating them.
    closeSocket();
    {
        std::lock_guard<std::mutex> lock(countersMutex);
        rxBytes = txBytes = rxMessages = txMessages = 0;
        lastRxTime.reset();
        lastTxTime.reset();
    }
    doip = transport == "doip";
    testerAddress = tester;
    activationType = activation;
    localAddress = local;
    interfaceIndex = index;
    // The fields above are stored before this check, so a rejected start still leaves them set.
    // Port 0 and an empty host are refused.
    if ((transport != "doip" && transport != "hsfz") || host.empty() || port == 0) {
        error("select DoIP or HSFZ and enter a vehicle host and TCP port");
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With a local address only IPv4 results are asked for, because connectNext binds a
    // sockaddr_in.
    hints.ai_family = localAddress.empty() ? AF_UNSPEC : AF_INET;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
    if (code != 0) error("cannot resolve vehicle host: " + host + " (" + std::to_string(code) + ")");
    // Frees the getaddrinfo list on every exit, including the throws below.
    struct Release {
        addrinfo* list;
        ~Release() { ::freeaddrinfo(list); }
    } release{results};

    addresses.clear();
    nextAddress = 0;
    // At most kMaxAddresses results are kept. Results that do not fit Address::storage are
    // skipped.
    for (addrinfo* item = results; item != nullptr && addresses.size() < kMaxAddresses; item = item->ai_next) {
        if (item->ai_addrlen > sizeof(Address::storage)) continue;
        Address address;
        std::memcpy(address.storage.data(), item->ai_addr, item->ai_addrlen);
        address.length = static_cast<uint32_t>(item->ai_addrlen);
        address.family = item->ai_family;
        address.protocol = item->ai_protocol;
        addresses.push_back(address);
    }
    connectNext();
}

// Tries the untried addresses in order and stops at the first that is connected or in progress.
// Each failure overwrites failure, so the throw names the last one, or "no usable address" when
// the list was empty or used up.
void DiagnosticClient::connectNext() {
    closeSocket();
    std::string failure = "no usable address";
    while (nextAddress < addresses.size()) {
        const Address& address = addresses[nextAddress++];
        const int fd = ::socket(address.family, SOCK_STREAM, address.protocol);
        if (fd < 0) {
            failure = lastSocketErrorMessage();
            continue;
        }
        // Set before the option calls so that closeSocket also closes this descriptor when a later
        // step fails.
        socketFd = fd;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int flags = ::fcntl(fd, F_GETFL);
        // Non-blocking, so connect below normally returns EINPROGRESS and poll finishes it.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            failure = lastSocketErrorMessage();
            closeSocket();
            continue;
        }
        if (!localAddress.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // Port 0 lets the system pick the local port. Only the source address is fixed.
            local.sin_port = 0;
            const int converted = ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
            if (converted != 1) {
                // inet_pton sets no error number for text that is no address.
                failure = converted == 0 ? "invalid IPv4 address" : lastSocketErrorMessage();
                closeSocket();
                continue;
            }
            if (interfaceIndex != 0) {
                char name[IF_NAMESIZE] = {};
                if (::if_indextoname(interfaceIndex, name) == nullptr ||
                    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) < 0) {
                    failure = lastSocketErrorMessage();
                    closeSocket();
                    continue;
                }
            }
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
                failure = lastSocketErrorMessage();
                closeSocket();
                continue;
            }
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address.storage.data()), address.length);
        // EINTR is treated like EINPROGRESS: the connect goes on in the background and poll checks
        // it. An immediate success runs connected at once.
        if (result == 0 || errno == EINPROGRESS || errno == EINTR) {
            connectDeadline = now() + kDeadline;
            currentState = State::Connecting;
            if (result == 0) connected();
            return;
        }
        failure = lastSocketErrorMessage();
        closeSocket();
    }
    error("cannot connect to vehicle: " + failure);
}

// HSFZ is usable as soon as TCP is up. DoIP must first send a routing activation request and wait,
// with a fresh kDeadline, for the answer dispatchDoip accepts.
void DiagnosticClient::connected() {
    if (!doip) {
        currentState = State::Ready;
        return;
    }
    currentState = State::RoutingActivation;
    connectDeadline = now() + kDeadline;
    // Payload of 7 bytes: tester address (2), activation type (1), then 4 zero bytes.
    Bytes request = doip::buildHeader(doip::routingActivationRequestType, 7);
    bigendian::appendU16(request, testerAddress);
    request.push_back(activationType);
    request.insert(request.end(), 4, 0x00);
    queue(std::move(request));
}

// Refuses to grow unsent output past kMaxPendingOutput. The send deadline starts only when the
// buffer goes from empty to non-empty, so it measures how long the oldest unsent data has waited.
void DiagnosticClient::queue(Bytes message) {
    if (pendingOutput() + message.size() > kMaxPendingOutput) error("outgoing buffer is full");
    if (sendBuffer.empty()) sendDeadline = now() + kDeadline;
    // Drops the already-sent prefix before appending, so sendOffset stays an index into the live
    // data.
    if (sendOffset > 0) {
        sendBuffer.erase(sendBuffer.begin(), sendBuffer.begin() + static_cast<std::ptrdiff_t>(sendOffset));
        sendOffset = 0;
    }
    sendBuffer.insert(sendBuffer.end(), message.begin(), message.end());
    flush();
}

void DiagnosticClient::flush() {
    while (sendOffset < sendBuffer.size()) {
        const ssize_t written =
            ::send(socketFd, sendBuffer.data() + sendOffset, sendBuffer.size() - sendOffset, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            error("send failed: " + lastSocketErrorMessage());
        }
        if (written == 0) error("vehicle disconnected while sending");
        sendOffset += static_cast<size_t>(written);
        std::lock_guard<std::mutex> lock(countersMutex);
        txBytes += static_cast<uint64_t>(written);
        // Counts send calls, so one message written in two parts counts twice.
        ++txMessages;
        lastTxTime = wallClockSeconds();
    }
    if (sendOffset >= sendBuffer.size()) {
        sendBuffer.clear();
        sendOffset = 0;
        return;
    }
    // Only reached with data still unsent after EAGAIN. Every later flush, including the one in
    // each poll, rechecks this deadline.
    if (now() >= sendDeadline) error("send timed out");
}

void DiagnosticClient::send(uint16_t target, const Bytes& payload) {
    if (currentState != State::Ready) error("routing is not ready");
    // Payloads of 65536 bytes or more are refused on both transports.
    if (payload.size() >= 65536) error("invalid diagnostic address or payload");
    if (doip) {
        queue(doip::diagnosticMessage(testerAddress, target, payload));
        return;
    }
    // HSFZ carries one-byte addresses, so larger tester or target values are refused.
    if (target > 0xFF || testerAddress > 0xFF) error("invalid diagnostic address or payload");
    hsfz::Message message;
    message.controlWord = hsfz::controlDiagnosticMessage;
    message.source = static_cast<uint8_t>(testerAddress);
    message.target = static_cast<uint8_t>(target);
    message.payload = payload;
    queue(message.frame());
}

// Call once per loop turn. It does not block: the connect check polls with a zero timeout and
// reads stop at EAGAIN or after kReadsPerPoll reads of kReadSize bytes.
void DiagnosticClient::poll(const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
                            const AcknowledgedCallback& onAcknowledged) {
    if (currentState == State::Idle) return;
    if (currentState == State::Connecting || currentState == State::RoutingActivation) {
        if (now() >= connectDeadline) {
            // A connect timeout moves on to the next address while any remain. A routing
            // activation timeout always throws.
            if (currentState == State::Connecting && nextAddress < addresses.size()) {
                connectNext();
                return;
            }
            error("connect or routing activation timed out");
        }
    }
    if (currentState == State::Connecting) {
        // poll rather than select: select cannot watch a descriptor of 1024 or more.
        pollfd watch{socketFd, POLLOUT, 0};
        const int ready = ::poll(&watch, 1, 0);
        if (ready < 0) {
            if (errno == EINTR) return;
            error(lastSocketErrorMessage());
        }
        // Not yet writable: the connect is still running, so nothing is flushed or read this turn.
        if (ready == 0) return;
        int pending = 0;
        socklen_t length = sizeof pending;
        // SO_ERROR gives the connect's outcome. A nonzero value moves to the next address, or
        // throws naming it when none remain.
        if (::getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) error(lastSocketErrorMessage());
        if (pending != 0) {
            if (nextAddress < addresses.size()) {
                connectNext();
                return;
            }
            error("cannot connect to vehicle: " + socketErrorMessage(pending));
        }
        connected();
    }
    // Right after connected this sends the routing activation request queued there.
    flush();
    for (int read = 0; read < kReadsPerPoll; ++read) {
        uint8_t buffer[kReadSize];
        const ssize_t received = ::recv(socketFd, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            error("receive failed: " + lastSocketErrorMessage());
        }
        // A zero-byte read means the vehicle closed the connection.
        if (received == 0) error("vehicle disconnected; export partial results or start a new analysis");
        {
            std::lock_guard<std::mutex> lock(countersMutex);
            rxBytes += static_cast<uint64_t>(received);
            ++rxMessages;
            lastRxTime = wallClockSeconds();
        }
        receiveBuffer.insert(receiveBuffer.end(), buffer, buffer + received);
        cutFrames(onDiagnostic, onRejected, onAcknowledged);
    }
}

// Cuts as many complete frames from receiveBuffer as it holds, using the length field at offset 4
// for DoIP or offset 0 for HSFZ. A partial frame waits for more bytes. For example, with a length
// of 5 the frame is taken once the header and 5 bytes are present, and any bytes after them stay
// for the next pass.
void DiagnosticClient::cutFrames(const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
                                 const AcknowledgedCallback& onAcknowledged) {
    const size_t header = doip ? doip::headerSize : hsfz::headerSize;
    while (receiveBuffer.size() >= header) {
        if (doip && (receiveBuffer[0] != doip::protocolVersion || receiveBuffer[1] != doip::inverseProtocolVersion)) {
            error("invalid DoIP header");
        }
        const uint32_t length = bigendian::readU32(receiveBuffer.data() + (doip ? 4 : 0));
        // Checked before waiting for the body, so a bad length fails at once instead of growing
        // the buffer.
        if (length > kMaxFrameLength) error("diagnostic frame exceeds size limit");
        if (receiveBuffer.size() < header + length) return;
        // Copied out and erased before dispatch, because handlers such as the alive-check answer
        // call queue while the loop is running.
        const Bytes frame(receiveBuffer.begin(), receiveBuffer.begin() + static_cast<std::ptrdiff_t>(header + length));
        receiveBuffer.erase(receiveBuffer.begin(), receiveBuffer.begin() + static_cast<std::ptrdiff_t>(header + length));
        if (doip) {
            dispatchDoip(frame, onDiagnostic, onRejected, onAcknowledged);
        } else {
            dispatchHsfz(frame, onDiagnostic, onRejected, onAcknowledged);
        }
    }
}

void DiagnosticClient::dispatchDoip(const Bytes& frame, const DiagnosticCallback& onDiagnostic,
                                    const RejectedCallback& onRejected, const AcknowledgedCallback& onAcknowledged) {
    const uint16_t type = bigendian::readU16(frame.data() + 2);
    const uint8_t* payload = frame.data() + doip::headerSize;
    const size_t size = frame.size() - doip::headerSize;
    switch (type) {
        case doip::genericNackType:
            // Only a one-byte payload of 0x03 with a callback present is passed on, with no source
            // and unreachable false. Anything else throws.
            if (!onRejected || size != 1 || payload[0] != 0x03) error("DoIP header rejected by vehicle");
            onRejected(std::nullopt, false);
            return;
        case doip::routingActivationResponseType: {
            // Accepted only while awaiting activation, with at least 9 bytes, and with the first
            // two bytes echoing testerAddress. The result code sits at offset 4.
            if (currentState != State::RoutingActivation || size < 9 ||
                bigendian::readU16(payload) != testerAddress) {
                error("invalid routing activation response");
            }
            const uint8_t code = payload[4];
            if (code != kRoutingActivated) {
                error("routing activation rejected (code " + std::to_string(code) +
                      "); check tester address and activation type");
            }
            currentState = State::Ready;
            return;
        }
        case doip::aliveCheckRequestType: {
            if (size != 0) error("invalid DoIP alive check");
            Bytes answer = doip::buildHeader(doip::aliveCheckResponseType, 2);
            bigendian::appendU16(answer, testerAddress);
            queue(std::move(answer));
            return;
        }
        case doip::diagnosticMessageType:
            if (currentState != State::Ready || size < 5) error("invalid DoIP diagnostic message");
            // Payload layout: source (2), target (2), then the diagnostic bytes. The size of at
            // least 5 keeps the passed data from being empty.
            onDiagnostic(bigendian::readU16(payload), bigendian::readU16(payload + 2), Bytes(payload + 4, payload + size));
            return;
        case doip::diagnosticAckType:
            if (size < 5 || payload[4] != 0x00) error("invalid DoIP acknowledgement");
            // Only acknowledgements addressed to this tester are reported, with the acknowledging
            // source.
            if (onAcknowledged && bigendian::readU16(payload + 2) == testerAddress) {
                onAcknowledged(bigendian::readU16(payload));
            }
            return;
        case doip::diagnosticNackType: {
            if (size < 5) error("invalid DoIP negative acknowledgement");
            // Negative acknowledgements for another tester are ignored. The code at offset 4
            // selects unreachable (0x03, 0x06) or not (0x05, 0x08); any other code, or no
            // callback, throws.
            if (bigendian::readU16(payload + 2) != testerAddress) return;
            const uint8_t code = payload[4];
            const uint16_t source = bigendian::readU16(payload);
            if (onRejected && (code == 0x03 || code == 0x06)) {
                onRejected(source, true);
                return;
            }
            if (onRejected && (code == 0x05 || code == 0x08)) {
                onRejected(source, false);
                return;
            }
            error("DoIP diagnostic request rejected (code " + std::to_string(code) +
                  "); check functional address and gateway access");
        }
        default:
            // Unknown payload types are ignored.
            return;
    }
}

void DiagnosticClient::dispatchHsfz(const Bytes& frame, const DiagnosticCallback& onDiagnostic,
                                    const RejectedCallback& onRejected, const AcknowledgedCallback& onAcknowledged) {
    // HSFZ frame layout as read here: control word at offset 4, two address bytes at 6 and 7,
    // payload from 8.
    const uint16_t control = bigendian::readU16(frame.data() + 4);
    switch (control) {
        case hsfz::controlDiagnosticMessage:
            if (frame.size() < 8) error("invalid HSFZ diagnostic frame");
            onDiagnostic(frame[6], frame[7], Bytes(frame.begin() + 8, frame.end()));
            return;
        case hsfz::controlAcknowledge:
            if (frame.size() < 8) error("invalid HSFZ diagnostic frame");
            // Passes the byte at offset 7 only when the byte at offset 6 equals testerAddress.
            if (onAcknowledged && frame[6] == testerAddress) onAcknowledged(frame[7]);
            return;
        case kHsfzAliveCheck: {
            hsfz::Message answer;
            answer.controlWord = kHsfzAliveCheck;
            // The alive-check answer reuses the same control word, with the tester's low byte as
            // source and target 0.
            answer.source = static_cast<uint8_t>(testerAddress & 0xFF);
            answer.target = 0x00;
            queue(answer.frame());
            return;
        }
        default:
            break;
    }
    // Without onRejected these codes fall through to the check below and throw, since they are not
    // below kHsfzFirstRejection.
    if (onRejected && control == kHsfzUnreachable) {
        onRejected(std::nullopt, true);
        return;
    }
    if (onRejected && (control == kHsfzBusy || control == kHsfzOutOfMemory)) {
        onRejected(std::nullopt, false);
        return;
    }
    // Control words below kHsfzFirstRejection that are not handled above are ignored.
    if (control >= kHsfzFirstRejection) {
        error("HSFZ request rejected (code " + std::to_string(control) + "); check tester and ECU addresses");
    }
}

}  // namespace karv::desktop
