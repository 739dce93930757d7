/*
 * Turns traffic in two directions. Frames from the bus enter through handleLocalFrame, and the
 * upper nibble of the first byte chooses the handler. Single and reassembled multi-frame messages
 * leave through pduSink. Messages from the broker queue per identifier in pendingPdus, and
 * startNextTx sends each one as a single frame or as a first frame that opens a TxSession. The
 * matching flow control from the bus then drives continueTransmit, and serviceDue sends the frames
 * a separation time held back. The pairs map links request and response identifiers so that flow
 * control is addressed to the right side. Generation numbers keep a sink call that ended or
 * replaced a session from being resumed as the old one.
 */
#include "net/enet/IsoTpBridge.h"

#include <algorithm>

namespace karv::enet {

namespace {
// An identifier above 0x7FF cannot be 11-bit, so it counts as extended even when the frame flag is
// clear.
bool isExtendedId(uint32_t id) { return id > 0x7FF; }
}  // namespace

IsoTpBridge::IsoTpBridge(Sink pduSink, Sink frameSink, Now now)
    : pduSink(std::move(pduSink)), frameSink(std::move(frameSink)), now(std::move(now)) {}

// Standard identifiers map by arithmetic alone: 0x7E0 becomes 0x7E8, 0x7E9 becomes 0x7E1 and 0x700
// becomes 0x708, while 0x7F8 to 0x7FF map to themselves. An extended identifier keeps its top 16
// bits and swaps its two low bytes, so 0x18DA10F1 becomes 0x18DAF110.
uint32_t IsoTpBridge::guessPartnerId(uint32_t id) {
    if (id < 0x800) {
        if (id >= 0x7E0 && id <= 0x7E7) return id | 0x008;
        if (id >= 0x7E8 && id <= 0x7EF) return id - 8;
        if (id < 0x7F8) return id + 8;
        return id;
    }
    return (id & 0xFFFF0000u) | ((id & 0xFF) << 8) | ((id >> 8) & 0xFF);
}

std::optional<uint32_t> IsoTpBridge::partnerOf(uint32_t id) const {
    const auto it = pairs.find(id);
    if (it == pairs.end()) return std::nullopt;
    return it->second.partner;
}

size_t IsoTpBridge::queuedMessages(uint32_t id) const {
    const auto it = pendingPdus.find(id);
    return it == pendingPdus.end() ? 0 : it->second.size();
}

// Both directions get the same timestamp and replace any earlier pairing. A self-pair is not
// stored.
void IsoTpBridge::rememberPair(uint32_t a, uint32_t b) {
    if (a == b) return;
    const TimePoint at = now();
    pairs[a] = Pair{b, at};
    pairs[b] = Pair{a, at};
}

// There is no timer, so expiry runs on each bus frame and each broker message. A stale transmit
// session is followed by startNextTx, which keeps the messages queued behind it from waiting
// forever.
void IsoTpBridge::cleanupStale() {
    const TimePoint current = now();
    std::erase_if(rxSessions, [&](const auto& entry) {
        return current - entry.second.lastActivity > sessionTimeout;
    });
    std::vector<uint32_t> stale;
    for (const auto& [id, session] : txSessions) {
        if (current - session.lastActivity > sessionTimeout) stale.push_back(id);
    }
    for (const uint32_t id : stale) {
        txSessions.erase(id);
        startNextTx(id);
    }
    std::erase_if(pairs, [&](const auto& entry) { return current - entry.second.at > pairLifetime; });
}

// A frame of length zero is dropped because the handlers read data[0]. The length is clamped to
// the data array. Types 0 to 3 are single, first, consecutive and flow control; any other type is
// ignored.
void IsoTpBridge::handleLocalFrame(const CANFrame& frame) {
    if (frame.length == 0) return;
    const size_t length = std::min<size_t>(frame.length, frame.data.size());
    const std::vector<uint8_t> data(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(length));
    cleanupStale();
    const bool extended = frame.extended || isExtendedId(frame.id);
    switch (data[0] >> 4) {
        case 0: handleSingleFrame(frame.id, extended, data); break;
        case 1: handleFirstFrame(frame.id, extended, data); break;
        case 2: handleConsecutiveFrame(frame.id, data); break;
        case 3: handleFlowControl(frame.id, data); break;
        default: break;
    }
}

// The low nibble gives 1 to 7 bytes. For example, 03 22 F1 90 yields the message 22 F1 90, and a
// frame too short for its count is dropped.
void IsoTpBridge::handleSingleFrame(uint32_t id, bool extended, const std::vector<uint8_t>& data) {
    const size_t n = data[0] & 0x0F;
    if (n == 0 || n > 7 || data.size() < n + 1) return;
    pduSink(id, extended, std::vector<uint8_t>(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n)));
}

