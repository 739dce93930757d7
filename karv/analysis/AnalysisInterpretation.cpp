// Answer interpretation: what an answer settles about its request, and what
// it teaches about the ECU behind the route.

#include <algorithm>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using std::chrono::milliseconds;
using Bytes = VehicleAnalysis::Bytes;

// Interprets each answer to an open request and turns it into facts about the route.
// Response-pending answers extend the deadline, and busy answers are requeued a few times. A
// functional answer is tallied per route until a sweep has heard every UDS route, and any other
// answer closes its request and records latency. accept then derives the protocol (UDS, KWP2000,
// OBD-II), the timing and the fault-memory state. It stores the first answer per request as a
// sample within a result size budget and, once the route is planned, queues follow-up reads from
// support bitmaps and freeze frames.
constexpr uint8_t kResponsePending = 0x78;
constexpr uint8_t kBusyRepeatRequest = 0x21;
constexpr int64_t kLongestSampleMs = 30000;
const char* const kResultSizeMessage =
    "Analysis result size limit reached; export the partial result and narrow the address range";

// True for a UDS read of DTCs by status mask (19 02 plus exactly one mask byte) or for any request
// the KWP2000 helper counts as a DTC read; both feed the route's fault-memory state.
bool isFaultMemoryRequest(const Bytes& request) {
    return (request.size() == 3 && request[0] == 0x19 && request[1] == 0x02) || analysis::isKwpDtcRequest(request);
}

VehicleAnalysis::Probe physical(uint64_t route, Bytes request) {
    VehicleAnalysis::Probe probe;
    probe.route = route;
    probe.request = std::move(request);
    return probe;
}

// Evidence of KWP2000 that a UDS ECU would not give.
void markKwp(VehicleAnalysis::Route& route) {
    route.kwp = true;
    // Clearing this flag makes the KWP2000 mark stick, so a later 10 01 answered as UDS no longer
    // removes it.
    route.kwpOnlyFromTesterPresent = false;
}

}  // namespace

