/*
 * Finds an ENET broker on the local network by running avahi-browse for the _enetbroker._tcp
 * service with resolving and parseable output. The output is collected through a pipe within both
 * a time limit and a size limit, and one resolved entry is then chosen. discoverENETBroker owns
 * the child and the pipe, and chooseENETBroker splits the ';'-separated lines and scores the
 * candidates. txtValue and schemeOf read the TXT entries to pick http or https.
 */
#include "net/zeroconf/ENETBrokerDiscovery.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "model/ConsoleLog.h"
#include "net/zeroconf/ChildProcess.h"

namespace karv::desktop {

namespace {

constexpr const char* kServiceType = "_enetbroker._tcp";

// Surrounding quotes are stripped too, and a trailing carriage return from line-based output is
// removed.
std::string trimField(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '"')) ++begin;
    size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '"')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t end = line.find(';', start);
        if (end == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

// Spaces inside quotes stay in the piece while the quotes themselves are dropped: `"a=1" "b=x y"`
// gives a=1 and b=x y.
std::vector<std::string> splitTxt(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::string schemeOf(const std::vector<std::string>& txt) {
    const auto scheme = txtValue(txt, "scheme");
    // An explicit http or https scheme wins; the tls key is consulted only when the scheme is
    // absent or some other value.
    if (scheme && (*scheme == "http" || *scheme == "https")) return *scheme;
    const auto tls = txtValue(txt, "tls");
    if (tls && (*tls == "1" || *tls == "yes" || *tls == "true" || *tls == "on")) return "https";
    return "http";
}

// The time is in whole seconds, so deadline checks are only as fine as one second.
int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Appends what one read gives, never beyond maxBrowseOutputBytes; false at
// the end of the output or on an error.
bool readSome(int fd, std::string& out) {
    char buffer[1024];
    const size_t room = std::min(sizeof buffer, maxBrowseOutputBytes - out.size());
    ssize_t n;
    do {
        n = ::read(fd, buffer, room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
    return true;
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, timeoutMs);
    return ready > 0;
}

}  // namespace

std::optional<std::string> txtValue(const std::vector<std::string>& txt, const std::string& key) {
    const std::string prefix = key + "=";
    for (const std::string& entry : txt) {
        // This is a prefix match on "key=". The first matching entry wins, and an entry shorter
        // than the prefix compares unequal.
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    }
    return std::nullopt;
}

std::optional<ZeroconfDiscoveryResult> chooseENETBroker(const std::string& browseOutput) {
    std::optional<ZeroconfDiscoveryResult> best;
    int bestScore = -1;
    std::istringstream lines(browseOutput);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines beginning with '=' are taken as resolved entries; every other line is
        // ignored.
        if (line.empty() || line[0] != '=') continue;
        const std::vector<std::string> fields = splitFields(line);
        // Field 4 must be the service type. Field 6 gives the name, falling back to field 3; field
        // 7 gives the address, field 8 the port and field 9 the optional TXT record.
        if (fields.size() < 9 || fields[4] != kServiceType) continue;
        std::string name = trimField(fields[6]);
        if (name.empty()) name = fields[3];
        const std::string address = trimField(fields[7]);
        if (address.empty()) continue;
        const int port = std::stoi(fields[8]);
        if (port < 1 || port > 65535) continue;
        const std::vector<std::string> txt = fields.size() > 9 ? splitTxt(fields[9]) : std::vector<std::string>{};
        const bool bracket = address.find(':') != std::string::npos && address[0] != '[';
        const std::string url = schemeOf(txt) + "://" + (bracket ? "[" + address + "]" : address) + ":" +
                                std::to_string(port);
        // Scores run from 110 for a non-loopback IPv4 address, through 100 for IPv4 loopback and
        // 10 for other IPv6, down to 0 for ::1. The strict > keeps the first entry among equal
        // scores.
        int score = 0;
        if (address.find('.') != std::string::npos && address.find(':') == std::string::npos) score += 100;
        if (!(address == "::1" || address.rfind("127.", 0) == 0)) score += 10;
        if (score > bestScore) {
            bestScore = score;
            best = ZeroconfDiscoveryResult{url, address, name};
        }
    }
    return best;
}

ZeroconfDiscoveryResult discoverENETBroker(uint32_t timeoutMs) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs; dup2 in the child gives the write end to
    // standard output without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed while starting avahi-browse");
    const pid_t child = spawnChild({"avahi-browse", "-t", "-r", "-p", kServiceType}, fds[1], fds[0]);
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed while starting avahi-browse");
    }
    ::close(fds[1]);
    const int readFd = fds[0];

    // The timeout is rounded up to whole seconds, for example 1500 ms becomes 2 s. Because the
    // checks use >, the browse can run almost one second past that.
    const int64_t limitSeconds = (static_cast<int64_t>(timeoutMs) + 999) / 1000;
    const int64_t deadline = steadySeconds() + limitSeconds;
    std::string output;
    bool outputEnded = false;
    bool childEnded = false;
    const auto outputFull = [&output] { return output.size() >= maxBrowseOutputBytes; };
    while (true) {
        // A 100 ms poll bounds how long each turn waits before the child and the deadline are
        // checked again.
        if (waitReadable(readFd, 100)) outputEnded = !readSome(readFd, output);
        childEnded = childHasEnded(child);
        if (outputEnded || childEnded) break;
        if (steadySeconds() > deadline || outputFull()) {
            // Ends a browser that ignores SIGTERM too (SIGKILL after 500 ms).
            // One cut off at 1 MiB may be blocked writing to the full pipe:
            // the rest of its output is dropped, so it can act on SIGTERM.
            endChild(child, outputFull() ? readFd : -1);
            childEnded = true;
            break;
        }
    }
    if (!childEnded) {
        // The output ended first: give the browser until the deadline to exit.
        while (!childHasEnded(child)) {
            if (steadySeconds() > deadline) {
                endChild(child);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // What is still in the pipe, within the same deadline: a child of the
    // browser may hold the pipe open long after the browser ended. Past the
    // deadline only what is already there is taken, and not without end.
    for (int lateReads = 0; !outputEnded && !outputFull() && lateReads < 64;) {
        const bool late = steadySeconds() > deadline;
        if (!waitReadable(readFd, late ? 0 : 100)) {
            if (late) break;
            continue;
        }
        // Past the deadline, at most 64 reads are taken, so a writer that never stops cannot keep
        // this loop going.
        if (late) ++lateReads;
        outputEnded = !readSome(readFd, output);
    }
    ::close(readFd);
    if (outputFull()) {
        logging::emitConsoleLog(logging::ConsoleLogLevel::Warning, "Zeroconf",
                                "avahi-browse output cut at 1 MiB; the browser was ended and the rest not read");
    }

    // chooseENETBroker gives nothing when no line qualifies, including for empty output, and that
    // case becomes the exception below.
    const auto chosen = chooseENETBroker(output);
    if (!chosen) {
        throw std::runtime_error(
            "Zeroconf service 'enet-service-broker._enetbroker._tcp' was not found on the local network");
    }
    return *chosen;
}

}  // namespace karv::desktop
