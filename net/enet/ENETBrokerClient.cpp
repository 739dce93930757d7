/*
 * Links the virtual bus to an ENET service broker through a background run thread. That thread
 * finds the broker from the URL or by discovery, asks it over HTTP for the ports of the VIN, opens
 * a TCP stream to the vehicle port, and exchanges broker packets until the stream ends; it then
 * pauses and retries. In raw mode each CAN frame fed from the bus becomes one packet and each
 * received packet becomes a bus frame; in ISO-TP mode an IsoTpBridge converts between local frames
 * and whole messages. stateMutex guards status and the descriptor, sendMutex guards the outgoing
 * queue, and sendMutex is always taken first.
 */
#include "net/enet/ENETBrokerClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "model/VirtualBus.h"
#include "net/enet/CurlLibrary.h"
#include "net/zeroconf/ENETBrokerDiscovery.h"

namespace karv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Arbitration identifiers must stay below 2^29 = 536870912, the width of an extended CAN
// identifier.
constexpr uint32_t kIdLimit = 1u << 29;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Collects the HTTP reply body for requestPorts; overflow records that curlWriteToString refused a
// block.
struct ResponseBuffer {
    std::string text;
    bool overflow = false;
};

// Appends each block; a reply past the size limit ends the transfer.
size_t curlWriteToString(char* data, size_t size, size_t count, void* user) {
    auto* buffer = static_cast<ResponseBuffer*>(user);
    const size_t bytes = size * count;
    // Returning a count other than the block size makes libcurl abort with a write error, so an
    // oversized reply fails the request instead of being cut short.
    if (buffer->text.size() + bytes > ENETBrokerClient::maxResponseBytes) {
        buffer->overflow = true;
        return 0;
    }
    buffer->text.append(data, bytes);
    return bytes;
}

// Microseconds since the Unix epoch from the system clock, the unit of the packet timestamp field.
uint64_t wallClockMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

ENETBrokerClient::ENETBrokerClient() : curlLibraryName(enet::CurlLibrary::defaultName) {}

// Stopping here joins the run thread before the members it uses are destroyed.
ENETBrokerClient::~ENETBrokerClient() { stop(); }

std::string ENETBrokerClient::socketError(const std::string& text) {
    return text + ": " + std::strerror(errno);
}

void ENETBrokerClient::setError(std::string text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastErrorText = std::move(text);
}

std::string ENETBrokerClient::lastError() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastErrorText;
}

bool ENETBrokerClient::connected() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return socketFd >= 0;
}

ENETBrokerClient::Status ENETBrokerClient::status() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // All fields are copied under one lock so that the snapshot is consistent.
    return Status{socketFd >= 0, lastErrorText, vehiclePort, testerPort, vehicleAddress, brokerHost, brokerName, peer};
}

std::shared_ptr<enet::IsoTpBridge> ENETBrokerClient::currentBridge() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return bridge;
}

void ENETBrokerClient::start(VirtualBus& targetBus, std::string vin, std::string url, std::string mode) {
    // Any earlier connection is stopped first, so at most one run thread exists.
    stop();
    std::string normalised;
    for (const unsigned char c : vin) {
        // Only ASCII letters and digits are kept, upper-cased, so "wba3a5c5 9cf256551" becomes the
        // 17 characters "WBA3A5C59CF256551". The c < 0x80 test excludes bytes that a locale might
        // count as alphanumeric.
        if (std::isalnum(c) && c < 0x80) normalised.push_back(static_cast<char>(std::toupper(c)));
    }
    // The VIN and mode checks throw before any new setting is stored.
    if (normalised.size() != 17) throw std::runtime_error("ENET Service Broker requires a 17-character VIN");
    const std::string lowered = lowerCase(mode);
    if (lowered != "isotp" && lowered != "raw") {
        throw std::runtime_error("Unsupported ENET Service Broker mode: " + lowered);
    }
    vinText = std::move(normalised);
    brokerUrl = std::move(url);
    modeText = lowered;
    isoTp = lowered == "isotp";
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bus = &targetBus;
        lastErrorText.clear();
    }
    // The flag is cleared only after stop has finished, so the new thread starts its loop.
    stopRequested = false;
    resetCounters();
    runThread = std::thread([this] { run(); });
}

