/*
 * Gives the client tests a loopback HTTP server for port requests, a stream listener, and helpers
 * that speak broker packets over raw sockets. FakeBroker's constructor opens both listeners,
 * primes the answer with its own stream port, then starts a thread that accepts and handles HTTP
 * connections one at a time; answer settings and the list of seen requests are shared with the
 * test thread under one mutex. Stream connections are accepted on the test thread through
 * acceptStream, which keeps each descriptor for closing at destruction. sendPacket, readExactly,
 * readPacket and closedByPeer work on such descriptors with poll-bounded waits.
 */
#pragma once

// An ENET service broker stand-in on 127.0.0.1: a small HTTP server that
// answers every port request with a prepared status and body (or an answer
// that never ends), and a listener for the packet stream that the test
// accepts from when it wants, reading and writing broker packets itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/enet/BrokerPacket.h"

namespace karv::nettest {

// Binding port 0 lets the kernel choose a free port, read back with getsockname; the receive
// buffer is set before listen, so accepted sockets start with it.
inline int listenLoopback(uint16_t& port, int backlog, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

struct PortRequest {
    std::string method;
    std::string path;
    std::string contentLength;  // as sent, empty when absent
    // Taken once the headers are in, so gaps between records measure the client's retry pause.
    std::chrono::steady_clock::time_point at;
};

class FakeBroker {
public:
    // The default answer names this broker's own stream port, so a client connects without further
    // setup; the thread starts last, after both listeners exist.
    explicit FakeBroker(int streamReceiveBuffer = 0) {
        httpFd = listenLoopback(httpPort, 16);
        streamListenFd = listenLoopback(streamPort, 16, streamReceiveBuffer);
        answerPorts(streamPort, 50002);
        server = std::thread([this] { serve(); });
    }
    // done makes serve leave within its 20 ms poll and stops an endless answer; the join comes
    // before the descriptors close so the thread never uses a closed one.
    ~FakeBroker() {
        done = true;
        server.join();
        ::close(httpFd);
        ::close(streamListenFd);
        for (const int fd : accepted) ::close(fd);
    }
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(httpPort); }

    // Also ends any endless mode, so the next request gets this status and body.
    void answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        httpStatus = status;
        httpBody = body;
        endless = false;
    }
    // Builds the JSON shape the client reads: a vehicle and a tester object, each with ip and
    // port.
    void answerPorts(uint16_t vehicle, uint16_t tester, const std::string& vehicleIp = "127.0.0.1") {
        answer(200, "{\"vehicle\":{\"ip\":\"" + vehicleIp + "\",\"port\":" + std::to_string(vehicle) +
                        "},\"tester\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(tester) + "}}");
    }
    // An answer whose body never ends (until the client gives up).
    void answerEndlessly() {
        std::lock_guard<std::mutex> lock(mutex);
        endless = true;
    }
    // Returns a copy, so the caller reads it without holding the lock.
    std::vector<PortRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Polls every 5 ms; unlike waitUntil it does not check again after the deadline.
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = 20000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The next stream connection, or -1.
    int acceptStream(std::chrono::milliseconds limit = 20000ms) {
        // Returns -1 when nothing connects within the limit; accepted descriptors are closed by
        // the destructor.
        pollfd waitFor{streamListenFd, POLLIN, 0};
        if (::poll(&waitFor, 1, static_cast<int>(limit.count())) <= 0) return -1;
        const int fd = ::accept4(streamListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted.push_back(fd);
        return fd;
    }

    uint16_t httpPort = 0;
    uint16_t streamPort = 0;

private:
    // One connection at a time: while an endless answer runs, further requests wait in the
    // backlog.
    void serve() {
        while (!done) {
            pollfd waitFor{httpFd, POLLIN, 0};
            if (::poll(&waitFor, 1, 20) <= 0) continue;
            const int fd = ::accept4(httpFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }

    // Reads only until the blank line that ends the headers, or for 3 s; a body is never read. A
    // peer that closes first leaves no record, while a timeout still records what arrived.
    void handle(int fd) {
        std::string request;
        const auto end = std::chrono::steady_clock::now() + 3s;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd waitFor{fd, POLLIN, 0};
            if (::poll(&waitFor, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        PortRequest record;
        record.at = std::chrono::steady_clock::now();
        // Method is the text before the first space, path the text up to the second space.
        const size_t space = request.find(' ');
        record.method = request.substr(0, space);
        record.path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        const size_t header = request.find("Content-Length: ");
        if (header != std::string::npos) {
            // 16 is the length of "Content-Length: "; the match is case-sensitive.
            record.contentLength = request.substr(header + 16, request.find("\r\n", header) - header - 16);
        }
        int status;
        std::string body;
        bool forever;
        {
            // Recording and copying the settings in one locked step keeps a concurrent answer()
            // from mixing old and new values.
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(record);
            status = httpStatus;
            body = httpBody;
            forever = endless;
        }
        if (forever) {
            // No Content-Length and Connection close, so the body runs until the connection ends.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string chunk(16384, ' ');
            // 16 KiB of spaces per send until the client closes (send fails) or the broker shuts
            // down.
            while (!done && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            return;
        }
        // Content-Length lets the client read exactly the body; the reason phrase is not checked.
        const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int httpFd = -1;
    int streamListenFd = -1;
    std::vector<int> accepted;
    std::thread server;
    std::atomic<bool> done{false};
    mutable std::mutex mutex;
    int httpStatus = 200;
    std::string httpBody;
    bool endless = false;
    std::vector<PortRequest> seen;
};

// Broker packets over an accepted stream.
inline bool sendPacket(int fd, const enet::BrokerPacket& packet) {
    // A short send counts as failure.
    const Bytes bytes = packet.encode();
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One deadline covers all polls; each recv asks only for the bytes still missing, so data after
// them stays in the socket. Timeout, close or error return nullopt and drop the partial data.
inline std::optional<Bytes> readExactly(int fd, size_t n, std::chrono::milliseconds limit) {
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

inline std::optional<enet::BrokerPacket> readPacket(int fd, std::chrono::milliseconds limit = 3000ms) {
    auto header = readExactly(fd, enet::BrokerPacket::headerSize, limit);
    if (!header) return std::nullopt;
    // Header and payload each get the full limit, so one packet may take up to twice it.
    auto payload = readExactly(fd, enet::BrokerPacket::announcedLength(header->data()), limit);
    if (!payload) return std::nullopt;
    return enet::BrokerPacket::decode(concat(*header, *payload));
}

// True when the peer closed (or reset) the stream within the limit.
inline bool closedByPeer(int fd, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t chunk[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd waitFor{fd, POLLIN, 0};
        if (::poll(&waitFor, 1, 50) <= 0) continue;
        // A recv of 0 or an error means closed; data that still arrives is discarded and waiting
        // goes on.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
}

}  // namespace karv::nettest
