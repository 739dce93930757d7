/*
 * Implements VirtualBus. Every public operation locks the recursive mutex, so a participant's
 * feed, a scheduled task or a sink may call the bus again on the same thread. A sent frame is
 * traced and then dispatched. With no delivery running, it goes at once to every participant but
 * its source. Frames sent during that delivery are queued, and the outermost dispatch delivers
 * them afterwards in order. Each delivery clears the ingress claims, advances the dispatch and
 * generation numbers, and ends by running the after-delivery callbacks. Timed tasks wait in a map
 * keyed by (due, sequence) until serviceDue runs them.
 */
#include "model/VirtualBus.h"

#include <cmath>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace karv {

namespace {

double wallClockSeconds() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(micros.count()) / 1e6;
}

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

VirtualBus& VirtualBus::operator=(VirtualBus&& other) {
    if (this == &other) return *this;
    std::lock(mutex, other.mutex);
    // The guards adopt the two locks std::lock took, so both are released on every way out.
    Lock mine(mutex, std::adopt_lock);
    Lock theirs(other.mutex, std::adopt_lock);
    // Both lists are about to change, so a delivery running further up this thread's stack on
    // either bus keeps walking the list as it stood.
    participantsChanging();
    other.participantsChanging();
    // Containers, tasks and sinks leave `other` empty; plain counters are copied.
    State& from = other.state;
    state.participants = std::exchange(from.participants, {});
    state.arming = std::exchange(from.arming, {});
    state.receiveOffEntries = std::exchange(from.receiveOffEntries, 0);
    state.transmitOffEntries = std::exchange(from.transmitOffEntries, 0);
    state.pendingDispatches = std::exchange(from.pendingDispatches, {});
    state.pendingHead = std::exchange(from.pendingHead, 0);
    state.ingressClaims = std::exchange(from.ingressClaims, {});
    state.afterDeliveryCallbacks = std::exchange(from.afterDeliveryCallbacks, {});
    state.scheduled = std::exchange(from.scheduled, {});
    // Sequences continue from `other`'s. Tasks and trace entries taken over therefore keep lower
    // numbers than any this bus issues next, and the (due, sequence) order of tasks with equal due
    // times is kept.
    state.scheduleSequence = from.scheduleSequence;
    state.dispatchSequence = from.dispatchSequence;
    state.trace = std::exchange(from.trace, {});
    state.traceOldest = std::exchange(from.traceOldest, 0);
    state.traceSequence = from.traceSequence;
    state.totalTracedFrames = from.totalTracedFrames;
    state.diagnosticSink = std::exchange(from.diagnosticSink, {});
    state.frameTraceSink = std::exchange(from.frameTraceSink, {});
    state.lastTxTime = from.lastTxTime;
    state.lastRxTime = from.lastRxTime;
    state.txBytes = from.txBytes;
    state.rxBytes = from.rxBytes;
    state.txFrames = from.txFrames;
    state.rxFrames = from.rxFrames;
    state.dispatching = from.dispatching;
    return *this;
}

void VirtualBus::participantsChanging() {
    // A delivery in progress keeps walking the list as it stood when its frame started.
    if (state.dispatching && state.receiversCopiedFor != state.deliveryGeneration) {
        state.deliveryReceivers = state.participants;
        state.receiversCopiedFor = state.deliveryGeneration;
    }
}

bool VirtualBus::receiveArmed(const Participant* participant) const {
    // With no receive flag off anywhere, the map lookup is skipped.
    if (state.receiveOffEntries == 0) return true;
    auto it = state.arming.find(participant);
    return it == state.arming.end() || it->second.receive;
}

void VirtualBus::attach(Participant& participant) {
    Lock lock(mutex);
    // Attaching twice keeps a single list entry.
    if (std::find(state.participants.begin(), state.participants.end(), &participant) == state.participants.end()) {
        participantsChanging();
        state.participants.push_back(&participant);
    }
    // try_emplace leaves an existing arming entry as it was. Flags set before attaching therefore
    // stay, and the off counts stay consistent.
    state.arming.try_emplace(&participant, ParticipantArming{});
}

void VirtualBus::detach(Participant& participant) {
    Lock lock(mutex);
    auto it = std::find(state.participants.begin(), state.participants.end(), &participant);
    if (it != state.participants.end()) {
        participantsChanging();
        state.participants.erase(it);
    }
    if (auto arming = state.arming.find(&participant); arming != state.arming.end()) {
        // Each false flag of the removed entry is taken off its counter, so the counters keep
        // matching the flags left in `arming`.
        if (!arming->second.receive) --state.receiveOffEntries;
        if (!arming->second.transmit) --state.transmitOffEntries;
        state.arming.erase(arming);
    }
    // Tasks the participant scheduled are dropped together with it.
    cancelScheduled(participant);
}