void ENETBrokerClient::stop() {
    stopRequested = true;
    {
        // Taking and releasing pauseMutex before notifying means a run thread inside pause is
        // either already waiting or will see the flag, so the wake-up cannot be lost.
        std::lock_guard<std::mutex> lock(pauseMutex);
    }
    pauseWake.notify_all();
    {
        std::lock_guard<std::mutex> sendLock(sendMutex);
        std::lock_guard<std::mutex> lock(stateMutex);
        if (socketFd >= 0) {
            // The run thread owns the descriptor and closes it; shutting the
            // stream down wakes its wait at once.
            ::shutdown(socketFd, SHUT_RDWR);
            socketFd = -1;
        }
        // Both locks are held here, so afterwards sendBrokerPacket finds no socket and status
        // reports the client as disconnected.
        sendQueue.clear();
        sendQueueOffset = 0;
        sendQueueBytes = 0;
        peer.clear();
        vehiclePort.reset();
        testerPort.reset();
        bridge.reset();
    }
    // When stop runs on the run thread itself, joining would never return, so the join is skipped.
    if (runThread.joinable() && runThread.get_id() != std::this_thread::get_id()) runThread.join();
    std::lock_guard<std::mutex> lock(stateMutex);
    // bus is cleared only after the join; later writeCanFrame calls then find nullptr and drop
    // their frames.
    bus = nullptr;
}

ENETBrokerClient::Endpoint ENETBrokerClient::parseEndpoint(std::string_view url) const {
    Endpoint endpoint;
    std::string_view rest = url;
    const size_t separator = url.find("://");
    if (separator != std::string_view::npos) {
        endpoint.scheme = lowerCase(std::string(url.substr(0, separator)));
        rest = url.substr(separator + 3);
    } else {
        endpoint.scheme = "https";
    }
    if (endpoint.scheme != "http" && endpoint.scheme != "https") endpoint.scheme = "https";
    const std::string authority(rest.substr(0, rest.find('/')));
    if (authority.empty()) throw std::runtime_error("Invalid ENET Service Broker URL");
    const uint16_t defaultPort = endpoint.scheme == "http" ? 80 : 443;
    endpoint.port = defaultPort;
    const size_t colon = authority.rfind(':');
    if (authority.find(']') == std::string::npos && colon != std::string::npos) {
        endpoint.host = authority.substr(0, colon);
        const int port = std::stoi(authority.substr(colon + 1));
        // A port the URL cannot mean is refused rather than wrapped.
        if (port < 1 || port > 65535) throw std::runtime_error("Invalid ENET Service Broker URL");
        endpoint.port = static_cast<uint16_t>(port);
    } else {
        endpoint.host = authority;
    }
    if (endpoint.host.empty()) throw std::runtime_error("Invalid ENET Service Broker host");
    endpoint.baseUrl = endpoint.scheme + "://" + endpoint.host;
    // The port is written into baseUrl only when it differs from the scheme's default.
    if (endpoint.port != defaultPort) endpoint.baseUrl += ":" + std::to_string(endpoint.port);
    return endpoint;
}

void ENETBrokerClient::pause() {
    std::unique_lock<std::mutex> lock(pauseMutex);
    // Waits up to retryPause, and returns early once stop sets the flag.
    pauseWake.wait_for(lock, retryPause, [this] { return stopRequested.load(); });
}

// Each cycle is one complete connect-and-stream attempt. An exception becomes lastError, and the
// loop pauses before it retries, so a failing broker is tried again at retryPause intervals until
// stop.
void ENETBrokerClient::run() {
    while (!stopRequested) {
        try {
            cycle();
        } catch (const std::exception& error) {
            setError(error.what());
        } catch (...) {
            setError("unexpected failure");
        }
        if (stopRequested) break;
        pause();
    }
}

std::optional<ENETBrokerClient::Endpoint> ENETBrokerClient::resolveEndpoint() {
    // Cleared first so that a broker set by URL never shows a name left over from an earlier
    // discovery.
    discoveredName.clear();
    try {
        // A configured URL takes precedence over discovery.
        if (!brokerUrl.empty()) return parseEndpoint(brokerUrl);
        const ZeroconfDiscoveryResult found = discoverENETBroker(2000);
        Endpoint endpoint = parseEndpoint(found.url);
        discoveredName = found.name;
        return endpoint;
    } catch (const std::exception& error) {
        setError(error.what());
        emitEvent("connection_error", brokerUrl, error.what(), 0);
        return std::nullopt;
    }
}

