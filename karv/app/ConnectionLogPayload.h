#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "karv/app/ConnectionLogState.h"

namespace karv::app {

// What a connection-log report needs, copied under the runtime mutex; the
// events' details are shared, so the copy duplicates no JSON.
struct ConnectionLogSnapshot {
    std::optional<ConnectionLogSession> session;  // the displayed session
    bool includeCursor = false;
    bool markCleared = false;
    std::optional<uint64_t> afterCursor;
    uint64_t historyCount = 0;

    nlohmann::json render() const;
};

ConnectionLogSnapshot captureConnectionLogSnapshot(ConnectionLog const& log, bool includeCursor, bool markCleared,
                                                   std::optional<uint64_t> afterCursor);

// The "after" parameter of "connection_log_active_delta": an integer (a
// negative one wraps modulo 2^64) or a decimal text with optional leading
// blanks and sign; anything else gives no cursor.
std::optional<uint64_t> readAfterCursor(nlohmann::json const& params);

}  // namespace karv::app
