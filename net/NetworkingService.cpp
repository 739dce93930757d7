/*
 * Opens the IPv4 sockets the front ends use. Both openers create a close-on-exec socket, set
 * SO_REUSEADDR, parse the dotted address and bind. When port 0 was asked for, they report the
 * system-chosen port back through the reference, and the TCP opener then starts listening. On any
 * failure of parsing, binding or listening, the descriptor is closed before the exception is
 * thrown, so a caller only receives a bound socket.
 */
#include "net/NetworkingService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace karv::desktop {

namespace {

// Lets a restarted service bind its port again while earlier connections on that port are still in
// TIME_WAIT.
void setReuseAddress(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

// Reads back the port the system chose; leaves `port` at 0 when that fails.
void readBoundPort(int fd, uint16_t& port) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port = ntohs(bound.sin_port);
    }
}

}  // namespace

std::runtime_error NetworkingService::socketError(const std::string& text, int error) {
    // std::strerror supplies the system's text for the code, so EADDRINUSE appends something like
    // "Address already in use".
    return std::runtime_error(text + ": " + std::strerror(error));
}

int NetworkingService::openTcpListener(const std::string& host, uint16_t& port, int backlog,
                                       const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw socketError("socket " + name, errno);
    }
    setReuseAddress(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("invalid " + name + " host IPv4 address: " + host);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw socketError("bind " + name + " " + host + ":" + std::to_string(port), error);
    }
    // Read after bind, once the system has assigned the port, so the caller learns the real port
    // even though listen has not run yet.
    if (port == 0) {
        readBoundPort(fd, port);
    }
    if (::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        throw socketError("listen " + name, error);
    }
    return fd;
}

int NetworkingService::openUdpSocket(uint16_t& port, bool broadcast, const std::string& name,
                                     const std::string& bindAddress) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw socketError("socket " + name, errno);
    }
    setReuseAddress(fd);
    // Without SO_BROADCAST, sending to a broadcast address is refused by the system.
    if (broadcast) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("invalid " + name + " host IPv4 address: " + bindAddress);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        throw socketError("bind " + name, error);
    }
    if (port == 0) {
        readBoundPort(fd, port);
    }
    return fd;
}

}  // namespace karv::desktop