// POSTs an empty body to baseUrl + "/port/" + VIN, following redirects, with 10-second connect and
// total limits. NOSIGNAL keeps libcurl from using signals for its timeouts on this worker thread.
// The response code is read before the handle is cleaned up. Only HTTP 200 counts as success, and
// the body goes on to readAssignment.
std::optional<std::string> ENETBrokerClient::requestPorts(const Endpoint& endpoint) {
    const enet::CurlLibrary* const libcurl = enet::CurlLibrary::load(curlLibraryName);
    CURL* curl = libcurl != nullptr ? libcurl->easyInit() : nullptr;
    if (curl == nullptr) {
        setError("failed to initialize libcurl");
        return std::nullopt;
    }
    const std::string url = endpoint.baseUrl + "/port/" + vinText;
    ResponseBuffer response;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    libcurl->easySetopt(curl, CURLOPT_URL, url.c_str());
    libcurl->easySetopt(curl, CURLOPT_POST, 1L);
    libcurl->easySetopt(curl, CURLOPT_POSTFIELDS, "");
    libcurl->easySetopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    libcurl->easySetopt(curl, CURLOPT_WRITEFUNCTION, &curlWriteToString);
    libcurl->easySetopt(curl, CURLOPT_WRITEDATA, &response);
    libcurl->easySetopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    libcurl->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    libcurl->easySetopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    libcurl->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    libcurl->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    const CURLcode result = libcurl->easyPerform(curl);
    long status = 0;
    libcurl->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    libcurl->easyCleanup(curl);
    if (result != CURLE_OK) {
        // libcurl's error buffer, when filled, is more specific than the generic text for the
        // result code.
        const std::string text = errorBuffer[0] != '\0' ? errorBuffer : libcurl->easyStrerror(result);
        setError("ENET broker port request failed: " + text);
        return std::nullopt;
    }
    if (status != 200) {
        setError("ENET broker port request failed with HTTP " + std::to_string(status));
        return std::nullopt;
    }
    return std::move(response.text);
}

// Missing vehicle or tester objects default to empty objects, so lookups fall back to defaults; a
// present value of the wrong type still throws and is reported as invalid JSON. The address comes
// from vehicle.ip, or the broker host when that key is absent; tester.ip is used only when
// vehicle.ip is an empty string. Ports are masked to 16 bits, so 65537 becomes 1, and a port that
// is zero after masking is rejected.
std::optional<ENETBrokerClient::PortAssignment> ENETBrokerClient::readAssignment(const std::string& response,
                                                                                 const Endpoint& endpoint) {
    PortAssignment assignment;
    try {
        const nlohmann::json document = nlohmann::json::parse(response);
        const nlohmann::json vehicle = document.value("vehicle", nlohmann::json::object());
        const nlohmann::json tester = document.value("tester", nlohmann::json::object());
        assignment.address = vehicle.value("ip", endpoint.host);
        if (assignment.address.empty()) assignment.address = tester.value("ip", endpoint.host);
        assignment.vehiclePort = static_cast<uint16_t>(vehicle.value("port", int64_t{0}) & 0xFFFF);
        assignment.testerPort = static_cast<uint16_t>(tester.value("port", int64_t{0}) & 0xFFFF);
    } catch (const std::exception& error) {
        setError(std::string("Invalid ENET broker JSON response: ") + error.what());
        return std::nullopt;
    }
    if (assignment.vehiclePort == 0 || assignment.testerPort == 0) {
        setError("ENET broker response missing vehicle/tester ports");
        return std::nullopt;
    }
    {
        // The ports become visible to status, and the earlier error is cleared, only after both
        // ports are valid.
        std::lock_guard<std::mutex> lock(stateMutex);
        vehiclePort = assignment.vehiclePort;
        testerPort = assignment.testerPort;
        lastErrorText.clear();
    }
    return assignment;
}

