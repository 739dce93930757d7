#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv::desktop {

// An ENET service broker found by DNS-SD.
struct ZeroconfDiscoveryResult {
    std::string url;   // scheme "://" address (IPv6 in brackets) ":" port
    std::string host;  // the resolved address as the browser printed it
    std::string name;  // the resolved host name, else the instance name
};

// The browser's output is read up to this size; a browser that prints more
// is ended as on the time limit and what was read is used.
inline constexpr size_t maxBrowseOutputBytes = 1 << 20;

// Runs `avahi-browse -t -r -p _enetbroker._tcp` once, for about `timeoutMs`
// taken up to the next whole second (plus up to one more second), and
// returns the best resolved broker: IPv4 before IPv6, others before
// loopback, the earlier line on a tie. Throws std::runtime_error when nothing
// usable was found or the browser cannot be started. Blocks the caller.
ZeroconfDiscoveryResult discoverENETBroker(uint32_t timeoutMs);

// The choice among the browser's output lines (exposed for tests); none when
// no line is a usable resolved broker. A port that is no number throws the
// conversion's exception.
std::optional<ZeroconfDiscoveryResult> chooseENETBroker(const std::string& browseOutput);

// The text after "key=" of the first TXT string that starts so, if any.
std::optional<std::string> txtValue(const std::vector<std::string>& txt, const std::string& key);

}  // namespace karv::desktop
