/*
 * Client for a line-based JSON control protocol over raw TCP. Each call sends one JSON line
 * holding id, method and params on a new connection, optionally followed by raw payload bytes, and
 * reads one JSON reply line with id, ok and result or error. libcurl only opens the connection and
 * then moves bytes with send and recv. hello caches the node's capabilities; supports, request and
 * upload_bundle consult that cache and fetch it on first use. subscribe keeps one connection open
 * and polls status while it is quiet. The interrupted flag and a stop token end connects, sends,
 * reads and waits.
 */
#include "kctl/client/ControlClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace karv::client {

std::atomic<bool> interrupted{false};

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Caps the bytes buffered while no newline has arrived; the check runs after each appended block.
constexpr std::size_t kMaxReply = 16u * 1024u * 1024u;
constexpr auto kSendPoll = std::chrono::milliseconds(2);
constexpr auto kReceivePoll = std::chrono::milliseconds(10);
// How long a subscription may stay silent before its idle action runs again.
constexpr auto kIdleWindow = std::chrono::milliseconds(10000);

// libcurl's global state: set up once by the first connection, torn down at exit.
class CurlRuntime {
public:
    // Records whether global initialisation succeeded, so the destructor cleans up only state that
    // was set up.
    CurlRuntime() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~CurlRuntime() {
        if (ok_) curl_global_cleanup();
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void ensureCurl() {
    // A failed initialisation is retried by the next connection.
    static std::mutex mutex;
    // The runtime lives in a function-local static and is destroyed at program exit, which runs
    // curl_global_cleanup. The mutex lets only one thread perform the first initialisation.
    static std::optional<CurlRuntime> runtime;
    std::lock_guard lock(mutex);
    if (runtime) return;
    runtime.emplace();
    if (!runtime->ok()) {
        runtime.reset();
        throw std::runtime_error("Cannot initialize networking");
    }
}

std::string requestLine(const json& id, const std::string& method, const json& params) {
    json line = json::object();
    line["id"] = id;
    line["method"] = method;
    line["params"] = params;
    // The newline ends the request line; the id is echoed by the node and checked in result().
    return line.dump() + "\n";
}

// The raw TCP connection of one exchange or one subscription.
class Connection {
public:
    // With CONNECT_ONLY, curl_easy_perform only opens the TCP connection to the URL and sends no
    // HTTP request; all later bytes go through curl_easy_send and curl_easy_recv.
    Connection(const std::string& host, int port, std::chrono::milliseconds timeout, std::stop_token stop)
        : stop_(std::move(stop)) {
        ensureCurl();
        handle_ = curl_easy_init();
        if (!handle_) throw std::runtime_error("Cannot allocate connection");
        // An IPv6 literal that is not already bracketed gets brackets for the URL, so "fe80::1%3"
        // becomes "[fe80::1%3]".
        const bool bracket = host.find(':') != std::string::npos && host.rfind('[', 0) != 0;
        const std::string url =
            "http://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
        const long ms = static_cast<long>(timeout.count());
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_CONNECT_ONLY, 1L);
        // An empty proxy string turns proxy use off, including proxies taken from the environment.
        curl_easy_setopt(handle_, CURLOPT_PROXY, "");
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, ms);
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, ms);
        // Enables the progress callback, which lets a stop request abort a connect that is still
        // pending.
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Connection::progress);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
        const CURLcode code = curl_easy_perform(handle_);
        if (code != CURLE_OK) {
            // The destructor does not run when a constructor throws, so the handle is freed here.
            curl_easy_cleanup(handle_);
            throw std::runtime_error("Cannot connect to " + host + ":" + std::to_string(port) + ": " +
                                     curl_easy_strerror(code));
        }
    }
    ~Connection() { curl_easy_cleanup(handle_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool stopped() const { return interrupted.load() || stop_.stop_requested(); }

    // With no deadline, only stopping is checked.
    void check(std::optional<Clock::time_point> deadline) const {
        if (stopped()) throw std::runtime_error("Interrupted");
        if (deadline && Clock::now() >= *deadline) throw std::runtime_error("Control request timed out");
    }

    // Loops until every byte has gone out. CURLE_AGAIN means the socket is not writable yet, so it
    // sleeps 2 ms and retries; the deadline and stop are checked on each turn.
    void send(const std::string& bytes, Clock::time_point deadline) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            check(deadline);
            std::size_t n = 0;
            const CURLcode code = curl_easy_send(handle_, bytes.data() + sent, bytes.size() - sent, &n);
            if (code == CURLE_AGAIN) {
                std::this_thread::sleep_for(kSendPoll);
                continue;
            }
            if (code != CURLE_OK) throw std::runtime_error(std::string("Control send failed: ") + curl_easy_strerror(code));
            sent += n;
        }
    }

    // Returns the next non-empty line as a JSON object and leaves any bytes after it in buffer_
    // for the next call. Without idle, the deadline is a hard limit. With idle, the expiry of an
    // empty buffer runs idle and extends the wait by the idle window. A partly received line
    // therefore blocks idle and ends in a timeout.
    json read(Clock::time_point deadline, const std::function<void()>& idle) {
        char block[8192];
        for (;;) {
            if (Clock::now() >= deadline && buffer_.empty() && idle) {
                check(std::nullopt);
                idle();
                deadline = Clock::now() + kIdleWindow;
            }
            if (stopped()) throw std::runtime_error("Interrupted");
            if (Clock::now() >= deadline) throw std::runtime_error("Control request timed out");
            const std::size_t lf = buffer_.find('\n', scanned_);
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                scanned_ = 0;
                // Blank lines and a lone CR are skipped instead of being parsed.
                if (line.empty() || line == "\r") continue;
                json reply = json::parse(line, nullptr, false);
                if (!reply.is_object()) throw std::runtime_error("Target returned invalid JSON reply");
                return reply;
            }
            // Set before receiving so the next search starts at the new bytes.
            scanned_ = buffer_.size();
            std::size_t n = 0;
            const CURLcode code = curl_easy_recv(handle_, block, sizeof block, &n);
            if (code == CURLE_AGAIN) {
                std::this_thread::sleep_for(kReceivePoll);
                continue;
            }
            if (code != CURLE_OK) throw std::runtime_error(std::string("Control receive failed: ") + curl_easy_strerror(code));
            // A successful receive of zero bytes means the peer closed the connection.
            if (n == 0) throw std::runtime_error("Target closed the connection before a complete reply");
            buffer_.append(block, n);
            if (buffer_.size() > kMaxReply) throw std::runtime_error("Control reply exceeds 16 MiB limit");
        }
    }

