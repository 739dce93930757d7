// The only way out of an analysis: the read-only allow-list, the request in
// flight with its deadlines, and the frames or diagnostic message it becomes.

#include <algorithm>
#include <stdexcept>

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using std::chrono::milliseconds;

// Added to each new deadline once acknowledgementsSeen is set. Before that the deadline is the
// response timeout alone.
constexpr milliseconds kAcknowledgementAllowance{2000};
// A found ECU's extended P2 comes from the vehicle and can reach about 655 s;
// one request never waits longer than a response-pending wait may last.
constexpr uint32_t kLongestResponseWaitMs = 30000;

}  // namespace

// The first byte selects the case, and each admitted request must have exactly the listed length,
// some also a fixed second byte. Empty requests and unlisted first bytes are refused. For example,
// {0x22, 0x12, 0x34} passes while {0x22, 0x12} fails.
bool VehicleAnalysis::admitted(const Bytes& request) {
    if (request.empty()) return false;
    const size_t size = request.size();
    switch (request[0]) {
        case 0x01:
        case 0x05:
        case 0x06:
        case 0x09:
        case 0x1A:
        case 0x21:
            return size == 2;
        case 0x02:
        case 0x22:
            return size == 3;
        case 0x03:
        case 0x07:
        case 0x0A:
            return size == 1;
        case 0x10:
            return size == 2 && (request[1] == 0x01 || request[1] == 0x81);
        case 0x18:
            return analysis::isKwpDtcRequest(request);
        case 0x19:
            return size == 3 && (request[1] == 0x01 || request[1] == 0x02);
        case 0x3E:
            return size == 1 || (size == 2 && request[1] == 0x00);
        default:
            return false;
    }
}

// Milliseconds to wait for an answer. A sweep waits for the slowest found UDS route: the largest
// p2ClientMs, raised to slowestFunctionalAnswerMs, replaces timeoutMs when positive, then 100 is
// added. For example, P2 values 50 and 30 with a slowest answer of 80 give 180.
int32_t VehicleAnalysis::responseTimeoutMs(const Probe& probe) const {
    if (probe.sweep) {
        std::optional<int32_t> largest;
        for (const Route& route : routes) {
            if (route.found && (route.uds || route.udsInferred)) {
                // value_or lets the first matching route seed the maximum with its own value.
                largest = std::max(largest.value_or(p2ClientMs(route)), p2ClientMs(route));
            }
        }
        int32_t base = static_cast<int32_t>(timeoutMs);
        if (largest) {
            const int32_t slowest = std::max(static_cast<int32_t>(slowestFunctionalAnswerMs), *largest);
            if (slowest > 0) base = slowest;
        }
        return base + 100;
    }
    if (probe.functional) {
        // Functional requests that are not a sweep use timeoutMs on CAN and discoveryTimeoutMs
        // otherwise.
        return static_cast<int32_t>(transport == "can" ? timeoutMs : discoveryTimeoutMs);
    }
    const Route& route = routes.at(probe.route);
    if (adaptiveTiming && transport == "can") {
        // On CAN the route's own timing is used only after at least one latency has been measured.
        return route.latenciesMs.empty() ? static_cast<int32_t>(timeoutMs) : p2ClientMs(route);
    }
    if (adaptiveTiming) {
        if (!route.found) return static_cast<int32_t>(timeoutMs);
        if (route.p2StarServerMs) {
            // Computed in 64 bits, then clamped. For example, 655000 + 50 with pendingTimeoutMs
            // 5000 becomes 30000.
            const int64_t wanted = static_cast<int64_t>(*route.p2StarServerMs) + deltaP2Ms(route);
            const int64_t bound = std::max(pendingTimeoutMs, kLongestResponseWaitMs);
            return static_cast<int32_t>(std::clamp<int64_t>(wanted, 0, bound));
        }
        return static_cast<int32_t>(pendingTimeoutMs);
    }
    return static_cast<int32_t>(timeoutMs);
}

