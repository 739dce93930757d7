/*
 * Provides in-memory test doubles for the runtime's preset store, external CAN backend, K-Line
 * adapter and CAN device. The backend and adapter fakes write every call into a Log struct that
 * the test owns and passes in by reference, so the Log must outlive the fake. The CAN device keeps
 * its queues and flags in a State held through shared_ptr, so the test can still push frames and
 * read what was sent after the runtime has taken ownership of the device. Every State access goes
 * through State::mutex, and the arrived condition variable wakes a blocked receive when a frame is
 * pushed, the device is closed, or a failure is set.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/ICanDevice.h"
#include "karv/app/RuntimeInterfaces.h"

namespace karv::testing {

// In-memory preset store with switchable failures.
class FakePresetStore : public app::PresetStore {
public:
    // A std::map, so list returns the names sorted.
    std::map<std::string, std::string> texts;
    bool failSave = false;

    // Never fails; the error text is left untouched.
    std::vector<std::string> list(std::string&) override {
        std::vector<std::string> names;
        for (const auto& [name, text] : texts) names.push_back(name);
        return names;
    }
    std::optional<std::string> load(const std::string& name, std::string& error) override {
        const auto it = texts.find(name);
        if (it == texts.end()) {
            error = "no stored preset " + name;
            return std::nullopt;
        }
        return it->second;
    }
    // With failSave set, nothing is stored and the read-only error is reported.
    bool save(const std::string& name, const std::string& text, std::string& error) override {
        if (failSave) {
            error = "store is read-only";
            return false;
        }
        texts[name] = text;
        return true;
    }
    // Succeeds even when the name is not stored.
    bool remove(const std::string& name, std::string&) override {
        texts.erase(name);
        return true;
    }
};

// External CAN backend that records its calls.
class FakeExternalCanBackend : public app::ExternalCanBackend {
public:
    struct Log {
        std::vector<std::string> calls;
        bool refuse = false;
        std::string error;
        int pumps = 0;
        control::ExternalCanAttachOptions lastOptions;
        CANBusHealth health;
    };
    explicit FakeExternalCanBackend(Log& log) : log_(log) {}

    // The call and its options are recorded before the refusal check, so a refused attach still
    // shows in the log.
    bool attach(const std::string& selector, const control::ExternalCanAttachOptions& options, VirtualBus&,
                std::string& error) override {
        log_.calls.push_back("attach " + selector);
        log_.lastOptions = options;
        if (log_.refuse) {
            error = "adapter refused";
            return false;
        }
        // The attached flag belongs to this instance, not to the Log, so a new backend always
        // starts detached.
        attached_ = true;
        return true;
    }
    void detach(VirtualBus&) override {
        log_.calls.push_back("detach");
        attached_ = false;
    }
    // Each pump only increments the counter; no frames move.
    void pump(VirtualBus&) override { ++log_.pumps; }
    CANBusHealth busHealth() const override { return log_.health; }
    bool isAttached() const override { return attached_; }
    std::string lastError() const override { return log_.error; }

private:
    Log& log_;
    bool attached_ = false;
};

// On-board K-Line adapter that records what it is handed.
class FakeKLineAdapter : public app::KLineAdapter {
public:
    struct Log {
        std::vector<std::string> calls;
        bool open = false;
        bool keepLink = true;
        bool failOpen = false;
        KLineEndpoint lastEndpoint;
    };
    explicit FakeKLineAdapter(Log& log) : log_(log) {}

    bool busy() const override { return false; }
    bool linkReady() const override { return log_.open; }
    // The endpoint is recorded before the failure check, so a failed open still exposes what it
    // was handed.
    bool open(KLineEndpoint endpoint, const Clock&, std::string& error) override {
        log_.calls.push_back("open");
        log_.lastEndpoint = std::move(endpoint);
        if (log_.failOpen) {
            error = "no K-Line transceiver";
            return false;
        }
        log_.open = true;
        return true;
    }
    bool canKeepLink() const override { return log_.keepLink; }
    // Always succeeds and always records the endpoint.
    bool update(KLineEndpoint endpoint, std::string&) override {
        log_.calls.push_back("update");
        log_.lastEndpoint = std::move(endpoint);
        return true;
    }
    void close() override {
        log_.calls.push_back("close");
        log_.open = false;
    }
    bool isOpen() const override { return log_.open; }
    // Never delivers a message; writes always succeed.
    bool read(app::KLineMessage&) override { return false; }
    bool write(uint32_t, uint32_t, const std::vector<KLineResponse>&, std::string&) override { return true; }

private:
    Log& log_;
};

// An adapter in memory: frames queued by the test arrive through receive,
// frames the bus sends are recorded; it can fail on demand. Shared state so
// the test keeps looking after the runtime owns the device.
class FakeCanDevice : public desktop::ICanDevice {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<CANFrame> incoming;
        std::vector<CANFrame> sent;
        bool open = true;
        bool closed = false;
        std::string failReceive;  // not empty: receive throws this text
        bool reconnecting = false;
        std::string lastError;  // the device's own error text
        CANBusHealth health;
        // Longest run of zero-wait receives that returned a frame, and the current run.
        size_t longestDrain = 0;
        size_t drain = 0;
        // Counts every frame returned by receive, with or without a wait.
        size_t delivered = 0;
        std::function<void()> stateSink;

        // The notification comes after the lock is released, so a woken receive can take the mutex
        // at once.
        void push(const CANFrame& frame) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                incoming.push_back(frame);
            }
            arrived.notify_all();
        }
        // Returns a copy made under the lock, so the test can inspect it while the device keeps
        // sending.
        std::vector<CANFrame> sentFrames() {
            std::lock_guard<std::mutex> lock(mutex);
            return sent;
        }
    };

    explicit FakeCanDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Does nothing; the device starts out open, with open set to true in State.
    void open(std::string_view, const desktop::CanOpenOptions&) override {}
    void setStateChangeSink(std::function<void()> sink) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stateSink = std::move(sink);
    }
    CANBusHealth busHealth() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->health;
    }
    // Sets closed and wakes every waiter, so a blocked receive returns nullopt.
    void close() override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->open = false;
            state_->closed = true;
        }
        state_->arrived.notify_all();
    }
    void send(const CANFrame& frame) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->sent.push_back(frame);
    }
    // Frames are handed out in the order they were pushed. A positive timeout resets the drain run
    // and waits for a frame, a close or a failure. A zero timeout does not wait and extends the
    // run: with three frames queued, three receive(0) calls leave drain and longestDrain at 3, and
    // a following receive(10ms) resets drain to 0.
    std::optional<CANFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (timeout.count() > 0) {
            state_->drain = 0;
            state_->arrived.wait_for(lock, timeout, [&] {
                return !state_->incoming.empty() || state_->closed || !state_->failReceive.empty();
            });
        }
        // A set failure throws even when frames are queued.
        if (!state_->failReceive.empty()) throw std::runtime_error(state_->failReceive);
        // After close, queued frames are never delivered.
        if (state_->closed || state_->incoming.empty()) return std::nullopt;
        if (timeout.count() == 0) state_->longestDrain = std::max(state_->longestDrain, ++state_->drain);
        CANFrame frame = state_->incoming.front();
        state_->incoming.pop_front();
        ++state_->delivered;
        return frame;
    }
    bool isOpen() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->open;
    }
    bool reconnecting() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->reconnecting;
    }
    std::string lastError() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lastError;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace karv::testing