// Tries each getaddrinfo result in turn with a non-blocking connect. Each attempt gets up to
// connectLimit, and stopRequested is checked every readWait. The result is the first connected
// descriptor, or -1 with errno set to the last failure; resolveFailure holds the resolver's text
// when name resolution itself failed.
int ENETBrokerClient::connectStream(const std::string& address, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int resolved = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &results);
    if (resolved != 0) {
        // The resolver's own text says more than any errno would.
        if (resolved != EAI_SYSTEM) resolveFailure = ::gai_strerror(resolved);
        return -1;
    }
    int connectedFd = -1;
    // This error is reported if no entry gets as far as a connect attempt.
    int lastErrno = ECONNREFUSED;
    for (addrinfo* entry = results; entry != nullptr && connectedFd < 0 && !stopRequested; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                entry->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EINPROGRESS) {
            // No blocking connect: stop must not wait for the system's own
            // (minutes long) limit.
            const auto deadline = Clock::now() + connectLimit;
            rc = -1;
            // Set in advance so that running past the deadline is reported as a timeout.
            errno = ETIMEDOUT;
            while (!stopRequested && Clock::now() < deadline) {
                pollfd waitFor{fd, POLLOUT, 0};
                const int ready = ::poll(&waitFor, 1, static_cast<int>(readWait.count()));
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) {
                    errno = ETIMEDOUT;
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0) rc = 0;
                errno = error;
                break;
            }
        }
        if (rc == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connectedFd = fd;
        } else {
            lastErrno = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(results);
    // errno is restored because close and freeaddrinfo may have changed it.
    if (connectedFd < 0) errno = lastErrno;
    return connectedFd;
}

// Runs the steps in order: endpoint, port request, JSON, then stream connect. Each failure records
// an error and returns, so run pauses and retries. After connecting, the descriptor is published,
// a fresh bridge is made in ISO-TP mode, and stream runs until the connection ends. Then the
// stream is retired, peer is cleared only if no newer connection replaced it, and this thread
// closes the descriptor it owns.
bool ENETBrokerClient::cycle() {
    const std::optional<Endpoint> endpoint = resolveEndpoint();
    if (!endpoint || stopRequested) return false;
    const std::optional<std::string> response = requestPorts(*endpoint);
    if (!response || stopRequested) return false;
    const std::optional<PortAssignment> assignment = readAssignment(*response, *endpoint);
    if (!assignment || stopRequested) return false;

    const std::string peerText = assignment->address + ":" + std::to_string(assignment->vehiclePort);
    // Cleared so that a resolver message from an earlier attempt is never reported for a plain
    // connect failure.
    resolveFailure.clear();
    const int fd = connectStream(assignment->address, assignment->vehiclePort);
    if (fd < 0) {
        if (stopRequested) return false;
        const std::string text = resolveFailure.empty() ? socketError("connect ENET broker stream")
                                                        : "connect ENET broker stream: " + resolveFailure;
        setError(text);
        emitEvent("connection_error", peerText, text, 0);
        return false;
    }
    {
        std::lock_guard<std::mutex> sendLock(sendMutex);
        std::lock_guard<std::mutex> lock(stateMutex);
        // Checked under the same locks that stop takes, so either stop sees socketFd and shuts it
        // down, or this branch sees the flag and closes the descriptor.
        if (stopRequested) {
            ::close(fd);
            return false;
        }
        socketFd = fd;
        peer = peerText;
        vehicleAddress = assignment->address;
        brokerHost = endpoint->host;
        brokerName = discoveredName;
        // Anything left from an earlier stream must never be sent on the new one.
        sendQueue.clear();
        sendQueueOffset = 0;
        sendQueueBytes = 0;
        if (isoTp) {
            bridge = std::make_shared<enet::IsoTpBridge>(
                [this](uint32_t id, bool extended, std::vector<uint8_t> bytes) {
                    sendBrokerPacket(id, extended, enet::BrokerPacket::kindIsoTpPdu, std::move(bytes));
                },
                [this](uint32_t id, bool extended, std::vector<uint8_t> bytes) {
                    writeCanFrame(id, extended, std::move(bytes));
                });
        }
        lastErrorText.clear();
    }
    emitEvent("connection_opened", peerText, "ENET broker stream connected", 0);
    stream(fd);
    {
        std::lock_guard<std::mutex> sendLock(sendMutex);
        // Does nothing if stop or a failed send has already given the descriptor up.
        endStreamLocked(fd);
        std::lock_guard<std::mutex> lock(stateMutex);
        if (peer == peerText) peer.clear();
        bridge.reset();
    }
    ::close(fd);
    emitEvent("connection_closed", peerText, "ENET broker stream disconnected", 0);
    return false;
}

// The caller must hold sendMutex. Only the currently published descriptor is retired, so a second
// call does nothing. shutdown wakes the poll in stream; cycle closes the descriptor afterwards.
void ENETBrokerClient::endStreamLocked(int fd) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (socketFd != fd) return;
    ::shutdown(fd, SHUT_RDWR);
    socketFd = -1;
    sendQueue.clear();
    sendQueueOffset = 0;
    sendQueueBytes = 0;
}

