/*
 * Finds adapter serial ports by walking sysfs and handles the raw byte exchange with one open
 * port. open turns a selector into a device path, sets the tty to raw 115200 8N1 without flow
 * control and performs a two-step handshake. sendExpect, writeAll, waitReadable and readAvailable
 * are the I/O steps the device class builds on; each uses poll on a non-blocking descriptor. The
 * sysfs root is process-wide state behind a mutex, so the search can be pointed elsewhere. Failed
 * system calls surface as runtime_error carrying the errno text.
 */
#include "devices/openport/OpenPortSerialTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace karv::desktop {
namespace {

namespace fs = std::filesystem;

// Function-local statics give the root and its lock a defined initialisation on first use.
std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
std::string& rootValue() {
    static std::string root = "/sys";
    return root;
}

// Must run before anything else can change errno.
std::runtime_error serialError(const std::string& call, const std::string& path) {
    return std::runtime_error(call + "(" + path + "): " + std::strerror(errno));
}

// Keeps only the first line, which drops the trailing newline. An unreadable file yields an empty
// string.
std::string readAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    return value;
}

// Only text is lowercased, so prefix must already be lowercase.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The USB device above a tty: the nearest directory (walking towards the
// root) that carries idVendor and idProduct.
bool isOpenPortTty(const fs::path& ttyEntry, const fs::path& root) {
    std::error_code ec;
    // canonical resolves the device link to its real sysfs location, so parent_path walks the
    // physical device tree.
    fs::path dir = fs::canonical(ttyEntry / "device", ec);
    if (ec) return false;
    const fs::path top = fs::canonical(root, ec);
    if (ec) return false;
    // The walk stops after 8 levels, at the filesystem root or at the sysfs root, so an entry
    // without a USB ancestor is rejected. The first directory with idVendor decides, and both IDs
    // must match exactly.
    for (int depth = 0; depth < 8 && !dir.empty() && dir != dir.root_path() && dir != top; ++depth) {
        if (fs::exists(dir / "idVendor", ec)) {
            return readAttribute(dir / "idVendor") == "0403" && readAttribute(dir / "idProduct") == "cc4d";
        }
        dir = dir.parent_path();
    }
    return false;
}

std::vector<std::string> openPortPaths() {
    std::vector<std::string> paths;
    const fs::path root = OpenPortSerialTransport::sysfsRoot();
    std::error_code ec;
    fs::directory_iterator it(root / "class" / "tty", ec);
    if (ec) return paths;
    // An error while advancing ends the scan, keeping what was found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (isOpenPortTty(it->path(), root)) paths.push_back("/dev/" + it->path().filename().string());
    }
    // Sorting gives the stable order that numeric selectors index into.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

OpenPortSerialTransport::~OpenPortSerialTransport() { close(); }

void OpenPortSerialTransport::setSysfsRoot(std::string root) {
    std::lock_guard<std::mutex> lock(rootMutex());
    rootValue() = std::move(root);
}

std::string OpenPortSerialTransport::sysfsRoot() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootValue();
}

std::vector<OpenPortSerialDeviceInfo> OpenPortSerialTransport::enumerate() {
    std::vector<OpenPortSerialDeviceInfo> out;
    for (auto& p : openPortPaths()) out.push_back(OpenPortSerialDeviceInfo{std::move(p)});
    return out;
}

