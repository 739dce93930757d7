/*
 * Implements security access as a seed and key exchange over the configured levels. A seed request
 * hands out the next seed of the level in rotation and remembers the level and the time. A
 * following key request for that level is checked against the level's timeout and matched against
 * the level's keys. On success it unlocks the level, records its delay and runs its actions.
 */
#include "model/uds/UDSSession.h"
#include "model/uds/UDSEngineDetail.h"

namespace karv {

using namespace uds_detail;

std::optional<std::vector<uint8_t>> UDSSession::securityAccess(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x27;
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }

    // The first configured entry of a level is the one that counts.
    auto const findLevel = [this](uint8_t level) -> UDSSecurityLevel* {
        for (UDSSecurityLevel& entry : securityLevels) {
            if (entry.level == level) {
                return &entry;
            }
        }
        return nullptr;
    };

    uint8_t const sub = request[1];
    bool isSeed = false;
    uint8_t levelId = 0;
    // Below 0x80, odd sub-functions request a seed and even ones send the key for the level one
    // below. Example: 0x01 requests the seed and 0x02 sends the key for level 1.
    if (sub < 0x80) {
        isSeed = (sub & 0x01) != 0;
        levelId = isSeed ? sub : static_cast<uint8_t>(sub - 1);
    } else if (findLevel(sub) != nullptr) {
        isSeed = true;
        levelId = sub;
    } else if (findLevel(static_cast<uint8_t>(sub - 1)) != nullptr) {
        levelId = static_cast<uint8_t>(sub - 1);
    } else {
        return negative(sid, requestOutOfRange);
    }

    UDSSecurityLevel* level = findLevel(levelId);
    // A level with a sessions list is allowed only in those sessions; otherwise the request is
    // refused in the default session.
    if (level != nullptr && !level->sessions.empty()) {
        if (!contains(level->sessions, activeSession)) {
            return negative(sid, serviceNotSupportedInActiveSession);
        }
    } else if (activeSession == defaultSession) {
        return negative(sid, serviceNotSupportedInActiveSession);
    }

    if (isSeed) {
        if (level == nullptr || level->seedKeyPairs.empty()) {
            return negative(sid, requestOutOfRange);
        }
        // Seeds rotate: with three pairs, successive requests get pairs 0, 1, 2, 0. A hard ECU
        // reset puts the index back to 0.
        UDSSecuritySeedKeyPair const& pair = level->seedKeyPairs[level->nextSeedIndex % level->seedKeyPairs.size()];
        ++level->nextSeedIndex;
        pendingSeedLevel = sub;
        seedIssuedAt = clock != nullptr ? clock->seconds() : 0.0;
        std::vector<uint8_t> answer{0x67, sub};
        answer.insert(answer.end(), pair.seed.begin(), pair.seed.end());
        return answer;
    }

    if (request.size() == 2) {
        return negative(sid, incorrectMessageLength);
    }
    if (level == nullptr) {
        return negative(sid, requestOutOfRange);
    }
    if (!pendingSeedLevel || *pendingSeedLevel != levelId) {
        return negative(sid, requestSequenceError);
    }
    // A timeout of 0 or a missing clock turns the check off. Example: with a 5000 ms timeout, a
    // key sent 6 s after the seed fails and drops the pending seed.
    if (level->keyTimeoutMs >= 1 && clock != nullptr) {
        double const elapsedMs = (clock->seconds() - seedIssuedAt) * 1000.0;
        if (elapsedMs > static_cast<double>(level->keyTimeoutMs)) {
            pendingSeedLevel.reset();
            return negative(sid, requestSequenceError);
        }
    }
    std::vector<uint8_t> const key(request.begin() + 2, request.end());
    UDSSecuritySeedKeyPair const* match = nullptr;
    // The key may match any pair of the level, not only the pair whose seed was issued last.
    for (UDSSecuritySeedKeyPair const& pair : level->seedKeyPairs) {
        if (pair.key == key) {
            match = &pair;
            break;
        }
    }
    // The pending seed is spent whether the key is right or wrong, so a retry needs a new seed.
    pendingSeedLevel.reset();
    if (match == nullptr) {
        return negative(sid, invalidKey);
    }
    unlockedLevel = levelId;
    pendingSecurityDelayMs = level->delay;
    std::vector<uint8_t> answer{0x67, sub};
    answer.insert(answer.end(), match->keyResponse.begin(), match->keyResponse.end());
    applyActions(level->actions);
    return answer;
}

}  // namespace karv
