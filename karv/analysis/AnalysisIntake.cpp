// Answer intake: CAN frames from the private bus, and DoIP/HSFZ messages,
// acknowledgements and rejections from the tester connection, tied to the
// request in flight they answer.

#include <algorithm>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using std::chrono::milliseconds;

// Once a first or consecutive frame arrives, the open request's deadline is moved to at least one
// second later so a long transfer can finish.
constexpr milliseconds kMultiFrameGrace{1000};

}  // namespace

// Positive answers must carry the request's first byte plus 0x40 and echo every later request
// byte. For example, 22 F1 90 matches 62 F1 90 xx. A 7F answer must be exactly three bytes naming
// the request's first byte. A request starting 18 accepts any answer starting 58, and a 19 xx
// request needs 59 xx. A lone 3E accepts only the one-byte 7E.
bool VehicleAnalysis::matches(const Bytes& request, const Bytes& response) {
    if (response.empty()) return false;
    if (response[0] == 0x7F) return response.size() == 3 && !request.empty() && response[1] == request[0];
    if (request.empty()) return false;
    if (request[0] == 0x18) return response.size() >= 2 && response[0] == 0x58;
    if (request[0] == 0x19) {
        return request.size() >= 2 && response.size() >= 3 && response[0] == 0x59 && response[1] == request[1];
    }
    if (response[0] != static_cast<uint8_t>(request[0] + 0x40)) return false;
    if (response.size() < request.size()) return false;
    if (!std::equal(request.begin() + 1, request.end(), response.begin() + 1)) return false;
    if (request.size() == 1 && request[0] == 0x3E) return response.size() == 1;
    return true;
}

// The two-byte 7E 00 answer to a lone 3E matches nothing, so this lets the callers close such a
// request through unmatched instead of waiting for its timeout.
bool VehicleAnalysis::kwpTesterPresentAnsweredAsUds(const Bytes& request, const Bytes& response) {
    return request == Bytes{0x3E} && response == Bytes{0x7E, 0x00};
}

void VehicleAnalysis::feed(const CANFrame& frame, VirtualBus& bus) {
    (void)bus;
    // In the listening phase, frames are only counted. For extended frames, the low byte of the
    // identifier is tallied as a heard source.
    if (state != "running") return;
    if (phase == "listening") {
        ++passiveFrames;
        if (frame.extended) {
            ++passiveExtendedFrames;
            ++heardSources[static_cast<uint8_t>(frame.id & 0xFF)];
        }
        return;
    }
    if (openRequests.empty()) return;
    // Drops frames whose FD flag differs from the session's, or whose extended flag disagrees with
    // an identifier above 0x7FF.
    if (frame.isFD != canFd || frame.extended != (frame.id > 0x7FF)) return;
    // While a functional request is first in line, every frame is treated as a possible answer to
    // it.
    if (openRequests.front().functional) {
        feedFunctionalFrame(frame);
        return;
    }

    size_t index = 0;
    while (index < openRequests.size() &&
           (openRequests[index].functional || routes[openRequests[index].route].replyId != frame.id)) {
        ++index;
    }
    if (index == openRequests.size()) return;
    const uint64_t routeIndex = openRequests[index].route;
    // Separation time is asked for only while two or more requests are in flight, so a lone
    // transfer runs at full speed.
    const uint8_t stMin = openRequests.size() >= 2 ? flowControlStMinMs : 0;
    const std::vector<uint8_t> data(frame.data.begin(), frame.data.begin() + frame.length);

    ISOTPReceiveResult result;
    if (canFd) {
        // One receiver per reply identifier keeps reassembly state across frames. FD receivers
        // have their link set up once, while block size and separation time are refreshed on every
        // frame.
        auto [it, created] = fdReceivers.try_emplace(frame.id);
        if (created) it->second.configureLink(64, false);
        it->second.blockSize = 32;
        it->second.stMin = stMin;
        result = it->second.handleFrame(data);
    } else {
        ISOTPReceiver& receiver = receivers[frame.id];
        receiver.frameLength = 8;
        receiver.blockSize = 32;
        receiver.stMin = stMin;
        result = receiver.handleFrame(data);
    }
    // A high nibble of 1 or 2 marks a first or consecutive frame of a transfer still in progress.
    if (!result.payload && !data.empty() && ((data[0] >> 4) == 1 || (data[0] >> 4) == 2)) {
        Open& open = openRequests[index];
        open.deadline = std::max(open.deadline, now + kMultiFrameGrace);
        open.pendingDeadline = std::max(open.pendingDeadline, open.deadline);
    }
    const uint32_t requestId = routes[routeIndex].requestId;
    for (const auto& flowControl : result.frames) {
        // Flow control goes out on the route's request identifier, in the same CAN or CAN FD form
        // as the session.
        this->bus.transmitFrom(*this, canFd ? CANFrame::fd(requestId, flowControl)
                                            : CANFrame::classic(requestId, flowControl));
    }
    if (!result.payload) return;
    // The flow control may have been answered synchronously; find the request again.
    index = 0;
    while (index < openRequests.size() &&
           (openRequests[index].functional || openRequests[index].route != routeIndex)) {
        ++index;
    }
    if (index == openRequests.size()) return;
    const Bytes request = openRequests[index].request;
    if (kwpTesterPresentAnsweredAsUds(request, *result.payload)) {
        unmatched(index);
    } else if (matches(request, *result.payload)) {
        answered(index, routeIndex, *result.payload);
    }
}

