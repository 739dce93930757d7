// Diagnostic sessions, security access, routines and trouble codes of the KWP2000 engine.
#include <algorithm>
#include <utility>

#include "model/kwp/KWPEngineDetail.h"
#include "model/kwp/KWPSession.h"

namespace karv {

using kwp_detail::Bytes;
using kwp_detail::contains;
using kwp_detail::negative;

// Checks run in a fixed order. First, sessionRules.entryRefusal may refuse the switch, which gives
// a 0x10 negative answer with its code. Next, asking for the session already active changes
// nothing, so the unlocked level and timing stay as they are. Only after both does the switch
// reset anything. std::nullopt means the switch was accepted and this method produced no answer
// bytes.
std::optional<std::vector<uint8_t>> KWPSession::enterSession(uint8_t session) {
    if (auto code = sessionRules.entryRefusal(session, activeSession, unlockedLevel, defaultSession)) {
        return negative(0x10, *code);
    }
    if (session == activeSession) {
        return std::nullopt;
    }
    auto const definition = sessionRules.sessions.find(session);
    bool const hasDefinition = definition != sessionRules.sessions.end();
    // The unlocked level survives a switch only when the target session's definition lists it in
    // requiresSecurityLevels. Otherwise the ECU locks again and any seed still waiting for its key
    // is discarded.
    bool const keepsLevel =
        unlockedLevel != 0 && hasDefinition && contains(definition->second.requiresSecurityLevels, unlockedLevel);
    if (!keepsLevel) {
        unlockedLevel = 0;
        pendingSeedLevel.reset();
    }
    // The target session's own timing is used if it has one, else the default timing. If neither
    // is set, the previous timingParameters stay in force.
    if (hasDefinition && definition->second.timingParameters) {
        timingParameters = *definition->second.timingParameters;
    } else if (defaultTimingParameters) {
        timingParameters = *defaultTimingParameters;
    }
    activeSession = session;
    return std::nullopt;
}

// Unlike enterSession, this has no refusal check and always locks security and drops a pending
// seed. It uses the same timing fallback, keyed on defaultSession.
void KWPSession::returnToDefaultSession() {
    activeSession = defaultSession;
    unlockedLevel = 0;
    pendingSeedLevel.reset();
    auto const definition = sessionRules.sessions.find(defaultSession);
    if (definition != sessionRules.sessions.end() && definition->second.timingParameters) {
        timingParameters = *definition->second.timingParameters;
    } else if (defaultTimingParameters) {
        timingParameters = *defaultTimingParameters;
    }
}

// Returns the first entry with that level, or nullptr. The pointer refers into securityLevels, so
// it is only good while that vector is not resized.
KWPSecurityLevel* KWPSession::findSecurityLevel(uint8_t level) {
    for (KWPSecurityLevel& entry : securityLevels) {
        if (entry.level == level) {
            return &entry;
        }
    }
    return nullptr;
}

// Sub-function parity decides the direction: odd asks for a seed, even sends the key for level
// sub-function minus one. Example: 0x01 is a seed for level 1 and 0x02 is the key for level 1.
// From 0x80 upward, a sub-function is a seed request only if a level with exactly that id exists.
// So with level 0x81 configured, 0x81 asks for a seed and 0x82 sends its key.
std::vector<uint8_t> KWPSession::securityAccess(Bytes const& request) {
    if (request.size() < 2) {
        return negative(0x27, 0x13);
    }
    uint8_t const subFunction = request[1];
    bool const seedRequest =
        subFunction >= 0x80 ? findSecurityLevel(subFunction) != nullptr : (subFunction & 0x01) != 0;
    uint8_t const levelId = seedRequest ? subFunction : static_cast<uint8_t>(subFunction - 1);
    KWPSecurityLevel* const level = findSecurityLevel(levelId);
    // Levels restricted to certain sessions answer 0x80 outside them. An unknown level skips this
    // check and fails later with 0x31.
    if (level && !level->sessions.empty() && !contains(level->sessions, activeSession)) {
        return negative(0x27, 0x80);
    }

    if (seedRequest) {
        if (!level || level->seedKeyPairs.empty()) {
            return negative(0x27, 0x31);
        }
        // Seeds rotate through the level's pairs, so three pairs issue seeds 0, 1, 2, 0, and so
        // on. Without a clock, the issue time is recorded as 0.
        KWPSecuritySeedKeyPair const& pair = level->seedKeyPairs[level->nextSeedIndex % level->seedKeyPairs.size()];
        ++level->nextSeedIndex;
        pendingSeedLevel = subFunction;
        seedIssuedAt = clock ? clock->seconds() : 0.0;
        Bytes answer{0x67, subFunction};
        answer.insert(answer.end(), pair.seed.begin(), pair.seed.end());
        return answer;
    }

    if (!level) {
        return negative(0x27, 0x31);
    }
    if (request.size() == 2) {
        return negative(0x27, 0x13);
    }
    // A key is accepted only right after a seed for the same level. Anything else answers 0x22.
    if (!pendingSeedLevel || *pendingSeedLevel != levelId) {
        return negative(0x27, 0x22);
    }
    // The timeout applies only when keyTimeoutMs is at least 1, and without a clock every key
    // counts as late. Example: a 500 ms limit, seed at 10.0 s and key at 10.6 s gives 600 > 500,
    // so the answer is 0x22 and the seed is dropped.
    if (level->keyTimeoutMs >= 1) {
        bool const late = !clock || (clock->seconds() - seedIssuedAt) * 1000.0 > static_cast<double>(level->keyTimeoutMs);
        if (late) {
            pendingSeedLevel.reset();
            return negative(0x27, 0x22);
        }
    }
    // The seed is used up before the comparison, so a wrong key needs a fresh seed request.
    pendingSeedLevel.reset();
    Bytes const key(request.begin() + 2, request.end());
    // The key is compared with the key of every pair of the level. The first match unlocks the
    // level and sends that pair's keyResponse.
    for (KWPSecuritySeedKeyPair const& pair : level->seedKeyPairs) {
        if (pair.key != key) {
            continue;
        }
        Bytes answer{0x67, subFunction};
        answer.insert(answer.end(), pair.keyResponse.begin(), pair.keyResponse.end());
        unlockedLevel = levelId;
        pendingSecurityDelayMs = level->delay;
        // The level's actions are applied from a local copy, and the delay is left in
        // pendingSecurityDelayMs for the caller.
        std::vector<KWPAction> const actions = level->actions;
        applyCustomServiceActions(actions);
        return answer;
    }
    return negative(0x27, 0x35);
}

// serviceId is echoed in every negative answer and, plus 0x40, in the positive one. Example: 0x31
// for routine 0x05 answers 0x71 0x05 followed by the chosen data.
std::vector<uint8_t> KWPSession::routineControl(uint8_t serviceId, uint8_t kind, uint8_t routine,
                                                Bytes const& optionRecord) {
    auto const found = routines.find(routine);
    if (found == routines.end()) {
        return negative(serviceId, 0x31);
    }
    KWPRoutine const& entry = found->second;
    // When the routine names security levels, the current unlockedLevel must be one of them. A
    // locked ECU has level 0, so it answers 0x33.
    if (!entry.securityLevels.empty() && !contains(entry.securityLevels, unlockedLevel)) {
        return negative(serviceId, 0x33);
    }
    KWPRoutineResponse const* chosen = nullptr;
    // With ignoreOptionRecord set, the first response is always used. Otherwise the option record
    // must match a response byte for byte.
    if (entry.ignoreOptionRecord) {
        chosen = entry.responses.empty() ? nullptr : &entry.responses.front();
    } else {
        for (KWPRoutineResponse const& response : entry.responses) {
            if (response.optionRecord == optionRecord) {
                chosen = &response;
                break;
            }
        }
    }
    if (!chosen) {
        return negative(serviceId, 0x31);
    }
    // kind 2 selects the stop data and kind 3 the results data; any other kind gets the start
    // data. A missing stop or results entry answers 0x12.
    Bytes const* data = &chosen->startResponse;
    if (kind == 2) {
        if (!chosen->stopResponse) {
            return negative(serviceId, 0x12);
        }
        data = &*chosen->stopResponse;
    } else if (kind == 3) {
        if (!chosen->resultsResponse) {
            return negative(serviceId, 0x12);
        }
        data = &*chosen->resultsResponse;
    }
    pendingRoutineDelayMs = chosen->delay;
    Bytes answer{static_cast<uint8_t>(serviceId + 0x40), routine};
    answer.insert(answer.end(), data->begin(), data->end());
    return answer;
}

// The leading count byte is the number of codes, capped at 255. It is followed by each code's
// bytes in order, with no status bytes.
std::vector<uint8_t> KWPSession::readDiagnosticTroubleCodes() const {
    Bytes answer{static_cast<uint8_t>(std::min<size_t>(dtcs.size(), 255))};
    for (KWPDTC const& code : dtcs) {
        answer.insert(answer.end(), code.bytes.begin(), code.bytes.end());
    }
    return answer;
}

// Testers read 0x18 as records of code and status. A two-byte code from a
// vehicle document gets its status byte here; a code of any other length is
// taken to be a record read from a real ECU (code and status already
// together, as the analysis exports them) and goes out as it is.
std::vector<uint8_t> KWPSession::readDiagnosticTroubleCodesByStatus() const {
    Bytes answer{static_cast<uint8_t>(std::min<size_t>(dtcs.size(), 255))};
    for (KWPDTC const& code : dtcs) {
        answer.insert(answer.end(), code.bytes.begin(), code.bytes.end());
        if (code.bytes.size() == 2) {
            answer.push_back(code.status);
        }
    }
    return answer;
}

// Only codes whose status shares a bit with the mask are included, each as code bytes followed by
// status. The first byte is the OR of the statuses included. Example: mask 0x08 with statuses
// 0x08, 0x09 and 0x01 keeps the first two, and the first byte becomes 0x09. With no match, the
// answer is just 0x00.
std::vector<uint8_t> KWPSession::readDtcByStatusMask(uint8_t mask) const {
    Bytes answer{0x00};
    for (KWPDTC const& code : dtcs) {
        if ((code.status & mask) == 0) {
            continue;
        }
        answer[0] = static_cast<uint8_t>(answer[0] | code.status);
        answer.insert(answer.end(), code.bytes.begin(), code.bytes.end());
        answer.push_back(code.status);
    }
    return answer;
}

}  // namespace karv
