/*
 * Serves newline-delimited JSON requests on a loopback TCP socket for tests. The ScriptedNode
 * constructor binds and starts an accept thread. Each accepted connection gets its own worker,
 * which reads exactly one request line and logs it, along with the bytes that follow for
 * apply_bundle_upload. The worker then hands the request to the handler with a NodeConnection for
 * answering and closes the socket. Workers and the test share the request and payload logs under
 * one mutex, and stop, also run by the destructor, ends every thread before the socket is closed.
 */
#pragma once

// A control node for tests: listens on 127.0.0.1 (port chosen by the system),
// logs every request line and upload payload, and answers as the test scripts it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::testing {

using nlohmann::json;

class NodeConnection {
public:
    NodeConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that would end the test process, and the rest of the bytes is then dropped.
    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Each answer is one JSON object echoing the request id, ended by a newline.
    void reply(const json& id, const json& result) {
        send(json{{"id", id}, {"ok", true}, {"result", result}}.dump() + "\n");
    }
    void refuse(const json& id, const json& error) { send(json{{"id", id}, {"ok", false}, {"error", error}}.dump() + "\n"); }
    // Waits until the peer closes the connection (or the node stops).
    void hold() {
        // Received bytes are discarded; the 20 ms poll lets a stopping node end the wait.
        char buffer[256];
        while (!stopping_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
    void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    int fd() const { return fd_; }

private:
    int fd_;
    // Refers to ScriptedNode's flag, so a connection must not outlive its node; serve keeps it on
    // its own stack.
    const std::atomic<bool>& stopping_;
};

class ScriptedNode {
public:
    using Handler = std::function<void(const json& request, NodeConnection& connection)>;

    explicit ScriptedNode(Handler handler, int port = 0) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Port 0 lets the system choose, and getsockname below reads the chosen port; SO_REUSEADDR
        // lets a fixed port be bound again while old connections on it linger.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure listener_ stays -1, no thread starts, and listening() reports false.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedNode() { stop(); }

    // The acceptor is joined first so no worker is added afterwards; workers are moved out under
    // the lock and joined outside it, since serve takes the same lock to log. A second call finds
    // nothing to join.
    void stop() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::list<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (std::thread& t : workers) t.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    int port() const { return port_; }
    bool listening() const { return listener_ >= 0; }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A logged line that is not a JSON object, or has no method member, shows as "?".
    std::vector<std::string> methods() {
        std::vector<std::string> names;
        for (const std::string& line : lines()) {
            const json request = json::parse(line, nullptr, false);
            names.push_back(request.is_object() ? request.value("method", std::string("?")) : std::string("?"));
        }
        return names;
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    int connections() const { return connections_.load(); }

private:
    // The 20 ms poll bounds how long stop waits for this loop; connections_ counts each accepted
    // socket before its worker runs.
    void acceptLoop() {
        while (!stopping_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Returns the text before the first newline and keeps everything after it in pending; returns
    // false when the node stops or the peer closes or fails before a full line arrives.
    bool readLine(int fd, std::string& pending, std::string& line) {
        char buffer[4096];
        for (;;) {
            const auto lf = pending.find('\n');
            if (lf != std::string::npos) {
                line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return true;
            }
            if (stopping_.load()) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd) {
        NodeConnection connection(fd, stopping_);
        std::string pending;
        std::string line;
        // Only the first line of a connection is read, so each request needs its own connection.
        if (readLine(fd, pending, line)) {
            const json request = json::parse(line, nullptr, false);
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            // Upload bytes that arrived with the request line already sit in pending and count
            // toward payload_size. The payload is logged even when the peer closes or the node
            // stops early, so it can be shorter than announced.
            if (request.is_object() && request.value("method", std::string()) == "apply_bundle_upload") {
                const std::size_t size = request["params"].value("payload_size", std::size_t{0});
                char buffer[4096];
                while (pending.size() < size && !stopping_.load()) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 20) <= 0) continue;
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    pending.append(buffer, static_cast<std::size_t>(n));
                }
                std::lock_guard lock(mutex_);
                payloads_.push_back(pending);
            }
            // A line that does not parse as an object is logged but gets no answer before the
            // socket closes.
            if (request.is_object()) handler_(request, connection);
        }
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> workers_;
    std::vector<std::string> lines_;
    std::vector<std::string> payloads_;
};

// A hello result advertising the given methods.
inline json helloResult(const std::vector<std::string>& methods) {
    // apiVersion and target are the same for every scripted node.
    return json{{"capabilities", {{"methods", methods}}}, {"apiVersion", 6}, {"target", "karvelopp"}};
}

// Answers "hello" with the methods that `results` names (plus "hello"), and
// every other method with its scripted result.
inline ScriptedNode::Handler standardHandler(std::function<json(const std::string&, const json&)> answer,
                                             std::vector<std::string> methods) {
    // methods is a copy, so adding "hello" leaves the caller's list alone; a list that already
    // names hello advertises it twice.
    methods.push_back("hello");
    return [answer, methods](const json& request, NodeConnection& connection) {
        const std::string method = request.value("method", std::string());
        if (method == "hello") {
            connection.reply(request["id"], helloResult(methods));
            return;
        }
        const json result = answer(method, request["params"]);
        // An answer object with an __error member is sent as a refusal carrying that member's
        // value, e.g. {"__error":"busy"} gives {"id":…,"ok":false,"error":"busy"}.
        if (result.is_object() && result.contains("__error")) connection.refuse(request["id"], result["__error"]);
        else connection.reply(request["id"], result);
    };
}

}  // namespace karv::testing
