/*
 * Exercises the networking service's static socket helpers on real sockets: TCP listeners, UDP
 * sockets and the error text they throw. Tests pass port 0 so the kernel picks a port, then read
 * the actual binding back with getsockname. Failure cases compare the exception text exactly and
 * count open descriptors before and after, showing that a failed call leaves nothing open.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/NetworkingService.h"

namespace {

using karv::desktop::NetworkingService;

// Returns the port the socket is actually bound to, converted from network byte order; the EXPECT
// reports a failed getsockname instead of passing a zeroed port on silently.
uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
}

std::string boundHost(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

// Counts the descriptors 0 to 1023 that fcntl accepts. Comparing two counts shows whether a call
// leaked a socket, as long as nothing else opens or closes descriptors in between.
int openDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            ++count;
        }
    }
    return count;
}

// Returns the what() text of a thrown runtime_error, or a marker text when nothing is thrown so
// the comparison fails visibly; other exception types propagate.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no exception)";
}

TEST(NetworkingService, ListenerOnPortZeroReportsTheChosenPort) {
    uint16_t port = 0;
    // The port argument is in-out: passed as 0, it comes back holding the port the kernel
    // assigned.
    const int fd = NetworkingService::openTcpListener("127.0.0.1", port, 1, "Test TCP");
    ASSERT_GE(fd, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(boundPort(fd), port);
    EXPECT_EQ(boundHost(fd), "127.0.0.1");
    // The listener is created with close-on-exec set.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // A client can connect to it.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(client);
    ::close(fd);
}

TEST(NetworkingService, SecondListenerOnTheSamePortFailsWithTheBindText) {
    uint16_t port = 0;
    const int first = NetworkingService::openTcpListener("127.0.0.1", port, 1, "HSFZ TCP");
    const uint16_t chosen = port;
    const int before = openDescriptors();
    // The second call reuses the now non-zero port, so the bind collides. The expected text is
    // "bind", the service name, host:port, then the strerror text of EADDRINUSE.
    const std::string message =
        messageOf([&] { NetworkingService::openTcpListener("127.0.0.1", port, 1, "HSFZ TCP"); });
    EXPECT_EQ(message, "bind HSFZ TCP 127.0.0.1:" + std::to_string(chosen) + ": " + std::strerror(EADDRINUSE));
    EXPECT_EQ(port, chosen) << "a non-zero port is left unchanged";
    EXPECT_EQ(openDescriptors(), before) << "a failed call leaves nothing open";
    ::close(first);
}

TEST(NetworkingService, HostMustBeADottedIPv4Address) {
    // Host names, IPv6 text and a three-part address are each rejected with the same message form,
    // nothing stays open, and the port stays 0.
    for (const std::string host : {"localhost", "", "::1", "1.2.3"}) {
        uint16_t port = 0;
        const int before = openDescriptors();
        EXPECT_EQ(messageOf([&] { NetworkingService::openTcpListener(host, port, 1, "DoIP TCP"); }),
                  "invalid DoIP TCP host IPv4 address: " + host);
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(port, 0);
    }
}

// The socket binds every interface, so the test runs only where every
// interface is loopback: inside a private network namespace, which its own
// CTest entry provides (KARV_PRIVATE_NETWORK=1 under unshare -rn).
TEST(NetworkingService, DatagramSocketBindsEveryInterface) {
    // Skipped unless the variable marks a private network namespace.
    if (std::getenv("KARV_PRIVATE_NETWORK") == nullptr) GTEST_SKIP() << "runs inside a private network namespace";
    uint16_t port = 0;
    const int fd = NetworkingService::openUdpSocket(port, true, "DoIP UDP");
    ASSERT_GE(fd, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(boundPort(fd), port);
    EXPECT_EQ(boundHost(fd), "0.0.0.0");
    int broadcast = 0;
    socklen_t length = sizeof(broadcast);
    ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &length);
    EXPECT_EQ(broadcast, 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    uint16_t plainPort = 0;
    // With the broadcast flag false, SO_BROADCAST must read back as off.
    const int plain = NetworkingService::openUdpSocket(plainPort, false, "HSFZ UDP");
    ::getsockopt(plain, SOL_SOCKET, SO_BROADCAST, &broadcast, &length);
    EXPECT_EQ(broadcast, 0);
    ::close(plain);
}

TEST(NetworkingService, DatagramBindFailureNamesOnlyTheService) {
    // A port taken by a socket without address reuse cannot be bound again.
    // Held on loopback: the wildcard bind of the same port still collides with it.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    uint16_t port = boundPort(holder);
    const int before = openDescriptors();
    // Unlike the TCP text, the UDP bind error names only the service, with no host or port.
    EXPECT_EQ(messageOf([&] { NetworkingService::openUdpSocket(port, false, "HSFZ UDP"); }),
              std::string("bind HSFZ UDP: ") + std::strerror(EADDRINUSE));
    EXPECT_EQ(openDescriptors(), before);
    ::close(holder);
}

TEST(NetworkingService, SocketErrorText) {
    // socketError returns the exception rather than throwing it; its text is the context, a colon,
    // then strerror of the given errno.
    EXPECT_STREQ(NetworkingService::socketError("listen ELM327", ECONNREFUSED).what(),
                 (std::string("listen ELM327: ") + std::strerror(ECONNREFUSED)).c_str());
}

}  // namespace
