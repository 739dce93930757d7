/*
 * Wraps one driver so that adapter failures turn into a scheduled reopen instead of a dead device.
 * Sends and promiscuous changes take the I/O lock through lockAsSender; receive yields to waiting
 * senders, retries the factory when the schedule allows and otherwise reads in short windows. Any
 * driver exception goes through failed, which drops the driver and restarts the backoff. Close
 * raises a flag before locking so a receive loop stops competing for the lock.
 */
#include "devices/ReconnectingCanDevice.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "model/ConsoleLog.h"

namespace karv::desktop {
namespace {

constexpr const char* logChannel = "External CAN";

}  // namespace

// Status is copied from the driver so it is correct before the first receive. nextAttempt_ starts
// at the clock's epoch, so with a null driver the first receive tries the factory at once.
ReconnectingCanDevice::ReconnectingCanDevice(std::unique_ptr<ICanDevice> driver, Factory factory,
                                             std::chrono::milliseconds initialDelay, Clock now)
    : driver_(std::move(driver)),
      factory_(std::move(factory)),
      initialDelay_(initialDelay),
      currentDelay_(initialDelay),
      clock_(std::move(now)) {
    if (driver_) {
        health_ = driver_->busHealth();
        pending_ = driver_->hasPendingTransmissions();
    }
}

ReconnectingCanDevice::~ReconnectingCanDevice() { close(); }

std::chrono::steady_clock::time_point ReconnectingCanDevice::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// A wrapper stays bound to its adapter and options; reopening is refused.
void ReconnectingCanDevice::open(std::string_view, const CanOpenOptions&) {
    throw std::logic_error("Create a new CAN connection to change its device or configuration");
}

// The counter is raised before blocking, so receive sees a waiting sender and gives up its turn
// instead of retaking the lock back to back.
std::unique_lock<std::mutex> ReconnectingCanDevice::lockAsSender() {
    waitingSenders_.fetch_add(1);
    std::unique_lock<std::mutex> lock(ioMutex_);
    waitingSenders_.fetch_sub(1);
    return lock;
}

void ReconnectingCanDevice::setStateChangeSink(std::function<void()> sink) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    sink_ = std::move(sink);
}

std::string ReconnectingCanDevice::lastError() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lastError_;
}

bool ReconnectingCanDevice::reconnecting() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return reconnecting_;
}

CANBusHealth ReconnectingCanDevice::busHealth() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return health_;
}

bool ReconnectingCanDevice::isOpen() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return connected_;
}

bool ReconnectingCanDevice::hasPendingTransmissions() const { return pending_.load(); }

std::chrono::milliseconds ReconnectingCanDevice::currentDelay() const {
    std::lock_guard<std::mutex> lock(ioMutex_);
    return currentDelay_;
}

std::optional<CanLinkRoundTrip> ReconnectingCanDevice::linkRoundTrip() const {
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!driver_) return std::nullopt;
    return driver_->linkRoundTrip();
}

// Every caller holds the I/O lock. Errors from closing the broken driver are swallowed. The delay
// is reset, so the first retry comes one initial delay after the failure.
void ReconnectingCanDevice::failed(const std::string& message) {
    pending_ = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        lastError_ = message;
        connected_ = false;
        reconnecting_ = true;
        health_.stale = true;
        health_.statusError = message;
    }
    // The sink runs with the I/O lock held, so it must not call members that take that lock, such
    // as send, receive or currentDelay.
    if (sink_) sink_();
    if (driver_) {
        try {
            driver_->close();
        } catch (...) {
        }
        driver_.reset();
    }
    currentDelay_ = initialDelay_;
    nextAttempt_ = now() + currentDelay_;
    logging::emitConsoleLog(logging::ConsoleLogLevel::Warning, logChannel,
                            message + "; reconnecting to the same adapter");
}