// Polls for input, and for output too when packets are queued. The wait is shortened to the
// bridge's next due time, for example 3.2 ms ahead gives ceil 4 ms, and a past time gives 0. After
// each wake the bridge services due work, queued output is flushed, and received bytes are added
// to inbound. A packet is cut off only when headerSize plus its announced length is present; a
// partial tail waits for the next recv. The loop returns on hang-up, socket or decode error, or
// once fd is no longer current.
void ENETBrokerClient::stream(int fd) {
    std::vector<uint8_t> inbound;
    std::vector<uint8_t> block(65536);
    while (!stopRequested) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (socketFd != fd) return;  // a failed send or stop gave the stream up
        }
        const std::shared_ptr<enet::IsoTpBridge> activeBridge = currentBridge();
        auto wait = readWait;
        if (activeBridge) {
            std::lock_guard<std::recursive_mutex> busLock(bus->mutex);
            if (const auto due = activeBridge->nextDue()) {
                const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
                wait = std::clamp(untilDue, std::chrono::milliseconds(0), readWait);
            }
        }
        bool wantWrite;
        {
            std::lock_guard<std::mutex> sendLock(sendMutex);
            wantWrite = !sendQueue.empty();
        }
        pollfd waitFor{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) return;
        if (activeBridge) {
            std::lock_guard<std::recursive_mutex> busLock(bus->mutex);
            activeBridge->serviceDue();
        }
        // A timeout only served the bridge timers; there is nothing to read or write.
        if (ready <= 0) continue;
        if ((waitFor.revents & POLLOUT) != 0 && !flushSendQueue(fd)) return;
        if ((waitFor.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t received;
        do {
            received = ::recv(fd, block.data(), block.size(), 0);
        } while (received < 0 && errno == EINTR);
        // A wake-up without data is not treated as an end of stream.
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero bytes means the broker closed the stream.
        if (received <= 0) return;
        inbound.insert(inbound.end(), block.begin(), block.begin() + received);
        size_t consumed = 0;
        while (inbound.size() - consumed >= enet::BrokerPacket::headerSize && !stopRequested) {
            const size_t length = enet::BrokerPacket::announcedLength(inbound.data() + consumed);
            const size_t total = enet::BrokerPacket::headerSize + length;
            if (inbound.size() - consumed < total) break;
            enet::BrokerPacket packet;
            try {
                packet = enet::BrokerPacket::decode(std::vector<uint8_t>(
                    inbound.begin() + static_cast<std::ptrdiff_t>(consumed),
                    inbound.begin() + static_cast<std::ptrdiff_t>(consumed + total)));
            } catch (const enet::BrokerPacketError& error) {
                setError(error.what());
                return;
            }
            consumed += total;
            countRx(enet::BrokerPacket::headerSize + packet.payload.size());
            dispatchPacket(packet);
        }
        // Consumed bytes are erased once per recv, not once per packet.
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
}

// A packet of the other mode's kind, or with an identifier of 2^29 or more, only sets lastError
// and is dropped; the stream continues. Raw packets go straight to the bus, and ISO-TP packets go
// to the bridge under the bus mutex.
void ENETBrokerClient::dispatchPacket(const enet::BrokerPacket& packet) {
    const uint8_t expected = isoTp ? enet::BrokerPacket::kindIsoTpPdu : enet::BrokerPacket::kindCanFrame;
    if (packet.kind != expected) {
        setError("ENET broker packet mode mismatch");
        return;
    }
    if (packet.id >= kIdLimit) {
        setError("CAN arbitration id exceeds 29-bit range");
        return;
    }
    if (!isoTp) {
        writeCanFrame(packet.id, packet.extended, packet.payload);
        return;
    }
    const std::shared_ptr<enet::IsoTpBridge> activeBridge = currentBridge();
    // Between streams no bridge exists, and the PDU is dropped.
    if (!activeBridge) return;
    // The bus mutex serialises the bridge with feed on the bus thread.
    std::lock_guard<std::recursive_mutex> busLock(bus->mutex);
    activeBridge->enqueueRemotePdu(packet.id, packet.extended, packet.payload);
}

void ENETBrokerClient::feed(const CANFrame& frame, VirtualBus&) {
    if (isoTp) {
        if (const std::shared_ptr<enet::IsoTpBridge> activeBridge = currentBridge()) {
            activeBridge->handleLocalFrame(frame);
        }
        return;
    }
    // An identifier above 0x7FF, such as 0x18DAF110, is sent flagged as extended whatever the
    // frame says.
    sendBrokerPacket(frame.id, frame.extended || frame.id > 0x7FF, enet::BrokerPacket::kindCanFrame,
                     frame.payload());
}

// Sends directly when nothing is queued. If the socket takes only part of a packet, the rest is
// queued: for example, a 30-byte packet with 12 bytes taken sets sendQueueOffset 12 and
// sendQueueBytes 18, and stream flushes it on POLLOUT. When something is already queued, the whole
// packet is appended behind it, unless that would exceed maxQueuedSendBytes; in that case the
// stream ends with ENOBUFS. Without a socket the packet is dropped.
void ENETBrokerClient::sendBrokerPacket(uint32_t id, bool extended, uint8_t kind, std::vector<uint8_t> payload) {
    enet::BrokerPacket packet;
    packet.kind = kind;
    packet.extended = extended;
    packet.id = id;
    packet.timestamp = wallClockMicros();
    packet.payload = std::move(payload);
    // encode runs before any lock, so its exception for a payload over 65535 bytes leaves the
    // queue untouched.
    std::vector<uint8_t> bytes = packet.encode();
    const size_t size = bytes.size();

    std::lock_guard<std::mutex> sendLock(sendMutex);
    int fd;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        fd = socketFd;
    }
    if (fd < 0) return;
    auto fail = [&](int error) {
        errno = error;
        setError(socketError("send ENET broker packet"));
        // sendMutex is already held here, as endStreamLocked requires.
        endStreamLocked(fd);
    };
    if (!sendQueue.empty()) {
        // Order is kept: behind what the socket has not taken yet.
        if (sendQueueBytes + size > maxQueuedSendBytes) {
            fail(ENOBUFS);
            return;
        }
        sendQueueBytes += size;
        sendQueue.push_back(std::move(bytes));
        // A queued packet is counted as sent at the moment it is queued.
        countTx(size);
        return;
    }
    size_t offset = 0;
    while (offset < size) {
        const ssize_t sent = ::send(fd, bytes.data() + offset, size - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            offset += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The run thread sends the rest when the socket takes it.
            sendQueueOffset = offset;
            sendQueueBytes = size - offset;
            sendQueue.push_back(std::move(bytes));
            break;
        }
        // A send that takes nothing without an error is treated as a broken pipe.
        fail(sent == 0 ? EPIPE : errno);
        return;
    }
    countTx(size);
}

