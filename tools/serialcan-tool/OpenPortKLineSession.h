#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "devices/openport/OpenPortSerialTransport.h"

namespace karv::desktop {

// How the raw K-Line channel is opened.
struct OpenPortKLineOpenOptions {
    uint32_t baud = 10400;         // 0 stands for 10400
    uint32_t protocol = 4;         // 3 = ISO 9141; anything else opens ISO 14230
    bool adapterChecksum = false;  // let the adapter add and check the message checksum
};

// A raw K-Line channel on a Tactrix OpenPort 2.0: no 5-baud or fast init and
// no timing parameters, messages go out exactly as given. Opens the channel
// with a pass-all filter and takes the adapter's receive records for that
// channel out of the serial byte stream. Everything runs on the caller's
// thread; no lock.
class OpenPortKLineSession {
public:
    OpenPortKLineSession() = default;
    ~OpenPortKLineSession();
    OpenPortKLineSession(const OpenPortKLineSession&) = delete;
    OpenPortKLineSession& operator=(const OpenPortKLineSession&) = delete;

    // Closes an earlier session, opens the port and the channel. A failure
    // leaves the session closed.
    void open(std::string_view device, const OpenPortKLineOpenOptions& options);
    void write(const uint8_t* data, size_t length);
    // The next message of the channel, or nothing once `timeout` has passed.
    // A message already complete in the buffer is returned even with timeout 0.
    std::optional<std::vector<uint8_t>> read(std::chrono::milliseconds timeout);
    // Asks the adapter to close the channel and reset; never throws.
    void disconnectBestEffort();
    void close();

    bool isOpen() const { return transport.isOpen() && channelId != 0; }
    const std::string& path() const { return transport.path(); }

private:
    OpenPortSerialTransport transport;
    uint32_t channelId = 0;
    uint8_t channelChar = 0;
    std::vector<uint8_t> rxBuffer;
};

namespace detail {

// Takes at most one message of `channelChar` out of `buffer`, consuming what
// it passes over (text replies, records of other channels or with error
// status, garbage before the next "ar"). A partial record stays untouched.
// Throws std::runtime_error for an adapter error line ("are..."), which is
// consumed first so that parsing can go on behind it.
std::optional<std::vector<uint8_t>> tryParseKLineMessage(std::vector<uint8_t>& buffer, uint8_t channelChar);

}  // namespace detail
}  // namespace karv::desktop