void VirtualBus::setParticipantArming(Participant& participant, bool receive, bool transmit) {
    Lock lock(mutex);
    // operator[] creates a (true, true) entry for an unknown participant, so the counter update
    // below starts from both flags on.
    ParticipantArming& arming = state.arming[&participant];
    // Each counter changes by old minus new. Turning receive off adds 1 (1 - 0), and turning it
    // back on adds 1 - 0 in the other order, wrapping to a subtraction of 1. Setting the same flag
    // again adds 0.
    state.receiveOffEntries += static_cast<size_t>(arming.receive) - static_cast<size_t>(receive);
    state.transmitOffEntries += static_cast<size_t>(arming.transmit) - static_cast<size_t>(transmit);
    arming = ParticipantArming{receive, transmit};
}

ParticipantArming VirtualBus::participantArming(const Participant& participant) const {
    Lock lock(mutex);
    auto it = state.arming.find(&participant);
    return it == state.arming.end() ? ParticipantArming{} : it->second;
}

bool VirtualBus::isAttached(const Participant& participant) const {
    Lock lock(mutex);
    return std::find(state.participants.begin(), state.participants.end(), &participant) != state.participants.end();
}

std::vector<Participant*> VirtualBus::participants() const {
    Lock lock(mutex);
    return state.participants;
}

void VirtualBus::receiveFrom(Participant& participant, const CANFrame& frame) {
    // Tester-side frames are traced as Tx, so they feed txFrames, txBytes and lastTxTime.
    send(participant, frame, TraceDirection::Tx);
}

void VirtualBus::transmitFrom(Participant& participant, const CANFrame& frame) {
    send(participant, frame, TraceDirection::Rx);
}

void VirtualBus::send(Participant& participant, const CANFrame& frame, TraceDirection direction) {
    Lock lock(mutex);
    // A participant with transmit off is dropped silently: its frame is neither traced nor
    // delivered. The lookup happens only while some transmit flag is off.
    if (state.transmitOffEntries != 0) {
        auto it = state.arming.find(&participant);
        if (it != state.arming.end() && !it->second.transmit) return;
    }
    appendTrace(direction, frame);
    dispatch(frame, &participant);
}

void VirtualBus::appendTrace(TraceDirection direction, const CANFrame& frame) {
    if (state.frameTraceSink) {
        // A throwing sink is ignored, so the ring and counters below are still updated.
        try {
            // Held, so that a sink may replace or clear itself while it runs.
            const std::shared_ptr<const FrameTraceSink> sink = state.frameTraceSink;
            (*sink)(direction, frame);
        } catch (...) {
        }
    }
    CANTraceEntry* entry = nullptr;
    // Until the ring is full, entries are appended into storage reserved once. After that the slot
    // at traceOldest is overwritten and traceOldest moves on. Example with capacity 256: the 257th
    // frame lands in slot 0, and traceOldest becomes 1.
    if (state.trace.size() < traceCapacity) {
        if (state.trace.capacity() < traceCapacity) state.trace.reserve(traceCapacity);
        entry = &state.trace.emplace_back();
    } else {
        entry = &state.trace[state.traceOldest];
        state.traceOldest = (state.traceOldest + 1) % traceCapacity;
    }
    ++state.totalTracedFrames;
    const double now = wallClockSeconds();
    if (direction == TraceDirection::Tx) {
        state.lastTxTime = now;
        state.txBytes += frame.length;
        ++state.txFrames;
    } else {
        state.lastRxTime = now;
        state.rxBytes += frame.length;
        ++state.rxFrames;
    }
    entry->direction = direction;
    entry->frame = frame;
    // The frame's own microsecond timestamp wins for the entry. The counters' last times always
    // use the wall clock.
    entry->timestamp = frame.timestampUs ? static_cast<double>(*frame.timestampUs) / 1e6 : now;
    // Pre-incremented, so the first traced entry is numbered 1. Clearing the trace does not reset
    // this number.
    entry->sequence = ++state.traceSequence;
}

