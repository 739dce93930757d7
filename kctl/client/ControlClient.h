#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace karv::client {

// Set by the signal handler and by the end of the terminal UI; every connect,
// send, receive and wait of the client library gives up while it is set.
extern std::atomic<bool> interrupted;

// One compatible control node found by discovery.
struct Endpoint {
    std::string name;  // full service name: instance + "." + type + domain
    std::string host;  // the address that answered the probe
    int port = 0;
    nlohmann::json txt = nlohmann::json::object();
    nlohmann::json hello;

    // "<name>  <host>:<port> [<runtime> api=<apiVersion>]"
    std::string label() const;
};

// A client of one control node. Every call opens a TCP connection of its own;
// one object per thread of use.
class ControlClient {
public:
    ControlClient(std::string host, int port, std::chrono::milliseconds timeout);

    nlohmann::json hello();
    bool supports(const std::string& method);
    nlohmann::json request(const std::string& method, const nlohmann::json& params);
    // One request on a fresh connection with an optional raw payload behind
    // the line; no capability check.
    nlohmann::json exchange(const std::string& method, const nlohmann::json& params,
                            const std::string& payload = {});
    nlohmann::json upload_bundle(const nlohmann::json& bundle, const nlohmann::json& options);
    // Streams status results to the callback until stopped; ends by throwing
    // "Interrupted" when the token is requested or `interrupted` is set.
    void subscribe(std::stop_token stop, const std::function<void(const nlohmann::json&)>& callback);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    int next_id() const { return next_id_; }
    const nlohmann::json& hello_cache() const { return hello_cache_; }

private:
    std::string host_;
    int port_;
    std::chrono::milliseconds timeout_;
    int next_id_ = 1;
    nlohmann::json hello_cache_;
};

}  // namespace karv::client