void ReconnectingCanDevice::send(const CANFrame& frame) {
    auto lock = lockAsSender();
    // After close or while disconnected, frames are rejected, not queued.
    if (!closed_ && driver_) {
        try {
            driver_->send(frame);
        } catch (const std::exception& e) {
            failed(e.what());
            throw;
        }
        pending_ = driver_->hasPendingTransmissions();
        return;
    }
    throw std::runtime_error("CAN adapter disconnected; frame not sent");
}

void ReconnectingCanDevice::setPromiscuous(bool on) {
    auto lock = lockAsSender();
    // Ignored while disconnected; a failure disconnects without rethrowing.
    if (closed_ || !driver_) return;
    try {
        driver_->setPromiscuous(on);
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

// Runs under the I/O lock from receive. A null factory or an unopened result counts as a failure.
void ReconnectingCanDevice::attemptReconnect() {
    std::unique_ptr<ICanDevice> fresh;
    try {
        if (factory_) fresh = factory_();
        if (!fresh || !fresh->isOpen()) throw std::runtime_error("CAN adapter is not available");
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            lastError_.clear();
            connected_ = true;
            reconnecting_ = false;
            health_ = fresh->busHealth();
        }
        driver_ = std::move(fresh);
        pending_ = driver_->hasPendingTransmissions();
        currentDelay_ = initialDelay_;
        logging::emitConsoleLog(logging::ConsoleLogLevel::Info, logChannel,
                                "CAN adapter reconnected; configuration restored");
        if (sink_) sink_();
    } catch (const std::exception& e) {
        // A device that was made but then failed is closed before it is dropped.
        if (fresh) {
            try {
                fresh->close();
            } catch (...) {
            }
            fresh.reset();
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // The first error since the outage is kept; later attempts do not overwrite it.
            if (lastError_.empty()) lastError_ = e.what();
        }
        // With 250 ms initial delay, attempts come 250, 500, 1000, 2000, 4000, then every 5000 ms
        // apart.
        currentDelay_ = std::min(currentDelay_ * 2, maximumDelay);
        nextAttempt_ = now() + currentDelay_;
    }
}

std::optional<CANFrame> ReconnectingCanDevice::receive(std::chrono::milliseconds timeout) {
    if (closing_.load()) return std::nullopt;
    if (waitingSenders_.load() > 0) {
        std::this_thread::yield();
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(ioMutex_);
    if (closed_) return std::nullopt;
    // Each call blocks at most 20 ms whatever the timeout, releasing the I/O lock regularly for
    // senders and close.
    const auto window = std::min(timeout, receiveWindow);
    if (!driver_ && now() >= nextAttempt_) attemptReconnect();
    if (!driver_) {
        // The wait is on the real clock: it only paces the caller's loop.
        const auto until = std::chrono::steady_clock::now() + window;
        // Releases the I/O lock while waiting; close's notify ends the wait early.
        wakeUp_.wait_until(lock, until, [&] { return closed_; });
        return std::nullopt;
    }
    try {
        if (!driver_->isOpen()) throw std::runtime_error("CAN adapter disconnected");
        std::optional<CANFrame> frame = driver_->receive(window);
        pending_ = driver_->hasPendingTransmissions();
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            health_ = driver_->busHealth();
        }
        return frame;
    } catch (const std::exception& e) {
        // The error is absorbed here; callers learn of it through reconnecting, lastError or the
        // sink.
        failed(e.what());
        return std::nullopt;
    }
}

// closed_ is never cleared and open always throws, so a closed wrapper stays closed. The sink is
// cleared so no later notification reaches the owner.
void ReconnectingCanDevice::close() {
    closing_ = true;
    std::lock_guard<std::mutex> lock(ioMutex_);
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        connected_ = false;
        reconnecting_ = false;
        health_.stale = true;
    }
    closed_ = true;
    if (driver_) {
        try {
            driver_->close();
        } catch (...) {
        }
        driver_.reset();
    }
    pending_ = false;
    sink_ = nullptr;
    wakeUp_.notify_all();
}

}  // namespace karv::desktop
