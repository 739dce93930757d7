#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::app {

// One event of a connection-log session.
struct ConnectionLogEvent {
    uint64_t sequence = 0;
    double time = 0.0;
    std::string direction;
    std::vector<std::string> participants;
    std::string text;
    nlohmann::json details;
};

// One session of a service in the connection log: opened by the first event
// of its label, closed when the service's connection ends.
struct ConnectionLogSession {
    std::string label;
    double openedAt = 0.0;
    double closedAt = 0.0;
    std::vector<ConnectionLogEvent> events;
};

}  // namespace karv::app
