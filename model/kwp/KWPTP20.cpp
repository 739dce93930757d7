// VW TP2.0 transport of the KWP2000 ECU: channel set-up on the tester's
// broadcast identifier, channel parameters, acknowledged data frames in both
// directions and disconnection. One channel at a time; no timers of its own.
#include <algorithm>
#include <utility>

#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"

namespace karv {

namespace {

constexpr uint8_t setupRequest = 0xC0;
constexpr uint8_t setupAnswer = 0xD0;
constexpr uint8_t parametersRequest = 0xA0;
constexpr uint8_t parametersAnswer = 0xA1;
constexpr uint8_t channelTest = 0xA3;
constexpr uint8_t breakFrame = 0xA4;
constexpr uint8_t disconnect = 0xA8;
constexpr uint8_t acknowledgement = 0xB0;
// Number of message bytes carried after the opcode byte in each outgoing data frame.
constexpr size_t bytesPerDataFrame = 7;

// Block size as the channel uses it: 1 whenever the value would be 0 or 1.
size_t normalisedBlockSize(uint8_t value) { return (value & 0x0E) != 0 ? (value & 0x0F) : 1; }

}  // namespace

// The profile index counts accepted parameter requests and is clamped to the last profile.
// Example: with two profiles, the first connection gets profile 0 and every later one gets profile
// 1. Having no endpoint or an empty list yields the default profile.
TP20TimingProfile KWPECU::activeTP20Profile() const {
    if (!session.tp20 || session.tp20->connectionAckProfiles.empty()) {
        return TP20TimingProfile{};
    }
    auto const& profiles = session.tp20->connectionAckProfiles;
    uint64_t const last = profiles.size() - 1;
    return profiles[static_cast<size_t>(std::min(last, tp20ProfileIndex))];
}

// Byte 0 is the prefix and is skipped; byte 1 gives the payload length. Bytes past that length are
// dropped, and a message shorter than length + 2 yields nothing. Example: 00 03 1A 9B 00 FF gives
// 1A 9B 00.
std::optional<std::vector<uint8_t>> KWPECU::unwrapTP20Payload(std::vector<uint8_t> const& message) {
    if (message.size() < 2) {
        return std::nullopt;
    }
    size_t const length = message[1];
    if (message.size() < length + 2) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(message.begin() + 2, message.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

void KWPECU::sendTP20Frame(VirtualBus& bus, uint32_t id, std::vector<uint8_t> const& data) {
    bus.transmitFrom(*this, CANFrame::classic(id, data));
}

void KWPECU::dropTP20Message() {
    tp20Received.clear();
    tp20DiscardingMessage = false;
}

// session.tp20 must be set before frames are fed here. Frames on the tester identifier are set-up
// requests; non-empty frames on rxIdP belong to the channel. All other frames are ignored.
void KWPECU::feedTP20(CANFrame const& frame, VirtualBus& bus) {
    TP20EndpointConfig const& endpoint = *session.tp20;
    if (frame.id == endpoint.testerId) {
        openTP20Channel(frame, bus);
        return;
    }
    if (frame.id == endpoint.rxIdP && frame.length > 0) {
        handleTP20ChannelFrame(frame, bus);
    }
}

// A set-up request needs byte 0 equal to the ECU's address, byte 1 equal to C0 and byte 6 equal to
// the application type. It is ignored if bit 4 of byte 5 is set. The reply identifier comes from
// byte 4 plus bits 0 to 2 of byte 5, so 0x40 and 0x07 give 0x740.
void KWPECU::openTP20Channel(CANFrame const& frame, VirtualBus& bus) {
    TP20EndpointConfig const& endpoint = *session.tp20;
    if (frame.length < 2 || frame.data[0] != endpoint.targetAddress || frame.data[1] != setupRequest) {
        return;
    }
    if (frame.length < 7 || frame.data[6] != endpoint.applicationType || (frame.data[5] & 0x10) != 0) {
        return;
    }
    tp20TxId = frame.data[4] + (frame.data[5] & 0x07) * 256u;
    // The channel is not usable for data until the parameters request arrives. Bumping the
    // generation stops any send loop still running for the old channel.
    tp20Connected = false;
    dropTP20Message();
    tp20RxSequence = 0;
    tp20TxSequence = 0;
    tp20BlockSize = 0x0F;
    tp20Profile = activeTP20Profile();
    tp20Pending.clear();
    tp20NextBlock = 0;
    ++tp20SendGeneration;
    sendTP20Frame(bus, endpoint.fixedCanId,
                  {static_cast<uint8_t>(endpoint.testerId & 0xFF), setupAnswer, static_cast<uint8_t>(tp20TxId & 0xFF),
                   static_cast<uint8_t>((tp20TxId >> 8) & 0x07), static_cast<uint8_t>(endpoint.rxIdP & 0xFF),
                   static_cast<uint8_t>((endpoint.rxIdP >> 8) & 0x07), endpoint.applicationType});
}

// Sends the profile chosen when the channel was last reset. Only the low nibble of the block size
// goes out.
void KWPECU::sendTP20Parameters(VirtualBus& bus) {
    sendTP20Frame(bus, tp20TxId,
                  {parametersAnswer, static_cast<uint8_t>(tp20Profile.blockSize & 0x0F), tp20Profile.t1,
                   tp20Profile.t2, tp20Profile.t3, tp20Profile.t4});
}

void KWPECU::handleTP20ChannelFrame(CANFrame const& frame, VirtualBus& bus) {
    uint8_t const opcode = frame.data[0];

    // A parameters request is honoured only after a set-up has assigned tp20TxId. Transfer state
    // is reset again, and a requested block size of 0 or 1 becomes 1. The profile is read before
    // the index advances, so the next connection moves on to the next profile.
    if (opcode == parametersRequest) {
        if (frame.length < 6 || tp20TxId == 0) {
            return;
        }
        tp20Connected = true;
        dropTP20Message();
        tp20RxSequence = 0;
        tp20TxSequence = 0;
        tp20Pending.clear();
        tp20NextBlock = 0;
        ++tp20SendGeneration;
        uint8_t const asked = frame.data[1] & 0x0F;
        tp20BlockSize = asked <= 1 ? 1 : asked;
        tp20Profile = activeTP20Profile();
        ++tp20ProfileIndex;
        sendTP20Parameters(bus);
        return;
    }
    if (opcode == channelTest) {
        if (tp20Connected && tp20TxId != 0) {
            sendTP20Parameters(bus);
        }
        return;
    }
    if (opcode == breakFrame) {
        return;
    }
    // The disconnect is echoed before tp20TxId is cleared. After that, data frames are ignored
    // until a new set-up.
    if (opcode == disconnect) {
        if (tp20TxId != 0) {
            sendTP20Frame(bus, tp20TxId, {disconnect});
        }
        tp20TxId = 0;
        tp20Connected = false;
        dropTP20Message();
        tp20Pending.clear();
        tp20NextBlock = 0;
        ++tp20SendGeneration;
        return;
    }

    // In a data opcode the high nibble is the frame type and the low nibble the sequence. An
    // out-of-order frame is not stored and is answered with an acknowledgement naming the sequence
    // still expected. Example: expecting 3 and receiving 0x25 sends B3.
    if (opcode <= 0x3F) {
        if (!tp20Connected || tp20TxId == 0) {
            return;
        }
        uint8_t const sequence = opcode & 0x0F;
        if (sequence != tp20RxSequence) {
            sendTP20Frame(bus, tp20TxId, {static_cast<uint8_t>(acknowledgement + tp20RxSequence)});
            return;
        }
        tp20RxSequence = (sequence + 1) & 0x0F;
        if (!tp20DiscardingMessage) {
            tp20Received.insert(tp20Received.end(), frame.data.begin() + 1, frame.data.begin() + frame.length);
            // A message longer than its length byte can describe is dropped
            // rather than collected without limit.
            if (tp20Received.size() > maxTP20ReceivedLength) {
                tp20Received.clear();
                tp20DiscardingMessage = true;
            }
        }
        // Types 0 and 1 ask for an acknowledgement, which carries the next expected sequence:
        // frame 0x13 is answered B4. Types 2 and 3 are not acknowledged.
        if (opcode < 0x20) {
            sendTP20Frame(bus, tp20TxId, {static_cast<uint8_t>(acknowledgement + tp20RxSequence)});
        }
        // Bit 0x10 marks the last frame of a message. The buffer is moved out and reset before
        // answering, so the next message starts empty. An over-long or malformed message gets no
        // answer.
        if ((opcode & 0x10) != 0) {
            bool const discarded = tp20DiscardingMessage;
            std::vector<uint8_t> const message = std::move(tp20Received);
            dropTP20Message();
            if (discarded) {
                return;
            }
            if (auto payload = unwrapTP20Payload(message)) {
                answerTP20Request(frame, *payload, bus);
            }
        }
        return;
    }

    // An acknowledgement when no block waits for one cancels the whole outgoing message. With bit
    // 0x20 clear, the waiting block is resent from a copy, because sending can re-enter and
    // replace tp20Pending. With the bit set and a matching sequence, sending moves to the next
    // block; a mismatched sequence is ignored.
    if (opcode >= 0x80 && opcode <= 0xBF) {
        bool const waiting = tp20NextBlock < tp20Pending.size() && tp20Pending[tp20NextBlock].awaitAck;
        if (!waiting) {
            tp20Pending.clear();
            tp20NextBlock = 0;
            ++tp20SendGeneration;
            return;
        }
        TP20PendingBlock const& block = tp20Pending[tp20NextBlock];
        if ((opcode & 0x20) == 0) {
            std::vector<std::vector<uint8_t>> const frames = block.frames;
            for (auto const& data : frames) {
                sendTP20Frame(bus, tp20TxId, data);
            }
        } else if ((opcode & 0x0F) == block.ackSequence) {
            ++tp20NextBlock;
            ++tp20SendGeneration;
            sendNextTP20Block(bus);
        }
    }
    // 0x40-0x7F and 0xC0-0xFF: not part of a channel's traffic.
}

// While the clock is before busyUntil, a non-empty request gets an immediate 7F sid 21 instead of
// being handled. An empty payload still goes to the session. Each timed answer is sent later
// through sendTP20Response.
void KWPECU::answerTP20Request(CANFrame const& frame, std::vector<uint8_t> const& payload, VirtualBus& bus) {
    bus.recordDiagnostic("KWP", name, true, frame.id, tp20TxId, session.activeSession, payload);
    std::vector<TimedResponse> responses;
    if (clock->seconds() < busyUntil && !payload.empty()) {
        responses.push_back(TimedResponse{{0x7F, payload[0], 0x21}, 0});
    } else {
        responses = session.handleTimedResponses(payload);
    }
    uint32_t const requestId = frame.id;
    emitTimed(bus, responses, [this, requestId](VirtualBus& target, std::vector<uint8_t> const& answer) {
        sendTP20Response(target, requestId, answer);
    });
}

// The answer is recorded even when the channel has since closed, and is then dropped.
void KWPECU::sendTP20Response(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload) {
    bus.recordDiagnostic("KWP", name, false, requestId, tp20TxId, session.activeSession, payload);
    if (!tp20Connected || tp20TxId == 0 || !session.tp20) {
        return;
    }
    TP20EndpointConfig const& endpoint = *session.tp20;
    // The message is a prefix byte (pendingPrefix for 7F xx 78), then the payload length truncated
    // to 8 bits, then the payload.
    bool const pending = payload.size() >= 3 && payload[0] == 0x7F && payload[2] == 0x78;
    std::vector<uint8_t> message;
    message.reserve(payload.size() + 2);
    message.push_back(pending ? endpoint.pendingPrefix : endpoint.defaultPrefix);
    message.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    message.insert(message.end(), payload.begin(), payload.end());

    size_t const frameCount = (message.size() + bytesPerDataFrame - 1) / bytesPerDataFrame;
    // The block size is the smaller of the tester's and the profile's values. Example: a 20-byte
    // payload makes a 22-byte message and 4 frames. With block size 2 and start sequence s, they
    // go out as 2s, 0(s+1), 2(s+2) and 1(s+3). The first block then waits for an acknowledgement
    // with sequence s+2.
    size_t const blockSize = std::min(normalisedBlockSize(tp20BlockSize), normalisedBlockSize(tp20Profile.blockSize));

    std::vector<TP20PendingBlock> blocks;
    uint8_t sequence = tp20TxSequence;
    for (size_t k = 1; k <= frameCount; ++k) {
        size_t const offset = (k - 1) * bytesPerDataFrame;
        size_t const count = std::min(bytesPerDataFrame, message.size() - offset);
        bool const lastOfMessage = k == frameCount;
        bool const lastOfBlock = k % blockSize == 0;
        uint8_t const type = lastOfMessage ? 0x10 : (lastOfBlock ? 0x00 : 0x20);
        std::vector<uint8_t> data{static_cast<uint8_t>(type + sequence)};
        data.insert(data.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                    message.begin() + static_cast<std::ptrdiff_t>(offset + count));
        if ((k - 1) % blockSize == 0) {
            blocks.emplace_back();
        }
        blocks.back().frames.push_back(std::move(data));
        sequence = (sequence + 1) & 0x0F;
        if (lastOfBlock && !lastOfMessage) {
            blocks.back().awaitAck = true;
            blocks.back().ackSequence = sequence;
        }
    }
    // The send sequence carries on into the next message instead of restarting at 0.
    tp20TxSequence = sequence;
    tp20Pending = std::move(blocks);
    tp20NextBlock = 0;
    ++tp20SendGeneration;
    sendNextTP20Block(bus);
}

// Sends blocks in order until one waits for an acknowledgement or all have gone. Once all have
// gone, the pending list is cleared. Each block is copied because tp20Pending may be replaced
// while its frames are being sent.
void KWPECU::sendNextTP20Block(VirtualBus& bus) {
    while (true) {
        if (tp20NextBlock >= tp20Pending.size()) {
            tp20Pending.clear();
            tp20NextBlock = 0;
            return;
        }
        uint64_t const generation = tp20SendGeneration;
        TP20PendingBlock const block = tp20Pending[tp20NextBlock];
        // Delivering a frame can bring the tester's next frame with it (an
        // acknowledgement, a new request, a disconnect): that path takes over.
        for (auto const& data : block.frames) {
            if (generation != tp20SendGeneration) {
                return;
            }
            sendTP20Frame(bus, tp20TxId, data);
        }
        // A changed generation means a frame from the tester arrived during sending and its
        // handling now owns the state. A block with awaitAck resumes only when the matching
        // acknowledgement arrives.
        if (generation != tp20SendGeneration || block.awaitAck) {
            return;
        }
        ++tp20NextBlock;
    }
}

}  // namespace karv