void IsoTpBridge::handleFirstFrame(uint32_t id, bool extended, const std::vector<uint8_t>& data) {
    if (data.size() < 2) return;
    // The length is 12 bits. For example, 10 14 means 20 bytes, and anything under 8 would fit a
    // single frame, so it is rejected.
    const size_t length = static_cast<size_t>(data[0] & 0x0F) * 256 + data[1];
    if (length < 8) return;
    const TimePoint current = now();
    // A new first frame on an identifier that is already receiving restarts that session.
    RxSession& session = rxSessions[id];
    session.expectedLength = length;
    session.payload.assign(data.begin() + 2, data.end());
    session.nextSequence = 1;
    session.extended = extended;
    session.lastActivity = current;

    // The flow control target is chosen in this order: the remembered partner, the only running
    // transmit session, the identifier of a broker request within 1.5 s, and finally
    // guessPartnerId.
    uint32_t flowControlId;
    if (const auto partner = partnerOf(id)) {
        flowControlId = *partner;
    } else if (txSessions.size() == 1) {
        flowControlId = txSessions.begin()->first;
    } else if (lastRemoteRequest.valid && current - lastRemoteRequest.at <= sessionTimeout) {
        flowControlId = lastRemoteRequest.id;
    } else {
        flowControlId = guessPartnerId(id);
    }
    rememberPair(id, flowControlId);

    std::vector<uint8_t> complete;
    if (session.payload.size() >= length) {
        session.payload.resize(length);
        complete = std::move(session.payload);
        rxSessions.erase(id);
    }
    // The flow control asks for all frames with no block limit and no separation time (status 0,
    // block size 0, STmin 0, as handleFlowControl reads them). It goes out before a complete
    // message is handed on.
    frameSink(flowControlId, isExtendedId(flowControlId), {0x30, 0x00, 0x00});
    if (!complete.empty()) pduSink(id, extended, std::move(complete));
}

void IsoTpBridge::handleConsecutiveFrame(uint32_t id, const std::vector<uint8_t>& data) {
    const auto it = rxSessions.find(id);
    if (it == rxSessions.end()) return;
    RxSession& session = it->second;
    // A wrong sequence number drops the whole message, and later consecutive frames for it are
    // then ignored.
    if ((data[0] & 0x0F) != session.nextSequence) {
        rxSessions.erase(it);
        return;
    }
    session.payload.insert(session.payload.end(), data.begin() + 1, data.end());
    // The sequence runs 1 to 15 and then wraps to 0. Bytes beyond the expected length, such as
    // padding, are cut off below.
    session.nextSequence = static_cast<uint8_t>((session.nextSequence + 1) % 16);
    session.lastActivity = now();
    if (session.payload.size() >= session.expectedLength) {
        session.payload.resize(session.expectedLength);
        std::vector<uint8_t> complete = std::move(session.payload);
        const bool extended = session.extended;
        rxSessions.erase(it);
        pduSink(id, extended, std::move(complete));
    }
}

void IsoTpBridge::enqueueRemotePdu(uint32_t id, bool extended, std::vector<uint8_t> payload) {
    // A message of 4095 bytes is the largest a 12-bit length can carry.
    if (payload.empty() || payload.size() > 4095) return;
    cleanupStale();
    // The 1 MiB limit covers the queues of all identifiers together. A message that would pass it
    // is dropped, not split.
    if (pendingBytes + payload.size() > maxQueuedBytes) return;
    pendingBytes += payload.size();
    pendingPdus[id].push_back(PendingPdu{extended, std::move(payload)});
    // While a transfer runs on this identifier, the message waits until finishTransmit or an abort
    // calls startNextTx.
    if (txSessions.count(id) != 0) return;
    startNextTx(id);
}

