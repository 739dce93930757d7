#include "net/GatewayLanes.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

namespace karv::desktop {

namespace {

constexpr size_t classicFrameLength = 8;

bool isNegativeResponse(const std::vector<uint8_t>& payload, uint8_t code) {
    return payload.size() >= 3 && payload[0] == 0x7F && payload[2] == code;
}

// Negative answers to a functional request that only say "not for me".
bool isFunctionalNoise(const std::vector<uint8_t>& payload) {
    if (payload.size() < 3 || payload[0] != 0x7F) {
        return false;
    }
    switch (payload[2]) {
        case 0x11:  // service not supported
        case 0x12:  // sub-function not supported
        case 0x31:  // request out of range
        case 0x7E:  // sub-function not supported in active session
        case 0x7F:  // service not supported in active session
            return true;
        default:
            return false;
    }
}

}  // namespace

GatewayLanes::GatewayLanes(uint16_t functionalAddress, SendCallback sendCallback,
                           WakeCallback wakeCallback)
    : functional(functionalAddress), send(std::move(sendCallback)), wake(std::move(wakeCallback)) {}

GatewayLanes::Lane GatewayLanes::freshLane(uint16_t source, uint32_t target, TimePoint now) {
    Lane lane;
    lane.source = source;
    lane.target = target;
    lane.deadline = now + requestTimeout;
    lane.sender.frameLength = classicFrameLength;
    return lane;
}

void GatewayLanes::checkPayloadSize(const std::vector<uint8_t>& payload) {
    // Checked before any lane is touched, so a request that can never be sent
    // does not hold its target busy until the deadline.
    if (payload.size() > maxPayload) {
        throw std::runtime_error("ISO-TP payload exceeds classic CAN maximum");
    }
}

bool GatewayLanes::queueFullFor(uint32_t target) const {
    if (target == functional) {
        return false;  // a functional request replaces the previous one
    }
    auto it = lanes.find(target);
    if (it == lanes.end() || it->second.done) {
        return false;  // starts at once
    }
    size_t queued = 0;
    for (const auto& [queuedTarget, requests] : pending) {
        queued += requests.size();
    }
    return queued >= maxQueued;
}

bool GatewayLanes::wouldRefuse(uint16_t target) const {
    std::lock_guard<std::mutex> lock(mutex);
    return queueFullFor(target);
}

void GatewayLanes::submit(uint16_t source, uint16_t target, std::vector<uint8_t> payload,
                          TimePoint now) {
    checkPayloadSize(payload);
    Frames frames;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (target == functional) {
            functionalLane = freshLane(source, target, now);
            frames = functionalLane->sender.start(payload);
        } else {
            auto it = lanes.find(target);
            if (it != lanes.end() && !it->second.done) {
                if (queueFullFor(target)) {
                    throw std::runtime_error("gateway request queue is full");
                }
                pending[target].push_back(Pending{source, std::move(payload)});
                return;
            }
            Lane& lane = lanes[target];
            lane = freshLane(source, target, now);
            frames = lane.sender.start(payload);
        }
    }
    if (send && !frames.empty()) {
        send(target, frames);
    }
}

GatewayLanes::Lane* GatewayLanes::chooseLane(uint32_t canId, FrameOrigin origin) {
    const auto route = replyRoutes.find(canId);
    // A tester's frame on an ECU's reply identifier is that ECU's answer
    // carried through the tester's front end. On any other identifier it is
    // the other tester's request (to the same ECU as a lane's, to a
    // functional address, or to one no route names), which neither the lane
    // of its target, the functional lane nor the only busy lane may take for
    // an answer.
    if (origin == FrameOrigin::Tester && route == replyRoutes.end()) {
        return nullptr;
    }
    if (route != replyRoutes.end()) {
        auto it = lanes.find(route->second);
        if (it != lanes.end() && !it->second.done) {
            return &it->second;
        }
    }
    if (auto it = lanes.find(canId); it != lanes.end() && !it->second.done) {
        return &it->second;
    }
    if (functionalLane) {
        return &*functionalLane;
    }
    // A routed frame whose request has no lane here answers a request that
    // came another way (another front end's tester): it is nobody's here.
    if (route != replyRoutes.end()) {
        return nullptr;
    }
    // An unrouted frame belongs to the only busy lane, if there is exactly one.
    Lane* only = nullptr;
    for (auto& [target, lane] : lanes) {
        if (lane.done) {
            continue;
        }
        if (only != nullptr) {
            return nullptr;
        }
        only = &lane;
    }
    return only;
}

