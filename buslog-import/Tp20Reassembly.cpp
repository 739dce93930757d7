// VW TP2.0 channels: learnt from the channel set-up exchange (0xC0 request,
// 0xD0 response) in the log, then reassembled per direction.
#include <map>

#include "buslog-import/IsoTpReassembly.h"

namespace karv::canlog {

namespace {

// An 11-bit identifier field of a set-up frame: low byte, then the high byte
// whose bit 4 marks the field as not valid.
std::optional<uint32_t> setupId(const CANFrame& frame, size_t at) {
    // Only the low three bits of the high byte form the identifier. Low 0x40 with high 0x07 gives
    // 0x740, while high 0x17 sets bit 4 and yields nullopt.
    const uint8_t low = frame.data[at];
    const uint8_t high = frame.data[at + 1];
    if (high & 0x10) return std::nullopt;
    return static_cast<uint32_t>(low) | (static_cast<uint32_t>(high & 0x07) << 8);
}

bool isSetupRequest(const CANFrame& f) {
    // The length check also covers the read of data[6] made by callers.
    return f.length >= 7 && f.data[1] == 0xC0 && f.data[2] == 0x00 && f.data[3] == 0x10 && setupId(f, 4);
}

// Unlike a set-up request, this checks only the opcode byte. The validity of its two identifier
// fields is left to the callers.
bool isSetupResponseFrame(const CANFrame& f) { return f.length >= 7 && f.data[1] == 0xD0; }

// A pending set-up request, kept until a matching response turns it into a channel.
struct TP20SetupCandidate {
    uint32_t setupRequestId = 0;
    uint32_t requestedId = 0;
    uint8_t targetAddress = 0;
    uint8_t applicationType = 0;
};

// The buffer collects each frame's bytes after the opcode. nextSequence is the 4-bit counter the
// next frame must carry.
struct TP20DirectionState {
    std::vector<uint8_t> buffer;
    std::vector<uint64_t> frameIndices;
    std::optional<double> startTimestamp;
    uint8_t nextSequence = 0;