void IsoTpBridge::startNextTx(uint32_t id) {
    // A loop rather than recursion: single frames of one identifier follow
    // each other at once.
    while (true) {
        const auto queue = pendingPdus.find(id);
        if (queue == pendingPdus.end()) return;
        if (queue->second.empty()) {
            pendingPdus.erase(queue);
            return;
        }
        PendingPdu message = std::move(queue->second.front());
        queue->second.pop_front();
        // Queued bytes are released when a message leaves the queue, not when its last frame is
        // sent.
        pendingBytes -= message.payload.size();
        if (queue->second.empty()) pendingPdus.erase(queue);

        const auto partner = partnerOf(id);
        const uint32_t flowControlId = partner ? *partner : guessPartnerId(id);
        const TimePoint current = now();
        // Recorded so that a first frame answering this request can send its flow control to this
        // identifier.
        lastRemoteRequest = RemoteRequest{id, true, current};

        const std::vector<uint8_t>& payload = message.payload;
        if (payload.size() < 8) {
            // The length itself is the first byte. For example, the 2-byte message 10 03 goes out
            // as 02 10 03.
            std::vector<uint8_t> frame{static_cast<uint8_t>(payload.size())};
            frame.insert(frame.end(), payload.begin(), payload.end());
            frameSink(id, message.extended, std::move(frame));
            // A nested call may have started a transfer for this identifier.
            if (txSessions.count(id) != 0) return;
            continue;
        }
        // For example, a 300-byte message starts with 11 2C and its first 6 bytes, so offset 6 is
        // where the consecutive frames resume.
        std::vector<uint8_t> first{static_cast<uint8_t>(0x10 | ((payload.size() >> 8) & 0x0F)),
                                   static_cast<uint8_t>(payload.size() & 0xFF)};
        first.insert(first.end(), payload.begin(), payload.begin() + 6);
        // The session exists before the first frame leaves: the answering
        // flow control can arrive inside the sink call.
        TxSession& session = txSessions[id];
        session = TxSession{};
        session.id = id;
        session.extended = message.extended;
        session.payload = std::move(message.payload);
        session.offset = 6;
        session.flowControlId = flowControlId;
        session.lastActivity = current;
        // The generation tells this session apart from a later one under the same identifier.
        session.generation = nextGeneration++;
        frameSink(id, session.extended, std::move(first));
        return;
    }
}

void IsoTpBridge::handleFlowControl(uint32_t id, const std::vector<uint8_t>& data) {
    TxSession* found = nullptr;
    // A flow control is matched in this order: a session whose flow control identifier is
    // confirmed, one whose guessed identifier matches, the session of this identifier's remembered
    // partner, and the only unconfirmed waiting session. The first match fixes the confirmed
    // identifier.
    for (auto& [key, session] : txSessions) {
        if (session.awaitingFlowControl && session.flowControlIdConfirmed && session.flowControlId == id) {
            found = &session;
            break;
        }
    }
    if (found == nullptr) {
        for (auto& [key, session] : txSessions) {
            if (session.awaitingFlowControl && !session.flowControlIdConfirmed && session.flowControlId == id) {
                found = &session;
                break;
            }
        }
    }
    if (found == nullptr) {
        if (const auto partner = partnerOf(id)) {
            const auto it = txSessions.find(*partner);
            if (it != txSessions.end() && it->second.awaitingFlowControl && !it->second.flowControlIdConfirmed) {
                found = &it->second;
            }
        }
    }
    if (found == nullptr) {
        TxSession* only = nullptr;
        size_t count = 0;
        for (auto& [key, session] : txSessions) {
            if (session.awaitingFlowControl && !session.flowControlIdConfirmed) {
                only = &session;
                ++count;
            }
        }
        if (count == 1) found = only;
    }
    if (found == nullptr) return;

    TxSession& session = *found;
    const uint8_t status = data[0] & 0x0F;
    const uint8_t blockSize = data.size() >= 2 ? data[1] : 0;
    const uint8_t stMin = data.size() >= 3 ? data[2] : 0;
    session.lastActivity = now();
    if (!session.flowControlIdConfirmed) {
        session.flowControlId = id;
        session.flowControlIdConfirmed = true;
    }
    const uint32_t sessionId = session.id;
    // Status 1 means wait: the session stays in awaitingFlowControl with its activity refreshed,
    // so it survives until a later flow control or the 1.5 s timeout.
    if (status == 1) {
        rememberPair(sessionId, id);
        return;
    }
    // Any other nonzero status abandons the message and sends the next queued one.
    if (status != 0) {
        txSessions.erase(sessionId);
        startNextTx(sessionId);
        return;
    }
    rememberPair(sessionId, id);
    session.blockSize = blockSize;
    session.blockRemaining = blockSize;
    // Values up to 0x7F are milliseconds, so 0x0A gives 10000 µs. Values 0xF1 to 0xF9 are steps of
    // 100 µs, so 0xF3 gives 300 µs. All other values count as zero.
    if (stMin <= 0x7F) {
        session.separationUs = static_cast<int64_t>(stMin) * 1000;
    } else if (stMin >= 0xF1 && stMin <= 0xF9) {
        session.separationUs = static_cast<int64_t>(stMin - 0xF0) * 100;
    } else {
        session.separationUs = 0;
    }
    session.awaitingFlowControl = false;
    session.nextFrameAt.reset();
    continueTransmit(sessionId, session.generation);
}