// Handles one answer to openRequests[index] from routes[routeIndex], where index must exist
// because at throws otherwise. The cases are tried in order: response pending, functional answer,
// busy retry, and finally an answer that closes the request.
void VehicleAnalysis::answered(size_t index, size_t routeIndex, const Bytes& answer) {
    Open& open = openRequests.at(index);
    const bool negative = !answer.empty() && answer[0] == 0x7F;
    // The NRC is the third byte of a negative answer; a shorter negative answer gets code 0, which
    // matches no special case below.
    const uint8_t code = negative && answer.size() >= 3 ? answer[2] : 0;

    if (negative && code == kResponsePending) {
        const Route& route = routes.at(routeIndex);
        if (open.functional) {
            log(route.requestId, open.request, "functional pending",
                static_cast<int32_t>(millisecondsSince(open.acknowledgedAt)));
        }
        // The overall pending cap is set only at the first pending answer, so repeated pending
        // answers cannot push it out. pendingTimeoutMs is at most 30000, so the cap is 30 s from
        // that answer.
        if (!open.pending) {
            open.pending = true;
            const uint32_t wait = std::max<uint32_t>(pendingTimeoutMs, 30000);
            open.pendingDeadline = std::max(open.pendingDeadline, now + milliseconds(wait));
        }
        // Each pending answer re-arms a shorter wait, never past the cap. It is the route's P2*
        // (learnt from a 10 01 answer) plus deltaP2Ms, or pendingTimeoutMs while P2* is unknown.
        // Example: P2* 5000 ms gives min(cap, now + 5000 + delta).
        const int64_t waitMs = route.p2StarServerMs
                                   ? static_cast<int64_t>(*route.p2StarServerMs) + deltaP2Ms(route)
                                   : static_cast<int64_t>(pendingTimeoutMs);
        const TimePoint deadline = std::min(open.pendingDeadline, now + milliseconds(waitMs));
        // Several ECUs may be pending on one functional request, so the wait is kept per route; a
        // physical request has a single deadline.
        if (open.functional) {
            open.pendingByRoute[routeIndex] = deadline;
        } else {
            open.deadline = deadline;
        }
        return;
    }

    if (open.functional) {
        log(routes.at(routeIndex).requestId, open.request, "functional answer",
            static_cast<int32_t>(millisecondsSince(open.acknowledgedAt)));
        // A set, so a second answer from the same route is not counted twice; the route also stops
        // counting as pending.
        open.answeredRoutes.insert(routeIndex);
        open.pendingByRoute.erase(routeIndex);
        // Copied because accept can change openRequests, which would leave the reference and its
        // request dangling.
        const Bytes request = open.request;
        accept(routeIndex, request, answer);
        // accept may fail the run or shrink openRequests, so the entry is fetched again by index,
        // and only while the run is still running and the index still exists.
        if (state != "running" || index >= openRequests.size()) return;
        Open& after = openRequests[index];
        if (!after.sweep) return;
        // A sweep closes once every found UDS or UDS-inferred route has answered and none is still
        // pending. Example: with three such routes, the third answer closes it.
        const auto expected = static_cast<size_t>(std::count_if(routes.begin(), routes.end(), [](const Route& route) {
            return route.found && (route.uds || route.udsInferred);
        }));
        if (after.answeredRoutes.size() >= expected && after.pendingByRoute.empty()) {
            log(after.target, after.request,
                "functional, " + std::to_string(after.answeredRoutes.size()) + " answers",
                static_cast<int32_t>(millisecondsSince(after.sentAt)));
            close(index);
        }
        return;
    }

    // Busy-repeat-request answers are requeued while busyCount is at most 2; after that they fall
    // through and are handled as a final answer.
    if (negative && code == kBusyRepeatRequest && open.busyCount <= 2) {
        requeueBusy(index);
        return;
    }

    // sample is the elapsed time capped at 30 s, and slowestAnswerMs clamps it further to
    // 0..timeoutMs. Example: 45000 ms elapsed with timeoutMs 600 stores a sample of 30000 and
    // raises slowestAnswerMs to at most 600.
    const int64_t elapsed = millisecondsSince(open.sentAt);
    const auto sample = static_cast<int32_t>(std::min(elapsed, kLongestSampleMs));
    ++answerCount;
    slowestAnswerMs = std::max(slowestAnswerMs, std::min(timeoutMs, static_cast<uint32_t>(std::max(sample, 0))));
    Route& route = routes.at(routeIndex);
    route.latenciesMs.push_back(sample);
    // Only the newest kLatenciesKept samples are kept, and the oldest is dropped first.
    if (route.latenciesMs.size() > kLatenciesKept) route.latenciesMs.pop_front();
    log(route.requestId, open.request, negative ? "nrc " + hex(code, 2) : "positive",
        static_cast<int32_t>(std::clamp<int64_t>(elapsed, INT32_MIN, INT32_MAX)));
    // request and retry are copied before close(index) removes the entry; a retried request then
    // holds the route's next probe back by its P2 client time.
    const Bytes request = open.request;
    const bool retry = open.retry;
    close(index);
    if (retry) routes[routeIndex].nextProbeAt = now + milliseconds(p2ClientMs(routes[routeIndex]));
    accept(routeIndex, request, answer);
}

// Records why fault memory could not be read, unless a read or partial read already succeeded;
// those outcomes are never downgraded.
void VehicleAnalysis::faultMemoryUnread(size_t routeIndex, const Bytes& request, const std::string& reason) {
    Route& route = routes.at(routeIndex);
    if (route.faultMemory == "read" || route.faultMemory == "partial") return;
    route.faultMemory = "unread";
    route.faultMemoryDetail = reason + " to " + bytes(request);
}

