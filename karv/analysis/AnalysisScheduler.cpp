// The scheduler: one poll runs the run forward (duration limit, listening,
// expiry with retries and back-pressure, sending, phase changes).

#include <algorithm>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using std::chrono::milliseconds;

// Advances one run each time poll gets the current time: it enforces the duration limit, ends
// listening, expires overdue requests, then sends a functional probe alone or physical probes to
// up to parallelLimit routes. When no queue, sweep or open request is left, idleWork moves the run
// through listening results, default routes and the discovery, standard and deep phases, or
// completes it. Timeouts and busy answers feed back into route holds, retries and a smaller
// parallelLimit.
constexpr int32_t kAssumedP2Ms = 50;
constexpr int32_t kAdaptiveMarginMs = 20;
constexpr milliseconds kCanRetryPause{1000};
const char* const kDurationLimitMessage =
    "Analysis duration limit reached; export the partial result or start a narrower scan";

bool isUdsFaultMemoryReport(const VehicleAnalysis::Bytes& request) {
    return request.size() == 3 && request[0] == 0x19 && request[1] == 0x02;
}

// Takes the element at index size/2 after a partial sort, so an even count gives the upper middle
// value: 10, 40, 12, 30 gives 30. The deque must not be empty.
int32_t middleSample(const std::deque<int32_t>& samples) {
    std::vector<int32_t> sorted(samples.begin(), samples.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

}  // namespace

// Takes the larger of three times the middle sample and the largest sample, then adds the margin.
// For 10, 12, 40 that is max(36, 40) + 20 = 60. With no samples the result is adaptiveFloorMs.
int32_t VehicleAnalysis::deltaP2Ms(const Route& route) const {
    if (route.latenciesMs.empty()) return static_cast<int32_t>(adaptiveFloorMs);
    const int32_t middle = middleSample(route.latenciesMs);
    const int32_t largest = *std::max_element(route.latenciesMs.begin(), route.latenciesMs.end());
    return std::max(3 * middle, largest) + kAdaptiveMarginMs;
}

// Adds deltaP2Ms to the reported P2 server time, or to kAssumedP2Ms when none is known, and clamps
// the sum between adaptiveFloorMs and timeoutMs. With no reported P2 and a delta of 60, the sum is
// 110 before clamping.
int32_t VehicleAnalysis::p2ClientMs(const Route& route) const {
    const int32_t p2 = route.p2ServerMs ? static_cast<int32_t>(*route.p2ServerMs) : kAssumedP2Ms;
    const int32_t sum = p2 + deltaP2Ms(route);
    return std::clamp(sum, static_cast<int32_t>(adaptiveFloorMs), static_cast<int32_t>(timeoutMs));
}

void VehicleAnalysis::fail(const std::string& message) {
    state = "failed";
    error = message;
    openRequests.clear();
}

void VehicleAnalysis::cancel() {
    if (state != "running") return;
    state = "cancelled";
    openRequests.clear();
}

int64_t VehicleAnalysis::millisecondsSince(TimePoint from) const {
    return std::chrono::duration_cast<milliseconds>(now - from).count();
}

// Puts a request that got a busy answer back at the front of its queue with busyCount plus one. It
// also holds the route for one p2ClientMs and halves parallelLimit, never below 1, so 5 becomes 2
// and 1 stays 1. The entry is copied because it is closed before the probe is rebuilt.
void VehicleAnalysis::requeueBusy(size_t index) {
    Open entry = openRequests.at(index);
    const uint64_t routeIndex = entry.route;
    ++backPressureEvents;
    parallelLimit = std::max<uint64_t>(1, parallelLimit / 2);
    log(routes.at(routeIndex).requestId, entry.request, "busy", static_cast<int32_t>(millisecondsSince(entry.sentAt)));
    close(index);
    Route& route = routes.at(routeIndex);
    route.holdUntil = now + milliseconds(p2ClientMs(route));
    Probe probe;
    probe.route = routeIndex;
    probe.request = std::move(entry.request);
    probe.functional = entry.functional;
    probe.target = entry.target;
    probe.retry = entry.retry;
    probe.sweep = entry.sweep;
    probe.busyCount = entry.busyCount + 1;
    if (probe.functional) {
        functionalQueue.push_front(std::move(probe));
    } else {
        route.queue.push_front(std::move(probe));
    }
}

bool VehicleAnalysis::physicalInFlight(uint64_t route) const {
    return std::any_of(openRequests.begin(), openRequests.end(),
                       [route](const Open& open) { return !open.functional && open.route == route; });
}

// An entry is due at the earlier of pendingDeadline and the latest of its own deadline and its
// per-route pending deadlines. i advances only for kept entries, because the loop relies on
// close(i) taking the entry out. A functional request ends with a count of answering routes; a
// physical one counts as a timeout.
void VehicleAnalysis::expire(TimePoint t) {
    size_t i = 0;
    while (i < openRequests.size() && state == "running") {
        const Open& entry = openRequests[i];
        TimePoint latest = entry.deadline;
        for (const auto& [route, deadline] : entry.pendingByRoute) latest = std::max(latest, deadline);
        if (t < std::min(entry.pendingDeadline, latest)) {
            ++i;
            continue;
        }
        if (entry.functional) {
            log(entry.target, entry.request,
                "functional, " + std::to_string(entry.answeredRoutes.size()) + " answers",
                static_cast<int32_t>(std::chrono::duration_cast<milliseconds>(t - entry.sentAt).count()));
            close(i);
            continue;
        }
        Open open = entry;
        const uint64_t routeIndex = open.route;
        ++timeouts;
        ++routes[routeIndex].timeouts;
        log(routes[routeIndex].requestId, open.request, "timeout", open.timeoutMs);
        // Dropping the samples makes deltaP2Ms fall back to adaptiveFloorMs.
        if (adaptiveTiming && routes[routeIndex].found) routes[routeIndex].latenciesMs.clear();
        // Timeouts of found routes stay in a window one timeoutMs long. A timeout that arrives
        // while another route's timeout is still in the window halves parallelLimit and empties
        // the window. With timeoutMs 500, route 2 timing out at 1000 ms and route 5 at 1300 ms, a
        // limit of 4 drops to 2.
        if (routes[routeIndex].found && parallelLimit >= 2) {
            while (!recentTimeouts.empty() && t - recentTimeouts.front().first > milliseconds(open.timeoutMs)) {
                recentTimeouts.pop_front();
            }
            const bool other = std::any_of(recentTimeouts.begin(), recentTimeouts.end(),
                                           [routeIndex](const auto& item) { return item.second != routeIndex; });
            if (other) {
                ++backPressureEvents;
                parallelLimit = std::max<uint64_t>(1, parallelLimit / 2);
                log(routes[routeIndex].requestId, open.request, "timeouts on several ECUs, fewer at once", -1);
                recentTimeouts.clear();
            } else {
                recentTimeouts.emplace_back(t, routeIndex);
            }
        }
        routes[routeIndex].nextProbeAt = t + milliseconds(p2ClientMs(routes[routeIndex]));
        close(i);
        Route& route = routes[routeIndex];
        // A retry is never retried again. A retry needs a found route with retries left;
        // chooseRoute lets it ignore nextProbeAt, and on CAN it also waits at least
        // kCanRetryPause.
        if (!open.retry && route.found && route.retriesLeft > 0) {
            --route.retriesLeft;
            ++retries;
            Probe probe;
            probe.route = routeIndex;
            probe.request = std::move(open.request);
            probe.target = open.target;
            probe.sweep = open.sweep;
            probe.busyCount = open.busyCount;
            probe.retry = true;
            route.queue.push_front(std::move(probe));
            if (transport == "can") route.holdUntil = std::max(route.holdUntil, t + kCanRetryPause);
        } else if (isUdsFaultMemoryReport(open.request) || analysis::isKwpDtcRequest(open.request)) {
            faultMemoryUnread(routeIndex, open.request, "no answer");
        } else if (!(phase == "discovery" && !route.planned) && open.request == Bytes{0x1A, 0x81}) {
            queueKwpIdentifiers(routeIndex, std::nullopt);
        }
    }
}

// During discovery, plans each found route that has no queue, no sweeps and nothing in flight, so
// its standard reads overlap the discovery of other routes. It never does this in basic depth,
// with a functional sweep, or while functional probes are queued or open. On CAN it also needs
// maxParallelEcus of at least 2, with listening and default routes done.
void VehicleAnalysis::planEarly() {
    if (depth == "basic" || functionalSweep || phase != "discovery") return;
    if (transport == "can" && (maxParallelEcus < 2 || listenPending || defaultRoutesPending)) return;
    if (!functionalQueue.empty()) return;
    if (!openRequests.empty() && openRequests.front().functional) return;
    for (size_t i = 0; i < routes.size(); ++i) {
        const Route& route = routes[i];
        if (route.found && !route.planned && route.queue.empty() && route.sweeps.empty() && !physicalInFlight(i)) {
            planRoute(i, false);
        }
    }
}

// Fills an empty queue from the sweeps. A request is the service byte, then the high and low
// identifier bytes for 0x22, or only the low byte otherwise, so 0x22 at 0xF190 gives 22 F1 90.
// Identifiers that sweepSkips rejects are used up without a probe. Returns true when a probe is
// ready.
bool VehicleAnalysis::refillFromSweeps(Route& route) {
    while (route.queue.empty() && !route.sweeps.empty()) {
        Sweep& sweep = route.sweeps.front();
        const uint32_t identifier = sweep.next++;
        Bytes request{sweep.service};
        if (sweep.service == 0x22) request.push_back(static_cast<uint8_t>(identifier >> 8));
        request.push_back(static_cast<uint8_t>(identifier));
        const bool skip = sweepSkips(sweep, identifier);
        // Read here because the pop below ends the sweep reference.
        const uint64_t routeIndex = sweep.route;
        if (sweep.next > sweep.last) route.sweeps.pop_front();
        if (!skip) {
            Probe probe;
            probe.route = routeIndex;
            probe.request = std::move(request);
            route.queue.push_back(std::move(probe));
        }
    }
    return !route.queue.empty();
}

// Counts the queue length plus the identifiers left in the sweeps, skipped ones included.
uint64_t VehicleAnalysis::remainingWork(const Route& route) const {
    uint64_t work = route.queue.size();
    for (const Sweep& sweep : route.sweeps) {
        if (sweep.last >= sweep.next) work += sweep.last - sweep.next + 1;
    }
    return work;
}

// A route is eligible when it is reachable, past holdUntil, has no physical request open and has a
// probe ready, and its front probe is a retry or nextProbeAt has passed. Refilling changes every
// route scanned, chosen or not. With parallelLimit 1 the lowest eligible index wins. Otherwise the
// scan starts at routeCursor and the largest work times per-request time wins, ties going to the
// first seen: 100 requests at 20 ms (2000) beat 10 at 110 ms (1100).
std::optional<size_t> VehicleAnalysis::chooseRoute(TimePoint t) {
    const size_t count = routes.size();
    std::optional<size_t> best;
    uint64_t bestCost = 0;
    for (size_t k = 0; k < count; ++k) {
        const size_t index = parallelLimit == 1 ? k : (routeCursor + k) % count;
        Route& route = routes[index];
        if (route.unreachable || t < route.holdUntil) continue;
        if (physicalInFlight(index)) continue;
        if (!refillFromSweeps(route)) continue;
        if (!route.queue.front().retry && t < route.nextProbeAt) continue;
        if (parallelLimit == 1) return index;
        const uint64_t work = remainingWork(route);
        uint64_t perRequest = 0;
        if (route.latenciesMs.empty()) {
            perRequest = static_cast<uint64_t>(std::max(0, p2ClientMs(route)));
        } else {
            perRequest = static_cast<uint64_t>(std::max(1, middleSample(route.latenciesMs)));
        }
        const uint64_t cost = work * perRequest;
        if (!best || cost > bestCost) {
            best = index;
            bestCost = cost;
        }
    }
    return best;
}

// Each step that queues something returns true, so poll sends it and calls again for the next
// step. Every false return first sets state to completed.
bool VehicleAnalysis::idleWork() {
    if (listenPending) {
        listenPending = false;
        bool queued = false;
        // An address gets a new route unless a known replyId already matches the 0x18DA pattern
        // with that address as its low byte. Address 0x10 with tester 0xF1 gives request
        // 0x18DA10F1 and reply 0x18DAF110.
        for (uint8_t address : listenTargets) {
            const bool known = std::any_of(routes.begin(), routes.end(), [address](const Route& route) {
                return (route.replyId & 0x1FFF0000u) == 0x18DA0000u && (route.replyId & 0xFFu) == address;
            });
            if (known) {
                ++listenAlreadyFound;
                continue;
            }
            const uint32_t request = 0x18DA0000u + address * 256u + canTesterAddress;
            const uint32_t reply = 0x18DA0000u + canTesterAddress * 256u + address;
            const size_t index = addRoute(request, reply);
            listenProbedRoutes.push_back(request);
            enqueueDiscovery(index);
            queued = true;
        }
        if (queued) return true;
    }
    if (defaultRoutesPending) {
        defaultRoutesPending = false;
        // Default routes are probed only when no found route has a request id of 0x800 or more.
        const bool extendedFound = std::any_of(routes.begin(), routes.end(),
                                               [](const Route& route) { return route.found && route.requestId >= 0x800; });
        if (!extendedFound) {
            for (size_t i = 0; i < defaultRouteCount && i < routes.size(); ++i) enqueueDiscovery(i);
            if (defaultRouteCount > 0) return true;
        }
    }
    if (phase == "discovery") {
        if (depth == "basic") {
            state = "completed";
            return false;
        }
        phase = "standard";
        bool queued = false;
        // Queues 256 functional reads, 22 F1 00 to 22 F1 FF, once any found route is UDS or
        // inferred UDS.
        if (transport != "can" && functionalSweep) {
            const bool udsFound = std::any_of(routes.begin(), routes.end(), [](const Route& route) {
                return route.found && (route.uds || route.udsInferred);
            });
            if (udsFound) {
                for (unsigned low = 0; low <= 0xFF; ++low) {
                    Probe probe;
                    probe.request = {0x22, 0xF1, static_cast<uint8_t>(low)};
                    probe.functional = true;
                    probe.target = functionalAddress;
                    probe.sweep = true;
                    functionalQueue.push_back(std::move(probe));
                }
                queued = true;
            }
        }
        for (size_t i = 0; i < routes.size(); ++i) {
            if (routes[i].planned) continue;
            planRoute(i, functionalSweep);
            if (!routes[i].queue.empty()) queued = true;
        }
        if (queued) return true;
    }
    if (phase == "standard" && depth == "deep") {
        phase = "deep";
        bool queued = false;
        for (size_t i = 0; i < routes.size(); ++i) {
            Route& route = routes[i];
            // Only the sweeps set queued; a UDS route always gets the 22 sweep as well.
            if (route.kwp) {
                route.sweeps.push_back(Sweep{i, 0x1A, 0x00, 0xFF});
                route.sweeps.push_back(Sweep{i, 0x21, 0x00, 0xFF});
                queued = true;
            }
            if (route.uds || route.kwp || route.udsInferred) {
                route.sweeps.push_back(Sweep{i, 0x22, 0x0000, 0xFFFF});
                queued = true;
            }
            if (route.uds) {
                Probe probe;
                probe.route = i;
                probe.request = {0x19, 0x02, 0xFF};
                route.queue.push_back(std::move(probe));
            }
        }
        if (queued) return true;
    }
    state = "completed";
    return false;
}

// now is set before the state check, so the elapsed time in status stays current after the run
// ends.
void VehicleAnalysis::poll(TimePoint t) {
    now = t;
    if (state != "running") return;
    if (!started) {
        started = true;
        startedAt = t;
    }
    // A limit of 0 means no limit; time counts from the first poll.
    if (maxDurationMs >= 1 && t - startedAt >= milliseconds(maxDurationMs)) {
        fail(kDurationLimitMessage);
        return;
    }
    if (phase == "listening") {
        if (t - startedAt < milliseconds(passiveListenMs)) return;
        finishListening();
    }
    expire(t);
    if (state != "running") return;
    planEarly();

    while (state == "running") {
        // Functional probes go first and alone.
        if (!openRequests.empty() && (openRequests.front().functional || !functionalQueue.empty())) return;
        if (openRequests.empty() && !functionalQueue.empty()) {
            Probe probe = std::move(functionalQueue.front());
            functionalQueue.pop_front();
            transmit(std::move(probe));
            return;
        }
        while (state == "running" && openRequests.size() < parallelLimit && !routes.empty()) {
            const std::optional<size_t> chosen = chooseRoute(t);
            if (!chosen) break;
            routeCursor = (*chosen + 1) % routes.size();
            Route& route = routes[*chosen];
            Probe probe = std::move(route.queue.front());
            route.queue.pop_front();
            // This request is dropped unsent on routes that are UDS but not KWP, and the loop then
            // chooses again.
            if (probe.request == Bytes{0x10, 0x81} && route.uds && !route.kwp) continue;
            transmit(std::move(probe));
        }
        if (state != "running") return;
        // Idle work only when nothing at all is left.
        if (!openRequests.empty() || !functionalQueue.empty()) return;
        // Idle work runs only when no route has a queue or sweep left. If it queues something, the
        // loop sends it in this same poll.
        const bool work = std::any_of(routes.begin(), routes.end(), [](const Route& route) {
            return !route.queue.empty() || !route.sweeps.empty();
        });
        if (work) return;
        if (!idleWork()) return;
    }
}

}  // namespace karv
