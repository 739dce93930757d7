/*
 * Answers KWP2000 requests for one emulated ECU and changes its live state as it goes.
 * handleTimedResponses is the entry point: it runs prepare, then tries the configured custom
 * services in list order, then the built-in services that can carry a delay, and only then the
 * plain service table in handleSingle. Each delayed answer goes through delayedResponses, which
 * passes the answer, its delay and the p2 limits from pendingTiming to appendDelayedResponse.
 * Replay queues, identifier sequences, pending delays, the active session and the transfer state
 * are all changed in place by these calls.
 */
#include "model/kwp/KWPSession.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "model/SwallowChance.h"
#include "model/kwp/KWPEngineDetail.h"

namespace karv {

using kwp_detail::Bytes;
using kwp_detail::negative;

namespace {

// One generator for the swallow chance of every KWP2000 custom service in the
// process, apart from the UDS one.
std::atomic<uint32_t> swallowState{0x85EBCA6Bu};

// Every custom service's likeliness is tested against the one shared swallowState, so the outcome
// for one service also depends on the draws made for every other service.
bool swallows(double likeliness) { return swallowsAnswer(swallowState, likeliness); }

// An empty pattern never matches, and a request shorter than the pattern is refused first, so
// std::equal never reads past the request in prefix or suffix mode. For example, pattern 31 01 in
// prefix mode matches 31 01 FF, and in suffix mode matches FF 31 01. Unknown match types never
// match.
bool matchesPattern(KWPCustomService const& service, Bytes const& request) {
    Bytes const& pattern = service.request;
    if (pattern.empty() || request.size() < pattern.size()) {
        return false;
    }
    switch (service.matchType) {
        case KWPCustomService::strict:
            return request == pattern;
        case KWPCustomService::prefix:
            return std::equal(pattern.begin(), pattern.end(), request.begin());
        case KWPCustomService::suffix:
            return std::equal(pattern.rbegin(), pattern.rend(), request.rbegin());
        default:
            return false;
    }
}

// Seconds to whole milliseconds, truncated toward zero and held to the 32-bit range.
int32_t secondsToMs(double seconds) {
    // NaN gives 0 and infinities clamp to the limits; for example, 0.05 s gives 50 ms and -0.0019
    // s gives -1 ms.
    double const ms = std::trunc(seconds * 1000.0);
    if (std::isnan(ms)) {
        return 0;
    }
    if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (ms <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(ms);
}

// Unsigned delays above the int32 maximum would turn negative after a plain cast, so they are
// clamped; for example, 3000000000 becomes 2147483647.
int32_t delayOf(uint32_t ms) {
    return static_cast<int32_t>(std::min<uint32_t>(ms, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

// Returns the bytes from index `from` onward, or nothing when `from` is at or past the end; for
// example, 31 05 with from 2 gives an empty record.
Bytes tail(Bytes const& request, size_t from) {
    if (from >= request.size()) {
        return {};
    }
    return Bytes(request.begin() + static_cast<std::ptrdiff_t>(from), request.end());
}

}  // namespace

// Walks the bytes by their high nibble. 0xA skips a unit/format pair and 0x9 skips a formula
// block. A byte above 0xBF, or a formula number that is missing or above 9, stops the walk. Any
// other byte becomes one slice; for example, 01 14 yields {0,1} and {1,4}.
std::vector<KwpScalingSlice> kwpScalingSlices(std::vector<uint8_t> const& scaling) {
    // Number of constants of formulas 0 to 9 (ISO 14229-1).
    static constexpr uint8_t formulaConstants[10] = {2, 2, 3, 2, 2, 3, 1, 1, 1, 2};
    std::vector<KwpScalingSlice> slices;
    size_t i = 0;
    while (i < scaling.size()) {
        uint8_t const byte = scaling[i];
        uint8_t const high = byte >> 4;
        if (high == 0xA) {  // unit/format and its byte
            i += 2;
            continue;
        }
        if (high == 0x9) {  // formula identifier and its constants
            if (i + 1 >= scaling.size() || scaling[i + 1] > 9) {
                break;
            }
            // Each formula constant takes two bytes; for example, 90 02 (formula 2, three
            // constants) advances 2 + 6 = 8 bytes.
            i += 2 + 2 * static_cast<size_t>(formulaConstants[scaling[i + 1]]);
            continue;
        }
        if (byte > 0xBF) {
            break;
        }
        slices.push_back(KwpScalingSlice{high, static_cast<uint64_t>(byte & 0x0F)});
        ++i;
    }
    return slices;
}

std::vector<uint8_t> kwpIdentifierValue(KWPIdentifier& identifier) {
    // Each read through here takes a value from the sequence, so reading an identifier changes
    // state.
    if (!identifier.sequence.responses.empty() && !identifier.written) {
        return identifier.sequence.take();
    }
    return identifier.bytes;
}

// Runs at the start of every request. It gives the default session 0x81 a profile, so that 10 81
// is served by timedBuiltInResponses.
void KWPSession::prepare() {
    ensureIdentifierTablesInitialized();
    if (sessionProfiles.find(defaultSession) == sessionProfiles.end()) {
        sessionProfiles.emplace(defaultSession, KWPSessionProfile{defaultSession, {}, 0});
    }
    // Only the first call records the defaults. Because prepare runs before handleSingle, this
    // happens before any 0x83 write can change timingParameters.
    if (!defaultTimingParameters) {
        defaultTimingParameters = timingParameters;
    }
}

// With the default limits of 0.05 s and 2.0 s, this gives 50 ms and 2000 ms.
PendingTiming KWPSession::pendingTiming() const {
    PendingTiming timing;
    timing.p2ServerMaxMs = secondsToMs(p2ServerMax);
    timing.p2extServerMaxMs = secondsToMs(p2extServerMax);
    timing.pendingIntervalMs = delayOf(pendingIntervalMs);
    return timing;
}

std::vector<TimedResponse> KWPSession::delayedResponses(uint8_t serviceId, std::vector<uint8_t> response,
                                                        int32_t delayMs) const {
    std::vector<TimedResponse> responses;
    // A start of 0 places this single answer at the beginning of its own timeline.
    appendDelayedResponse(responses, serviceId, std::move(response), delayMs, pendingTiming(), 0);
    return responses;
}

std::vector<TimedResponse> KWPSession::handleTimedResponses(std::vector<uint8_t> const& request) {
    prepare();
    // An empty request has no service byte, so the negative answer uses 0x00 with code 0x13.
    if (request.empty()) {
        return {TimedResponse{negative(0x00, 0x13), 0}};
    }
    // Custom services are checked before the built-ins, so they override a built-in service with
    // the same id.
    if (auto custom = customServiceResponses(request)) {
        return std::move(*custom);
    }
    if (auto timed = timedBuiltInResponses(request)) {
        return std::move(*timed);
    }
    std::optional<Bytes> answer = handleSingle(request);
    // An empty list means no answer is sent; handleSingle gives nothing only for a 0x36 request
    // that yields no responses.
    if (!answer) {
        return {};
    }
    uint8_t const serviceId = request[0];
    if (serviceId >= 0x31 && serviceId <= 0x33) {
        // The routine delay is cleared as it is read, so it delays only this one answer.
        uint32_t const delay = pendingRoutineDelayMs;
        pendingRoutineDelayMs = 0;
        return delayedResponses(serviceId, std::move(*answer), delayOf(delay));
    }
    return {TimedResponse{std::move(*answer), 0}};
}

// The first matching service in list order decides. A swallow comes first, then a responseReplay
// group, then the single-answer sources (replay queue, fixed response, generated echo), and
// finally the list in `responses`. Actions run on every path, including a swallowed answer.
std::optional<std::vector<TimedResponse>> KWPSession::customServiceResponses(Bytes const& request) {
    for (KWPCustomService& service : customServices) {
        if (!matchesPattern(service, request)) {
            continue;
        }
        uint8_t const serviceId = request[0];
        if (swallows(service.debugSwallowResponseLikeliness)) {
            applyCustomServiceActions(service.actions);
            return std::vector<TimedResponse>{};
        }
        if (auto group = service.responseReplay.next()) {
            applyCustomServiceActions(service.actions);
            return group;
        }
        if (service.responses.empty()) {
            // The queue is refilled from `replay` only after it has run dry and only when looping,
            // so a non-looping replay falls back to `response` once it is used up.
            if (service.replayQueue.empty() && service.replayLoop && !service.replay.empty()) {
                service.replayQueue = service.replay;
            }
            Bytes answer;
            if (!service.replayQueue.empty()) {
                KWPCustomService::ReplayStep& step = service.replayQueue.front();
                answer = step.response;
                // A count of 0 or 1 ends the step now; a count of 3 answers three matching
                // requests before moving on.
                if (step.count <= 1) {
                    service.replayQueue.erase(service.replayQueue.begin());
                } else {
                    --step.count;
                }
            } else if (!service.response.empty()) {
                answer = service.response;
            } else {
                // With no configured answer, a positive echo is built; for example, 31 05 gives 71
                // 05.
                answer.push_back(static_cast<uint8_t>(serviceId | 0x40));
                if (request.size() >= 2) {
                    answer.push_back(request[1]);
                }
            }
            uint32_t const delay = service.delay;
            applyCustomServiceActions(service.actions);
            return delayedResponses(serviceId, std::move(answer), delayOf(delay));
        }
        applyCustomServiceActions(service.actions);
        std::vector<TimedResponse> responses;
        PendingTiming const timing = pendingTiming();
        int32_t start = 0;
        // Each value returned becomes the next start, so every answer is timed after the one
        // before it. A missing entry in responseDelays means 0.
        for (size_t i = 0; i < service.responses.size(); ++i) {
            uint32_t const delay = i < service.responseDelays.size() ? service.responseDelays[i] : 0;
            start = appendDelayedResponse(responses, serviceId, service.responses[i], delayOf(delay), timing, start);
        }
        return responses;
    }
    return std::nullopt;
}

// Returning nullopt hands the request to handleSingle, which builds the negative or undelayed
// answers for these services.
std::optional<std::vector<TimedResponse>> KWPSession::timedBuiltInResponses(Bytes const& request) {
    uint8_t const serviceId = request[0];
    size_t const length = request.size();
    switch (serviceId) {
        case 0x22: {
            // The service byte plus whole two-byte ids gives an odd length; for example, 22 F1 90
            // F1 91 has length 5.
            if (length < 3 || length % 2 == 0) {
                return std::nullopt;
            }
            Bytes answer{0x62};
            uint32_t delay = 0;
            for (size_t i = 1; i + 1 < length; i += 2) {
                // Ids are read big-endian. One unknown id sends the whole request to handleSingle.
                uint16_t const id = static_cast<uint16_t>((request[i] << 8) | request[i + 1]);
                auto found = commonIdentifiers.find(id);
                if (found == commonIdentifiers.end()) {
                    return std::nullopt;
                }
                Bytes const value = kwpIdentifierValue(found->second);
                answer.push_back(request[i]);
                answer.push_back(request[i + 1]);
                answer.insert(answer.end(), value.begin(), value.end());
                // A read of several ids waits for the longest delay among them.
                delay = std::max(delay, found->second.delayMs);
            }
            return delayedResponses(0x22, std::move(answer), delayOf(delay));
        }
        case 0x27: {
            Bytes answer = securityAccess(request);
            // Security access is always answered here, so handleSingle's 0x27 case is reached only
            // by direct calls. The pending delay is cleared so it applies once.
            uint32_t const delay = pendingSecurityDelayMs;
            pendingSecurityDelayMs = 0;
            return delayedResponses(0x27, std::move(answer), delayOf(delay));
        }
        case 0x36:
            return transferDataResponses(request);
        case 0x10: {
            // Only sessions with a profile are handled here; others go to handleSingle, where
            // enterSession still decides.
            if (length != 2 || sessionProfiles.find(request[1]) == sessionProfiles.end()) {
                return std::nullopt;
            }
            if (auto refusal = enterSession(request[1])) {
                // A refusal from enterSession is sent at once, without the profile delay.
                return std::vector<TimedResponse>{TimedResponse{std::move(*refusal), 0}};
            }
            KWPSessionProfile const& profile = sessionProfiles.at(request[1]);
            Bytes answer{0x50, request[1]};
            answer.insert(answer.end(), profile.responseData.begin(), profile.responseData.end());
            return delayedResponses(0x10, std::move(answer), delayOf(profile.delayMs));
        }
        case 0x1A:
        case 0x21: {
            // Only an exact two-byte read of a known entry is delayed here; every other form goes
            // to the readers in handleSingle.
            auto& table = serviceId == 0x1A ? ecuIdentifiers : localIdentifiers;
            if (length != 2) {
                return std::nullopt;
            }
            auto found = table.find(request[1]);
            if (found == table.end()) {
                return std::nullopt;
            }
            Bytes answer{static_cast<uint8_t>(serviceId + 0x40), request[1]};
            Bytes const value = kwpIdentifierValue(found->second);
            answer.insert(answer.end(), value.begin(), value.end());
            return delayedResponses(serviceId, std::move(answer), delayOf(found->second.delayMs));
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> KWPSession::handleSingle(std::vector<uint8_t> const& request) {
    // Runs prepare again so the method also works when called directly, not only through
    // handleTimedResponses.
    prepare();
    if (request.empty()) {
        return negative(0x00, 0x13);
    }
    uint8_t const serviceId = request[0];
    size_t const length = request.size();
    // Ids outside 0x10 to 0x85 are refused with code 0x11 before the switch is reached.
    if (serviceId < 0x10 || serviceId > 0x85) {
        return negative(serviceId, 0x11);
    }
    switch (serviceId) {
        case 0x10: {
            if (length != 2) {
                return negative(serviceId, 0x13);
            }
            if (auto refusal = enterSession(request[1])) {
                return refusal;
            }
            // A session without a profile is still accepted when enterSession allows it; the
            // answer then carries no extra data.
            Bytes answer{0x50, request[1]};
            auto profile = sessionProfiles.find(request[1]);
            if (profile != sessionProfiles.end()) {
                answer.insert(answer.end(), profile->second.responseData.begin(), profile->second.responseData.end());
            }
            return answer;
        }
        case 0x11:
            if (length != 2) {
                return negative(serviceId, 0x13);
            }
            // The reset returns to the default session and drops any transfer that was running.
            returnToDefaultSession();
            activeTransfer.reset();
            return Bytes{0x51, request[1]};
        case 0x12:
            if (length != 1) {
                return negative(serviceId, 0x31);
            }
            return Bytes{0x52};
        case 0x13: {
            Bytes answer{0x53};
            Bytes const codes = readDiagnosticTroubleCodes();
            answer.insert(answer.end(), codes.begin(), codes.end());
            return answer;
        }
        case 0x14:
            if (length != 3) {
                return negative(serviceId, 0x13);
            }
            // Only group FF FF or FF 00 is accepted, and either one clears every stored trouble
            // code.
            if (request[1] != 0xFF || (request[2] != 0xFF && request[2] != 0x00)) {
                return negative(serviceId, 0x31);
            }
            dtcs.clear();
            return Bytes{0x54, request[1], request[2]};
        case 0x17: {
            if (length != 2) {
                return negative(serviceId, 0x13);
            }
            Bytes answer{0x57};
            Bytes const codes = readDtcByStatusMask(request[1]);
            answer.insert(answer.end(), codes.begin(), codes.end());
            return answer;
        }
        case 0x18: {
            if (length != 4) {
                return negative(serviceId, 0x13);
            }
            if (request[1] != 0x02) {
                return negative(serviceId, 0x12);
            }
            if (request[2] != 0xFF || request[3] != 0xFF) {
                return negative(serviceId, 0x31);
            }
            Bytes answer{0x58};
            Bytes const codes = readDiagnosticTroubleCodesByStatus();
            answer.insert(answer.end(), codes.begin(), codes.end());
            return answer;
        }
        case 0x1A:
            return readEcuIdentification(request);
        case 0x20:
            if (length != 1) {
                return negative(serviceId, 0x13);
            }
            // When stopDiagnosticSession is off, this service answers as if it were unsupported.
            if (!stopDiagnosticSession) {
                return negative(serviceId, 0x11);
            }
            returnToDefaultSession();
            activeTransfer.reset();
            return Bytes{0x60};
        case 0x21:
            return readDataByLocalIdentifier(request);
        case 0x22:
            return readDataByIdentifier(request, false);
        case 0x23:
            return readMemoryByAddress(request);
        case 0x24:
            return readDataByIdentifier(request, true);
        case 0x27:
            return securityAccess(request);
        case 0x2C:
            return dynamicallyDefineLocalIdentifier(request);
        case 0x2E:
            return writeDataByCommonIdentifier(request);
        case 0x31:
        case 0x32:
        case 0x33:
            if (length < 2) {
                return negative(serviceId, 0x13);
            }
            // The kind is the service id minus 0x30 (1, 2 or 3). The second byte is the routine,
            // and the bytes after it form the option record.
            return routineControl(serviceId, static_cast<uint8_t>(serviceId - 0x30), request[1], tail(request, 2));
        case 0x34:
            return requestDownload(request);
        case 0x35:
            return requestUpload(request);
        case 0x36: {
            std::vector<TimedResponse> responses = transferDataResponses(request);
            if (responses.empty()) {
                return std::nullopt;
            }
            // Only the first answer's payload is kept; its delay and any later answers are
            // dropped.
            return std::move(responses.front().payload);
        }
        case 0x37:
            return requestTransferExit();
        case 0x3D:
            return writeMemoryByAddress(request);
        case 0x3E:
            if (length != 1) {
                return negative(serviceId, 0x12);
            }
            return Bytes{0x7E};
        case 0x81:
        case 0x82:
        case 0x84: {
            // Echoes the request's bytes after the service id; for example, 81 01 gives C1 01.
            Bytes answer{static_cast<uint8_t>(serviceId + 0x40)};
            answer.insert(answer.end(), request.begin() + 1, request.end());
            return answer;
        }
        case 0x83:
            // A two-byte request reads the current timing parameters.
            if (length == 2) {
                Bytes answer{0xC3, request[1]};
                answer.insert(answer.end(), timingParameters.begin(), timingParameters.end());
                return answer;
            }
            if (length == 5) {
                // A five-byte request stores the three bytes after the sub-function as the new
                // parameters.
                timingParameters.assign(request.begin() + 2, request.end());
                return Bytes{0xC3, request[1]};
            }
            return negative(serviceId, 0x13);
        case 0x85:
            if (length < 2) {
                return negative(serviceId, 0x13);
            }
            return Bytes{0xC5};
        default:
            return negative(serviceId, 0x11);
    }
}

}  // namespace karv