    // Resetting also returns nextSequence to 0, so after a break the next message must start again
    // at sequence 0.
    void reset() { *this = TP20DirectionState{}; }
};

// Data frames are decoded only while `open` is set, which a request-side 0xA0 turns on.
struct TP20ChannelState {
    TP20ChannelInfo info;
    bool open = false;
    TP20DirectionState requestDirection;
    TP20DirectionState responseDirection;
};

// Appends one data frame to a direction's buffer. When a last frame arrives with enough bytes, it
// emits a message. Data frames are only passed here once the channel is open.
std::optional<IsoTpMessage> processTP20DataFrame(const TimedFrame& timed, uint64_t frameIndex,
                                                  const TP20ChannelState& channel, TP20DirectionState& state,
                                                  MessageDirection direction) {
    const CANFrame& frame = timed.frame;
    const uint8_t op = frame.data[0];
    // If the expected sequence is 3 but the frame carries 5, the partial message and this frame
    // are dropped, and 0 is expected next.
    if ((op & 0x0F) != state.nextSequence) {
        state.reset();
        return std::nullopt;
    }
    if (state.buffer.empty()) state.startTimestamp = timed.timestamp;
    // The counter wraps, so 0x0F is followed by 0.
    state.nextSequence = static_cast<uint8_t>((op + 1) & 0x0F);
    state.frameIndices.push_back(frameIndex);
    state.buffer.insert(state.buffer.end(), frame.data.begin() + 1, frame.data.begin() + frame.length);
    // Bit 4 of the opcode marks the last frame. Without it, the message stays open for more
    // frames.
    if (!(op & 0x10)) return std::nullopt;
    std::optional<IsoTpMessage> result;
    // buffer[0] is skipped and buffer[1] is the payload length. For [00 03 22 F1 90 AA], the
    // length is 3 and the payload is 22 F1 90, with the extra byte ignored. A buffer too short for
    // its length emits nothing but is still cleared.
    if (state.buffer.size() >= 2 && state.buffer.size() >= static_cast<size_t>(state.buffer[1]) + 2) {
        const size_t length = state.buffer[1];
        IsoTpMessage message;
        message.timestamp = state.startTimestamp;
        const bool request = direction == MessageDirection::Request;
        // The identifiers swap with the direction, so peerId always names the other side of the
        // channel.
        message.canId = request ? channel.info.requestDataId : channel.info.responseDataId;
        message.peerId = request ? channel.info.responseDataId : channel.info.requestDataId;
        message.direction = direction;
        message.payload.assign(state.buffer.begin() + 2, state.buffer.begin() + 2 + static_cast<long>(length));
        message.frameCount = state.frameIndices.size();
        message.frameIndices = state.frameIndices;
        message.tp20 = channel.info;
        result = std::move(message);
    }
    // nextSequence is kept, so the counter carries on into the next message.
    state.buffer.clear();
    state.frameIndices.clear();
    state.startTimestamp.reset();
    return result;
}

}  // namespace

// Collects every identifier involved in a set-up exchange. A set-up request and a D0 answer are
// linked when they have the same application type and the requested identifier appears in either
// answer field. Frame order plays no part, and each link adds all four identifiers.
std::set<uint32_t> tp20RelatedCanIds(const std::vector<TimedFrame>& frames) {
    struct Setup {
        uint32_t canId, requestedId;
        uint8_t applicationType;
    };
    struct Ack {
        uint32_t canId, firstId, secondId;
        uint8_t applicationType;
    };
    std::vector<Setup> setups;
    std::vector<Ack> acks;
    for (const TimedFrame& timed : frames) {
        const CANFrame& f = timed.frame;
        if (f.length < 7) continue;
        // A D0 frame with an invalid identifier field falls through to the request test below.
        // That test rejects it, because it requires 0xC0 at the same byte.
        if (f.data[1] == 0xD0) {
            const auto first = setupId(f, 2);
            const auto second = setupId(f, 4);
            if (first && second) {
                acks.push_back({f.id, *first, *second, f.data[6]});
                continue;
            }
        }
        if (isSetupRequest(f)) setups.push_back({f.id, *setupId(f, 4), f.data[6]});
    }
    std::set<uint32_t> ids;
    for (const Setup& s : setups) {
        for (const Ack& a : acks) {
            if (s.applicationType != a.applicationType) continue;
            if (s.requestedId != a.firstId && s.requestedId != a.secondId) continue;
            ids.insert({s.canId, a.canId, a.firstId, a.secondId});
        }
    }
    return ids;
}

// Decodes frames in a single pass in log order. A set-up request waits for a later D0 response
// that names its requested identifier. That response creates a channel, and later frames on the
// channel's identifiers are reassembled per direction. A response that arrives before its request
// is ignored.
std::vector<IsoTpMessage> decodeTp20Messages(const std::vector<TimedFrame>& frames) {
    std::map<uint32_t, TP20SetupCandidate> setups;
    std::vector<TP20ChannelState> channels;
    std::vector<IsoTpMessage> messages;
    for (uint64_t i = 0; i < frames.size(); ++i) {
        const TimedFrame& timed = frames[i];
        const CANFrame& f = timed.frame;
        if (f.length == 0) continue;
        if (isSetupResponseFrame(f)) {
            const auto first = setupId(f, 2);
            const auto second = setupId(f, 4);
            if (!first || !second || setups.empty()) continue;
            // The requested identifier is looked up first in the response's first field, then in
            // its second.
            auto it = setups.find(*first);
            bool firstMatched = true;
            if (it == setups.end()) {
                it = setups.find(*second);
                firstMatched = false;
            }
            if (it == setups.end() || it->second.applicationType != f.data[6]) continue;
            TP20ChannelState channel;
            // The request data identifier is whichever field did not match. The requested
            // identifier becomes the response data identifier.
            channel.info.requestDataId = firstMatched ? *second : *first;
            channel.info.responseDataId = it->second.requestedId;
            channel.info.setupRequestId = it->second.setupRequestId;
            channel.info.targetAddress = it->second.targetAddress;
            channel.info.applicationType = it->second.applicationType;
            channel.info.setupResponseId = f.id;
            channel.info.defaultPrefix = 0x00;
            channel.info.pendingPrefix = 0x80;
            bool replaced = false;
            // A new set-up on an existing request data identifier replaces that channel, leaving
            // it closed and with empty buffers.
            for (TP20ChannelState& existing : channels) {
                if (existing.info.requestDataId == channel.info.requestDataId) {
                    existing = channel;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) channels.push_back(channel);
            // Each set-up request produces at most one channel, so another response needs a new
            // request.
            setups.erase(it);
            continue;
        }
        if (isSetupRequest(f)) {
            const uint32_t requested = *setupId(f, 4);
            // A newer set-up request for the same identifier replaces the pending one. The target
            // address comes from byte 0.
            setups[requested] = {f.id, requested, f.data[0], f.data[6]};
            continue;
        }
        const uint8_t b = f.data[0];
        TP20ChannelState* channel = nullptr;
        bool requestSide = true;
        // Request-side identifiers are searched first, so an identifier used in both roles is
        // treated as a request.
        for (TP20ChannelState& c : channels) {
            if (c.info.requestDataId == f.id) {
                channel = &c;
                break;
            }
        }
        if (!channel) {
            requestSide = false;
            for (TP20ChannelState& c : channels) {
                if (c.info.responseDataId == f.id) {
                    channel = &c;
                    break;
                }
            }
        }
        if (!channel) continue;
        // 0xA8 closes the channel from either side, while 0xA0 opens it only from the request
        // side. Both discard any partial messages in both directions.
        if (b == 0xA8 || (requestSide && b == 0xA0)) {
            channel->open = b == 0xA0;
            channel->requestDirection.reset();
            channel->responseDirection.reset();
            continue;
        }
        // Only opcodes 0x00–0x3F on an open channel are treated as data. Every other byte is
        // ignored.
        if (b > 0x3F || !channel->open) continue;
        auto message = requestSide ? processTP20DataFrame(timed, i, *channel, channel->requestDirection,
                                                          MessageDirection::Request)
                                   : processTP20DataFrame(timed, i, *channel, channel->responseDirection,
                                                          MessageDirection::Response);
        if (message) messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace karv::canlog
