/*
 * Serves the ELM327 adapter emulation over TCP on the calling thread: one listening socket and one
 * client at a time, read a byte at a time. The accept loop and the client loop both poll with a
 * kWaitMs timeout. On each pass they run the adapter's periodic work and the bus's due services,
 * so timed bus traffic goes on while no data arrives. Descriptor closes sockets on every way out.
 * The Detach guard removes the adapter from the bus even when setup throws.
 */
#include "karv/ELM327Mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "karv/CommandLine.h"
#include "karv/ConsoleLog.h"
#include "net/elm327/Adapter.h"

namespace karv::app {

namespace {

using logging::ConsoleLogLevel;
constexpr const char* kChannel = "karvelopp";
constexpr int kWaitMs = 100;

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool stopRequested() { return g_should_stop.load(std::memory_order_acquire); }

int openListener(const std::string& host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket(AF_INET) failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("invalid --host IPv4 address: " + host);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed for ELM327 TCP server");
    }
    // A backlog of 1 fits serving one client at a time.
    if (::listen(fd, 1) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed for ELM327 TCP server");
    }
    return fd;
}

// A line whose letters, digits and # , . @ begin with a lower-case q ends the session.
bool isQuitLine(const std::string& line) {
    // Spaces and other characters are skipped and the first kept character decides, so "  q" quits
    // while "Q" or "1q" does not; an empty line returns false.
    for (char c : line) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '#' || c == ',' || c == '.' ||
                          c == '@';
        if (kept) return c == 'q';
    }
    return false;
}

// Wait for one descriptor; > 0 readable, 0 timeout, < 0 error (errno set).
int waitReadable(int fd) {
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, kWaitMs);
    // POLLHUP and POLLERR count as readable, so the following recv sees the end or the error; any
    // other event is reported as a timeout.
    if (ready > 0 && (waitFor.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
    return ready;
}

// Serves one client until it leaves, quits, fails or the stop flag is set.
void serveClient(int client, elm327::Adapter& adapter, VirtualBus& bus, const Clock& clock) {
    std::string line;
    bool lineOverlong = false;
    bool lastLineEndedWithCR = false;
    for (;;) {
        // Checked on every pass, at most about kWaitMs apart while the client is idle.
        if (stopRequested()) return;
        adapter.pollPeriodic();
        bus.serviceDue(clock.seconds());
        const int ready = waitReadable(client);
        // EINTR, such as from SIGINT arriving during poll, just retries; the next pass then sees
        // the stop flag.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) continue;

        char byte = 0;
        // A return of zero (the peer closed) or an error ends the session.
        if (::recv(client, &byte, 1, 0) != 1) return;
        // An LF right after a CR-ended line is skipped, so CR LF yields one command instead of an
        // extra empty one.
        if (byte == '\n' && lastLineEndedWithCR && line.empty()) {
            lastLineEndedWithCR = false;
            continue;
        }
        // Either CR or LF ends a line; an empty line still goes to handleLine, since it is not a
        // quit line.
        if (byte == '\r' || byte == '\n') {
            if (!lineOverlong && isQuitLine(line)) return;
            const std::string reply = lineOverlong ? adapter.refuseOverlongLine(line) : adapter.handleLine(line);
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short or failed send is not
            // retried.
            if (!reply.empty()) (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            line.clear();
            lineOverlong = false;
            lastLineEndedWithCR = byte == '\r';
            continue;
        }
        // Control bytes and bytes above 0x7E are dropped, so only printable ASCII enters the line.
        if (byte < 0x20 || byte > 0x7E) continue;
        // A line that never ends must not grow without bound.
        if (line.size() < elm327::Adapter::maxLineLength) {
            line.push_back(byte);
        } else {
            // Bytes past the limit are discarded; the flag sends the line to refuseOverlongLine
            // instead of handleLine and skips the quit check.
            lineOverlong = true;
        }
    }
}

}  // namespace

void runELM327TCPServer(VirtualBus& bus, const Clock& clock, uint16_t port, const std::string& host,
                        std::optional<int> durationMs) {
    elm327::Adapter adapter;
    adapter.bus = &bus;
    // Attached before the Detach guard is built, so any later throw, such as from openListener,
    // still detaches.
    bus.attach(adapter);
    struct Detach {
        VirtualBus& bus;
        elm327::Adapter& adapter;
        ~Detach() { bus.detach(adapter); }
    } detach{bus, adapter};
    // The adapter calls this until its own deadline, so timed ECU answers are
    // produced while it waits.
    adapter.waitHook = [&bus, &clock](std::chrono::milliseconds requested) {
        bus.serviceDue(clock.seconds());
        // Sleeps at most 1 ms per call, so the adapter's own deadline loop keeps control and the
        // bus is serviced about every millisecond; shorter requests only service the bus.
        if (requested >= std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    const Descriptor listener(openListener(host, port));
    logging::emitConsoleLog(ConsoleLogLevel::Info, kChannel,
                            "Karvelo++ ELM327/STN TCP listening on " + host + ":" + std::to_string(port));
    const auto start = std::chrono::steady_clock::now();
    // Timed on the steady clock from when the listener opened, and checked only after a quiet
    // accept wait or after a client leaves, so the duration never cuts off a connected client.
    const auto durationReached = [&] {
        if (!durationMs) return false;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return elapsed.count() >= *durationMs;
    };

    for (;;) {
        if (stopRequested()) return;
        adapter.pollPeriodic();
        bus.serviceDue(clock.seconds());
        int accepted = -1;
        // accept4 runs only after poll reports the listener readable, so the loop keeps returning
        // to the stop check.
        if (waitReadable(listener.get()) > 0) accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (durationReached()) return;
            continue;
        }
        {
            const Descriptor client(accepted);
            logging::emitConsoleLog(ConsoleLogLevel::Info, kChannel, "ELM327 client connected");
            // The first ">" prompt goes out before serving; if it cannot be sent, the client is
            // dropped.
            if (::send(client.get(), ">", 1, MSG_NOSIGNAL) == 1) serveClient(client.get(), adapter, bus, clock);
        }
        logging::emitConsoleLog(ConsoleLogLevel::Info, kChannel, "ELM327 client disconnected");
        if (durationReached()) return;
    }
}

}  // namespace karv::app
