/*
 * Drives a classic-CAN adapter through its text commands over the serial transport. open sends its
 * setup commands in a fixed order. send writes one transmit command followed by the binary ID and
 * payload. receive parses the binary receive records that arrive in the same byte stream, keeping
 * partial records in buffer_ between calls, and timestampFor turns each record's 32-bit adapter
 * clock into 64-bit wall-clock microseconds. close undoes open and resets every per-session field,
 * so the object can be opened again.
 */
#include "devices/openport/OpenPortSerialDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "net/BigEndian.h"

namespace karv::desktop {
namespace {

using std::chrono::milliseconds;

// Monotonic host time, used only to measure the gap between two records so that clock wraps can be
// counted.
int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, read once per session to anchor the first received frame.
int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

OpenPortSerialDevice::~OpenPortSerialDevice() {
    // close may rethrow a failed echo shutdown, and a destructor must not let that escape.
    try {
        close();
    } catch (...) {
    }
}

// Both checks matter: channelId_ stays 0 until the channel-open command succeeds, so a port that
// opened but failed setup does not count as open.
bool OpenPortSerialDevice::isOpen() const { return transport_.isOpen() && channelId_ != 0; }

void OpenPortSerialDevice::open(std::string_view selector, const CanOpenOptions& options) {
    if (options.selfTest == CanSelfTestMode::controllerLoopback) {
        throw std::runtime_error("CAN controller loopback is not supported by this adapter");
    }
    if (options.fd) throw std::runtime_error("OpenPort serial driver does not support CAN-FD mode");
    if (options.listenOnly) throw std::runtime_error("OpenPort serial driver does not support listen-only mode");
    // Ends any earlier session first, so a stale buffer or clock state cannot leak into this one.
    close();
    // A zero bitrate selects the default of 500000.
    bitrate_ = options.bitrate == 0 ? 500000 : options.bitrate;
    try {
        transport_.open(selector);
        transport_.sendExpect("ato5 2048 " + std::to_string(bitrate_) + " 0\r\n", milliseconds(2000), "aro");
        // Set only after the channel-open command was acknowledged, so close sends a channel close
        // only for a channel that exists.
        channelId_ = 5;
        channelChar_ = '5';
        transport_.sendExpect(std::string_view("ats5 23 87\r\n"), milliseconds(1000), "aro");
        transport_.sendExpect(std::string_view("ats5 24 1\r\n"), milliseconds(1000), "aro");
        std::string filter = "atf5 1 0 4\r\n";
        // Eight zero bytes of binary argument follow the text part and go out in the same write.
        filter.append(8, '\0');
        transport_.sendExpect(filter, milliseconds(2000), "arf");
        // echo_ is set before its command, so if that command fails, the close in the handler
        // still tries to turn echo off.
        echo_ = options.selfTest == CanSelfTestMode::txEcho;
        if (echo_) transport_.sendExpect(std::string_view("ats5 3 1\r\n"), milliseconds(1000), "aro");
    } catch (...) {
        close();  // a failure of close itself replaces the open failure
        throw;
    }
}

void OpenPortSerialDevice::close() {
    std::exception_ptr echoFailure;
    // Echo is turned off first, while the channel still exists. A failure is kept and rethrown
    // only after all state below has been reset.
    if (echo_ && transport_.isOpen() && channelId_ != 0) {
        try {
            transport_.sendExpect("ats" + std::to_string(channelId_) + " 3 0\r\n", milliseconds(1000), "aro");
        } catch (...) {
            echoFailure = std::current_exception();
        }
    }
    echo_ = false;
    if (transport_.isOpen()) {
        bool closeChannelOk = true;
        if (channelId_ != 0) {
            const std::string cmd = "atc" + std::to_string(channelId_) + "\r\n";
            try {
                // Written with a short timeout and without waiting for a reply, so close stays
                // quick when the adapter stops answering.
                transport_.writeAll(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), milliseconds(200));
            } catch (...) {
                closeChannelOk = false;
            }
        }
        // The adapter reset is skipped when writing the channel close already failed.
        if (closeChannelOk) {
            const std::string cmd = "atz\r\n";
            try {
                transport_.writeAll(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), milliseconds(200));
            } catch (...) {
            }
        }
        transport_.close();
    }
    bitrate_ = 0;
    channelId_ = 0;
    channelChar_ = 0;
    // Drops any partial record and makes the next received frame re-anchor its timestamp.
    buffer_.clear();
    stampInitialised_ = false;
    wallBaseUs_ = 0;
    lastAdapterStamp_ = 0;
    lastHostUs_ = 0;
    elapsedUs_ = 0;
    if (echoFailure) std::rethrow_exception(echoFailure);
}

void OpenPortSerialDevice::send(const CANFrame& frame) {
    if (!isOpen()) throw std::runtime_error("OpenPort serial device is not open");
    if (frame.isFD) throw std::runtime_error("OpenPort serial driver does not support CAN-FD frames");
    if (frame.length > 8) throw std::runtime_error("OpenPort classic frame payload exceeds 8 bytes");
    // Example: a standard frame with 3 data bytes on channel 5 gives "att5 7 0" plus CR LF, then
    // the 4-byte big-endian ID, then the 3 data bytes. The 7 counts ID plus payload, and 256
    // replaces 0 for extended IDs.
    std::string cmd = "att" + std::to_string(channelId_) + " " + std::to_string(4 + frame.length) + " " +
                      (frame.extended ? "256" : "0") + "\r\n";
    std::vector<uint8_t> bytes(cmd.begin(), cmd.end());
    bigendian::appendU32(bytes, frame.id);
    bytes.insert(bytes.end(), frame.data.begin(), frame.data.begin() + frame.length);
    transport_.writeAll(bytes.data(), bytes.size(), milliseconds(1000));
}

