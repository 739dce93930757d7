/*
 * Finds and identifies a networked CAN adapter at an access-point host: it resolves the host and
 * port, which the environment may override, checks DHCP lease files for a lease served by that
 * host, and probes it with an Identify PDU over TCP. Probe results live in a process-wide cache
 * keyed by "host:port" that trusts a success for 20 s and a failure for 2 s, keeps a recent
 * success across a short outage, and is reused without probing while sessions are open. The probe
 * clock and lease directories can be replaced through static setters, and connection code reports
 * sessions through sessionOpenedOn and countSession.
 */
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devices/nodalink/NodalinkAccessPoint.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "devices/nodalink/NodalinkConnection.h"
#include "net/nodalink/PDU.h"

namespace karv::desktop {
namespace nodalinkclient {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a probe success, or a failure, is trusted before the next probe.
constexpr std::chrono::seconds adapterPresentTtl{20};
constexpr std::chrono::seconds adapterAbsentTtl{2};

// All fields are guarded by mutex; an empty identity means the last probe found nothing, and an
// empty clock means the steady clock.
struct ProbeCache {
    std::mutex mutex;
    std::string key;
    std::optional<NodalinkCanDevice::AdapterInfo> identity;
    SteadyClock::time_point trustedUntil{};
    std::optional<SteadyClock::time_point> lastSuccess;
    std::function<SteadyClock::time_point()> clock;
};

ProbeCache& probeCache() {
    static ProbeCache cache;
    return cache;
}

// The clock is copied under the lock and called outside it.
SteadyClock::time_point probeNow() {
    ProbeCache& c = probeCache();
    std::function<SteadyClock::time_point()> clock;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        clock = c.clock;
    }
    return clock ? clock() : SteadyClock::now();
}

std::atomic<int>& sessionCount() {
    static std::atomic<int> count{0};
    return count;
}

struct LeaseDirectories {
    std::mutex mutex;
    std::string networkd = "/run/systemd/netif/leases";
    std::string networkManager = "/var/lib/NetworkManager";
};

LeaseDirectories& leaseDirectories() {
    static LeaseDirectories d;
    return d;
}

std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// A lease file whose DHCP server is the adapter's access point.
bool leaseNamesAccessPoint(const std::filesystem::path& file) {
    // A file that cannot be opened yields no lines and counts as no match.
    std::ifstream in(file);
    std::string line;
    const std::string ap = nodalinkAccessPointHost;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line == "SERVER_ADDRESS=" + ap) return true;
        // dhclient: "option dhcp-server-identifier 192.168.4.1;"
        if (line.rfind("option dhcp-server-identifier ", 0) == 0) {
            // 30 is the length of the prefix matched above.
            std::string value = trim(line.substr(30));
            if (!value.empty() && value.back() == ';') value.pop_back();
            if (trim(value) == ap) return true;
        }
    }
    return false;
}

// Listing errors end the scan quietly, so a missing directory gives false; leaseSuffixOnly keeps
// only ".lease" files.
bool anyLease(const std::string& directory, bool leaseSuffixOnly) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (leaseSuffixOnly && it->path().extension() != ".lease") continue;
        if (leaseNamesAccessPoint(it->path())) return true;
    }
    return false;
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// A nonempty host variable overrides the host and sets fromEnvironment; a port outside 1..65535,
// or text atoi reads as 0, keeps the default.
AdapterAddress accessPoint() {
    AdapterAddress a{nodalinkAccessPointHost, nodalinkDefaultPort, false};
    if (const char* host = std::getenv("KARV_NODALINK_HOST"); host != nullptr && *host != '\0') {
        a.host = host;
        a.fromEnvironment = true;
    }
    if (const char* port = std::getenv("KARV_NODALINK_PORT"); port != nullptr && *port != '\0') {
        const int value = std::atoi(port);
        if (value >= 1 && value <= 65535) a.port = static_cast<uint16_t>(value);
    }
    return a;
}

// The default port is omitted; any other port p appends ":p".
std::string selectorFor(const std::string& host, uint16_t port) {
    std::string s = "nodalink:" + host;
    if (port != nodalinkDefaultPort) {
        s += ':';
        s += std::to_string(port);
    }
    return s;
}

// Tries each resolved address in order with non-blocking connects sharing one deadline; the result
// keeps the last error, and resolved stays false when lookup fails.
Connection connectWithin(const std::string& host, uint16_t port, SteadyClock::time_point deadline) {
    Connection result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return result;
    }
    result.resolved = true;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int flags = fcntl(fd, F_GETFL);
        // Descriptors at or above FD_SETSIZE cannot go in the fd_set used by select.
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fd >= FD_SETSIZE) {
            closeFd(fd);
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            result.fd = fd;
            break;
        }
        // EINTR is treated like a connect still in progress.
        if (errno != EINPROGRESS && errno != EINTR) {
            result.error = std::strerror(errno);
            result.timedOut = false;
            closeFd(fd);
            continue;
        }
        // Clamped at 0, so a passed deadline still polls once.
        const auto remaining = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        timeval tv{static_cast<time_t>(remaining / 1000), static_cast<suseconds_t>((remaining % 1000) * 1000)};
        if (::select(fd + 1, nullptr, &writable, nullptr, &tv) <= 0) {
            result.error = "timed out";
            result.timedOut = true;
            closeFd(fd);
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR reports the outcome of the asynchronous connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) {
            result.fd = fd;
            break;
        }
        result.error = std::strerror(error);
        result.timedOut = false;
        closeFd(fd);
    }
    freeaddrinfo(list);
    // Success clears errors left by earlier addresses.
    if (result.fd >= 0) {
        result.error.clear();
        result.timedOut = false;
    }
    return result;
}