void VirtualBus::dispatch(const CANFrame& frame, Participant* source) {
    // Asked now, while the sender is surely alive: a queued frame's source may
    // be gone by the time the frame is delivered.
    const bool fromTester = source != nullptr && source->isTester();
    if (state.dispatching) {
        // A delivery further up this thread's stack delivers it after the current frame.
        state.pendingDispatches.push_back(PendingDispatch{frame, source, fromTester});
        return;
    }
    state.dispatching = true;
    // Cleared on every way out, so a bus never stays stuck in "delivering".
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{state.dispatching};

    // Delivered from a copy: a receiver may change whatever the caller's reference points at.
    const CANFrame first = frame;
    deliver(first, source, fromTester);
    // Runs until the queue is empty, including frames queued by the deliveries inside this loop.
    // The head index avoids erasing from the front.
    while (state.pendingHead < state.pendingDispatches.size()) {
        // Moved out before delivering: deliver may push onto the queue and reallocate it, which
        // would leave a reference dangling.
        const PendingDispatch next = std::move(state.pendingDispatches[state.pendingHead]);
        // Once the last queued frame is taken, the list is cleared. A frame queued during its
        // delivery then starts again at index 0.
        if (++state.pendingHead == state.pendingDispatches.size()) {
            state.pendingDispatches.clear();
            state.pendingHead = 0;
        }
        deliver(next.frame, next.source, next.fromTester);
    }
}

void VirtualBus::deliver(const CANFrame& frame, const Participant* source, bool fromTester) {
    // Claims hold only for the current frame, so each frame's first claim of a (key, value)
    // succeeds again.
    state.ingressClaims.clear();
    state.deliveringTesterFrame = fromTester;
    ++state.dispatchSequence;
    const uint64_t generation = ++state.deliveryGeneration;

    for (size_t index = 0;; ++index) {
        Participant* participant = nullptr;
        if (state.receiversCopiedFor == generation) {
            // The list changed during this delivery: walk the list as it stood,
            // skipping whoever an earlier receiver detached.
            if (index >= state.deliveryReceivers.size()) break;
            participant = state.deliveryReceivers[index];
            if (std::find(state.participants.begin(), state.participants.end(), participant) ==
                state.participants.end()) {
                continue;
            }
        } else {
            if (index >= state.participants.size()) break;
            participant = state.participants[index];
        }
        // A participant never receives its own frame. A null source matches no participant.
        if (participant == source || !receiveArmed(participant)) continue;
        // A throwing participant does not stop delivery to the rest.
        try {
            participant->feed(frame, *this);
        } catch (...) {
        }
    }

    if (state.afterDeliveryCallbacks.empty()) return;
    // Swapped out first, so callbacks that register new ones do not change the list being run.
    std::vector<std::function<void()>> callbacks = std::exchange(state.afterDeliveryCallbacks, {});
    for (auto& callback : callbacks) {
        try {
            callback();
        } catch (...) {
        }
    }
}

bool VirtualBus::claimDiagnosticIngress(const void* key, uint64_t value) {
    Lock lock(mutex);
    if (!state.dispatching) return true;
    const std::pair<const void*, uint64_t> claim{key, value};
    // The list holds only the current frame's claims, because deliver clears it, so a linear
    // search suffices.
    if (std::find(state.ingressClaims.begin(), state.ingressClaims.end(), claim) != state.ingressClaims.end()) {
        return false;
    }
    state.ingressClaims.push_back(claim);
    return true;
}

void VirtualBus::afterFrameDelivered(std::function<void()> callback) {
    Lock lock(mutex);
    if (state.dispatching) {
        state.afterDeliveryCallbacks.push_back(std::move(callback));
        return;
    }
    // In both cases the callback runs with the bus mutex held.
    callback();
}

void VirtualBus::scheduleAt(double due, const Participant& owner, Task callback) {
    Lock lock(mutex);
    // A NaN would break the ordering of the task map; such a task is simply due now.
    if (std::isnan(due)) due = -std::numeric_limits<double>::infinity();
    // The sequence breaks ties: two tasks due at 5.0 and queued as sequence 7 and 8 run in that
    // order.
    const uint64_t sequence = ++state.scheduleSequence;
    state.scheduled.emplace(std::make_pair(due, sequence), Scheduled{due, sequence, &owner, std::move(callback)});
}

size_t VirtualBus::serviceDue(double now) {
    Lock lock(mutex);
    size_t ran = 0;
    for (;;) {
        // begin() is read again each round, because a task may add or cancel tasks. A task added
        // during this loop that is already due runs in the same call.
        auto next = state.scheduled.begin();
        // Written as "not due" so that a NaN time makes nothing due.
        if (next == state.scheduled.end() || !(next->first.first <= now)) return ran;
        // Removed before it runs, so the task may schedule, cancel or call serviceDue again
        // without meeting itself in the map.
        Task callback = std::move(next->second.callback);
        state.scheduled.erase(next);
        try {
            callback(*this);
        } catch (...) {
        }
        ++ran;
    }
}