private:
    // A non-zero return tells libcurl to abort, which ends a pending connect once stopped.
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Connection*>(self)->stopped() ? 1 : 0;
    }

    CURL* handle_ = nullptr;
    std::string buffer_;
    // buffer_ holds no LF before this offset: a long reply is searched once,
    // not again from its start after every block.
    std::size_t scanned_ = 0;
    std::stop_token stop_;
};

// The id must be equal as JSON, so 1 and "1" differ. A false ok throws with the dumped error, or
// "{}" when there is none. list_can_interfaces must return an array and every other method an
// object.
json result(const json& reply, const json& id, const std::string& method) {
    const auto foundId = reply.find("id");
    if (foundId == reply.end() || *foundId != id) throw std::runtime_error("Control reply ID mismatch");
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) throw std::runtime_error("Control reply has invalid ok field");
    if (!ok->get<bool>()) {
        const auto error = reply.find("error");
        const std::string text = error == reply.end() ? json::object().dump() : error->dump();
        throw std::runtime_error("Control API rejected " + method + ": " + text);
    }
    const auto found = reply.find("result");
    if (found == reply.end()) throw std::runtime_error("Control reply has no result");
    if (method == "list_can_interfaces") {
        if (!found->is_array()) throw std::runtime_error("Control result must be an array");
    } else if (!found->is_object()) {
        throw std::runtime_error("Control reply result must be an object");
    }
    return *found;
}

// A limit that is a non-negative JSON integer smaller than the payload refuses it.
bool exceeds(const json& limits, const char* key, std::size_t size) {
    const auto found = limits.find(key);
    if (found == limits.end()) return false;
    // For example, a limit of 1000 refuses a 1001-byte payload; negative and non-integer limits
    // are ignored.
    if (found->is_number_unsigned()) return found->get<uint64_t>() < size;
    if (found->is_number_integer()) {
        const int64_t limit = found->get<int64_t>();
        return limit >= 0 && static_cast<uint64_t>(limit) < size;
    }
    return false;
}

}  // namespace

