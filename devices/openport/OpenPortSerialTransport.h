#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karv::desktop {

// One attached Tactrix OpenPort 2.0, named by its serial device path.
struct OpenPortSerialDeviceInfo {
    std::string path;
};

// The USB CDC serial port of an OpenPort 2.0 and the byte-level exchange with
// it. Knows nothing of CAN. No thread and no lock: one owner at a time.
class OpenPortSerialTransport {
public:
    OpenPortSerialTransport() = default;
    ~OpenPortSerialTransport();
    OpenPortSerialTransport(const OpenPortSerialTransport&) = delete;
    OpenPortSerialTransport& operator=(const OpenPortSerialTransport&) = delete;

    // Attached adapters (USB 0403:cc4d tty devices), sorted byte-wise by path.
    static std::vector<OpenPortSerialDeviceInfo> enumerate();
    // Where the device search reads sysfs ("/sys" unless replaced, e.g. by tests).
    static void setSysfsRoot(std::string root);
    static std::string sysfsRoot();

    // Resolves the selector, opens the port raw at 115200 bit/s and wakes the adapter.
    void open(std::string_view selector);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Writes the command, then collects bytes until `expected` appears.
    std::vector<uint8_t> sendExpect(const uint8_t* bytes, size_t size, std::chrono::milliseconds timeout,
                                    std::string_view expected);
    std::vector<uint8_t> sendExpect(std::string_view command, std::chrono::milliseconds timeout,
                                    std::string_view expected) {
        return sendExpect(reinterpret_cast<const uint8_t*>(command.data()), command.size(), timeout, expected);
    }
    void writeAll(const uint8_t* bytes, size_t size, std::chrono::milliseconds timeout);
    bool waitReadable(std::chrono::milliseconds timeout);
    // Appends what one read gives; 0 when nothing was waiting.
    size_t readAvailable(std::vector<uint8_t>& buffer);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace karv::desktop