// Derives the physical request identifier from the reply. For example, 0x18DAF110 gives
// 0x18DA10F1, and 0x7EA gives 0x7E2. Only single-frame answers of exactly six bytes that match the
// functional request are taken.
void VehicleAnalysis::feedFunctionalFrame(const CANFrame& frame) {
    const Open& open = openRequests.front();
    uint32_t requestId = 0;
    if (open.target == 0x18DB33F1) {
        if ((frame.id & 0x1FFFFF00u) != 0x18DAF100u) return;
        requestId = 0x18DA0000u | ((frame.id & 0xFFu) << 8) | 0xF1u;
    } else if (open.target == 0x7DF) {
        if (frame.id < 0x7E8 || frame.id > 0x7EF) return;
        requestId = frame.id - 8;
    } else {
        return;
    }
    const std::vector<uint8_t> data(frame.data.begin(), frame.data.begin() + frame.length);
    const auto payload = canFd ? parseISOTPFDSingleFrame(data, 64, false) : parseISOTPSingleFrame(data, 8);
    if (!payload || payload->size() != 6) return;
    if (!matches(open.request, *payload)) return;
    const size_t before = routes.size();
    size_t route = 0;
    try {
        route = addRoute(requestId, frame.id);
    } catch (const std::invalid_argument&) {
        // A reply identifier taken by another route, or the route list full:
        // the answer cannot be tied to an ECU.
        return;
    }
    // A newly created route is queued for discovery, and an existing one is only credited with the
    // answer.
    if (routes.size() > before) enqueueDiscovery(route);
    // Index 0 is the functional request, which the caller found first in line.
    answered(0, route, *payload);
}

void VehicleAnalysis::feedDiagnostic(uint16_t source, uint16_t target, const Bytes& payload, TimePoint time) {
    if (transport == "can" || state != "running") return;
    // Accepts only ECU-to-tester messages: the source may not be the tester, 0 or the functional
    // address, and the target must be the tester.
    if (source == testerAddress || source == 0 || source == functionalAddress || target != testerAddress) return;
    if (transport == "hsfz" && source >= 0x100) return;
    if (transport == "doip" && source >= 0xE400) return;
    if (payload.empty() || payload.size() >= 65536) return;
    now = time;

    // A matching answer to a functional request at the front creates or reuses a route whose
    // request and reply are both the source address.
    if (!openRequests.empty() && openRequests.front().functional && matches(openRequests.front().request, payload)) {
        const size_t before = routes.size();
        size_t route = 0;
        try {
            route = addRoute(source, source);
        } catch (const std::invalid_argument&) {
            return;
        }
        if (routes.size() > before) enqueueDiscovery(route);
        answered(0, route, payload);
        return;
    }
    for (size_t i = 0; i < openRequests.size(); ++i) {
        const Open& open = openRequests[i];
        if (open.functional || routes[open.route].replyId != source) continue;
        if (matches(open.request, payload)) {
            answered(i, open.route, payload);
            return;
        }
    }
    // No open request matched, so the answer is tied to the route by its reply address alone.
    const auto route = std::find_if(routes.begin(), routes.end(), [source](const Route& r) { return r.replyId == source; });
    if (route == routes.end()) return;
    const auto routeIndex = static_cast<size_t>(route - routes.begin());
    // Only the route's first open physical request is checked for the 7E 00 answer.
    for (size_t i = 0; i < openRequests.size(); ++i) {
        if (openRequests[i].functional || openRequests[i].route != routeIndex) continue;
        if (kwpTesterPresentAnsweredAsUds(openRequests[i].request, payload)) {
            unmatched(i);
            return;
        }
        break;
    }
    // A 62 answer for an identifier this route was asked, but that has no stored sample yet, is
    // stored as a late answer. If the read was sent functionally, its delay can raise
    // slowestFunctionalAnswerMs, capped at UINT32_MAX.
    if (payload.size() >= 3 && payload[0] == 0x62) {
        const Bytes request{0x22, payload[1], payload[2]};
        if (askedRequests.count({routeIndex, request}) != 0 && routes[routeIndex].samples.count(bytes(request)) == 0) {
            if (auto sent = functionalSentAt.find(request); sent != functionalSentAt.end()) {
                const auto elapsed = std::chrono::duration_cast<milliseconds>(now - sent->second).count();
                if (elapsed > static_cast<int64_t>(slowestFunctionalAnswerMs)) {
                    slowestFunctionalAnswerMs = static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX));
                }
            }
            log(routes[routeIndex].requestId, request, "late answer", -1);
            accept(routeIndex, request, payload);
            return;
        }
    }
    // Any other answer is discarded and its first four bytes at most are logged. The route's next
    // probe is then held back by at least one p2ClientMs period from now.
    ++discardedAnswers;
    const Bytes head(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, payload.size())));
    log(routes[routeIndex].requestId, {}, "discarded " + bytes(head), -1);
    Route& discardedRoute = routes[routeIndex];
    discardedRoute.nextProbeAt = std::max(discardedRoute.nextProbeAt, now + milliseconds(p2ClientMs(discardedRoute)));
}

