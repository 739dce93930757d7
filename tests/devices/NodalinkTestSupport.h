#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/nodalink/PDU.h"

namespace karv::testing {

// A scripted Nodalink adapter on 127.0.0.1, an ephemeral port: accepts
// clients one after another, records every PDU it receives and answers by a
// handler (the default one behaves like a cooperative adapter).
class FakeNodalinkAdapter {
public:
    using PDU = nodalink::PDU;
    // Gives the replies to one request; may also push bytes itself.
    using Handler = std::function<std::vector<PDU>(const PDU&)>;

    FakeNodalinkAdapter() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("fake Nodalink adapter cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeNodalinkAdapter() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    uint16_t port() const { return port_; }
    std::string selector() const { return "nodalink:127.0.0.1:" + std::to_string(port_); }

    void setHandler(Handler h) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(h);
    }
    // The cooperative answers.
    static std::vector<PDU> standardReply(const PDU& request) {
        using nodalink::PDUType;
        switch (static_cast<PDUType>(request.type)) {
            case PDUType::Ping: return {PDU(PDUType::PingReply, request.payload)};
            case PDUType::OpenChannel:
            case PDUType::OpenFDChannel: return {PDU(PDUType::ChannelOpened, {0})};
            case PDUType::CloseChannel: return {PDU(PDUType::ChannelClosed, {0})};
            case PDUType::SetArbitration:
            case PDUType::Send: return {PDU(PDUType::Ack)};
            case PDUType::Identify: return {PDU::info("Orvelle-Works", "Nodalink", "NLFAKE", "0000000000AB", "1.0")};
            case PDUType::Query:
                return {PDU(PDUType::QueryReply,
                            bytesOf(R"({"supported":true,"stale":false,"state":"error-active","tx_error_counter":0})"))};
            default: return {PDU(PDUType::Failure)};
        }
    }
    static std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

    std::vector<PDU> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<PDU> receivedOfType(nodalink::PDUType t) {
        std::vector<PDU> out;
        for (const auto& p : received())
            if (p.is(t)) out.push_back(p);
        return out;
    }
    std::string rawReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
        raw_.clear();
    }
    int connections() const { return connections_.load(); }
    // Writes bytes to the connected client (waits for one). The lock is held
    // while sending, since the adapter's thread closes a socket only under it.
    void push(const std::vector<uint8_t>& bytes) {
        const std::unique_lock<std::mutex> lock = waitForClient();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void push(const PDU& pdu) { push(pdu.frame()); }
    // Ends the current client's connection. The socket is only shut down
    // here: the adapter's thread may be in recv() on it, and closes it itself.
    void dropClient() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
            client_ = -1;
        }
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }

private:
    // The lock, once a client is connected.
    std::unique_lock<std::mutex> waitForClient() {
        for (int i = 0; i < 5000; ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (client_ >= 0) return lock;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("no Nodalink client connected");
    }

    // Closes the connection this thread serves; client_ names it until
    // dropClient() or the end of the connection clears it.
    void closeClient(int& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ == client) client_ = -1;
        ::close(client);
        client = -1;
    }

    void run() {
        std::vector<uint8_t> buffer;
        int client = -1;
        while (!stop_) {
            {
                // A connection that dropClient() shut down.
                std::lock_guard<std::mutex> lock(mutex_);
                if (client >= 0 && client_ != client) {
                    ::close(client);
                    client = -1;
                }
            }
            if (client < 0) {
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0) continue;
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Small PDUs go out at once, as from the adapter: without this, a
                // push right after a reply waits for the client's delayed ACK.
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                buffer.clear();
                client = fd;
                std::lock_guard<std::mutex> lock(mutex_);
                client_ = fd;
                ++connections_;
                continue;
            }
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closeClient(client);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                raw_.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (buffer.size() >= 4) {
                const size_t total = 4 + ((size_t(buffer[2]) << 8) | buffer[3]);
                if (buffer.size() < total) break;
                const PDU request = PDU::fromBytes(std::vector<uint8_t>(buffer.begin(), buffer.begin() + total));
                buffer.erase(buffer.begin(), buffer.begin() + total);
                Handler h;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(request);
                    h = handler_;
                }
                for (const PDU& reply : h ? h(request) : standardReply(request)) {
                    const auto bytes = reply.frame();
                    ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                }
            }
        }
        if (client >= 0) closeClient(client);
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    int client_ = -1;
    Handler handler_;
    std::vector<PDU> received_;
    std::string raw_;
};

}  // namespace karv::testing