// The first call ties elapsed time 0 to the current wall clock. Later calls add the adapter
// clock's difference, corrected by as many 2^32 us wraps as the host gap implies.
uint64_t OpenPortSerialDevice::timestampFor(uint32_t adapterStamp) {
    const int64_t hostNow = steadyMicros();
    if (!stampInitialised_) {
        wallBaseUs_ = wallMicros();
        elapsedUs_ = 0;
        stampInitialised_ = true;
    } else {
        const int64_t delta = static_cast<int64_t>(adapterStamp) - static_cast<int64_t>(lastAdapterStamp_);
        const int64_t hostGap = hostNow - lastHostUs_;
        // Example: last stamp 4294967000, new stamp 200, host gap 500 us. delta is -4294966800,
        // (500 + 4294966800) / 2^32 rounds to 1 wrap, so elapsed grows by 496 us. Rounding
        // tolerates host/adapter drift of up to half a wrap.
        const double wraps = std::round(static_cast<double>(hostGap - delta) / 4294967296.0);
        elapsedUs_ += delta + static_cast<int64_t>(wraps) * 4294967296LL;
    }
    lastAdapterStamp_ = adapterStamp;
    lastHostUs_ = hostNow;
    return static_cast<uint64_t>(wallBaseUs_ + elapsedUs_);
}

std::optional<CANFrame> OpenPortSerialDevice::receive(std::chrono::milliseconds timeout) {
    if (!isOpen()) throw std::runtime_error("OpenPort serial device is not open");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits up to the remaining time for readable bytes and appends one read. It returns false
    // once the deadline is reached.
    const auto fill = [&]() -> bool {
        const auto remaining =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // Under 1 ms left counts as expired, since waitReadable takes whole milliseconds.
        if (remaining < milliseconds(1)) return false;
        if (!transport_.waitReadable(remaining)) return false;
        transport_.readAvailable(buffer_);
        return true;
    };
    while (true) {
        while (buffer_.size() < 5) {
            if (!fill()) return std::nullopt;
        }
        bool needMore = false;
        while (buffer_.size() >= 5 && !needMore) {
            const uint8_t* b = buffer_.data();
            // Resync: drops bytes up to the next "ar", or the whole buffer when none is found.
            if (b[0] != 'a' || b[1] != 'r') {
                size_t next = buffer_.size();
                for (size_t i = 1; i + 1 < buffer_.size(); ++i) {
                    if (buffer_[i] == 'a' && buffer_[i + 1] == 'r') {
                        next = i;
                        break;
                    }
                }
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(next));
                continue;
            }
            const bool digit = b[2] >= '0' && b[2] <= '9';
            // A non-digit third byte marks a text reply line. The line is consumed whole, and only
            // an "are" line is reported, by throwing.
            if (!digit) {
                const auto lf = std::find(buffer_.begin(), buffer_.end(), '\n');
                if (lf != buffer_.end()) {
                    std::string line(buffer_.begin(), lf);
                    buffer_.erase(buffer_.begin(), lf + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line.rfind("are", 0) == 0) throw std::runtime_error("OpenPort adapter error: " + line);
                    continue;
                }
                // No line end yet: read as a record, which waits for more bytes.
            }
            // Record layout: b[3] counts the bytes after itself, so a record spans length + 4
            // bytes. b[4] holds flags, b[5..8] the adapter stamp, b[9..12] the ID and b[13..] the
            // payload.
            const size_t length = b[3];
            if (length == 0) {
                // A zero length cannot form a record, so one byte is dropped and the search
                // resumes.
                buffer_.erase(buffer_.begin());
                continue;
            }
            if (buffer_.size() < length + 4) {
                needMore = true;
                break;
            }
            const uint8_t flags = b[4];
            // A record is delivered only if it is for this channel and holds at least flags, stamp
            // and ID (9 bytes). In echo mode it also needs flag 0x20; otherwise it needs neither
            // 0x20 nor 0x10. Other records are discarded whole.
            bool deliver = digit && static_cast<char>(b[2]) == channelChar_ && length >= 9;
            if (deliver) deliver = echo_ ? (flags & 0x20) != 0 : (flags & 0x30) == 0;
            if (!deliver) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 4));
                continue;
            }
            CANFrame frame;
            const uint32_t stamp = bigendian::readU32(b + 5);
            const uint32_t rawId = bigendian::readU32(b + 9);
            frame.extended = (flags & 0x02) != 0;
            frame.id = rawId & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
            frame.isFD = false;
            // The payload is length - 9, capped at 8: length 12 gives 3 bytes, and length 20 gives
            // 8.
            frame.length = static_cast<uint8_t>(std::min<size_t>(length, 17) - 9);
            std::copy(b + 13, b + 13 + frame.length, frame.data.begin());
            // The record is erased before timestampFor runs, and b is not used after the erase.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 4));
            frame.timestampUs = timestampFor(stamp);
            return frame;
        }
        // Reached when the buffer ends inside a record; reads more bytes and parses again.
        if (!fill()) return std::nullopt;
    }
}

}  // namespace karv::desktop
