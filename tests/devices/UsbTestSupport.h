/*
 * Fakes the USB layer for driver tests. UsbScript holds the devices to list, the answers and
 * failures to give, and logs of control requests, bulk writes and open, close, pump and stop
 * events. ScriptedUsbInterface implements UsbInterface on it. While a ScriptedUsb lives, every
 * interface a driver makes shares one script. Starting the read pump only stores its callback and
 * transfer size; deliver() then calls that callback from a short-lived thread, so bytes delivered
 * before the pump starts or after it stops are dropped.
 */
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb/UsbInterface.h"

namespace karv::testing {

// What a scripted USB device saw, shared by all the layers a test hands out.
struct UsbScript {
    // length is the wLength the driver asked for; what is the label it passed, also used in error
    // messages.
    struct Control {
        uint8_t type;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        std::vector<uint8_t> out;  // bytes written (OUT requests)
        uint16_t length;
        long long timeoutMs;
        std::string what;
    };
    struct Bulk {
        uint8_t endpoint;
        std::vector<uint8_t> bytes;
        long long timeoutMs;
    };

    // Guards every member below except pumpStatus, which is atomic so readPumpStatus can read it
    // without locking.
    std::mutex mutex;
    std::vector<desktop::UsbDeviceInfo> devices;  // listed by enumerate
    std::vector<Control> controls;
    std::vector<Bulk> bulks;
    std::vector<std::string> events;  // "open vid:pid@addr itf seize", "close", "pump N", "stop"
    // Answers to IN control requests by bRequest (and wValue when the key has it).
    std::map<int, std::vector<uint8_t>> inAnswers;
    // One-time answers by bRequest, used up in order before `inAnswers`.
    std::map<int, std::deque<std::vector<uint8_t>>> inQueue;
    // A request (by bRequest, OUT or IN; -1: none) that fails with a libusb error.
    std::map<std::pair<uint8_t, uint8_t>, int> failures;  // (type, request) -> error
    // Nonzero: openByAddress throws this libusb error after logging the open and finding the
    // device, leaving the interface closed.
    int failOpen = 0;
    // Nonzero: each bulk write throws this error after being logged, and onBulk is not called.
    int failBulk = 0;
    // Called with each bulk write after it was logged (an echoing adapter answers from here).
    std::function<void(uint8_t endpoint, const std::vector<uint8_t>& bytes)> onBulk;
    // Max packet sizes by endpoint; a bulk write to an endpoint missing here is refused, and
    // maxPacketSize reports it as absent.
    std::map<uint8_t, uint16_t> packetSizes{{0x01, 64}, {0x02, 64}, {0x81, 64}, {0x82, 64}};
    uint8_t interfaceNumber = 0;

    // Pump state.
    std::function<void(const uint8_t*, size_t)> callback;
    // Set when the pump starts; deliver cuts its bytes into pieces of this size.
    size_t transferSize = 0;
    uint8_t pumpEndpoint = 0;
    // Reset to 0 when the pump starts; failPump stores a transfer status here.
    std::atomic<int> pumpStatus{0};

