/*
 * Finds vehicles on the local Ethernet by broadcasting a DoIP or HSFZ identification request over
 * UDP from every active IPv4 address and collecting the answers. start opens one non-blocking
 * broadcast socket for each address the address source lists, then polls once. After that the
 * owner must keep calling poll: it resends the request every kCycle, drains each socket, and
 * closes everything once kWindow has passed since start. receive checks each datagram against the
 * layout of the chosen transport. collect merges repeated answers about one vehicle and keeps the
 * list ordered by preference. status reports state, transport, vehicles and warnings, and close,
 * cancel and the destructor release the sockets.
 */
#include "karv/analysis/VehicleDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace karv::desktop {

namespace {

using Json = nlohmann::json;

// poll picks which of these two requests to send by the transport value.
const std::vector<uint8_t> kDoipRequest{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kHsfzRequest{0x00, 0x00, 0x00, 0x00, 0x00, 0x11};

// Rejects empty text and text made only of '0' or only of uppercase 'F'; lowercase "ffff" passes.
// Both identity paths in receive produce uppercase text before calling this.
bool usableId(const std::string& text) {
    if (text.empty()) return false;
    const bool zeros = std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
    const bool effs = std::all_of(text.begin(), text.end(), [](char c) { return c == 'F'; });
    return !zeros && !effs;
}

unsigned preference(const Json& vehicle) {
    const std::string host = vehicle.at("host").get<std::string>();
    unsigned value = host.rfind("169.254.", 0) == 0 ? 2 : 0;
    if (vehicle.value("linkLocal", false)) value += 1;
    return value;
}

// Does no bounds check; the caller guarantees that from + count is within the text, which receive
// ensures by requiring exactly 50 characters first.
bool hexDigits(const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The VIN as listed, or nothing when the answer must be ignored.
std::optional<std::string> cleanVin(const std::string& vin) {
    // A VIN made only of '?' is kept as an empty string, meaning the vehicle answered but gave no
    // VIN. An empty VIN skips this test and still comes out empty, because usableId("") is false.
    if (!vin.empty() && std::all_of(vin.begin(), vin.end(), [](char c) { return c == '?'; })) return std::string();
    bool unusableByte = false;
    for (char c : vin) {
        const auto byte = static_cast<unsigned char>(c);
        // A 0x00 or 0xFF byte makes the whole VIN blank. The loop keeps scanning so that a
        // disallowed character later on still drops the answer.
        if (byte == 0x00 || byte == 0xFF) {
            unusableByte = true;
            continue;
        }
        // Any character other than 'A'–'Z' or '0'–'9', lowercase letters included, drops the whole
        // answer.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    }
    if (unusableByte || !usableId(vin)) return std::string();
    return vin;
}

// Writes two uppercase digits per byte, high nibble first; for example, bytes 0x0A 0xFF give
// "0AFF".
std::string upperHex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

}  // namespace

// The source is called again on every start, so each run sees the current interfaces.
VehicleDiscovery::VehicleDiscovery(AddressSource source) : addressSource(std::move(source)) {}

VehicleDiscovery::~VehicleDiscovery() { close(); }

// Calling it again does nothing, because channels is left empty.
void VehicleDiscovery::close() {
    for (Channel& channel : channels) {
        if (channel.fd >= 0) ::close(channel.fd);
    }
    channels.clear();
}

// Only a running discovery becomes "cancelled"; a completed one keeps its state.
void VehicleDiscovery::cancel() {
    close();
    if (state == "running") state = "cancelled";
}

// Warnings beyond kMaxWarnings are dropped without notice.
void VehicleDiscovery::warn(const std::string& text) {
    if (warnings.size() < kMaxWarnings) warnings.push_back(text);
}

// An empty interfaceName keeps every address; otherwise only records with exactly that name
// remain.
void VehicleDiscovery::start(const std::string& requested, const std::string& interfaceName) {
    std::vector<EthernetAddress> addresses = addressSource();
    if (!interfaceName.empty()) {
        std::erase_if(addresses, [&](const EthernetAddress& record) { return record.name != interfaceName; });
    }
    // Both throws happen before close(), so the previous sockets and results stay untouched. With
    // no interfaces, even an unknown transport reports the interface error.
    if (addresses.empty()) throw std::runtime_error("No active IPv4 Ethernet interface available for vehicle discovery");
    const TimePoint started = std::chrono::steady_clock::now();
    if (requested != "doip" && requested != "hsfz") {
        throw std::invalid_argument("Vehicle discovery requires DoIP or HSFZ");
    }
    // Releases the sockets of any earlier run before the state is reset.
    close();
    transport = requested;
    port = transport == "doip" ? 13400 : 6811;
    state = "running";
    vehicles = Json::array();
    warnings = Json::array();

    for (const EthernetAddress& record : addresses) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = fd >= 0;
        if (ok) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            const int flags = ::fcntl(fd, F_GETFL);
            ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
        }
        if (ok) {
            const int one = 1;
            ok = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the system choose the local port; the bound address below is the interface's
        // own address.
        local.sin_port = 0;
        if (ok) {
            const int converted = ::inet_pton(AF_INET, record.address.c_str(), &local.sin_addr);
            if (converted == 0) {
                // inet_pton sets no error number for text that is no address.
                ::close(fd);
                warn(record.name + " (" + record.address + "): invalid IPv4 address");
                continue;
            }
            // A result of -1 falls through to the errno path below.
            ok = converted == 1;
        }
        // An index of 0 skips binding the socket to a device.
        if (ok && record.index != 0) {
            char name[IF_NAMESIZE] = {};
            ok = ::if_indextoname(record.index, name) != nullptr &&
                 ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0;
        }
        if (ok) ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        // The message comes from errno of whichever call failed. When socket() itself failed, fd
        // is -1 and is not closed.
        if (!ok) {
            const std::string reason = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            warn(record.name + " (" + record.address + "): " + reason);
            continue;
        }
        // The channel keeps the whole record, because poll needs its broadcast address and receive
        // needs its names.
        channels.push_back(Channel{fd, record});
    }
    // nextProbe is set to the start time, so the poll right after this sends at once.
    deadline = started + kWindow;
    nextProbe = started;
    // With no usable socket, the run completes immediately, leaving only the warnings.
    if (channels.empty()) {
        state = "completed";
        return;
    }
    poll(started);
}

// Sends only when a probe is due, but drains every socket on each call.
void VehicleDiscovery::poll(TimePoint now) {
    if (state != "running") return;
    // Once the deadline passes, the sockets are closed, so later answers are never read.
    if (now >= deadline) {
        close();
        state = "completed";
        return;
    }
    const std::vector<uint8_t>& request = transport == "doip" ? kDoipRequest : kHsfzRequest;
    const bool due = now >= nextProbe;
    for (const Channel& channel : channels) {
        if (due) {
            sockaddr_in destination{};
            destination.sin_family = AF_INET;
            destination.sin_port = htons(port);
            // A broadcast address that does not parse adds a warning on every due cycle.
            if (::inet_pton(AF_INET, channel.address.broadcast.c_str(), &destination.sin_addr) != 1) {
                warn(channel.address.name + ": invalid IPv4 address");
            } else if (::sendto(channel.fd, request.data(), request.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
                warn(channel.address.name + ": " + std::strerror(errno));
            }
        }
        receive(channel);
    }
    // The next send is timed from this call rather than from the old schedule, so a late poll
    // pushes later sends back.
    if (due) nextProbe = now + kCycle;
}

// Reads at most kReadsPerChannel datagrams per call. EAGAIN, EWOULDBLOCK or EINTR means the socket
// is drained for now and adds no warning.
void VehicleDiscovery::receive(const Channel& channel) {
    for (int read = 0; read < kReadsPerChannel; ++read) {
        uint8_t buffer[kDatagramSize];
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t size =
            ::recvfrom(channel.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (size < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                warn(channel.address.name + ": " + std::strerror(errno));
            }
            return;
        }
        // Keeps only IPv4 datagrams sent from the transport's own port.
        if (sender.sin_family != AF_INET || ntohs(sender.sin_port) != port) continue;
        char hostText[INET_ADDRSTRLEN] = {};
        const std::string host =
            ::inet_ntop(AF_INET, &sender.sin_addr, hostText, sizeof hostText) != nullptr ? hostText : "";
        const auto n = static_cast<size_t>(size);

        std::string vin;
        std::string identity;
        uint32_t logicalAddress = 0;
        if (transport == "doip") {
            // A DoIP answer must have a first byte of 2 or 3 and a second byte that is its
            // complement, then bytes 0x00 0x04. Its big-endian length must be 32 or 33 and the
            // datagram exactly 8 + length bytes; for example, length 32 means a 40-byte datagram.
            if (n < 40) continue;
            if ((buffer[0] != 0x02 && buffer[0] != 0x03) || buffer[1] != (buffer[0] ^ 0xFF)) continue;
            if (buffer[2] != 0x00 || buffer[3] != 0x04) continue;
            const uint32_t length = (static_cast<uint32_t>(buffer[4]) << 24) | (static_cast<uint32_t>(buffer[5]) << 16) |
                                    (static_cast<uint32_t>(buffer[6]) << 8) | buffer[7];
            if ((length != 32 && length != 33) || n != 8 + length) continue;
            // Takes the VIN from the 17 bytes at offset 8, the logical address from bytes 25–26 in
            // big-endian order, and the identity from the 6 bytes at offset 27.
            vin.assign(reinterpret_cast<const char*>(buffer + 8), 17);
            logicalAddress = (static_cast<uint32_t>(buffer[25]) << 8) | buffer[26];
            identity = upperHex(buffer + 27, 6);
        } else {
            if (n < 6) continue;
            const uint32_t length = (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
                                    (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
            // The 4-byte big-endian length must equal the bytes after the 6-byte header; since n
            // is at least 6, n - 6 cannot wrap.
            if (buffer[4] != 0x00 || buffer[5] != 0x11 || length != n - 6) continue;
            const std::string text(reinterpret_cast<const char*>(buffer + 6), n - 6);
            // The 50 characters are "DIAGADR" and 2 hex digits, "BMWMAC" at offset 9 with 12 hex
            // digits at offset 15, and "BMWVIN" at offset 27 followed by the 17-character VIN at
            // offset 33.
            if (text.size() != 50 || text.compare(0, 7, "DIAGADR") != 0 || text.compare(9, 6, "BMWMAC") != 0 ||
                text.compare(27, 6, "BMWVIN") != 0 || !hexDigits(text, 7, 2) || !hexDigits(text, 15, 12)) {
                continue;
            }
            // The two digits were already checked as hex, so stoul gets valid input and yields a
            // value from 0 to 255.
            logicalAddress = static_cast<uint32_t>(std::stoul(text.substr(7, 2), nullptr, 16));
            identity = text.substr(15, 12);
            for (char& c : identity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            vin = text.substr(33, 17);
        }
        // Only nullopt drops the datagram; an empty VIN is still collected.
        const std::optional<std::string> cleaned = cleanVin(vin);
        if (!cleaned) continue;
        // A cleared identity makes collect match on host and interface instead.
        if (!usableId(identity)) identity.clear();
        collect({{"host", host},
                 {"port", transport == "doip" ? 13400 : 6801},
                 {"vin", *cleaned},
                 {"identity", identity},
                 {"logicalAddress", logicalAddress},
                 {"interface", channel.address.name},
                 {"localAddress", channel.address.address},
                 {"linkLocal", channel.address.linkLocal}});
    }
}

// Matches by identity and logical address when the identity is non-empty, otherwise by host and
// interface. A match is replaced only by a strictly higher preference, so on a tie the first
// answer stays. New vehicles beyond kMaxVehicles are dropped.
void VehicleDiscovery::collect(Json vehicle) {
    const std::string identity = vehicle.at("identity").get<std::string>();
    auto match = std::find_if(vehicles.begin(), vehicles.end(), [&](const Json& entry) {
        if (!identity.empty() && entry.at("identity") == identity && entry.at("logicalAddress") == vehicle.at("logicalAddress")) {
            return true;
        }
        return entry.at("host") == vehicle.at("host") && entry.at("interface") == vehicle.at("interface");
    });
    if (match == vehicles.end()) {
        if (vehicles.size() < kMaxVehicles) vehicles.push_back(std::move(vehicle));
    } else if (preference(vehicle) > preference(*match)) {
        *match = std::move(vehicle);
    }
    // Re-sorts after every answer with a stable sort by descending preference, so vehicles of
    // equal preference keep the order they arrived in.
    std::vector<Json> sorted(vehicles.begin(), vehicles.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return preference(a) > preference(b); });
    vehicles = Json(std::move(sorted));
}

Json VehicleDiscovery::status() const {
    return {{"state", state}, {"transport", transport}, {"vehicles", vehicles}, {"warnings", warnings}};
}

}  // namespace karv::desktop