void VirtualBus::cancelScheduled(const Participant& owner) {
    Lock lock(mutex);
    std::erase_if(state.scheduled, [&](const auto& task) { return task.second.owner == &owner; });
}

std::optional<double> VirtualBus::nextDueTime() const {
    Lock lock(mutex);
    if (state.scheduled.empty()) return std::nullopt;
    return state.scheduled.begin()->first.first;
}

size_t VirtualBus::transmitCapacity() const {
    Lock lock(mutex);
    size_t capacity = std::numeric_limits<size_t>::max();
    for (const Participant* participant : state.participants) {
        if (!receiveArmed(participant)) continue;
        // A participant with receive off is left out, since it gets no frames.
        capacity = std::min(capacity, participant->transmitCapacity());
    }
    const size_t queued = state.pendingDispatches.size() - state.pendingHead;
    // Example: a smallest capacity of 8 with 3 frames queued gives 5. More queued frames than
    // capacity gives 0. With no armed participant the result is size_t's maximum minus the queued
    // frames.
    return capacity > queued ? capacity - queued : 0;
}

void VirtualBus::setFrameTraceSink(FrameTraceSink sink) {
    Lock lock(mutex);
    // An empty function is stored as null, so appendTrace skips it.
    state.frameTraceSink = sink ? std::make_shared<const FrameTraceSink>(std::move(sink)) : nullptr;
}

void VirtualBus::setDiagnosticSink(DiagnosticSink sink) {
    Lock lock(mutex);
    state.diagnosticSink = std::move(sink);
}

void VirtualBus::recordDiagnostic(std::string_view protocol, std::string_view ecuName, bool isRequest,
                                  uint32_t requestId, uint32_t responseId, std::optional<uint8_t> session,
                                  const std::vector<uint8_t>& payload) {
    Lock lock(mutex);
    if (!state.diagnosticSink || payload.empty()) return;
    try {
        DiagnosticEvent event;
        event.protocol = std::string(protocol);
        event.ecuName = std::string(ecuName);
        event.isRequest = isRequest;
        event.requestId = requestId;
        event.responseId = responseId;
        event.session = session;
        event.timestamp = wallClockSeconds();
        event.totalLength = payload.size();
        // Example: a 100-byte payload keeps its first 64 bytes, and totalLength stays 100.
        const size_t kept = std::min(payload.size(), diagnosticPayloadLimit);
        event.payload.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept));
        // The sink may replace itself; call a copy.
        DiagnosticSink sink = state.diagnosticSink;
        sink(event);
    } catch (...) {
    }
}

void VirtualBus::clearTrace() {
    Lock lock(mutex);
    // traceSequence is not reset, so entry numbers keep rising across clears.
    state.trace.clear();
    state.traceOldest = 0;
    state.totalTracedFrames = 0;
    state.lastTxTime.reset();
    state.lastRxTime.reset();
    resetTrafficCounters();
}

void VirtualBus::resetTrafficCounters() {
    // Leaves totalTracedFrames and the last times untouched. clearTrace resets those itself.
    Lock lock(mutex);
    state.txFrames = 0;
    state.rxFrames = 0;
    state.txBytes = 0;
    state.rxBytes = 0;
}

std::vector<CANTraceEntry> VirtualBus::traceSnapshot() const {
    Lock lock(mutex);
    std::vector<CANTraceEntry> entries;
    entries.reserve(state.trace.size());
    // traceOldest stays 0 until the ring wraps, so before that the second insert adds nothing.
    const auto oldest = state.trace.begin() + static_cast<std::ptrdiff_t>(state.traceOldest);
    entries.insert(entries.end(), oldest, state.trace.end());
    entries.insert(entries.end(), state.trace.begin(), oldest);
    return entries;
}

size_t VirtualBus::traceSize() const {
    Lock lock(mutex);
    return state.trace.size();
}

TrafficCounters VirtualBus::trafficCounters() const {
    Lock lock(mutex);
    return TrafficCounters{state.totalTracedFrames, state.txFrames, state.rxFrames, state.txBytes,
                           state.rxBytes,           state.lastTxTime, state.lastRxTime};
}

uint64_t VirtualBus::dispatchSequence() const {
    Lock lock(mutex);
    return state.dispatchSequence;
}

bool VirtualBus::deliveringTesterFrame() const {
    Lock lock(mutex);
    // Outside a delivery the stored flag may be stale, so it counts only while dispatching.
    return state.dispatching && state.deliveringTesterFrame;
}

}  // namespace karv
