/*
 * Finds control nodes through DNS-SD. It browses the "_karvelo-control._tcp" type in "local.",
 * resolves each service to a host, port and TXT record, and queries the host's A and AAAA
 * addresses. The results are grouped with discovery::group, and each group's addresses are probed
 * with hello until one advertises methods. The overload taking a dnssd::Api runs against any
 * implementation, and the other uses dnssd::systemApi(). choose_endpoint picks one endpoint
 * without asking when there is a single one, and otherwise asks for its number on a terminal. The
 * interrupted flag ends every loop.
 */
#include "kctl/client/Discovery.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include "kctl/client/Files.h"
#include "kctl/client/Grouping.h"

namespace karv::client {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServiceType = "_karvelo-control._tcp";

struct Service {
    std::string name;
    std::string type;
    std::string domain;
    uint32_t interface_index = 0;
};

struct DiscoveredService {
    std::string name;
    std::string host;
    int port = 0;
    json txt = json::object();
    std::vector<std::string> addresses;
};

// Services are keyed by name, type, domain and interface index. An instance seen on two interfaces
// is kept twice, and a removal drops only the entry for its own interface.
struct BrowseState {
    std::map<std::string, Service> services;
    int32_t error = 0;
};

struct ResolveState {
    bool done = false;
    std::string host;
    int port = 0;
    uint32_t interface_index = 0;
    json txt = json::object();
};

struct QueryState {
    std::vector<std::string> addresses;
    bool done = false;
};

// Waits at most `ms` for the reference's socket and dispatches what arrived.
void process(dnssd::Ref& ref, int ms) {
    const int fd = ref.socket();
    if (fd < 0) throw std::runtime_error("Discovery socket unavailable");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    // Splits the wait into seconds and microseconds; 1500 ms becomes {1, 500000}.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    const int ready = select(fd + 1, &readable, nullptr, nullptr, &wait);
    if (ready < 0) {
        // A select failure while interrupted, such as one broken off by the signal, returns
        // quietly instead of throwing.
        if (interrupted.load()) return;
        throw std::runtime_error("Discovery socket failed");
    }
    if (ready > 0 && ref.process() != 0) throw std::runtime_error("DNS-SD response processing failed");
}

// Reads TXT data as length-prefixed strings: a length byte of 5 followed by "api=2" gives
// {"api":"2"}. A truncated last entry ends parsing. An entry without '=' gets an empty value, and
// a repeated key keeps its last value.
json parseTxt(const std::string& bytes) {
    json txt = json::object();
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = static_cast<unsigned char>(bytes[at]);
        if (at + 1 + length > bytes.size()) break;
        const std::string entry = bytes.substr(at + 1, length);
        at += 1 + length;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) txt[entry] = "";
        else txt[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return txt;
}

// done is a reference that the callback sets while process dispatches replies. Polling in 50 ms
// steps stops on done, on interrupt, or at the limit.
void serve(dnssd::Ref& ref, const bool& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done && !interrupted.load() && Clock::now() < end) process(ref, 50);
}

