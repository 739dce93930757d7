#pragma once

// Helpers shared by the server tests: a virtual bus with emulated UDS ECUs
// whose timers run on a background thread, and small blocking socket clients
// whose every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/CANTraceEntry.h"
#include "model/Clock.h"
#include "model/ServiceTelemetry.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"
#include "spec/LoadedRuntime.h"
#include "spec/PresetLoader.h"

namespace karv::nettest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EcuConfig {
    std::string name;
    uint32_t request = 0x7E0;
    uint32_t reply = 0x7E8;
    std::vector<uint32_t> auxiliary;
    std::string vin = "WBA0TEST000000001";
    uint32_t slowIdentifierDelayMs = 200;  // identifier 0xF18C answers this late
};

// A UDS ECU that answers 0x22 for F190 (the VIN, a multi-frame answer),
// F18C (a serial number, answered late so response-pending answers come
// first) and 0x3E tester present.
inline std::unique_ptr<UDSECU> makeEcu(const EcuConfig& config, const Clock& clock) {
    UDSSession session;
    session.request = config.request;
    session.reply = config.reply;
    session.auxiliary = config.auxiliary;
    session.p2ServerMax = 0.05;
    session.p2extServerMax = 2.0;
    UDSIdentifier vin;
    vin.id = 0xF190;
    vin.name = "VIN";
    vin.bytes = ascii(config.vin);
    session.identifiers[vin.id] = vin;
    UDSIdentifier serial;
    serial.id = 0xF18C;
    serial.name = "Serial";
    serial.bytes = ascii("SN-" + config.name);
    serial.delayMs = config.slowIdentifierDelayMs;
    session.identifiers[serial.id] = serial;
    return std::make_unique<UDSECU>(config.name, std::move(session), &clock);
}

// A bus with ECUs attached and a thread that runs its timed tasks.
class BusRig {
public:
    // ECUs built directly from the configurations.
    explicit BusRig(const std::vector<EcuConfig>& configs) {
        for (const EcuConfig& config : configs) {
            vehicle.participants.push_back(makeEcu(config, clock));
        }
        run();
    }
    // ECUs loaded from a vehicle file.
    explicit BusRig(const std::filesystem::path& vehicleFile)
        : vehicle(PresetLoader::loadVehicle(vehicleFile, clock)) {
        run();
    }
    ~BusRig() {
        done = true;
        timers.join();
        for (auto& participant : vehicle.participants) bus.detach(*participant);
    }
    BusRig(const BusRig&) = delete;
    BusRig& operator=(const BusRig&) = delete;

    // Reply identifier -> request identifier of every UDS ECU, as a front
    // end's reply routes want them.
    std::map<uint32_t, uint32_t> replyRoutes() const {
        std::map<uint32_t, uint32_t> routes;
        for (const UDSECU* ecu : vehicle.udsEcus()) routes[ecu->session.reply] = ecu->session.request;
        return routes;
    }
    std::set<uint16_t> requestIdentifiers() const {
        std::set<uint16_t> targets;
        for (const UDSECU* ecu : vehicle.udsEcus()) targets.insert(static_cast<uint16_t>(ecu->session.request));
        return targets;
    }

    // Frames handed in from outside the ECUs (what a front end sent).
    std::vector<CANFrame> framesIntoBus() {
        std::vector<CANFrame> frames;
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        for (const CANTraceEntry& entry : bus.traceSnapshot()) {
            if (entry.direction == TraceDirection::Tx) frames.push_back(entry.frame);
        }
        return frames;
    }

    SystemClock clock;
    VirtualBus bus;
    LoadedRuntime vehicle;

private:
    void run() {
        for (auto& participant : vehicle.participants) bus.attach(*participant);
        timers = std::thread([this] {
            while (!done) {
                bus.serviceDue(clock.seconds());
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    std::atomic<bool> done{false};
    std::thread timers;
};

// Records every telemetry event of a service.
class EventLog {
public:
    void attach(ServiceTelemetry& service) {
        service.setEventSink([this](const ServiceEvent& event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        });
    }
    std::vector<ServiceEvent> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const ServiceEvent& event : snapshot()) out.push_back(event.kind);
        return out;
    }
    size_t count(const std::string& kind) const {
        size_t n = 0;
        for (const ServiceEvent& event : snapshot()) n += event.kind == kind ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // Waits (bounded) until an event of this kind has been recorded.
    bool waitFor(const std::string& kind, std::chrono::milliseconds limit = 20000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(kind) > 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    mutable std::mutex mutex;
    std::vector<ServiceEvent> events;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// A blocking TCP tester connection; reads give up after a time limit.
class TcpClient {
public:
    // A receive buffer size other than 0 is fixed before connecting (a tester
    // that reads slowly).
    explicit TcpClient(uint16_t port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        const sockaddr_in address = loopback(port);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~TcpClient() { close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send(const Bytes& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes, or nothing when they do not arrive in time or the peer closes.
    std::optional<Bytes> read(size_t n, std::chrono::milliseconds limit = 3000ms) {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd waitFor{fd, POLLIN, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            uint8_t chunk[4096];
            const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }
    // One message whose header of `headerSize` bytes holds, at `lengthOffset`,
    // the big-endian length of what follows it.
    std::optional<Bytes> readMessage(size_t headerSize, size_t lengthOffset, std::chrono::milliseconds limit) {
        auto header = read(headerSize, limit);
        if (!header) return std::nullopt;
        const uint8_t* field = header->data() + lengthOffset;
        const uint32_t length =
            (uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) | (uint32_t(field[2]) << 8) | uint32_t(field[3]);
        auto rest = read(length, limit);
        if (!rest) return std::nullopt;
        return concat(*header, *rest);
    }
    // One DoIP message (header and payload).
    std::optional<Bytes> readDoIP(std::chrono::milliseconds limit = 3000ms) { return readMessage(8, 4, limit); }
    // One HSFZ message (length, control word, the rest).
    std::optional<Bytes> readHSFZ(std::chrono::milliseconds limit = 3000ms) { return readMessage(6, 0, limit); }
    // True when nothing arrives within the window (the peer may stay open).
    bool silentFor(std::chrono::milliseconds window) {
        pollfd waitFor{fd, POLLIN, 0};
        return ::poll(&waitFor, 1, static_cast<int>(window.count())) == 0;
    }
    // True when the peer closed the connection within the limit.
    bool closedByPeer(std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd waitFor{fd, POLLIN, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) return false;
            uint8_t chunk[256];
            const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0) return true;
        }
    }

    int fd = -1;
    bool connected = false;
};

// Sends one datagram to 127.0.0.1:port and waits (bounded) for one answer.
inline std::optional<Bytes> udpExchange(uint16_t port, const Bytes& request,
                                        std::chrono::milliseconds limit = 1000ms) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = loopback(port);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    std::optional<Bytes> answer;
    pollfd waitFor{fd, POLLIN, 0};
    if (::poll(&waitFor, 1, static_cast<int>(limit.count())) > 0) {
        uint8_t buffer[1024];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got >= 0) answer = Bytes(buffer, buffer + got);
    }
    ::close(fd);
    return answer;
}

// Waits (bounded) until a condition holds.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

}  // namespace karv::nettest