void OpenPortSerialTransport::close() {
    // Safe to repeat: the descriptor is closed once and then marked -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

void OpenPortSerialTransport::open(std::string_view selector) {
    close();
    std::string_view rest = selector;
    bool prefixed = false;
    // Selector forms: a "openport:" prefix in any case is stripped. Empty or "openport..." takes
    // the first detected port, and "openport:<digits>" indexes the sorted list, so "openport:1" is
    // the second. "cu." names get "/dev/" prepended, and anything else is used as a path.
    if (startsWithIgnoringCase(rest, "openport:")) {
        rest.remove_prefix(9);
        prefixed = true;
    }
    std::string path;
    if (rest.empty() || startsWithIgnoringCase(rest, "openport")) {
        const auto paths = openPortPaths();
        if (paths.empty()) throw std::runtime_error("No Tactrix OpenPort serial device found under /dev/ttyACM*");
        path = paths.front();
    } else if (prefixed && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const auto paths = openPortPaths();
        // Digits only; an index too large to read is out of range all the same.
        unsigned long long index = 0;
        bool overflow = false;
        for (char c : rest) {
            // Checked before each multiply-add, since any value above this bound could exceed 64
            // bits after index * 10 + 9. The loop still finishes, but the flag makes the result
            // unused.
            if (index > (~0ULL - 9) / 10) overflow = true;
            index = index * 10 + static_cast<unsigned>(c - '0');
        }
        if (overflow || index >= paths.size()) {
            // An overflowed index is shown as typed, because the computed value has wrapped.
            const std::string shown = overflow ? std::string(rest) : std::to_string(index);
            throw std::runtime_error("Tactrix OpenPort index " + shown + " is out of range; detected " +
                                     std::to_string(paths.size()) + " device(s)");
        }
        path = paths[index];
    } else if (rest.size() >= 3 && rest.substr(0, 3) == "cu.") {
        path = "/dev/" + std::string(rest);
    } else {
        path = std::string(rest);
    }

    // Set before opening so error messages name the path; close clears it again on failure.
    path_ = path;
    try {
        // Non-blocking, so reads and writes never stall, and all waiting happens in poll with
        // explicit timeouts.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw serialError("open", path);
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) throw serialError("tcgetattr", path);
        cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        // VMIN and VTIME of 0 make each read return at once with whatever is buffered.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (cfsetspeed(&tio, B115200) != 0) throw serialError("cfsetspeed", path);
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) throw serialError("tcsetattr", path);
        // Discards bytes left from before this open, so the handshake reply is not mixed with
        // stale data.
        tcflush(fd_, TCIOFLUSH);
        // The adapter must answer the first command with "ari" and the second with "aro"; either
        // failure closes the port.
        sendExpect(std::string_view("\r\n\r\nati\r\n"), std::chrono::milliseconds(2000), "ari");
        sendExpect(std::string_view("ata\r\n"), std::chrono::milliseconds(2000), "aro");
    } catch (...) {
        close();
        throw;
    }
}

std::vector<uint8_t> OpenPortSerialTransport::sendExpect(const uint8_t* bytes, size_t size,
                                                         std::chrono::milliseconds timeout,
                                                         std::string_view expected) {
    writeAll(bytes, size, timeout);
    // The deadline starts after writeAll returns, so the write and the wait for the reply each get
    // the full timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> reply;
    const std::string noResponse = "No OpenPort response while waiting for " + std::string(expected);
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        // Replies accumulate across reads, so expected may arrive split over several chunks.
        if (now >= deadline) throw std::runtime_error(noResponse);
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(remaining));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw serialError("poll read", path_);
        }
        if (r == 0) throw std::runtime_error(noResponse);
        uint8_t chunk[512];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw serialError("read", path_);
        }
        if (n == 0) {
            // A hung-up port reports readable with nothing to read: avoid
            // spinning on it until the deadline.
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                throw std::runtime_error("OpenPort serial adapter disconnected: " + path_);
            }
            continue;
        }
        reply.insert(reply.end(), chunk, chunk + n);
        const std::string_view seen(reinterpret_cast<const char*>(reply.data()), reply.size());
        // expected is checked before "are", so a reply holding both counts as success. An error
        // reply without the expected text throws at once.
        if (seen.find(expected) != std::string_view::npos) return reply;
        if (seen.find("are") != std::string_view::npos) {
            throw std::runtime_error("OpenPort reported an error while waiting for " + std::string(expected));
        }
    }
}

void OpenPortSerialTransport::writeAll(const uint8_t* bytes, size_t size, std::chrono::milliseconds timeout) {
    if (size == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    // Partial writes advance done. EAGAIN or EINTR retries after polling again with the reduced
    // remaining time.
    while (done < size) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Less than 1 ms left counts as expired rather than passing 0 to poll.
        if (remaining < 1) throw std::runtime_error("write timeout(" + path_ + ")");
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(remaining));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw serialError("poll write", path_);
        }
        if (r == 0) throw std::runtime_error("write timeout(" + path_ + ")");
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw serialError("write", path_);
        }
        done += static_cast<size_t>(n);
    }
}

bool OpenPortSerialTransport::waitReadable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        p.revents = 0;
        // An EINTR retry waits the full timeout again, not the remainder.
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw serialError("poll", path_);
    // A hang-up or error throws even when poll reported readiness, so callers do not loop on a
    // dead port.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        throw std::runtime_error("OpenPort serial adapter disconnected: " + path_);
    }
    return r > 0;
}

size_t OpenPortSerialTransport::readAvailable(std::vector<uint8_t>& buffer) {
    uint8_t chunk[4096];
    // Appends at most 4096 bytes per call, and the caller loops for more. A result of 0 means
    // nothing was read.
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw serialError("read", path_);
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
    return static_cast<size_t>(n);
}

}  // namespace karv::desktop