// Turns one answer into route facts, and an empty request or answer is ignored. A negative answer
// only updates counters, protocol hints and the fault-memory fallback. A positive one updates
// protocol and timing facts, stores a sample and queues follow-up requests.
void VehicleAnalysis::accept(size_t routeIndex, const Bytes& request, const Bytes& answer) {
    if (request.empty() || answer.empty()) return;
    routes.at(routeIndex).found = true;
    // gateOpen is false only during discovery on a route not yet planned. Such a route still
    // records facts and samples, but no follow-up requests are queued for it.
    const bool gateOpen = !(phase == "discovery" && !routes[routeIndex].planned);
    // The 1A 81 answer carries the KWP2000 scaling table, whose records choose which 1A
    // identifiers are asked next.
    if (request == Bytes{0x1A, 0x81} && gateOpen) queueKwpIdentifiers(routeIndex, answer);

    Route& route = routes[routeIndex];
    if (answer[0] == 0x7F) {
        const uint8_t code = answer.size() >= 3 ? answer[2] : 0;
        ++negativeResponses;
        ++route.negativeResponses[hex(request[0], 2) + ":" + hex(code, 2)];
        // NRCs 11 and 7F reject the service itself. Any other NRC shows that the ECU knows the
        // service, which hints at its protocol.
        if (code != 0x11 && code != 0x7F) {
            if (request == Bytes{0x10, 0x81}) {
                if (!route.uds) markKwp(route);
            } else if (request[0] == 0x22) {
                route.udsInferred = true;
            } else if (request[0] == 0x21 || request[0] == 0x1A) {
                markKwp(route);
            }
        }
        if (isFaultMemoryRequest(request)) {
            // When the answer is too long (NRC 14), the read is retried at once at the front of
            // the queue with a narrower mask: 0C, then 08, then 04. Any other failure marks fault
            // memory unread.
            if (code == 0x14 && request == Bytes{0x19, 0x02, 0x0C}) {
                route.queue.push_front(physical(routeIndex, {0x19, 0x02, 0x08}));
            } else if (code == 0x14 && request == Bytes{0x19, 0x02, 0x08}) {
                route.queue.push_front(physical(routeIndex, {0x19, 0x02, 0x04}));
            } else {
                faultMemoryUnread(routeIndex, request, "NRC " + hex(code, 2));
            }
        }
        return;
    }

    // A positive DTC read counts as complete only for masks 0C and FF. The KWP2000 pending-only
    // read and narrower UDS masks give partial, which never overwrites read.
    if (isFaultMemoryRequest(request)) {
        if (request == analysis::kKwpPendingDtcs) {
            if (route.faultMemory != "read") {
                route.faultMemory = "partial";
                route.faultMemoryDetail = "pending DTCs only; the stored ones were not read";
            }
        } else if (request[0] == 0x19 && request[2] != 0x0C && request[2] != 0xFF) {
            if (route.faultMemory != "read") {
                route.faultMemory = "partial";
                route.faultMemoryDetail =
                    "status mask " + hex(request[2], 2) + " only; the list was too long for one answer";
            }
        } else {
            route.faultMemory = "read";
        }
    }

    // The default session answer gives P2 in ms (bytes 2-3) and P2* in 10 ms units (bytes 4-5).
    // Example: 50 01 00 32 01 F4 gives P2 50 ms and P2* 5000 ms.
    if (request == Bytes{0x10, 0x01} && answer.size() >= 6) {
        route.p2ServerMs = static_cast<uint32_t>(answer[2] * 256 + answer[3]);
        route.p2StarServerMs = static_cast<uint32_t>(answer[4] * 256 + answer[5]) * 10;
        route.uds = true;
        if (route.kwpOnlyFromTesterPresent) {
            route.kwp = false;
            route.kwpOnlyFromTesterPresent = false;
        }
    }
    // Lenient UDS ECUs answer a lone 3E with 7E as KWP2000 ECUs do: the
    // answer marks KWP2000 only on an ECU not (yet) known as UDS, and a later
    // 10 01 answered as UDS takes that mark back (a functional 3E reaches an
    // ECU before its own 10 01 does).
    if (request == Bytes{0x3E} && !route.uds && !route.kwp) {
        route.kwp = true;
        route.kwpOnlyFromTesterPresent = true;
    }
    // A short 10 81 answer from a route not known as UDS marks KWP2000, and so does any positive
    // 1A or 21 answer.
    if (request == Bytes{0x10, 0x81} && answer.size() <= 5 && !route.uds) markKwp(route);
    if (request[0] == 0x1A || request[0] == 0x21) markKwp(route);
    if (request[0] == 0x22) route.udsInferred = true;
    // 01 00 needs the mode, the PID and the 4-byte support map to count as OBD-II.
    if (request == Bytes{0x01, 0x00} && answer.size() >= 6) route.obd2 = true;

    // Freeze frame n > 0 is read by first asking 02 02 n for that frame's DTC. A nonzero DTC
    // queues 02 00 n for the frame's support map; a zero or short answer ends the chain and is not
    // stored.
    if (request.size() == 3 && request[0] == 0x02 && request[1] == 0x02 && request[2] != 0) {
        if (answer.size() >= 5 && (answer[3] != 0 || answer[4] != 0)) {
            route.queue.push_back(physical(routeIndex, {0x02, 0x00, request[2]}));
        } else {
            return;
        }
    }

    const std::string key = bytes(request);
    if (route.samples.count(key) == 0) {
        // Size estimate: 10 per byte plus 600 per sample, so a 3-byte request with a 20-byte
        // answer costs 830. Only the first answer per request key is stored and charged, and
        // reaching the limit fails the run.
        const uint64_t cost = 10 * (request.size() + answer.size()) + 600;
        if (resultSizeEstimate + cost > kResultSizeLimit) {
            fail(kResultSizeMessage);
            return;
        }
        resultSizeEstimate += cost;
        route.samples.emplace(key, Sample{request, answer});
        ++positiveResponses;
    }

    if (!gateOpen) return;
    // A stored 02 00 n asks for the DTC of frame n+1, continuing the freeze-frame chain; n = FF is
    // excluded so the frame number does not wrap to 0.
    if (request.size() == 3 && request[0] == 0x02 && request[1] == 0x00 && request[2] != 0xFF) {
        enqueue(physical(routeIndex, {0x02, 0x02, static_cast<uint8_t>(request[2] + 1)}));
    }
    followSupportMap(routeIndex, request, answer);
    followUdsSupportMap(routeIndex, request, answer);
}

