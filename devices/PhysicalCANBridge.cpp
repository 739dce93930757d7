/*
 * Sends bus frames through the borrowed device and keeps each successful transmission in a
 * bounded, time-limited list. Frames received by polling or injection are first checked against
 * that list. A match is consumed and counted as a suppressed echo instead of being counted,
 * reported and handed to the bus. One mutex guards the list, the echo counter and the last
 * transmit error.
 */
#include "devices/PhysicalCANBridge.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace karv::desktop {

PhysicalCANBridge::PhysicalCANBridge(ICanDevice& device, Callback callback)
    : device_(device), callback_(std::move(callback)) {}

bool PhysicalCANBridge::hasPendingTransmissions() const { return device_.hasPendingTransmissions(); }

void PhysicalCANBridge::feed(const CANFrame& frame, VirtualBus&) {
    // A failed send stores its message and rethrows, so the caller still sees the failure and
    // nothing enters the echo list.
    try {
        device_.send(frame);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(recentMutex_);
            lastTransmitError_ = e.what();
        }
        throw;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(recentMutex_);
        lastTransmitError_.clear();
        // Expired entries are dropped before the push, and the loop below then removes the oldest
        // past 256, so the list never exceeds that size.
        pruneLocked(now);
        RecentTxFrame entry;
        entry.sentAt = now;
        entry.id = frame.id;
        entry.length = frame.length;
        entry.fd = frame.isFD;
        entry.extended = frame.extended;
        // Only the first min(length, buffer size) bytes are kept; the same clipping is applied
        // when matching.
        const size_t n = std::min<size_t>(frame.length, frame.data.size());
        entry.data.assign(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(n));
        recent_.push_back(std::move(entry));
        while (recent_.size() > recentTxCapacity) recent_.pop_front();
    }
    // Counting and the callback run after the lock is released.
    countTx(frame.length);
    if (callback_) callback_(PhysicalBridgeDirection::toAdapter, frame);
}

bool PhysicalCANBridge::pollOnce(VirtualBus& bus, std::chrono::milliseconds timeout) {
    std::optional<CANFrame> frame = device_.receive(timeout);
    if (!frame) return false;
    handleReceived(bus, *frame);
    return true;
}

void PhysicalCANBridge::injectReceivedFrame(VirtualBus& bus, const CANFrame& frame) {
    handleReceived(bus, frame);
}

void PhysicalCANBridge::handleReceived(VirtualBus& bus, const CANFrame& frame) {
    // Suppression comes first, so an echo is neither counted as received nor passed to the
    // callback or the bus.
    if (isRecentSelfEcho(frame, std::chrono::steady_clock::now())) return;
    countRx(frame.length);
    if (callback_) callback_(PhysicalBridgeDirection::fromAdapter, frame);
    bus.receiveFrom(*this, frame);
}

// Removing only from the front is enough because feed appends entries in steady-clock order.
void PhysicalCANBridge::pruneLocked(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && recent_.front().sentAt < now - echoWindow) recent_.pop_front();
}

// Compares id, length, FD and extended flags and the stored bytes, scanning from the oldest entry.
// Erasing the match means one transmission suppresses exactly one echo; a second identical frame
// within 75 ms passes through.
bool PhysicalCANBridge::isRecentSelfEcho(const CANFrame& frame, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(recentMutex_);
    pruneLocked(now);
    const size_t n = std::min<size_t>(frame.length, frame.data.size());
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->id != frame.id || it->length != frame.length || it->fd != frame.isFD ||
            it->extended != frame.extended || it->data.size() != n ||
            !std::equal(it->data.begin(), it->data.end(), frame.data.begin())) {
            continue;
        }
        recent_.erase(it);
        ++suppressedEchoes_;
        return true;
    }
    return false;
}

uint64_t PhysicalCANBridge::suppressedEchoFrames() const {
    std::lock_guard<std::mutex> lock(recentMutex_);
    return suppressedEchoes_;
}

std::string PhysicalCANBridge::lastTransmitError() const {
    std::lock_guard<std::mutex> lock(recentMutex_);
    return lastTransmitError_;
}

}  // namespace karv::desktop