// Runs on the stream thread when POLLOUT is reported. It sends queued packets in order and resumes
// the front one at sendQueueOffset, for example bytes 12 to 29 of a 30-byte packet. It returns
// true when the queue is empty or the socket is full again. It returns false after a send error,
// or if the stream was already given up, and that makes stream return.
bool ENETBrokerClient::flushSendQueue(int fd) {
    std::lock_guard<std::mutex> sendLock(sendMutex);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (socketFd != fd) return false;
    }
    while (!sendQueue.empty()) {
        const std::vector<uint8_t>& front = sendQueue.front();
        const ssize_t sent = ::send(fd, front.data() + sendQueueOffset, front.size() - sendQueueOffset,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            sendQueueOffset += static_cast<size_t>(sent);
            sendQueueBytes -= static_cast<size_t>(sent);
            if (sendQueueOffset == front.size()) {
                sendQueue.pop_front();
                sendQueueOffset = 0;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        errno = sent == 0 ? EPIPE : errno;
        setError(socketError("send ENET broker packet"));
        endStreamLocked(fd);
        return false;
    }
    return true;
}

// bus is read under stateMutex because stop clears it. Frames from the bridge are zero-padded to 8
// bytes, so 3 data bytes become 3 bytes followed by five 0x00. Raw payloads longer than 8 bytes
// are cut to 8, and shorter ones keep their length.
void ENETBrokerClient::writeCanFrame(uint32_t id, bool extended, std::vector<uint8_t> data) {
    VirtualBus* target;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        target = bus;
    }
    if (target == nullptr) return;
    if (isoTp) data.resize(8, 0x00);
    else if (data.size() > 8) data.resize(8);
    CANFrame frame = CANFrame::classic(id, data);
    // An identifier beyond 11 bits can only travel in an extended frame,
    // whatever flag the broker packet or the bridge gave it.
    frame.extended = extended || id > 0x7FF;
    target->receiveFrom(*this, frame);
}

}  // namespace karv::desktop