std::vector<std::string> queryAddresses(dnssd::Api& api, uint32_t interfaceIndex, const std::string& host) {
    QueryState state;
    // 1 and 28 are the DNS A and AAAA record types, queried in class 1; addresses from both
    // queries go into one list.
    for (const uint16_t type : {uint16_t{1}, uint16_t{28}}) {
        if (interrupted.load()) break;
        std::unique_ptr<dnssd::Ref> ref;
        auto reply = [&state](uint32_t flags, uint32_t index, int32_t error, uint16_t recordType, uint16_t,
                              const std::string& data) {
            // The query counts as done once a reply arrives without the more-coming flag. Removals
            // and errors add nothing and delete nothing.
            state.done = (flags & dnssd::kFlagMoreComing) == 0;
            if (!(flags & dnssd::kFlagAdd) || error != 0) return;
            char text[INET6_ADDRSTRLEN] = {};
            if (recordType == 1 && data.size() == 4) {
                inet_ntop(AF_INET, data.data(), text, sizeof text);
                state.addresses.push_back(text);
            } else if (recordType == 28 && data.size() == 16) {
                inet_ntop(AF_INET6, data.data(), text, sizeof text);
                std::string address = text;
                const auto b0 = static_cast<unsigned char>(data[0]);
                const auto b1 = static_cast<unsigned char>(data[1]);
                // Link-local IPv6 addresses (fe80::/10) get the interface index as a zone, so
                // fe80::1 on interface 3 becomes "fe80::1%3".
                if (b0 == 0xFE && (b1 & 0xC0) == 0x80) address += "%" + std::to_string(index);
                state.addresses.push_back(address);
            }
        };
        if (api.queryRecord(ref, 0, interfaceIndex, host, type, 1, reply) != 0 || !ref) continue;
        serve(*ref, state.done, 1500ms);
        ref.reset();
        // Reset so the AAAA query waits for its own replies.
        state.done = false;
    }
    return state.addresses;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string Endpoint::label() const {
    std::string runtime;
    if (txt.is_object() && txt.contains("runtime")) runtime = text(txt["runtime"]);
    else if (hello.is_object() && hello.contains("target")) runtime = text(hello["target"]);
    const std::string api = hello.is_object() && hello.contains("apiVersion") ? text(hello["apiVersion"]) : "";
    return name + "  " + host + ":" + std::to_string(port) + " [" + runtime + " api=" + api + "]";
}

std::vector<Endpoint> discover(bool wait) { return discover(wait, dnssd::systemApi()); }

std::vector<Endpoint> discover(bool wait, dnssd::Api& api) {
    BrowseState browse;
    std::unique_ptr<dnssd::Ref> browseRef;
    const int32_t started = api.browse(
        browseRef, 0, 0, kServiceType, "local.",
        [&browse](uint32_t flags, uint32_t index, int32_t error, const std::string& name, const std::string& type,
                  const std::string& domain) {
            // The first browse error is stored and turned into a throw by the browse loop.
            if (error != 0) {
                browse.error = error;
                return;
            }
            const std::string key = name + type + domain + std::to_string(index);
            if (flags & dnssd::kFlagAdd) browse.services[key] = Service{name, type, domain, index};
            else browse.services.erase(key);
        });
    if (started != 0 || !browseRef)
        throw std::runtime_error("Cannot start DNS-SD discovery (" + std::to_string(started) +
                                 "); check the system Bonjour/Avahi service or use --host");
    std::cerr << (wait ? "Waiting for" : "Searching for") << " Karvelo control nodes via DNS-SD...\n";

    bool told = false;
    for (;;) {
        // Each pass browses for 1 s in wait mode and 3 s otherwise. In wait mode it keeps browsing
        // past that time until a service appears.
        const auto passEnd = Clock::now() + (wait ? 1s : 3s);
        while (!interrupted.load() && (Clock::now() < passEnd || (wait && browse.services.empty()))) {
            process(*browseRef, 100);
            if (browse.error != 0) throw std::runtime_error("DNS-SD browse failed");
        }

        std::vector<DiscoveredService> found;
        // Services are resolved one at a time, each with up to 3 s. Those without a host or port
        // are skipped, and the resolved host name stands in when the address queries find nothing.
        for (const auto& [key, service] : browse.services) {
            if (interrupted.load()) break;
            ResolveState state;
            std::unique_ptr<dnssd::Ref> ref;
            auto reply = [&state](uint32_t, uint32_t index, int32_t error, const std::string&, const std::string& host,
                                  uint16_t port, const std::string& txt) {
                state.done = true;
                if (error != 0) return;
                state.host = host;
                state.port = ntohs(port);
                state.interface_index = index;
                state.txt = parseTxt(txt);
            };
            if (api.resolve(ref, 0, service.interface_index, service.name, service.type, service.domain, reply) != 0 ||
                !ref)
                continue;
            serve(*ref, state.done, 3000ms);
            if (state.host.empty() || state.port == 0) continue;
            std::vector<std::string> addresses = queryAddresses(api, state.interface_index, state.host);
            if (addresses.empty()) addresses.push_back(state.host);
            found.push_back(DiscoveredService{service.name + "." + service.type + service.domain, state.host,
                                              state.port, state.txt, addresses});
        }

        std::vector<discovery::Observation> observations;
        for (const DiscoveredService& s : found)
            observations.push_back({s.name, s.host, static_cast<uint16_t>(s.port), s.addresses});
        std::vector<Endpoint> endpoints;
        // g.first indexes found, and g.addresses are tried in order. The first address whose hello
        // succeeds with a non-empty method list is kept and the rest of the group is skipped; any
        // exception moves on to the next address.
        for (const discovery::Group& g : discovery::group(observations)) {
            if (interrupted.load()) break;
            const DiscoveredService& candidate = found[g.first];
            for (const std::string& address : g.addresses) {
                if (interrupted.load()) break;
                try {
                    ControlClient client(address, candidate.port, 3000ms);
                    json hello = client.hello();
                    if (hello["capabilities"]["methods"].empty()) continue;
                    const bool known = std::any_of(endpoints.begin(), endpoints.end(), [&](const Endpoint& e) {
                        return e.host == address && e.port == candidate.port;
                    });
                    // A host and port pair already kept from another group is not added a second
                    // time.
                    if (!known) endpoints.push_back(Endpoint{candidate.name, address, candidate.port, candidate.txt, hello});
                    break;
                } catch (const std::exception&) {
                    if (interrupted.load()) break;
                }
            }
        }
        // Endpoints on the same host sort by port, then by case-insensitive name; different hosts
        // follow discovery::prefer_address.
        std::sort(endpoints.begin(), endpoints.end(), [](const Endpoint& a, const Endpoint& b) {
            if (a.host == b.host) {
                if (a.port != b.port) return a.port < b.port;
                return lower(a.name) < lower(b.name);
            }
            return discovery::prefer_address(a.host, b.host);
        });
        // Returns unless waiting with nothing found; in wait mode the whole pass repeats, with the
        // notice printed once.
        if (!endpoints.empty() || !wait || interrupted.load()) return endpoints;
        if (!told) {
            std::cerr << "Control announcements are not reachable/compatible yet; continuing discovery (Ctrl-C cancels).\n";
            told = true;
        }
    }
}

Endpoint choose_endpoint(const std::vector<Endpoint>& endpoints, bool no_input) {
    return choose_endpoint(endpoints, no_input, std::cin, isatty(0) == 1);
}

Endpoint choose_endpoint(const std::vector<Endpoint>& endpoints, bool no_input, std::istream& input, bool terminal) {
    if (endpoints.empty()) throw std::runtime_error("No compatible control nodes discovered; specify --host and --port");
    // A single endpoint is returned without prompting, even when input is disabled.
    if (endpoints.size() == 1) {
        std::cerr << "Connecting to " << endpoints[0].label() << "\n";
        return endpoints[0];
    }
    std::cerr << "Compatible control nodes:\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) std::cerr << "  " << i + 1 << ". " << endpoints[i].label() << "\n";
    // With several endpoints, the list is printed before this throw so the user can pick a host
    // and port.
    if (no_input || !terminal)
        throw std::runtime_error("Multiple targets found; choose one explicitly with --host and --port");
    while (!interrupted.load()) {
        std::cerr << "Choose node [1-" << endpoints.size() << "]: " << std::flush;
        std::string line;
        if (!std::getline(input, line)) break;
        char* end = nullptr;
        errno = 0;
        // The whole line must be a decimal number from 1 to the count. strtoull skips leading
        // whitespace, so " 2" picks the second endpoint, while "2x", "0" and "-1" are rejected.
        // End of input or an interrupt gives "No target selected".
        const unsigned long long number = std::strtoull(line.c_str(), &end, 10);
        if (end != line.c_str() && *end == '\0' && errno == 0 && number >= 1 && number <= endpoints.size())
            return endpoints[number - 1];
        std::cerr << "Enter a listed number.\n";
    }
    throw std::runtime_error("No target selected");
}

}  // namespace karv::client