void IsoTpBridge::continueTransmit(uint32_t id, uint64_t generation) {
    while (true) {
        auto it = txSessions.find(id);
        // The sink may have finished, aborted or replaced this session, so it is looked up again
        // on every turn and resumed only if its generation still matches.
        if (it == txSessions.end() || it->second.generation != generation) return;
        TxSession& session = it->second;
        if (session.awaitingFlowControl) return;
        if (session.offset >= session.payload.size()) {
            finishTransmit(id, generation);
            return;
        }
        // For example, a 20-byte message sends 6 bytes in its first frame and then 7 and 7 here,
        // taking the offset from 6 to 13 to 20.
        const size_t chunk = std::min<size_t>(7, session.payload.size() - session.offset);
        std::vector<uint8_t> frame{static_cast<uint8_t>(0x20 | session.nextSequence)};
        frame.insert(frame.end(), session.payload.begin() + static_cast<std::ptrdiff_t>(session.offset),
                     session.payload.begin() + static_cast<std::ptrdiff_t>(session.offset + chunk));
        session.offset += chunk;
        session.nextSequence = static_cast<uint8_t>((session.nextSequence + 1) % 16);
        const TimePoint current = now();
        session.lastActivity = current;
        bool blockEnded = false;
        // With a block size of 2, the second frame sets awaitingFlowControl again unless the
        // message is already complete.
        if (session.blockSize != 0) {
            --session.blockRemaining;
            if (session.blockRemaining == 0 && session.offset < session.payload.size()) {
                session.awaitingFlowControl = true;
                blockEnded = true;
            }
        }
        // The separation time follows every frame, the last one included,
        // unless the block just ended; it is waited out by serviceDue so the
        // bus thread never sleeps here.
        const bool paced = !blockEnded && session.separationUs >= 1;
        if (paced) session.nextFrameAt = current + std::chrono::microseconds(session.separationUs);
        // Copied because the session reference may be invalid once the sink returns.
        const bool extended = session.extended;
        frameSink(id, extended, std::move(frame));
        if (blockEnded || paced) return;
    }
}

// The generation check keeps a late call from ending a newer session that reuses the identifier.
void IsoTpBridge::finishTransmit(uint32_t id, uint64_t generation) {
    const auto it = txSessions.find(id);
    if (it == txSessions.end() || it->second.generation != generation) return;
    txSessions.erase(it);
    startNextTx(id);
}

std::optional<IsoTpBridge::TimePoint> IsoTpBridge::nextDue() const {
    std::optional<TimePoint> earliest;
    for (const auto& [id, session] : txSessions) {
        if (session.nextFrameAt && (!earliest || *session.nextFrameAt < *earliest)) earliest = session.nextFrameAt;
    }
    return earliest;
}

// Due sessions are collected first and their nextFrameAt is cleared, because continueTransmit may
// change txSessions while it runs. Clearing nextFrameAt also keeps any session from being serviced
// twice in one call.
void IsoTpBridge::serviceDue() {
    const TimePoint current = now();
    std::vector<std::pair<uint32_t, uint64_t>> due;
    for (auto& [id, session] : txSessions) {
        if (session.nextFrameAt && *session.nextFrameAt <= current) {
            session.nextFrameAt.reset();
            due.emplace_back(id, session.generation);
        }
    }
    for (const auto& [id, generation] : due) continueTransmit(id, generation);
}

}  // namespace karv::enet
