// Loopback stand-ins for vehicles that answer vehicle discovery.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "karv/analysis/VehicleDiscovery.h"

namespace karv::desktop::discoverytest {

using Bytes = std::vector<uint8_t>;

// A responder on 127.0.0.x at the transport's UDP port, played by the test.
class Responder {
public:
    // Binds a UDP socket to the given 127.0.0.x host and port. Failure does not throw: `bound`
    // records whether `bind` worked. `SO_REUSEADDR` lets consecutive tests bind the same port
    // again.
    Responder(const char* host, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Responder() { ::close(fd); }

    // Waits for one datagram; returns it with the sender.
    std::optional<std::pair<Bytes, sockaddr_in>> receive(int timeoutMs = 3000) {
        // Any result other than exactly one ready descriptor, whether a timeout or an error,
        // yields `nullopt`.
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) != 1) return std::nullopt;
        // Datagrams longer than 1024 bytes are cut to the buffer size.
        uint8_t buffer[1024];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        return std::make_pair(Bytes(buffer, buffer + n), from);
    }
    void reply(const sockaddr_in& to, const Bytes& datagram) const {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd = -1;
    bool bound = false;
};

// A loopback record for `VehicleDiscovery`, with the broadcast address chosen per test and
// link-local false.
inline EthernetAddress loopbackRecord(const char* broadcast) {
    return EthernetAddress{"lo", "127.0.0.1", broadcast, ::if_nametoindex("lo"), false};
}

// Builds a DoIP header and an identification payload. The 32-bit length field takes only the low
// byte of `length`. A 17-character VIN and a 6-byte EID give 17+2+6+6+1 = 32 payload bytes, 40 in
// all. `length` 33 appends one more zero byte; any other value leaves the bytes as built, so a
// mismatch can be tested.
inline Bytes doipAnswer(const std::string& vin, uint16_t logical, Bytes eid, uint8_t version = 0x02, uint32_t length = 32) {
    // The second byte is the inverse of the version, e.g. 0x02 gives 0xFD.
    Bytes datagram{version, static_cast<uint8_t>(version ^ 0xFF), 0x00, 0x04, 0, 0, 0, static_cast<uint8_t>(length)};
    datagram.insert(datagram.end(), vin.begin(), vin.end());
    datagram.push_back(static_cast<uint8_t>(logical >> 8));
    datagram.push_back(static_cast<uint8_t>(logical));
    datagram.insert(datagram.end(), eid.begin(), eid.end());
    datagram.insert(datagram.end(), 6, 0x00);  // GID
    datagram.push_back(0x00);
    if (length == 33) datagram.push_back(0x00);
    return datagram;
}

// A six-byte header: a four-byte length with only the low byte set, so text over 255 bytes wraps,
// then control word 0x0011, followed by the text.
inline Bytes hsfzAnswer(const std::string& text) {
    Bytes datagram{0, 0, 0, static_cast<uint8_t>(text.size()), 0x00, 0x11};
    datagram.reserve(6 + text.size());
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

}  // namespace karv::desktop::discoverytest