void sessionOpenedOn(const std::string& key) {
    ProbeCache& c = probeCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // A session on another key drops the cached identity but keeps the key and times.
    if (c.key != key) c.identity.reset();
}

// One send, retried only on EINTR; a partial write counts as failure, and MSG_NOSIGNAL avoids
// SIGPIPE.
bool sendOnce(int fd, const std::string& bytes) {
    ssize_t n;
    do {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

void countSession(int delta) { sessionCount().fetch_add(delta); }

}  // namespace nodalinkclient

using namespace nodalinkclient;

bool NodalinkCanDevice::matchesSelector(std::string_view selector) {
    // Case-insensitive match of the 9-character prefix.
    if (selector.size() < 9) return false;
    std::string head(selector.substr(0, 9));
    for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return head == "nodalink:";
}

std::optional<bool> NodalinkCanDevice::accessPointJoined() {
    // An environment host skips the lease check.
    if (accessPoint().fromEnvironment) return true;
    std::string networkd;
    std::string networkManager;
    {
        LeaseDirectories& d = leaseDirectories();
        std::lock_guard<std::mutex> lock(d.mutex);
        networkd = d.networkd;
        networkManager = d.networkManager;
    }
    return anyLease(networkd, false) || anyLease(networkManager, true);
}

void NodalinkCanDevice::setLeaseDirectories(std::string networkd, std::string networkManager) {
    LeaseDirectories& d = leaseDirectories();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.networkd = std::move(networkd);
    d.networkManager = std::move(networkManager);
}

void NodalinkCanDevice::setProbeClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    ProbeCache& c = probeCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clock = std::move(clock);
}

void NodalinkCanDevice::resetProbeCache() {
    ProbeCache& c = probeCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.key.clear();
    c.identity.reset();
    c.trustedUntil = {};
    c.lastSuccess.reset();
}

int NodalinkCanDevice::openSessionCount() { return sessionCount().load(); }

// Returns the cached identity for the current key, or only a selector, without probing.
NodalinkCanDevice::AdapterInfo NodalinkCanDevice::knownAccessPoint() {
    const AdapterAddress a = accessPoint();
    const std::string key = a.host + ":" + std::to_string(a.port);
    {
        ProbeCache& c = probeCache();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.key == key && c.identity) return *c.identity;
    }
    AdapterInfo info;
    info.selector = selectorFor(a.host, a.port);
    return info;
}

std::optional<NodalinkCanDevice::AdapterInfo> NodalinkCanDevice::probeAccessPoint(std::chrono::milliseconds timeout) {
    const AdapterAddress a = accessPoint();
    const std::string key = a.host + ":" + std::to_string(a.port);
    const auto t0 = probeNow();
    ProbeCache& cache = probeCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Uses the cache inside its trust window, or whenever an identity is cached and sessions
        // are open; the answer may be empty during a failure window.
        if (cache.key == key && (t0 < cache.trustedUntil || (cache.identity && sessionCount().load() > 0))) {
            return cache.identity;
        }
    }
    std::optional<AdapterInfo> found;
    // The socket deadline uses the real steady clock, while cache times use the probe clock.
    const auto deadline = SteadyClock::now() + timeout;
    const Connection connection = connectWithin(a.host, a.port, deadline);
    if (connection.fd >= 0) {
        const int fd = connection.fd;
        AdapterInfo info;
        info.selector = selectorFor(a.host, a.port);
        const auto bytes = nodalink::PDU(nodalink::PDUType::Identify).frame();
        if (sendOnce(fd, std::string(bytes.begin(), bytes.end())) && SteadyClock::now() < deadline) {
            nodalink::PDUStreamReader reader;
            bool done = false;
            while (!done) {
                const auto remaining =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
                if (remaining <= 0) break;
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(fd, &readable);
                timeval tv{static_cast<time_t>(remaining / 1000), static_cast<suseconds_t>((remaining % 1000) * 1000)};
                if (::select(fd + 1, &readable, nullptr, nullptr, &tv) <= 0) break;
                uint8_t chunk[512];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                reader.append(chunk, static_cast<size_t>(n));
                // The first nonempty piece ends reading, even when it is not an IdentifyReply or
                // fails to parse.
                while (auto piece = reader.next()) {
                    if (piece->bytes.empty()) continue;  // stray bytes before an attention byte
                    done = true;
                    try {
                        const nodalink::PDU pdu = nodalink::PDU::fromBytes(piece->bytes);
                        if (pdu.is(nodalink::PDUType::IdentifyReply)) {
                            // Payload lines in order: vendor, product, model, serial, firmware;
                            // missing lines leave later fields empty.
                            const std::string text(pdu.payload.begin(), pdu.payload.end());
                            std::string* fields[5] = {&info.vendor, &info.product, &info.model, &info.serial,
                                                      &info.firmware};
                            size_t start = 0;
                            for (int i = 0; i < 5; ++i) {
                                const size_t lf = text.find('\n', start);
                                *fields[i] = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
                                if (lf == std::string::npos) break;
                                start = lf + 1;
                            }
                            found = info;
                        }
                    } catch (const std::exception&) {
                    }
                    break;
                }
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A failure within 20 s of the last success keeps the old identity and retries after 2 s.
    if (!found && cache.key == key && cache.identity && cache.lastSuccess &&
        t0 - *cache.lastSuccess < adapterPresentTtl) {
        cache.trustedUntil = t0 + adapterAbsentTtl;
        return cache.identity;
    }
    // Otherwise the cache takes this probe's result for the key.
    cache.key = key;
    cache.identity = found;
    if (found) {
        cache.lastSuccess = t0;
        cache.trustedUntil = t0 + adapterPresentTtl;
    } else {
        cache.trustedUntil = t0 + adapterAbsentTtl;
    }
    return found;
}

}  // namespace karv::desktop