// The request is checked against admitted first. Its Open entry, with both deadlines, is in
// openRequests before the send runs.
void VehicleAnalysis::transmit(Probe probe) {
    if (!admitted(probe.request)) {
        fail("Internal error: rejected unsafe analysis request");
        return;
    }
    ++requests;
    const int32_t timeout = responseTimeoutMs(probe);
    currentTimeoutMs = static_cast<uint32_t>(timeout);

    Open open;
    open.route = probe.route;
    open.request = std::move(probe.request);
    open.functional = probe.functional;
    open.target = probe.target;
    open.retry = probe.retry;
    open.sweep = probe.sweep;
    open.busyCount = probe.busyCount;
    open.sentAt = now;
    open.acknowledgedAt = now;
    open.timeoutMs = timeout;
    open.deadline = now + milliseconds(timeout) + (acknowledgementsSeen ? kAcknowledgementAllowance : milliseconds(0));
    // pendingDeadline is never earlier than deadline and is at least pendingTimeoutMs after the
    // send.
    open.pendingDeadline = std::max(open.deadline, now + milliseconds(pendingTimeoutMs));

    // Three-byte 0x22 requests are recorded per route. A functional one counts as asked of every
    // route index and stamps functionalSentAt.
    if (open.request.size() == 3 && open.request[0] == 0x22) {
        if (open.functional) {
            for (uint64_t i = 0; i < routes.size(); ++i) askedRequests.insert({i, open.request});
            functionalSentAt[open.request] = now;
        } else {
            askedRequests.insert({open.route, open.request});
        }
    }
    if (!open.functional) {
        const uint32_t reply = routes.at(open.route).replyId;
        // Clears reassembly state for this reply ID, classic and FD, so leftovers from an earlier
        // exchange do not join this answer.
        receivers.erase(reply);
        fdReceivers.erase(reply);
    }
    const uint32_t destination = open.functional ? open.target : routes.at(open.route).requestId;
    // Copied because open is moved just below.
    const Bytes request = open.request;
    openRequests.push_back(std::move(open));

    if (transport == "can") {
        sendFrames(destination, request);
        return;
    }
    if (!diagnosticSender) throw std::runtime_error("Diagnostic transport is not connected");
    diagnosticSender(static_cast<uint16_t>(destination), request);
}

// Every frame that start returns goes onto the bus at once, in order, under the same ID.
void VehicleAnalysis::sendFrames(uint32_t id, const Bytes& request) {
    ISOTPFrames frames;
    if (canFd) {
        ISOTPFDSender sender;
        frames = sender.start(request);
    } else {
        ISOTPSender sender;
        frames = sender.start(request);
    }
    for (const auto& payload : frames) {
        bus.transmitFrom(*this, canFd ? CANFrame::fd(id, payload) : CANFrame::classic(id, payload));
    }
}

// With adaptiveTiming, at least one answer and a nonzero intervalMs, half the slowest answer plus
// 5 is clamped to the range from min(5, intervalMs) to intervalMs. For example, 40 with an
// interval of 100 gives 25, and 300 gives 100.
uint32_t VehicleAnalysis::pauseMs() const {
    if (adaptiveTiming && answerCount > 0 && intervalMs != 0) {
        const uint32_t pause = slowestAnswerMs / 2 + 5;
        return std::clamp(pause, std::min<uint32_t>(5, intervalMs), intervalMs);
    }
    return intervalMs;
}

// Only physical requests hold their route for pauseMs. The hold starts from the later of the
// steady clock and now.
void VehicleAnalysis::close(size_t index) {
    const uint64_t route = openRequests.at(index).route;
    const bool functional = openRequests[index].functional;
    openRequests.erase(openRequests.begin() + static_cast<std::ptrdiff_t>(index));
    ++completedRequests;
    sendTimes.push_back(now);
    if (sendTimes.size() > kSendTimesKept) sendTimes.pop_front();
    if (functional) return;
    const TimePoint base = std::max(std::chrono::steady_clock::now(), now);
    routes.at(route).holdUntil = base + milliseconds(pauseMs());
}

// Once kMaxLogEntries entries are held, new entries are only counted in requestLogDropped. atMs is
// 0 before the start.
void VehicleAnalysis::log(uint32_t id, const Bytes& request, const std::string& outcome, int32_t elapsedMs) {
    if (requestLog.size() >= kMaxLogEntries) {
        ++requestLogDropped;
        return;
    }
    LogEntry entry;
    entry.atMs = started ? millisecondsSince(startedAt) : 0;
    entry.id = id;
    entry.request = request;
    entry.outcome = outcome;
    entry.elapsedMs = elapsedMs;
    requestLog.push_back(std::move(entry));
}

}  // namespace karv