void GatewayLanes::feed(const CANFrame& frame, FrameOrigin origin) {
    Frames consecutive;
    Frames flowControl;
    bool completed = false;
    uint32_t laneTarget = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Lane* lane = chooseLane(frame.id, origin);
        if (lane == nullptr) {
            return;
        }
        laneTarget = lane->target;
        const size_t length = std::min<size_t>(frame.length, frame.data.size());
        const std::span<const uint8_t> data(frame.data.data(), length);

        // Flow control for the lane's own multi-frame request: continue sends
        // the next block, wait sends nothing, overflow or an unknown status
        // abandons the request (the lane then ends at its deadline).
        if (!data.empty() && (data[0] >> 4) == 0x3) {
            consecutive = lane->sender.handleFlowControl(data);
        }

        // Reassembly, one receiver per responding identifier. Its frame length
        // follows the responder's frames so its flow control matches them.
        // Only responders in the middle of a message keep a receiver (an idle
        // one is the same as a fresh one), and only so many at once: frames
        // from ever new identifiers must not grow the lane without end.
        ISOTPReceiver fresh;
        auto stored = lane->receivers.find(frame.id);
        ISOTPReceiver& receiver = stored != lane->receivers.end() ? stored->second : fresh;
        receiver.frameLength = std::clamp<size_t>(length, 3, classicFrameLength);
        ISOTPReceiveResult result = receiver.handleFrame(data);
        if (receiver.state == ISOTPReceiver::State::Idle) {
            if (stored != lane->receivers.end()) {
                lane->receivers.erase(stored);
            }
        } else if (stored == lane->receivers.end()) {
            if (lane->receivers.size() < maxReassemblies) {
                lane->receivers.emplace(frame.id, std::move(fresh));
            } else {
                result.frames.clear();  // no flow control for a message nobody follows
            }
        }
        flowControl = std::move(result.frames);
        if (result.payload) {
            lane->responses.push_back(Finished{frame.id, std::move(*result.payload)});
            completed = true;
        }
    }
    if (send && !consecutive.empty()) {
        send(laneTarget, consecutive);
    }
    if (send && !flowControl.empty()) {
        send(laneTarget, flowControl);
    }
    if (wake && completed) {
        wake();
    }
}

std::vector<GatewayLanes::Response> GatewayLanes::collect(TimePoint now) {
    std::vector<Response> result;
    std::vector<std::pair<uint32_t, Frames>> started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (functionalLane) {
            for (Finished& finished : functionalLane->responses) {
                if (isFunctionalNoise(finished.payload)) {
                    continue;
                }
                if (isNegativeResponse(finished.payload, 0x78)) {
                    functionalLane->deadline = std::max(functionalLane->deadline, now + pendingTimeout);
                }
                const auto route = replyRoutes.find(finished.responder);
                const uint32_t address = route != replyRoutes.end() ? route->second : finished.responder;
                result.push_back(Response{finished.responder, functionalLane->source, std::move(finished.payload),
                                          static_cast<uint16_t>(address)});
            }
            functionalLane->responses.clear();
            if (now >= functionalLane->deadline) {
                functionalLane.reset();
            }
        }

        auto it = lanes.begin();
        while (it != lanes.end()) {
            Lane& lane = it->second;
            if (lane.done || (lane.responses.empty() && now >= lane.deadline)) {
                const uint32_t target = it->first;
                it = lanes.erase(it);
                auto queued = pending.find(target);
                if (queued != pending.end()) {
                    Pending next = std::move(queued->second.front());
                    queued->second.pop_front();
                    if (queued->second.empty()) {
                        pending.erase(queued);
                    }
                    it = lanes.emplace_hint(it, target, freshLane(next.source, target, now));
                    started.emplace_back(target, it->second.sender.start(next.payload));
                    ++it;
                }
                continue;
            }
            if (!lane.responses.empty()) {
                Finished finished = std::move(lane.responses.front());
                lane.responses.pop_front();
                if (isNegativeResponse(finished.payload, 0x78)) {
                    lane.deadline = now + pendingTimeout;
                } else {
                    lane.done = true;
                }
                result.push_back(Response{finished.responder, lane.source, std::move(finished.payload),
                                          static_cast<uint16_t>(lane.target)});
                continue;
            }
            ++it;
        }
    }
    if (send) {
        for (const auto& [target, frames] : started) {
            if (!frames.empty()) {
                send(target, frames);
            }
        }
    }
    return result;
}

void GatewayLanes::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lanes.clear();
    functionalLane.reset();
    pending.clear();
}

void GatewayLanes::setReplyRoutes(std::map<uint32_t, uint32_t> routes) {
    std::lock_guard<std::mutex> lock(mutex);
    replyRoutes = std::move(routes);
}

std::optional<GatewayLanes::TimePoint> GatewayLanes::earliestDeadline() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<TimePoint> earliest;
    if (functionalLane) {
        earliest = functionalLane->deadline;
    }
    for (const auto& [target, lane] : lanes) {
        if (!earliest || lane.deadline < *earliest) {
            earliest = lane.deadline;
        }
    }
    return earliest;
}

bool GatewayLanes::awaitingAnswers() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (functionalLane || !pending.empty()) {
        return true;
    }
    return std::any_of(lanes.begin(), lanes.end(), [](const auto& entry) { return !entry.second.done; });
}

}  // namespace karv::desktop
