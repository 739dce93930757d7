#pragma once

// Small socket steps the two Nodalink services share.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace karv::nodalink::sockets {

inline void shutdownFd(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

inline void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Close-on-exec and no Nagle delay for an accepted client; optionally non-blocking.
inline void prepareClient(int fd, bool nonBlocking) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (nonBlocking) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// The IPv4 address of an accepted peer (no port), or "unknown".
inline std::string peerAddress(const sockaddr_in& address, socklen_t length) {
    char text[INET_ADDRSTRLEN] = {};
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in)) || address.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) {
        return "unknown";
    }
    return text;
}

}  // namespace karv::nodalink::sockets