// Marks only the first unacknowledged request sent to this address. Before any acknowledgement has
// been seen, its deadline can only move later. After that, it restarts at now plus its timeout.
// Requests already pending keep their deadline, but every acknowledged request has its pending
// deadline extended.
void VehicleAnalysis::acknowledged(uint16_t address, TimePoint time) {
    if (transport == "can" || state != "running") return;
    now = time;
    for (Open& open : openRequests) {
        if (open.acknowledged) continue;
        const uint32_t destination = open.functional ? open.target : routes[open.route].requestId;
        if (destination != address) continue;
        open.acknowledged = true;
        open.acknowledgedAt = now;
        if (!open.pending) {
            const TimePoint restarted = now + milliseconds(open.timeoutMs);
            open.deadline = acknowledgementsSeen ? restarted : std::max(open.deadline, restarted);
        }
        acknowledgementsSeen = true;
        open.pendingDeadline = std::max(open.pendingDeadline, now + milliseconds(pendingTimeoutMs));
        return;
    }
}

void VehicleAnalysis::rejected(std::optional<uint16_t> target, Rejection reason) {
    if (state != "running") return;
    size_t index = 0;
    // Without a target, the rejection applies only when exactly one physical request is open.
    // Otherwise it counts as back pressure and limits parallel requests to one.
    if (!target) {
        if (openRequests.size() != 1 || openRequests.front().functional) {
            ++backPressureEvents;
            parallelLimit = 1;
            log(0, {}, "gateway busy", -1);
            return;
        }
        index = 0;
    } else {
        if (openRequests.empty()) return;
        index = openRequests.size();
        for (size_t i = 0; i < openRequests.size(); ++i) {
            if (!openRequests[i].functional && routes[openRequests[i].route].replyId == *target) {
                index = i;
                break;
            }
        }
        if (index == openRequests.size()) return;
    }
    Open& open = openRequests[index];
    Route& route = routes[open.route];
    if (reason == Rejection::Busy) {
        // A busy request is requeued while its busyCount is at most 2, and dropped after that.
        if (open.busyCount <= 2) {
            requeueBusy(index);
            return;
        }
        log(route.requestId, open.request, "busy, given up", -1);
        close(index);
        return;
    }
    log(route.requestId, open.request, "unreachable", -1);
    // An unreachable route is marked, and its queued requests and sweeps are cleared so nothing
    // more is sent to it.
    route.unreachable = true;
    route.queue.clear();
    route.sweeps.clear();
    close(index);
}

void VehicleAnalysis::unmatched(size_t index) {
    const Open& open = openRequests.at(index);
    // Logs the request with its elapsed time before closing it.
    log(routes[open.route].requestId, open.request, "answered 7E 00", static_cast<int32_t>(millisecondsSince(open.sentAt)));
    close(index);
}

}  // namespace karv
