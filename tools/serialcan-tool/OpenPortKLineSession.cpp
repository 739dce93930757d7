/*
 * Drives a raw K-Line channel on an OpenPort adapter through text commands on its serial
 * transport. open sends the channel-open command and then a pass-all filter, waiting for a reply
 * to each. write sends a transmit header followed by the raw bytes. read appends incoming bytes to
 * rxBuffer and lets tryParseKLineMessage cut out one record of the session's channel at a time.
 * close resets the channel state and the buffer so that open can run again.
 */
#include "tools/serialcan-tool/OpenPortKLineSession.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace karv::desktop {
namespace {

using std::chrono::milliseconds;

// Bound for each command and expected reply sent by open.
constexpr milliseconds kCommandTimeout{2000};
constexpr milliseconds kTransmitTimeout{1000};
// Short, because close also runs from the destructor and from open's failure path.
constexpr milliseconds kCloseTimeout{200};

// J2534 connect flag: the adapter neither adds nor checks a checksum.
constexpr uint32_t kNoChecksumFlag = 512;

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

void writeText(OpenPortSerialTransport& transport, const std::string& text, milliseconds timeout) {
    transport.writeAll(reinterpret_cast<const uint8_t*>(text.data()), text.size(), timeout);
}

}  // namespace

namespace detail {

std::optional<std::vector<uint8_t>> tryParseKLineMessage(std::vector<uint8_t>& buffer, uint8_t channelChar) {
    // Five bytes is the smallest record: 'a', 'r', the channel digit, the length byte and the
    // status byte. Each pass returns, waits for more bytes or consumes something, so the loop
    // always ends.
    while (buffer.size() >= 5) {
        const bool startsAr = buffer[0] == 'a' && buffer[1] == 'r';
        // "ar" followed by a non-digit is a text reply such as "aro" or "arf". Once its line feed
        // is in the buffer, the whole line is dropped.
        if (startsAr && !isDigit(buffer[2])) {
            const auto lf = std::find(buffer.begin(), buffer.end(), uint8_t('\n'));
            if (lf != buffer.end()) {
                std::string line(buffer.begin(), lf);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer.erase(buffer.begin(), lf + 1);
                if (line.size() >= 3 && line.compare(0, 3, "are") == 0) {
                    throw std::runtime_error("OpenPort K-Line adapter error: " + line);
                }
                continue;
            }
        }
        if (startsAr) {
            // Also a text reply whose line feed has not arrived yet.
            const size_t length = buffer[3];
            // A zero length cannot even cover the status byte. Dropping one byte lets the next
            // pass search for the next "ar".
            if (length == 0) {
                buffer.erase(buffer.begin());
                continue;
            }
            // The length byte counts the status byte plus the data, so a record spans length + 4
            // bytes. Example: "ar4", length 3, status 0, data C1 03 is 7 bytes and yields {C1,
            // 03}.
            if (buffer.size() < length + 4) return std::nullopt;
            // A record of another channel, or one with a status byte of 16 or more, is consumed
            // without being returned.
            const bool ours = buffer[2] == channelChar && buffer[4] < 16;
            std::optional<std::vector<uint8_t>> message;
            if (ours) message.emplace(buffer.begin() + 5, buffer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
            buffer.erase(buffer.begin(), buffer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
            if (message) return message;
            continue;
        }
        // Not at "ar": scan from index 1 for the next "ar" pair. If none is found, the whole
        // buffer is dropped.
        size_t next = 1;
        while (next + 1 < buffer.size() && !(buffer[next] == 'a' && buffer[next + 1] == 'r')) ++next;
        if (next + 1 >= buffer.size()) {
            buffer.clear();
        } else {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(next));
        }
    }
    return std::nullopt;
}

}  // namespace detail

// close can throw from the transport, and a destructor must not throw, so everything is swallowed.
OpenPortKLineSession::~OpenPortKLineSession() {
    try {
        close();
    } catch (...) {
    }
}

void OpenPortKLineSession::open(std::string_view device, const OpenPortKLineOpenOptions& options) {
    close();
    const uint32_t baud = options.baud == 0 ? 10400 : options.baud;
    // Only 3 is kept. Every other value, 0 included, opens protocol 4.
    const uint32_t protocol = options.protocol == 3 ? 3 : 4;
    const uint32_t flags = options.adapterChecksum ? 0 : kNoChecksumFlag;
    try {
        transport.open(device);
        // With the defaults this sends "ato4 512 10400 0\r\n" and passes "aro" as the expected
        // reply.
        transport.sendExpect("ato" + std::to_string(protocol) + " " + std::to_string(flags) + " " +
                                 std::to_string(baud) + " 0\r\n",
                             kCommandTimeout, "aro");
        // The channel number equals the protocol number. channelChar is that number as a digit,
        // e.g. '4', which is what buffer[2] of a receive record is compared with.
        channelId = protocol;
        channelChar = static_cast<uint8_t>('0' + protocol);
        // Pass every message: one mask byte and one pattern byte, both zero.
        std::string filter = "atf" + std::to_string(channelId) + " 1 0 1\r\n";
        filter.append(2, '\0');
        transport.sendExpect(filter, kCommandTimeout, "arf");
    } catch (...) {
        close();
        throw;
    }
}

void OpenPortKLineSession::write(const uint8_t* data, size_t length) {
    if (!isOpen()) throw std::runtime_error("OpenPort K-Line session is not open");
    if (data == nullptr && length != 0) throw std::runtime_error("OpenPort K-Line write data is null");
    // Header and payload go out in one writeAll call. Example: 5 bytes on channel 4 send "att4 5
    // 0\r\n" followed by those 5 bytes.
    const std::string line = "att" + std::to_string(channelId) + " " + std::to_string(length) + " 0\r\n";
    std::vector<uint8_t> bytes(line.begin(), line.end());
    if (length != 0) bytes.insert(bytes.end(), data, data + length);
    transport.writeAll(bytes.data(), bytes.size(), kTransmitTimeout);
}

std::optional<std::vector<uint8_t>> OpenPortKLineSession::read(milliseconds timeout) {
    if (!isOpen()) throw std::runtime_error("OpenPort K-Line session is not open");
    // A single deadline covers all waits, so a series of partial reads cannot stretch the call
    // beyond timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto message = detail::tryParseKLineMessage(rxBuffer, channelChar)) return message;
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than a whole millisecond remaining ends the wait.
        if (remaining < milliseconds(1)) return std::nullopt;
        if (!transport.waitReadable(remaining)) return std::nullopt;
        transport.readAvailable(rxBuffer);
    }
}

void OpenPortKLineSession::disconnectBestEffort() {
    if (!transport.isOpen()) return;
    try {
        // channelId is still 0 when the channel-open command failed, and then only the reset is
        // sent. Write errors are ignored because the port is closed right afterwards.
        if (channelId != 0) writeText(transport, "atc" + std::to_string(channelId) + "\r\n", kCloseTimeout);
        writeText(transport, "atz\r\n", kCloseTimeout);
    } catch (...) {
    }
}

void OpenPortKLineSession::close() {
    if (transport.isOpen()) {
        // Must run before transport.close, since it writes through the open port.
        disconnectBestEffort();
        transport.close();
    }
    // Cleared even when the port was already closed, so isOpen is false and stale bytes are never
    // parsed by a later session.
    channelId = 0;
    channelChar = 0;
    rxBuffer.clear();
}

}  // namespace karv::desktop
