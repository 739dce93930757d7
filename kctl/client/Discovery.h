#pragma once

#include <istream>
#include <vector>

#include "kctl/client/ControlClient.h"
#include "kctl/client/DnsSd.h"

namespace karv::client {

// Browses for "_karvelo-control._tcp" announcements, probes every node with
// "hello" and returns the compatible ones, sorted. With `wait` it keeps
// browsing until one is found or `interrupted` is set.
std::vector<Endpoint> discover(bool wait);
std::vector<Endpoint> discover(bool wait, dnssd::Api& api);

// The only endpoint, or the one the user picks at a terminal prompt.
Endpoint choose_endpoint(const std::vector<Endpoint>& endpoints, bool no_input);
Endpoint choose_endpoint(const std::vector<Endpoint>& endpoints, bool no_input, std::istream& input, bool terminal);

}  // namespace karv::client
