/*
 * Stands in for a real OpenPort 2.0 on a serial line. SocatPtyPair runs socat to link two
 * pseudo-terminals in a fresh temporary directory: the driver opens one end, and FakeOpenPort
 * opens the other. The fake's thread polls its end, appends every byte to a log, splits text lines
 * and answers them from a reply table or built-in defaults. After an att or atf line it instead
 * collects the binary payload that line announced. Tests push adapter output with write() and
 * record() and check what the driver sent with received() and waitFor().
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace karv::testing {

// Two linked pseudo-terminals made by socat: the device side DIR/ttyOP for
// the driver, the adapter side DIR/ttyFake for the scripted adapter. Killing
// socat unplugs the adapter.
class SocatPtyPair {
public:
    // The child execs socat, or exits with 127 if it cannot; the parent polls for up to 10 s until
    // both symlinks exist.
    SocatPtyPair() {
        char pattern[] = "/tmp/karv-openport-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // raw and echo=0 make each pty pass bytes through unchanged and never echo them back.
        const std::string a = "pty,raw,echo=0,link=" + devicePath();
        const std::string b = "pty,raw,echo=0,link=" + adapterPath();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(std::filesystem::exists(devicePath()) && std::filesystem::exists(adapterPath()))) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat did not create its ptys");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SocatPtyPair() {
        // socat is stopped before the directory that holds its symlinks is removed.
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void kill() {
        // pid_ is reset after the child is reaped, so calling kill() again, as the destructor does
        // after a test has already unplugged the adapter, does nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string devicePath() const { return dir_ + "/ttyOP"; }
    std::string adapterPath() const { return dir_ + "/ttyFake"; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// A scripted OpenPort 2.0 on the adapter side of a pty: answers the command
// protocol, records every byte it received and sends records on request.
class FakeOpenPort {
public:
    explicit FakeOpenPort(const std::string& path) {
        // O_NONBLOCK keeps read() in the reader thread from blocking, so stop_ is checked at least
        // every 5 ms poll timeout.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeOpenPort() {
        // The reader thread must have finished before the descriptor it reads from is closed.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    // Replies by command (the text up to its first blank, e.g. "ats5"), or by
    // whole line, which wins. An empty reply answers nothing.
    void setReply(const std::string& commandOrLine, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[commandOrLine] = reply;
    }
    // Called for every transmitted frame payload (identifier + data).
    void onTransmit(std::function<void(FakeOpenPort&, const std::vector<uint8_t>&, int flags)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        transmitHook_ = std::move(hook);
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    // Short or failed writes are retried every millisecond until every byte has gone out.
    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A receive record is "ar", the channel, a length byte, a flags byte, a 4-byte big-endian
    // stamp, a 4-byte big-endian identifier, and the data.
    static std::string record(char channel, uint8_t flags, uint32_t stamp, uint32_t id, const std::vector<uint8_t>& data,
                              int lengthOverride = -1) {
        std::string r = "ar";
        r.push_back(channel);
        // The default length counts flags, stamp and identifier (9) plus the data, so one data
        // byte gives 10; lengthOverride lets a test write a length that disagrees with the bytes
        // that follow.
        r.push_back(static_cast<char>(lengthOverride >= 0 ? lengthOverride : 9 + static_cast<int>(data.size())));
        r.push_back(static_cast<char>(flags));
        for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>((stamp >> s) & 0xFF));
        for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>((id >> s) & 0xFF));
        for (uint8_t b : data) r.push_back(static_cast<char>(b));
        return r;
    }
    // Waits until `text` was received.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The search covers everything logged since the last clearReceived(), so text that
            // arrived before the call also counts.
            if (received().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    std::string defaultReply(const std::string& command) {
        if (command == "ati") return "ari OpenPort 2.0 fake\r\n";
        // rfind with position 0 is a prefix test: every ats or ato command, and the bare ata, gets
        // "aro".
        if (command.rfind("ats", 0) == 0 || command.rfind("ato", 0) == 0 || command == "ata") return "aro\r\n";
        if (command.rfind("atf", 0) == 0) return "arf\r\n";
        // Commands without a default, such as atc5 and atz, get no reply.
        return "";
    }

    void handleLine(const std::string& line) {
        // A line without a space is its own command.
        const std::string command = line.substr(0, line.find(' '));
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The whole-line entry is looked up first, so it overrides an entry for its command.
            if (auto it = replies_.find(line); it != replies_.end()) reply = it->second;
            else if (auto it2 = replies_.find(command); it2 != replies_.end()) reply = it2->second;
            else reply = defaultReply(command);
        }
        // The reply is written after the lock is released.
        if (!reply.empty()) write(reply);
    }

    void run() {
        std::string pending;
        // While binaryNeeded is nonzero, the next bytes belong to the payload of the last att or
        // atf line, not to a new text line.
        size_t binaryNeeded = 0;
        std::string binaryCommand;
        std::string filterLine;
        int binaryFlags = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // A failed read, for example after socat has exited, only pauses the loop; the thread
            // still stops through stop_.
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The log keeps raw bytes, binary payloads included, which is why tests can match
                // whole att frames.
                received_.append(buf, static_cast<size_t>(n));
            }
            pending.append(buf, static_cast<size_t>(n));
            while (true) {
                if (binaryNeeded > 0) {
                    if (pending.size() < binaryNeeded) break;
                    const std::string payload = pending.substr(0, binaryNeeded);
                    pending.erase(0, binaryNeeded);
                    binaryNeeded = 0;
                    // A filter line is answered only once its mask and pattern have arrived.
                    if (binaryCommand == "atf") {
                        handleLine(filterLine);
                    } else {
                        std::function<void(FakeOpenPort&, const std::vector<uint8_t>&, int)> hook;
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            hook = transmitHook_;
                        }
                        // The hook is copied under the lock and called outside it, so it can call
                        // back into the fake, for example write() or setReply(), without
                        // deadlocking.
                        if (hook) hook(*this, std::vector<uint8_t>(payload.begin(), payload.end()), binaryFlags);
                    }
                    continue;
                }
                const size_t lf = pending.find('\n');
                if (lf == std::string::npos) break;
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                // A trailing carriage return is dropped, so the reply table is keyed by bare text.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("atf", 0) == 0) {
                    // A mask and a pattern of the length the command names (4 for CAN, 1 for K-Line).
                    unsigned length = 4;
                    // For "atf5 1 0 4" the three skipped numbers are 5, 1 and 0, and length
                    // becomes 4; if the line has fewer fields, length stays 4.
                    sscanf(line.c_str(), "atf%*d %*d %*d %u", &length);
                    binaryCommand = "atf";
                    binaryNeeded = 2 * length;
                    filterLine = line;
                    // A zero-length filter has no payload to wait for, so it is answered at once.
                    if (binaryNeeded == 0) handleLine(line);
                } else if (line.rfind("att", 0) == 0) {
                    unsigned size = 0;
                    int flags = 0;
                    // For "att5 12 0", size is 12 and flags is 0; an att line never gets a text
                    // reply, and its payload goes only to the transmit hook.
                    sscanf(line.c_str(), "att%*d %u %d", &size, &flags);
                    binaryCommand = "att";
                    binaryNeeded = size;
                    binaryFlags = flags;
                    // With no payload there is nothing to collect, and the hook is not called.
                    if (size == 0) continue;
                } else if (!line.empty()) {
                    handleLine(line);
                }
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
    // Keyed either by a whole line or by a command; see setReply().
    std::map<std::string, std::string> replies_;
    // Set by onTransmit() and read by the reader thread under mutex_.
    std::function<void(FakeOpenPort&, const std::vector<uint8_t>&, int)> transmitHook_;
};

}  // namespace karv::testing
