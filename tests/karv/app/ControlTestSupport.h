/*
 * Test helpers for the control runtime, used in two ways. In process, request text goes straight
 * to a ControlRuntime (call, applyOps, callLine). End to end, the built karv is forked in control
 * mode and reached over loopback TCP with ControlClient. KarvControlProcess reads the child's
 * merged stdout and stderr from a pipe and takes the ephemeral port from its "control TCP
 * listening on" line. ControlClient keeps received bytes in one buffer, so readLine and readRaw
 * share leftovers. LoopTurns runs control loop turns on a background thread under runtimeMutex,
 * and eventually polls for effects that arrive asynchronously.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "karv/app/ControlRuntime.h"
#include "karv/KarvTestSupport.h"
#include "support/RunProgram.h"
#include "support/TestHelpers.h"

namespace karv::testing {

using nlohmann::json;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string instead
// of an exception.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::filesystem::path demoVehicleDir() { return std::filesystem::path(KARV_SOURCE_DIR) / "examples/demo-vehicle"; }

// The demo vehicle as a bundle envelope, optionally with another vehicle name.
inline json demoBundle(const std::string& name = "") {
    // With an empty name, vehicle.json is embedded byte for byte; otherwise it is parsed, renamed
    // and re-dumped with an indent of 2, so its formatting changes.
    const auto dir = demoVehicleDir();
    std::string vehicle = readText(dir / "vehicle.json");
    if (!name.empty()) {
        json parsed = json::parse(vehicle);
        parsed["name"] = name;
        vehicle = parsed.dump(2);
    }
    json files = json::array();
    // The ECU files travel as name/contents pairs, with names relative to the vehicle directory.
    for (const char* file : {"ecus/engine-uds.json", "ecus/engine-obd2.json", "ecus/transmission-kwp.json"}) {
        files.push_back({{"name", file}, {"contents", readText(dir / file)}});
    }
    return {{"format", "karvelo.vehicle_bundle"}, {"version", 1}, {"vehicle_json", vehicle}, {"ecu_files", files}};
}

// One request through the runtime as a connection would hand it over.
inline json call(app::ControlRuntime& runtime, const json& request, bool loopback = true) {
    // The reply text must be JSON, or json::parse throws; loopback defaults to true so
    // loopback-only methods are allowed.
    return json::parse(runtime.handleJsonRequest(request.dump(), loopback));
}

// "apply_ops" with `ops` on the runtime's current revision.
inline json applyOps(app::ControlRuntime& runtime, std::initializer_list<json> ops) {
    json list = json::array();
    for (const json& op : ops) list.push_back(op);
    // base_rev is read from runtime.revision when the call is built, so the ops always target the
    // current revision.
    return call(runtime, {{"method", "apply_ops"}, {"params", {{"base_rev", runtime.revision}, {"ops", list}}}});
}

// A "service.patch" operation.
inline json patchOp(const std::string& service, const json& patch) {
    return {{"kind", "service.patch"}, {"service", service}, {"patch", patch}};
}

// Sends raw text through the one-argument handleJsonRequest, for requests that are not built from
// a json value.
inline json callLine(app::ControlRuntime& runtime, const std::string& line) {
    return json::parse(runtime.handleJsonRequest(line));
}

// A JSON-lines client of the control server.
class ControlClient {
public:
    // On a failed connect the descriptor is closed before the throw, because the destructor does
    // not run for a constructor that throws.
    explicit ControlClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the control server");
        }
    }
    ~ControlClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Loops because send may write only part of the text; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process.
    void send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<size_t>(n);
        }
    }
    // The next reply line without its line feed; empty when none arrived in time.
    std::string readLine(double seconds = 20.0) {
        // The deadline is fixed once, so several partial receives share one time budget.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Buffered data is checked first, so a line already received by an earlier recv is
            // returned without waiting.
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd pfd{fd_, POLLIN, 0};
            // A poll timeout or interruption loops back to the deadline check instead of failing.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // A closed connection returns an empty string, like a timeout; a trailing partial line
            // stays in buffer_.
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Whatever arrived: what is already waiting, or else what comes within
    // the time (for byte streams without line ends, such as ELM327 replies).
    std::string readRaw(double seconds) {
        pollfd pfd{fd_, POLLIN, 0};
        int waitMs = static_cast<int>(seconds * 1000);
        // Only the first poll waits the full time; after data arrives, waitMs becomes 0, so the
        // loop drains what is queued and then stops.
        while (::poll(&pfd, 1, waitMs) > 0) {
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
            waitMs = 0;
        }
        // Hands back and clears everything buffered, including bytes left over by readLine.
        return std::exchange(buffer_, std::string());
    }
    // True when the server closed the connection within the time.
    bool closedByPeer(double seconds = 10.0) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
        char byte;
        // recv returning 0 means an orderly close; if data was waiting instead, one byte of it is
        // taken and the result is false.
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    json request(const json& message) {
        send(message.dump() + "\n");
        const std::string line = readLine();
        // An empty reply line counts the same as no reply.
        if (line.empty()) throw std::runtime_error("no reply to " + message.dump());
        return json::parse(line);
    }

private:
    int fd_ = -1;
    // Bytes received but not yet returned by readLine or readRaw.
    std::string buffer_;
};

// A "<key> <value> kB" figure of /proc/<pid>/status (such as "VmRSS:"), 0 when absent.
inline uint64_t processStatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The key must include its colon; stoull skips the leading spaces and stops at " kB", so
        // "VmRSS:     5120 kB" gives 5120.
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
    }
    return 0;
}

// The built karv in control mode on an ephemeral port of 127.0.0.1.
class KarvControlProcess {
public:
    // `inChild` runs in the child before karv starts (to set its CPUs or priority).
    explicit KarvControlProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                                std::function<void()> inChild = {}) {
        int out[2];
        // Both pipe ends are close-on-exec; dup2 onto descriptors 1 and 2 clears that flag, so
        // only the copies survive execv.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // putenv keeps pointers into the child's copy of env, which stays alive until execv
            // replaces the process.
            for (std::string& e : env) ::putenv(e.data());
            if (inChild) inChild();
            // Port 0 makes karv choose a free port, which is why the port must be parsed from its
            // output.
            std::vector<std::string> all = {KARV_PROGRAM, "--control-port", "0"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KARV_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        const std::regex listening("control TCP listening on [0-9.]+:([0-9]+)");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Pumps for 200 ms at a time for up to 30 s; a child that exits early stops the wait, and
        // the throw carries its output.
        while (port_ == 0 && std::chrono::steady_clock::now() < end) {
            pump(200);
            std::smatch match;
            if (std::regex_search(output_, match, listening)) port_ = static_cast<uint16_t>(std::stoi(match[1]));
            if (exited_) break;
        }
        if (port_ == 0) throw std::runtime_error("karv did not listen: " + output_);
    }
    ~KarvControlProcess() {
        // A child that was not reaped yet is killed and given up to 10 s to be collected.
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            wait(10);
        }
        ::close(out_);
    }
    KarvControlProcess(const KarvControlProcess&) = delete;
    KarvControlProcess& operator=(const KarvControlProcess&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Everything the program wrote so far (reads what is waiting).
    const std::string& output() {
        pump(0);
        return output_;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit status, or -1 when it did not end in time.
    int wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!exited_ && std::chrono::steady_clock::now() < end) {
            pump(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Mirrors the shell convention: a normal exit gives its code, and a signal gives
                // 128 plus its number, so SIGKILL gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        // Picks up output written just before the exit.
        pump(0);
        return exited_ ? status_ : -1;
    }

private:
    // Waits up to `milliseconds` for the first chunk, then drains without waiting; draining also
    // keeps the pipe from filling and blocking the child's writes.
    void pump(int milliseconds) {
        pollfd pfd{out_, POLLIN, 0};
        while (::poll(&pfd, 1, milliseconds) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            output_.append(chunk, static_cast<size_t>(n));
            milliseconds = 0;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string output_;
    bool exited_ = false;
    // Cached after reaping, so later waits return it without calling waitpid again.
    int status_ = -1;
};

// Polls `predicate` until it holds or `limit` has passed; the last answer.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One final check after the deadline, so a condition that became true at the last moment still
    // counts.
    return predicate();
}

// Turns of the control loop on a thread of their own, as the control server runs them.
class LoopTurns {
public:
    // thread_ is declared last, so runtime_ and stop_ are initialized before the thread starts
    // using them.
    explicit LoopTurns(karv::app::ControlRuntime& runtime) : runtime_(runtime), thread_([this] { run(); }) {}
    ~LoopTurns() {
        // The thread finishes its current turn before join returns.
        stop_ = true;
        thread_.join();
    }
    LoopTurns(const LoopTurns&) = delete;
    LoopTurns& operator=(const LoopTurns&) = delete;

private:
    void run() {
        while (!stop_) {
            {
                // The lock is taken per turn and released during the 1 ms sleep, so test threads
                // that take runtimeMutex can interleave with the loop.
                std::lock_guard lock(runtime_.runtimeMutex);
                runtime_.runControlLoopTurnLocked();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    karv::app::ControlRuntime& runtime_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace karv::testing