// Follows OBD support maps for modes 01, 02, 05, 06 and 09. A request for PID 00, 20, 40 and so on
// gets a 4-byte bitmap after the echoed request bytes, and its most significant bit stands for PID
// base+1. Example: 01 00 answered 41 00 80 00 00 01 queues 01 01 and 01 20.
void VehicleAnalysis::followSupportMap(size_t routeIndex, const Bytes& request, const Bytes& answer) {
    const uint8_t service = request[0];
    if (service != 0x01 && service != 0x02 && service != 0x05 && service != 0x06 && service != 0x09) return;
    if (request.size() < 2 || request[1] % 0x20 != 0) return;
    if (answer.size() < request.size() + 4) return;
    const size_t at = request.size();
    const uint32_t map = (static_cast<uint32_t>(answer[at]) << 24) | (static_cast<uint32_t>(answer[at + 1]) << 16) |
                         (static_cast<uint32_t>(answer[at + 2]) << 8) | answer[at + 3];
    for (unsigned n = 1; n <= 32; ++n) {
        if ((map & (1u << (32 - n))) == 0) continue;
        const unsigned parameter = request[1] + n;
        // Bits beyond PID FF, which only base E0 bit 32 can give, are ignored.
        if (parameter > 0xFF) continue;
        Bytes follow{service, static_cast<uint8_t>(parameter)};
        // Mode 02 follow-ups keep the frame number of the map they came from.
        if (service == 0x02) follow.push_back(request.size() >= 3 ? request[2] : 0);
        if (routes[routeIndex].samples.count(bytes(follow)) == 0) enqueue(physical(routeIndex, std::move(follow)));
    }
}

// Uses the same bitmap scheme for UDS identifiers in the F4, F6 and F8 pages. Example: 22 F4 00
// answered 62 F4 00 plus four map bytes queues 22 F4 xx for each set bit, with xx = low byte + bit
// position.
void VehicleAnalysis::followUdsSupportMap(size_t routeIndex, const Bytes& request, const Bytes& answer) {
    if (request.size() != 3 || request[0] != 0x22) return;
    const uint8_t high = request[1];
    if ((high != 0xF4 && high != 0xF6 && high != 0xF8) || request[2] % 0x20 != 0) return;
    if (answer.size() < 7 || answer[0] != 0x62) return;
    const uint32_t map = (static_cast<uint32_t>(answer[3]) << 24) | (static_cast<uint32_t>(answer[4]) << 16) |
                         (static_cast<uint32_t>(answer[5]) << 8) | answer[6];
    for (unsigned n = 1; n <= 32; ++n) {
        if ((map & (1u << (32 - n))) == 0) continue;
        const unsigned low = request[2] + n;
        if (low > 0xFF) continue;
        enqueue(physical(routeIndex, {0x22, high, static_cast<uint8_t>(low)}));
    }
}

}  // namespace karv
