/*
 * Provides test doubles for CAN device tests: a scripted adapter that stands in for real hardware,
 * a capture of standard output, and a temporary directory. A ScriptedAdapter holds state that
 * tests read and write, and one or more ScriptedCanDevice objects act on it. Every device method
 * takes the adapter's mutex, records the call, and throws if the matching fail text is set. A
 * receive blocks on the condition variable until push queues a frame or the timeout passes.
 * StdoutCapture swaps file descriptor 1 for a temporary file while it lives, and TempDirForTest
 * removes its directory on destruction.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/ICanDevice.h"

namespace karv::testing {

// Shared, inspectable state of a scripted adapter. Several ScriptedCanDevice
// objects may share one, as successive sessions with the same adapter.
struct ScriptedAdapter {
    // Guards every field below; each ScriptedCanDevice method holds it for the whole call.
    std::mutex mutex;
    // Signalled by push so that a receive blocked in wait_for wakes as soon as a frame is queued.
    std::condition_variable arrived;
    std::deque<CANFrame> inbound;          // frames the adapter will deliver
    std::vector<CANFrame> sent;            // frames written to the adapter
    // Each open call is recorded here and in selectors before failOpen is checked, so a refused
    // open still leaves a record.
    std::vector<desktop::CanOpenOptions> opens;
    std::vector<std::string> selectors;
    // Every setPromiscuous argument is recorded, including calls that then throw.
    std::vector<bool> promiscuousCalls;
    // Counts closes of a device that was open; the count is raised before failClose throws, so a
    // failing close still counts and still leaves the device closed.
    int closes = 0;
    std::string failSend;                  // non-empty: send throws this text
    std::string failReceive;               // non-empty: receive throws this text
    std::string failOpen;                  // non-empty: open throws this text
    std::string failClose;
    std::string failPromiscuous;
    bool reportClosed = false;             // isOpen gives false while open
    // Reported as-is by hasPendingTransmissions.
    bool pending = false;
    CANBusHealth health;

    // The lock is released before notify_all, so a woken receiver can take the mutex at once.
    void push(const CANFrame& frame) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inbound.push_back(frame);
        }
        arrived.notify_all();
    }
    // Returns a copy made under the lock, so a test can inspect it while another thread keeps
    // sending.
    std::vector<CANFrame> sentFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
};

// An ICanDevice whose adapter is a ScriptedAdapter.
class ScriptedCanDevice : public desktop::ICanDevice {
public:
    explicit ScriptedCanDevice(std::shared_ptr<ScriptedAdapter> adapter) : adapter_(std::move(adapter)) {}
    ~ScriptedCanDevice() override = default;

    using desktop::ICanDevice::open;
    // Selector and options are logged before the failure check, and open_ becomes true only when
    // no failOpen text is set.
    void open(std::string_view selector, const desktop::CanOpenOptions& options) override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        adapter_->selectors.emplace_back(selector);
        adapter_->opens.push_back(options);
        if (!adapter_->failOpen.empty()) throw std::runtime_error(adapter_->failOpen);
        open_ = true;
    }
    // Closing a device that is not open returns early and does not count as a close.
    void close() override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        if (!open_) return;
        open_ = false;
        ++adapter_->closes;
        if (!adapter_->failClose.empty()) throw std::runtime_error(adapter_->failClose);
    }
    // When failSend is set, the frame is not recorded.
    void send(const CANFrame& frame) override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        if (!adapter_->failSend.empty()) throw std::runtime_error(adapter_->failSend);
        adapter_->sent.push_back(frame);
    }
    // failReceive is checked before waiting; the predicate also covers frames queued before the
    // call and spurious wakeups, and nullopt means the timeout passed with the queue empty.
    // Whether the device is open is not checked.
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(adapter_->mutex);
        if (!adapter_->failReceive.empty()) throw std::runtime_error(adapter_->failReceive);
        adapter_->arrived.wait_for(lock, timeout, [&] { return !adapter_->inbound.empty(); });
        if (adapter_->inbound.empty()) return std::nullopt;
        CANFrame f = adapter_->inbound.front();
        adapter_->inbound.pop_front();
        return f;
    }
    // reportClosed lets a test make an open device look closed without calling close.
    bool isOpen() const override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        return open_ && !adapter_->reportClosed;
    }
    CANBusHealth busHealth() const override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        return adapter_->health;
    }
    void setPromiscuous(bool on) override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        adapter_->promiscuousCalls.push_back(on);
        if (!adapter_->failPromiscuous.empty()) throw std::runtime_error(adapter_->failPromiscuous);
    }
    bool hasPendingTransmissions() const override {
        std::lock_guard<std::mutex> lock(adapter_->mutex);
        return adapter_->pending;
    }

private:
    std::shared_ptr<ScriptedAdapter> adapter_;
    // Open state belongs to each device, not the adapter, so devices that share an adapter open
    // and close independently.
    bool open_ = false;
};

// Returns a device that is already open with the value 500000, and this open is logged like any
// other. If failOpen is set, the call throws and no device is returned.
inline std::unique_ptr<ScriptedCanDevice> openScripted(const std::shared_ptr<ScriptedAdapter>& adapter,
                                                       const std::string& selector = "scripted") {
    auto d = std::make_unique<ScriptedCanDevice>(adapter);
    d->open(selector, 500000u);
    return d;
}

}  // namespace karv::testing

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace karv::testing {

// Redirects standard output (where console log lines go) into a file while alive.
class StdoutCapture {
public:
    // mkstemp fills in the XXXXXX part of pattern. stdout is flushed before the swap so that
    // earlier buffered text goes to the real output. fd is closed after dup2 because descriptor 1
    // now refers to the file.
    StdoutCapture() {
        char pattern[] = "/tmp/karv-stdout-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        path_ = pattern;
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        ::close(fd);
    }
    // Output goes back to the saved descriptor before the file is unlinked.
    ~StdoutCapture() {
        restore();
        unlink(path_.c_str());
    }
    // Safe to call more than once: saved_ set to -1 marks that output is already restored. The
    // flush pushes buffered lines into the file before the switch.
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    // Reads the file as it stands; text still in the stdio buffer shows up only after a flush,
    // which restore does.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lines containing `needle`.
    std::vector<std::string> linesWith(const std::string& needle) const {
        std::vector<std::string> out;
        std::stringstream s(text());
        std::string line;
        while (std::getline(s, line))
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::string path_;
    // -1 means standard output is not redirected.
    int saved_ = -1;
};

}  // namespace karv::testing

#include <filesystem>

namespace karv::testing {

// A fresh directory under /tmp, removed with its contents at the end of the test.
class TempDirForTest {
public:
    TempDirForTest() {
        char pattern[] = "/tmp/karv-devtest-XXXXXX";
        // mkdtemp rewrites pattern in place with the created name.
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirForTest() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace karv::testing