    // A standing answer for IN requests with this bRequest whose wValue has no answer of its own.
    void answer(uint8_t request, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        inAnswers[request] = std::move(bytes);
    }
    // Queued answers are used one per IN request with this bRequest, whatever its wValue, before
    // falling back to the standing answer.
    void answerOnce(uint8_t request, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        inQueue[request].push_back(std::move(bytes));
    }
    // The key is wValue shifted left 8 bits plus bRequest: request 0x10 with value 2 gives key
    // 0x210, and value 0 gives the same key as answer().
    void answerValue(uint8_t request, uint16_t value, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        inAnswers[(int(value) << 8) | request] = std::move(bytes);
    }
    // A failure stays until failures is cleared; the failing request is still logged first.
    void fail(uint8_t type, uint8_t request, int error) {
        std::lock_guard<std::mutex> lock(mutex);
        failures[{type, request}] = error;
    }
    // Copies taken under the lock, so a test can read them while a delivery thread runs.
    std::vector<Control> controlLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return controls;
    }
    std::vector<Bulk> bulkLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return bulks;
    }
    std::vector<std::string> eventLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Answers, failures and pump state are kept.
    void clearLogs() {
        std::lock_guard<std::mutex> lock(mutex);
        controls.clear();
        bulks.clear();
        events.clear();
    }
    // Delivers IN transfers from a thread of the fake's own, as the pump would,
    // each cut to the pump's transfer size; waits until delivered.
    void deliver(const std::vector<uint8_t>& bytes) {
        // The callback is copied under the lock and called without it, so the driver's callback
        // can use the interface without deadlock. With 72 bytes and transfer size 64 it gets 64
        // and then 8 bytes.
        std::thread t([&] {
            std::function<void(const uint8_t*, size_t)> cb;
            size_t size;
            {
                std::lock_guard<std::mutex> lock(mutex);
                cb = callback;
                size = transferSize;
            }
            if (!cb) return;
            for (size_t off = 0; off < bytes.size(); off += size) {
                cb(bytes.data() + off, std::min(size, bytes.size() - off));
            }
        });
        // Joining makes deliver synchronous: when it returns the driver has seen every byte.
        t.join();
    }
    // Ends the pump as a failed transfer would.
    void failPump(int status) {
        pumpStatus = status;
        std::lock_guard<std::mutex> lock(mutex);
        // Later deliveries are dropped; the interface's pumping_ stays set, so stopBulkReadPump
        // still logs "stop".
        callback = nullptr;
    }
};

// A UsbInterface backed by a UsbScript.
class ScriptedUsbInterface : public desktop::UsbInterface {
public:
    explicit ScriptedUsbInterface(std::shared_ptr<UsbScript> script) : s_(std::move(script)) {}
    // Destruction logs stop and close for whatever is still running.
    ~ScriptedUsbInterface() override { close(); }