ControlClient::ControlClient(std::string host, int port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {
    // The host goes into a URL, so empty hosts and whitespace, '#', '/', '?', '@' or backslash are
    // refused.
    if (host_.empty() || host_.find_first_of(std::string("\t\n\r #/?@\\")) != std::string::npos)
        throw std::runtime_error("Invalid control host; use a hostname or IP address");
    if (port_ < 1 || port_ > 65535 || timeout_.count() <= 0)
        throw std::runtime_error("Port must be 1..65535 and timeout must be positive");
}

json ControlClient::exchange(const std::string& method, const json& params, const std::string& payload) {
    // The deadline starts before connecting, so connect time counts against the send and read
    // budget.
    const auto deadline = Clock::now() + timeout_;
    Connection connection(host_, port_, timeout_, std::stop_token{});
    // Ids start at 1 and advance on every exchange, even one that later fails.
    const json id = next_id_++;
    connection.send(requestLine(id, method, params), deadline);
    if (!payload.empty()) connection.send(payload, deadline);
    const json reply = connection.read(deadline, {});
    return result(reply, id, method);
}

json ControlClient::hello() {
    json reply = exchange("hello", json::object());
    // The reply is cached before validation, so after a throw below, supports still reads this
    // reply and answers false.
    hello_cache_ = reply;
    const json* methods = nullptr;
    if (reply.is_object()) {
        const auto capabilities = reply.find("capabilities");
        if (capabilities != reply.end() && capabilities->is_object()) {
            const auto found = capabilities->find("methods");
            if (found != capabilities->end() && found->is_array()) methods = &*found;
        }
    }
    if (!methods) throw std::runtime_error("Target does not advertise capabilities.methods; update its runtime");
    for (const json& m : *methods)
        if (!m.is_string()) throw std::runtime_error("Target advertised an invalid method list");
    return hello_cache_;
}

bool ControlClient::supports(const std::string& method) {
    // The first query fetches hello and throws if that exchange fails; method names must match
    // exactly.
    if (hello_cache_.is_null()) hello();
    if (!hello_cache_.is_object()) return false;
    const auto capabilities = hello_cache_.find("capabilities");
    if (capabilities == hello_cache_.end() || !capabilities->is_object()) return false;
    const auto methods = capabilities->find("methods");
    if (methods == capabilities->end() || !methods->is_array()) return false;
    const json name = method;
    return std::find(methods->begin(), methods->end(), name) != methods->end();
}

json ControlClient::request(const std::string& method, const json& params) {
    if (!supports(method)) throw std::runtime_error("Target does not support " + method);
    return exchange(method, params);
}

// The bundle is serialised once. The upload path checks the dump's size against any advertised
// max_bundle_bytes or max_upload_bytes and sends it raw behind the request line. Otherwise the
// bundle is embedded in apply_bundle's params, which throws if that method is not advertised
// either.
json ControlClient::upload_bundle(const json& bundle, const json& options) {
    const std::string payload = bundle.dump();
    if (supports("apply_bundle_upload")) {
        json limits = json::object();
        const auto capabilities = hello_cache_.find("capabilities");
        if (capabilities != hello_cache_.end() && capabilities->is_object() && capabilities->contains("limits"))
            limits = (*capabilities)["limits"];
        if (limits.is_object() &&
            (exceeds(limits, "max_bundle_bytes", payload.size()) || exceeds(limits, "max_upload_bytes", payload.size())))
            throw std::runtime_error("Bundle exceeds target upload limit");
        const uint64_t n = payload.size();
        json params = {{"encoding", "identity"}, {"payload_size", n}, {"uncompressed_size", n}, {"options", options}};
        return exchange("apply_bundle_upload", params, payload);
    }
    return request("apply_bundle", json{{"bundle", bundle}, {"options", options}});
}

void ControlClient::subscribe(std::stop_token stop, const std::function<void(const json&)>& callback) {
    if (!supports("subscribe")) throw std::runtime_error("Target does not support subscribe");
    Connection connection(host_, port_, timeout_, stop);
    // Every line on this connection must echo this fixed id, or result() throws.
    const json id = "kctl-subscribe";
    connection.send(requestLine(id, "subscribe", json::object()), Clock::now() + timeout_);
    // Runs on a quiet connection. Both branches open their own connections, and hello refreshes
    // the cache, so the status_light check is made again on each idle turn.
    const auto idle = [&] {
        if (supports("status_light")) {
            callback(request("status_light", json::object()));
        } else {
            hello();
        }
    };
    // Returns normally when stopping is seen between replies; a stop during a read throws
    // "Interrupted" from read.
    while (!stop.stop_requested() && !interrupted.load()) {
        // The window is the larger of the timeout and ten seconds.
        const json reply = connection.read(Clock::now() + std::max(timeout_, kIdleWindow), idle);
        callback(result(reply, id, "subscribe"));
    }
}

}  // namespace karv::client
