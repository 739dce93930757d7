#pragma once

// Checks on the telemetry events the servers emit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/ServiceTelemetry.h"

namespace karv::nettest {

// One row of an event table: every event of this kind carries this detail,
// and its peer is the bind host (service events) or the client's
// "address:port" (connection events).
struct ExpectedEvent {
    std::string kind;
    std::string detail;
    bool clientPeer = true;
};

// Each kind of the table was emitted, always with its exact detail and peer.
inline void expectEventTexts(const std::vector<ServiceEvent>& log, const std::vector<ExpectedEvent>& table,
                             const std::string& host = "127.0.0.1") {
    for (const ExpectedEvent& row : table) {
        size_t seen = 0;
        for (const ServiceEvent& event : log) {
            if (event.kind != row.kind) continue;
            ++seen;
            EXPECT_EQ(event.detail, row.detail) << row.kind;
            if (row.clientPeer) {
                EXPECT_EQ(event.peer.rfind(host + ":", 0), 0u) << row.kind << " peer " << event.peer;
            } else {
                EXPECT_EQ(event.peer, host) << row.kind;
            }
        }
        EXPECT_GT(seen, 0u) << "no " << row.kind << " event";
    }
}

}  // namespace karv::nettest
