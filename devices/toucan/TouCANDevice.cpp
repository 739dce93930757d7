/*
 * Drives a TouCAN adapter through its whole session. open() checks the bitrate against a fixed
 * table, picks the adapter by index among the enumerated ones and brings it out of any state left
 * behind. It then configures the adapter and starts a bulk read pump whose callback,
 * consumeReceived, turns 18-byte records into frames or bus-health updates. Each command, and each
 * status read in open, is followed by a read of the adapter's last error, and a nonzero value
 * becomes an exception. Frames queue in rxFrames_ under rxMutex_ and receive() waits on rxWake_
 * for them, while close() stops the adapter, releases USB and clears all receive state so open can
 * run again.
 */
#include "devices/toucan/TouCANDevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "net/BigEndian.h"

namespace karv::desktop {
namespace {

using std::chrono::milliseconds;

// USB request-type bytes for class requests to the interface: host-to-device and device-to-host.
constexpr uint8_t toInterface = 0x21;
constexpr uint8_t fromInterface = 0xA1;

enum Request : uint8_t {
    initInterface = 1,
    readLastError = 0x20,
    readState = 0x22,
    readErrorCode = 0x24,
};

// Simple commands, sent exactly where the adapter expects them.
enum Command : uint8_t {
    commandDeinit = 2,
    commandStart = 3,
    commandStop = 4,
    commandClearRx = 5,
    commandClearTx = 7,
    commandReset = 0x25,
};

// Sent as the last two bytes of the init payload; alwaysFlag is set on every init from open, and
// the others are added from the options.
enum InitFlag : uint32_t {
    listenOnlyFlag = 0x001,
    loopbackFlag = 0x002,
    alwaysFlag = 0x100,
};

// Bits of byte 0 of each bulk record; statusFlag marks a record that carries a health code instead
// of a frame.
enum RecordFlag : uint8_t {
    extendedFlag = 0x01,
    remoteFlag = 0x02,
    statusFlag = 0x04,
};

// Wall-clock milliseconds, used to stamp health updates.
uint64_t nowMs() { return static_cast<uint64_t>(WrappingDeviceClock::wallMicros() / 1000); }
// An empty counter counts as 0, so the first bump makes it 1.
void bump(std::optional<uint64_t>& counter) { counter = counter.value_or(0) + 1; }

}  // namespace

// Callers map 0 to 500000 as well, so the default rate has one meaning everywhere.
std::optional<TouCANDevice::Timing> TouCANDevice::bitTiming(uint32_t bitrate) {
    // Apart from 1 Mbit/s only brp changes, doubling as the rate halves: 250000 uses 10, 125000
    // uses 20.
    switch (bitrate == 0 ? 500000 : bitrate) {
        case 1000000: return Timing{5, 7, 2, 2};
        case 500000: return Timing{5, 14, 5, 4};
        case 250000: return Timing{10, 14, 5, 4};
        case 125000: return Timing{20, 14, 5, 4};
        case 100000: return Timing{25, 14, 5, 4};
        case 50000: return Timing{50, 14, 5, 4};
        case 20000: return Timing{125, 14, 5, 4};
        case 10000: return Timing{250, 14, 5, 4};
        default: return std::nullopt;
    }
}

TouCANDevice::TouCANDevice() : usb_(makeUsbInterface()) {}

// close() can rethrow a loopback failure; it is swallowed so the destructor never throws, and the
// USB handle is closed regardless.
TouCANDevice::~TouCANDevice() {
    try {
        close();
    } catch (...) {
    }
    usb_->close();
}

// Opens a separate UsbInterface just to list devices, so it works whether or not this object is
// open.
std::vector<TouCANDeviceInfo> TouCANDevice::enumerate() {
    std::vector<TouCANDeviceInfo> out;
    for (const UsbDeviceInfo& d : makeUsbInterface()->enumerate(vendorId, productId)) {
        TouCANDeviceInfo info;
        info.vendorId = d.vendorId;
        info.productId = d.productId;
        info.locationId = d.locationId;
        info.serial = d.serial;
        // The bus address is narrowed to one byte; openByAddress later takes it back to find the
        // same adapter.
        info.address = static_cast<uint8_t>(d.address);
        out.push_back(std::move(info));
    }
    return out;
}

// One-byte IN class request on the claimed interface with a one-second timeout.
uint8_t TouCANDevice::readByte(uint8_t request, const char* what) {
    uint8_t value = 0;
    usb_->controlTransfer(fromInterface, request, 0, usb_->interfaceNumber(), &value, 1, milliseconds(1000), what);
    return value;
}

void TouCANDevice::checkLastError(const char* prefix) {
    const uint8_t error = readByte(readLastError, "TouCAN get_last_error");
    // The message is the prefix followed by the decimal code, for example "TouCAN init error 5".
    if (error != 0) throw std::runtime_error(prefix + std::to_string(error));
}

void TouCANDevice::cmdInitInterface(uint16_t brp, uint8_t tseg1, uint8_t tseg2, uint8_t sjw, uint32_t flags) {
    // Nine bytes: tseg1, tseg2, sjw, a zero, the low byte of brp, two zeros, then flags bits 8-15
    // and 0-7. With alwaysFlag|loopbackFlag (0x102), byte 7 is 0x01 and byte 8 is 0x02.
    uint8_t payload[9] = {tseg1,
                          tseg2,
                          sjw,
                          0,
                          static_cast<uint8_t>(brp),
                          0,
                          0,
                          static_cast<uint8_t>(flags >> 8),
                          static_cast<uint8_t>(flags)};
    // Init gets a longer timeout than the other requests (2 s against 1 s).
    usb_->controlTransfer(toInterface, initInterface, 0, usb_->interfaceNumber(), payload, sizeof payload,
                          milliseconds(2000), "TouCAN init");
    checkLastError("TouCAN init error ");
}

void TouCANDevice::cmdSimple(uint8_t command) {
    usb_->controlTransfer(toInterface, command, 0, usb_->interfaceNumber(), nullptr, 0, milliseconds(1000),
                          "TouCAN cmd");
    checkLastError("TouCAN device error ");
}

// All option checks and the bitrate lookup come before close() and any USB traffic, so a bad
// request leaves the adapter untouched.
void TouCANDevice::open(std::string_view selector, const CanOpenOptions& options) {
    if (options.selfTest == CanSelfTestMode::txEcho) {
        throw std::runtime_error("CAN self-test mode is not supported by this adapter");
    }
    if (options.fd) throw std::runtime_error("TouCAN does not support CAN-FD mode");
    close();
    const uint32_t rate = options.bitrate == 0 ? 500000 : options.bitrate;
    const auto timing = bitTiming(rate);
    if (!timing) throw std::runtime_error("Unsupported TouCAN bitrate: " + std::to_string(rate));

    size_t index = 0;
    // "toucan" alone means index 0. Otherwise the digits after the first colon, or the whole
    // selector if it has none, give the index: "toucan:2" gives 2, while "toucan:" and "toucan:x"
    // are rejected.
    if (selector != "toucan") {
        const size_t colon = selector.find(':');
        const std::string_view text = colon == std::string_view::npos ? selector : selector.substr(colon + 1);
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (!digits) throw std::runtime_error("TouCAN selector must be toucan:<index>");
        // An index too long for a number cannot name an attached adapter.
        index = text.size() > 9 ? static_cast<size_t>(-1) : std::stoul(std::string(text));
    }
    // The index is looked up in a fresh enumeration, so it refers to the order of the adapters
    // attached now.
    const auto devices = enumerate();
    if (index >= devices.size()) throw std::runtime_error("Selected TouCAN adapter is not connected");
    usb_->openByAddress(vendorId, productId, devices[index].address, -1, false);

    // An adapter left running by an earlier program is stopped before it is set up again.
    const uint8_t state = readByte(readState, "TouCAN get_state");
    checkLastError("TouCAN device error ");
    // State 2 gets a stop and then a deinit; any other nonzero state gets only the deinit.
    if (state == 2) cmdSimple(commandStop);
    if (state != 0) cmdSimple(commandDeinit);

    uint8_t code[4] = {};
    usb_->controlTransfer(fromInterface, readErrorCode, 0, usb_->interfaceNumber(), code, sizeof code,
                          milliseconds(1000), "TouCAN get_error_code");
    checkLastError("TouCAN device error ");
    // If any of the four error-code bytes is set, the adapter is initialised with the 250000 table
    // entry and no flags, then reset, stopped and deinitialised, so the real init below starts
    // from a cleared adapter.
    if (code[0] || code[1] || code[2] || code[3]) {
        cmdInitInterface(10, 14, 5, 4, 0);
        cmdSimple(commandReset);
        cmdSimple(commandStop);
        cmdSimple(commandDeinit);
    }

    // Health is reset before the new session's records can arrive.
    health_.reset(true, true);
    {
        std::lock_guard<std::mutex> lock(health_.mutex);
        // No record code updates rxOverruns, so it is left empty rather than carried over.
        health_.health.rxOverruns.reset();
    }

    // loopback_ is set before the init, so a failing open still leads close() to send stop and
    // deinit.
    loopback_ = options.selfTest == CanSelfTestMode::controllerLoopback;
    uint32_t flags = alwaysFlag;
    if (loopback_) flags |= loopbackFlag;
    if (options.listenOnly) flags |= listenOnlyFlag;
    cmdInitInterface(timing->brp, timing->tseg1, timing->tseg2, timing->sjw, flags);

    // The pump starts before the start command, so records arriving right after start already have
    // a consumer.
    usb_->startBulkReadPump(64, [this](const uint8_t* data, size_t length) { consumeReceived(data, length); });

    // Start comes before clearing the receive and transmit buffers; started_ is set only after all
    // three succeed.
    cmdSimple(commandStart);
    cmdSimple(commandClearRx);
    cmdSimple(commandClearTx);
    listenOnly_ = options.listenOnly;
    started_ = true;
    bitrate_ = rate;
}

// Turns one status code into health fields under the health lock; unknown codes change nothing.
void TouCANDevice::recordToHealth(uint8_t code) {
    std::lock_guard<std::mutex> lock(health_.mutex);
    CANBusHealth& h = health_.health;
    // State codes replace the state and clear both error counters and the status text, since
    // status records carry no counter values.
    const auto fresh = [&](CANBusState state) {
        // busOffEvents counts entries into bus-off, so repeated bus-off reports while already
        // bus-off count once.
        if (state == CANBusState::busOff && h.state != CANBusState::busOff) bump(h.busOffEvents);
        h.state = state;
        h.txErrorCounter.reset();
        h.rxErrorCounter.reset();
        h.supported = true;
        h.stale = false;
        h.statusError.clear();
        h.updatedAtMs = nowMs();
    };
    // Error-frame codes mark health supported but leave the timestamp and status text alone while
    // the health is stale.
    const auto refreshUnlessStale = [&] {
        h.supported = true;
        if (h.stale) return;
        h.statusError.clear();
        h.updatedAtMs = nowMs();
    };
    switch (code) {
        case 0: fresh(CANBusState::errorActive); break;
        // Code 1 counts a transmit overrun without changing the state or the update time.
        case 1:
            bump(h.txOverruns);
            h.supported = true;
            break;
        case 2: fresh(CANBusState::errorWarning); break;
        case 3: fresh(CANBusState::errorPassive); break;
        case 4: fresh(CANBusState::busOff); break;
        case 32:
        case 33:
        case 36:
        case 37:
        case 39:
            bump(h.errorFrames);
            bump(h.protocolErrors);
            refreshUnlessStale();
            break;
        case 35:
            bump(h.errorFrames);
            bump(h.ackErrors);
            refreshUnlessStale();
            break;
        default: break;
    }
}

// Runs on the pump thread, or from any caller feeding bytes. It locks rxMutex_ and then, through
// recordToHealth, health_.mutex, so that lock order must be kept elsewhere.
void TouCANDevice::consumeReceived(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> rx(rxMutex_);
    rxBytes_.insert(rxBytes_.end(), data, data + length);
    // Bytes arrive in arbitrary chunks; only whole 18-byte records are parsed and a partial one
    // waits for the next call.
    while (rxBytes_.size() - rxOffset_ >= recordSize) {
        const uint8_t* r = rxBytes_.data() + rxOffset_;
        rxOffset_ += recordSize;
        const uint8_t flags = r[0];
        const uint8_t count = r[5];
        // Status records with a count of 0 carry no code and are dropped.
        if (flags & statusFlag) {
            if (count != 0) recordToHealth(r[6]);
            continue;
        }
        CANFrame frame;
        frame.extended = (flags & extendedFlag) != 0;
        // Layout: byte 0 flags, bytes 1-4 the big-endian identifier, byte 5 the length, bytes 6-13
        // data and bytes 14-17 the timestamp. The identifier is masked to 29 or 11 bits.
        frame.id = bigendian::readU32(r + 1) & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
        // Remote frames take no data bytes; other frames take at most 8, even if the count byte is
        // larger.
        if (!(flags & remoteFlag)) {
            frame.length = std::min<uint8_t>(count, 8);
            std::memcpy(frame.data.data(), r + 6, frame.length);
        }
        // The 32-bit device timestamp goes through the wrapping clock, which close() resets for
        // each session.
        frame.timestampUs = clock_.stamp(bigendian::readU32(r + 14));
        rxFrames_.push_back(frame);
    }
    // Keep only the incomplete tail.
    if (rxOffset_ == rxBytes_.size()) {
        // Once everything is consumed the buffer empties cheaply. Otherwise consumed bytes are
        // erased only when at least 4096 have piled up, rather than shifting the tail on every
        // call.
        rxBytes_.clear();
        rxOffset_ = 0;
    } else if (rxOffset_ >= 4096) {
        rxBytes_.erase(rxBytes_.begin(), rxBytes_.begin() + static_cast<std::ptrdiff_t>(rxOffset_));
        rxOffset_ = 0;
    }
    // Woken even when no frame was added; receive() rechecks its predicate.
    rxWake_.notify_all();
}

CANBusHealth TouCANDevice::busHealth() const { return health_.snapshot(); }

void TouCANDevice::close() {
    std::exception_ptr loopbackFailure;
    // Stop and deinit are also sent after an open that failed once loopback_ was set, as long as
    // USB is still open.
    if (started_ || (loopback_ && usb_->isOpen())) {
        for (const uint8_t command : {commandStop, commandDeinit}) {
            try {
                cmdSimple(command);
            } catch (...) {
                // Command failures are ignored, except in loopback mode, where the last one is
                // kept and rethrown once cleanup is done.
                if (loopback_) loopbackFailure = std::current_exception();
            }
        }
    }
    // All state is cleared before any rethrow, so the object is closed even when close() throws.
    started_ = loopback_ = listenOnly_ = false;
    usb_->close();
    bitrate_ = 0;
    {
        std::lock_guard<std::mutex> rx(rxMutex_);
        clock_.reset();
        rxBytes_.clear();
        rxOffset_ = 0;
        rxFrames_.clear();
    }
    if (loopbackFailure) std::rethrow_exception(loopbackFailure);
}

// A nonzero pump status means background reads have ended, so send and receive fail instead of
// waiting on a queue that will not fill.
void TouCANDevice::checkPump() const {
    if (const int status = usb_->readPumpStatus(); status != 0) throwUsbError("USB async read stopped", status);
}

void TouCANDevice::send(const CANFrame& frame) {
    // Listen-only is checked first, so it is reported even if the pump has failed.
    if (listenOnly_) throw std::runtime_error("Cannot transmit in listen-only mode");
    checkPump();
    if (!started_) throw std::runtime_error("TouCAN device is not open");
    if (frame.isFD) throw std::runtime_error("TouCAN does not support CAN-FD frames");
    if (frame.length > 8) throw std::runtime_error("TouCAN classic frame payload exceeds 8 bytes");
    // Same 18-byte layout as received records: flags, big-endian id, length, data.
    std::vector<uint8_t> record;
    record.reserve(recordSize);
    record.push_back(frame.extended ? extendedFlag : 0);
    bigendian::appendU32(record, frame.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu));
    record.push_back(frame.length);
    record.insert(record.end(), frame.data.begin(), frame.data.begin() + frame.length);
    record.resize(recordSize, 0);  // unused data bytes and the timestamp stay 0
    usb_->writeBulk(record.data(), record.size(), milliseconds(1000), "TouCAN bulk write");
}

// A zero or past timeout checks the queue once without waiting.
std::optional<CANFrame> TouCANDevice::receive(std::chrono::milliseconds timeout) {
    checkPump();
    if (!started_) throw std::runtime_error("TouCAN device is not open");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> rx(rxMutex_);
    // The predicate guards against spurious wakeups; frames come out in arrival order.
    rxWake_.wait_until(rx, deadline, [this] { return !rxFrames_.empty(); });
    if (rxFrames_.empty()) return std::nullopt;
    CANFrame frame = rxFrames_.front();
    rxFrames_.pop_front();
    return frame;
}

}  // namespace karv::desktop