    std::vector<desktop::UsbDeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        std::vector<desktop::UsbDeviceInfo> out;
        for (const auto& d : s_->devices)
            if (d.vendorId == vid && d.productId == pid) out.push_back(d);
        return out;
    }
    // Any earlier session is closed first. The open is logged before the lookup, so a missing
    // address still leaves an entry. The lookup matches IDs and address only, and itf and seize
    // are just recorded.
    void openByAddress(uint16_t vid, uint16_t pid, uint8_t address, int itf, bool seize) override {
        close();
        std::lock_guard<std::mutex> lock(s_->mutex);
        char text[96];
        snprintf(text, sizeof text, "open %04x:%04x@%u %d %s", vid, pid, address, itf, seize ? "seize" : "share");
        s_->events.push_back(text);
        bool found = false;
        for (const auto& d : s_->devices)
            if (d.vendorId == vid && d.productId == pid && d.address == address) found = true;
        if (!found) {
            snprintf(text, sizeof text, "No USB device matching 0x%04X:0x%04X address %u", vid, pid, address);
            throw std::runtime_error(text);
        }
        if (s_->failOpen) desktop::throwUsbError("libusb_open", s_->failOpen);
        open_ = true;
    }
    // The pump is stopped even when not open, but "close" is logged only for an open handle, so a
    // second close adds nothing.
    void close() override {
        stopBulkReadPump();
        if (!open_) return;
        open_ = false;
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->events.push_back("close");
    }
    // Logs every request, then throws a matching scripted failure; only after that does an IN
    // request get its answer. Returns 0 on every path that does not throw.
    int controlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                        std::chrono::milliseconds timeout, const char* what) override {
        if (!open_) throw std::runtime_error("IokitUsb: not open");
        std::lock_guard<std::mutex> lock(s_->mutex);
        UsbScript::Control c{type, request, value, index, {}, length, timeout.count(), what};
        // Bit 0x80 of the request type is the USB direction bit; only OUT data is copied into the
        // log.
        if (!(type & 0x80) && data) c.out.assign(data, data + length);
        s_->controls.push_back(c);
        if (auto it = s_->failures.find({type, request}); it != s_->failures.end()) {
            desktop::throwUsbError(what, it->second);
        }
        if (type & 0x80) {
            if (auto q = s_->inQueue.find(request); q != s_->inQueue.end() && !q->second.empty()) {
                const std::vector<uint8_t> bytes = q->second.front();
                q->second.pop_front();
                // Only min(length, answer size) bytes are copied; a shorter or missing answer
                // leaves the rest of the driver's buffer as it was.
                std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(length, bytes.size()), data);
                return 0;
            }
            auto it = s_->inAnswers.find((int(value) << 8) | request);
            if (it == s_->inAnswers.end()) it = s_->inAnswers.find(request);
            if (it != s_->inAnswers.end()) {
                std::copy(it->second.begin(), it->second.begin() + std::min<size_t>(length, it->second.size()), data);
            }
        }
        return 0;
    }
    void writeBulk(const uint8_t* data, size_t length, std::chrono::milliseconds timeout, const char* what) override {
        writeBulkEndpoint(0x02, data, length, timeout, what);
    }
    void writeBulkEndpoint(uint8_t ep, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                           const char* what) override {
        if (!open_) throw std::runtime_error("IokitUsb: not open");
        std::function<void(uint8_t, const std::vector<uint8_t>&)> onBulk;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            if (s_->packetSizes.find(ep) == s_->packetSizes.end()) throw std::runtime_error("IokitUsb: endpoint not found");
            s_->bulks.push_back({ep, std::vector<uint8_t>(data, data + length), timeout.count()});
            if (s_->failBulk) desktop::throwUsbError(what, s_->failBulk);
            // onBulk is called after the lock is released, so an echo can call deliver, which
            // takes the mutex again.
            onBulk = s_->onBulk;
        }
        if (onBulk) onBulk(ep, std::vector<uint8_t>(data, data + length));
    }
    void startBulkReadPump(size_t size, ReadCallback cb) override { startBulkReadPumpOnEndpoint(0x81, size, std::move(cb)); }
    void startBulkReadPumpOnEndpoint(uint8_t ep, size_t size, ReadCallback cb) override {
        if (!open_) throw std::runtime_error("IokitUsb: must be open before startBulkReadPump");
        // A second start while pumping keeps the first callback and logs nothing.
        if (pumping_) return;
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->events.push_back("pump " + std::to_string(size));
        s_->callback = std::move(cb);
        s_->transferSize = size;
        s_->pumpEndpoint = ep;
        s_->pumpStatus = 0;
        pumping_ = true;
    }
    void stopBulkReadPump() override {
        if (!pumping_) return;
        pumping_ = false;
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->events.push_back("stop");
        s_->callback = nullptr;
    }
    bool isOpen() const override { return open_; }
    int readPumpStatus() const override { return s_->pumpStatus.load(); }
    uint8_t interfaceNumber() const override { return s_->interfaceNumber; }
    std::optional<uint16_t> maxPacketSize(uint8_t ep) const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->packetSizes.find(ep);
        if (it == s_->packetSizes.end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<UsbScript> s_;
    // open_ and pumping_ belong to this interface alone, while the script may be shared by several
    // interfaces.
    bool open_ = false;
    bool pumping_ = false;
};

// Installs the scripted layer for every driver while alive.
struct ScriptedUsb {
    std::shared_ptr<UsbScript> script = std::make_shared<UsbScript>();
    ScriptedUsb() {
        auto s = script;
        // The lambda holds the shared script, so each interface it makes keeps the script alive
        // and logs into it.
        desktop::setUsbInterfaceMaker([s] { return std::make_unique<ScriptedUsbInterface>(s); });
    }
    ~ScriptedUsb() { desktop::setUsbInterfaceMaker({}); }
};

// Packs each value as four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
inline std::vector<uint8_t> le32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

}  // namespace karv::testing
