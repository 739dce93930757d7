#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/TimedResponse.h"

namespace karv {

// One step of a replay script: the same answer for `count` consecutive requests.
struct ResponseReplayEntry {
    uint64_t count = 1;
    std::vector<TimedResponse> responses;  // delays count from the request

    bool operator==(ResponseReplayEntry const&) const = default;
};

// A scripted sequence of answers played back request by request.
struct ResponseReplay {
    std::vector<ResponseReplayEntry> entries;
    bool replayLoop = false;
    size_t position = 0;    // current entry
    uint64_t remaining = 0; // uses left of the current entry; 0: not started

    bool operator==(ResponseReplay const&) const = default;

    // The answer to the next request. Nothing when no script is configured; an
    // empty list (silence) once a non-looping script is over.
    std::optional<std::vector<TimedResponse>> next() {
        if (entries.empty()) {
            return std::nullopt;
        }
        if (position >= entries.size()) {
            if (!replayLoop) {
                return std::vector<TimedResponse>{};
            }
            position = 0;
            remaining = 0;
        }
        ResponseReplayEntry const& entry = entries[position];
        if (remaining == 0) {
            // An entry always answers at least once.
            remaining = entry.count == 0 ? 1 : entry.count;
        }
        std::vector<TimedResponse> answer = entry.responses;
        if (--remaining == 0) {
            ++position;
        }
        return answer;
    }
};

}  // namespace karv
