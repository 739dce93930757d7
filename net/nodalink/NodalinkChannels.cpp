// The bus side of the emulated Nodalink adapter: what a channel puts on the
// bus for the tester's data, how bus frames reach the tester, and the paced
// sending of consecutive frames.
#include <algorithm>
#include <span>

#include "model/CANFrame.h"
#include "model/VirtualBus.h"
#include "net/nodalink/LZ4Block.h"
#include "net/nodalink/NodalinkTCPServer.h"

namespace karv::desktop {

using nodalink::Arbitration;
using nodalink::ChannelProtocol;
using nodalink::PDU;

namespace {

// Largest 29-bit identifier; planTransmit refuses a transmit identifier above it.
constexpr uint32_t kMaxIdentifier = 0x1FFFFFFF;
// Sent ahead of the data by planTransmit while tp20Connected is false.
const std::vector<uint8_t> kTP20ParameterRequest = {0xA0, 0x0F, 0x8A, 0xFF, 0x0A, 0xFF};
// The answer the channel sends back when an ECU frame starts with 0xA3.
const std::vector<uint8_t> kTP20ParameterResponse = {0xA1, 0x0F, 0x8A, 0xFF, 0x0A, 0xFF};

bool is(uint8_t value, ChannelProtocol protocol) { return value == static_cast<uint8_t>(protocol); }

// Packs the identifier above the extended address byte, so one identifier with different addresses
// gets separate receivers. For example, 0x7E8 with address 0x10 gives 0x7E810.
uint64_t receiverKey(uint32_t identifier, uint8_t extAddress) {
    return (static_cast<uint64_t>(identifier) << 8) | extAddress;
}

// Address 0 means "no address byte": the frame is copied unchanged, and otherwise the address
// becomes its first byte.
std::vector<uint8_t> withExtAddress(uint8_t extAddress, std::span<const uint8_t> frame) {
    if (extAddress == 0) return {frame.begin(), frame.end()};
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 1);
    out.push_back(extAddress);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// A reassembled TP 2.0 message is 00, its length, then the data.
std::optional<std::vector<uint8_t>> unwrapTP20Payload(const std::vector<uint8_t>& bytes) {
    // Rejects a buffer that does not start with 0 or holds fewer bytes than its length byte
    // claims; bytes beyond that length are dropped. For example, {00, 03, 62, F1, 90, 00} yields
    // {62, F1, 90}.
    if (bytes.size() < 2 || bytes[0] != 0) return std::nullopt;
    const size_t length = bytes[1];
    if (bytes.size() < length + 2) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

// The block size the ECU's parameter byte allows (1 when it gives none).
uint8_t tp20BlockSizeOf(uint8_t value) { return (value & 0x0E) != 0 ? static_cast<uint8_t>(value & 0x0F) : 1; }

}  // namespace

// Code 0 means no spacing, 1 to 6 are whole milliseconds, and higher codes are steps of 100 µs
// above 6. For example, 3 gives 3 ms, 7 gives 100 µs and 255 gives 24,900 µs.
std::chrono::microseconds NodalinkTCPServer::spacingOf(uint8_t code) {
    if (code == 0) return std::chrono::microseconds(0);
    if (code <= 6) return std::chrono::milliseconds(code);
    return std::chrono::microseconds((code - 6) * 100);
}

PDU NodalinkTCPServer::receivedPDU(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                                   const std::vector<uint8_t>& data) {
    // The compressed PDU carries the raw length in 16 bits, so empty or larger payloads always go
    // out uncompressed.
    if (data.empty() || data.size() > 0xFFFF) {
        return PDU::received(channel, identifier, extAddress, data);
    }
    std::vector<uint8_t> block = nodalink::lz4EncodeBlock(data);
    // Compression is used only when the block plus its two length bytes is smaller than the data.
    // Eight distinct bytes encode to 9 bytes, so they stay raw; 20 equal bytes encode to 10, and
    // 12 < 20 selects compression.
    if (block.size() + 2 >= data.size()) {
        return PDU::received(channel, identifier, extAddress, data);
    }
    return PDU::receivedCompressed(channel, identifier, extAddress, static_cast<uint16_t>(data.size()), block);
}

// ---- bus to tester ----

void NodalinkTCPServer::feed(const CANFrame& frame, VirtualBus&) {
    // Work is gathered under stateMutex and sent after the lock is released, because sendCANFrame
    // and sendPacedFrames lock the same non-recursive mutex themselves.
    std::vector<PendingFrame> frames;
    std::vector<PDU> pdus;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (size_t i = 0; i < channelCount; ++i) {
            // Channels without arbitration, or whose filter rejects this identifier, never see the
            // frame.
            if (!channels[i] || !channels[i]->arbitration || !channels[i]->arbitration->accepts(frame.id)) continue;
            processChannelFrame(static_cast<uint8_t>(i), *channels[i], frame, frames, pdus);
        }
    }
    // Frames towards the ECUs (flow control, acknowledgements) leave before
    // the notifications towards the tester; runs of alike frames go together.
    for (size_t begin = 0; begin < frames.size();) {
        size_t end = begin + 1;
        const PendingFrame& first = frames[begin];
        // A run is the longest stretch of consecutive frames sharing identifier, address, FD flag,
        // spacing code and pacing. Each run becomes one sendPacedFrames call, and a single unpaced
        // frame is sent at once.
        while (end < frames.size() && frames[end].arbitration.txId == first.arbitration.txId &&
               frames[end].arbitration.txExtAddress == first.arbitration.txExtAddress &&
               frames[end].fd == first.fd && frames[end].spacingCode == first.spacingCode &&
               frames[end].paced == first.paced) {
            ++end;
        }
        std::vector<std::vector<uint8_t>> run;
        // The data is moved out of frames; frames is not read again afterwards.
        for (size_t k = begin; k < end; ++k) run.push_back(std::move(frames[k].data));
        sendPacedFrames(first.arbitration, first.fd, run, first.spacingCode, first.paced);
        begin = end;
    }
    for (const PDU& pdu : pdus) sendPDU(pdu);
}

void NodalinkTCPServer::processChannelFrame(uint8_t index, ChannelState& channel, const CANFrame& frame,
                                            std::vector<PendingFrame>& frames, std::vector<PDU>& pdus) {
    const Arbitration& arbitration = *channel.arbitration;
    // Copies at most 64 data bytes, whatever length the frame reports.
    std::vector<uint8_t> data(frame.data.begin(), frame.data.begin() + std::min<size_t>(frame.length, 64));
    // With a receive address set, frames carrying another first byte are ignored, and the address
    // byte is removed before any protocol handling.
    if (arbitration.rxExtAddress != 0) {
        if (data.empty() || data[0] != arbitration.rxExtAddress) return;
        data.erase(data.begin());
    }
    // Queues a frame towards the ECU, prefixed with the transmit address when one is set.
    const auto pending = [&](std::span<const uint8_t> bytes, uint8_t spacingCode, bool paced, bool fd) {
        frames.push_back(PendingFrame{arbitration, fd, withExtAddress(arbitration.txExtAddress, bytes), spacingCode,
                                      paced});
    };

    // Raw channels forward every accepted frame to the tester as its own PDU.
    if (is(channel.protocol, ChannelProtocol::RawCAN) || is(channel.protocol, ChannelProtocol::RawCANFD)) {
        pdus.push_back(receivedPDU(index, frame.id, arbitration.rxExtAddress, data));
        return;
    }

    if (is(channel.protocol, ChannelProtocol::ISOTP) || is(channel.protocol, ChannelProtocol::ISOTPFD)) {
        const bool fd = is(channel.protocol, ChannelProtocol::ISOTPFD);
        // In ISO-TP, a first byte of 0x30 to 0x32 marks a flow-control frame, which steers the
        // message this channel is sending.
        if (!data.empty() && data[0] >= 0x30 && data[0] <= 0x32) {
            ISOTPFrames next;
            if (fd) {
                // An address byte takes one byte of the frame, leaving 63 (or 7 for classic
                // frames) for the protocol.
                channel.fdSender.frameLength = arbitration.txExtAddress != 0 ? 63 : 64;
                channel.fdSender.extendedAddressing = arbitration.txExtAddress != 0;
                next = channel.fdSender.handleFlowControl(data);
            } else {
                channel.sender.frameLength = arbitration.txExtAddress != 0 ? 7 : 8;
                next = channel.sender.handleFlowControl(data);
            }
            // The tester's spacing code paces the consecutive frames, not the ECU's STmin.
            for (const ISOTPFrame& bytes : next) pending(bytes, channel.txSpacingCode, true, fd);
            return;
        }
        const uint64_t key = receiverKey(frame.id, arbitration.rxExtAddress);
        ISOTPReceiveResult result;
        if (fd) {
            auto it = channel.fdReceivers.find(key);
            if (it == channel.fdReceivers.end()) {
                // The number of reassemblies under way is capped per channel at maxReceivers; a
                // frame that would need a new receiver beyond that is dropped.
                if (channel.fdReceivers.size() >= maxReceivers) return;
                it = channel.fdReceivers.emplace(key, ISOTPFDReceiver{}).first;
            }
            ISOTPFDReceiver& receiver = it->second;
            // Receiver parameters are reassigned before every frame, so each frame is handled with
            // the channel's current addressing and rxStMin.
            receiver.frameLength = arbitration.rxExtAddress != 0 ? 63 : 64;
            receiver.extendedAddressing = arbitration.rxExtAddress != 0;
            receiver.blockSize = 32;
            receiver.stMin = channel.rxStMin;
            result = receiver.handleFrame(data);
        } else {
            auto it = channel.receivers.find(key);
            if (it == channel.receivers.end()) {
                if (channel.receivers.size() >= maxReceivers) return;
                it = channel.receivers.emplace(key, ISOTPReceiver{}).first;
            }
            ISOTPReceiver& receiver = it->second;
            receiver.frameLength = arbitration.rxExtAddress != 0 ? 7 : 8;
            receiver.blockSize = 32;
            receiver.stMin = channel.rxStMin;
            result = receiver.handleFrame(data);
        }
        // Frames from the receiver go out at once, unpaced and without spacing.
        for (const ISOTPFrame& bytes : result.frames) pending(bytes, 0, false, fd);
        // A completed message removes its receiver, so the next frame with this key starts a fresh
        // reassembly.
        if (result.payload) {
            if (fd) {
                channel.fdReceivers.erase(key);
            } else {
                channel.receivers.erase(key);
            }
            pdus.push_back(receivedPDU(index, frame.id, arbitration.rxExtAddress, *result.payload));
        }
        return;
    }

    if (is(channel.protocol, ChannelProtocol::TP20)) {
        if (data.empty()) return;
        // TP 2.0 frames of the adapter are classic frames without an address byte.
        const auto tp20Frame = [&](std::vector<uint8_t> bytes) {
            frames.push_back(PendingFrame{arbitration, false, std::move(bytes), 0, false});
        };
        const uint8_t b = data[0];
        // 0xA8 drops the connection flag and any partly received message.
        if (b == 0xA8) {
            channel.tp20Connected = false;
            channel.tp20Buffer.clear();
        } else if (b == 0xA3) {
            tp20Frame(kTP20ParameterResponse);
        } else if (b == 0xA1) {
            // 0xA1 marks the channel connected, takes the block size from the second byte and
            // restarts receive sequencing at 0.
            channel.tp20Connected = true;
            if (data.size() >= 2) channel.tp20BlockSize = tp20BlockSizeOf(data[1]);
            channel.tp20RxSeq = 0;
            channel.tp20Buffer.clear();
        } else if (b <= 0x3F) {
            // The low nibble is the sequence number. An out-of-order frame is discarded and
            // answered with 0xB0 plus the sequence still expected.
            if ((b & 0x0F) != channel.tp20RxSeq) {
                tp20Frame({static_cast<uint8_t>(0xB0 | channel.tp20RxSeq)});
                return;
            }
            channel.tp20RxSeq = static_cast<uint8_t>((b + 1) & 0x0F);
            channel.tp20Buffer.insert(channel.tp20Buffer.end(), data.begin() + 1, data.end());
            // Only opcodes 0x0 and 0x1 get an acknowledgement, carrying the next expected
            // sequence. For example, b = 0x13 with tp20RxSeq 3 sets the sequence to 4, sends 0xB4,
            // and because bit 0x10 is set it also completes the message.
            if (b < 0x20) tp20Frame({static_cast<uint8_t>(0xB0 | channel.tp20RxSeq)});
            // Bit 0x10 marks the last frame, so the buffer is unwrapped and cleared whether or not
            // it parses.
            if ((b & 0x10) != 0) {
                const auto payload = unwrapTP20Payload(channel.tp20Buffer);
                channel.tp20Buffer.clear();
                if (payload) pdus.push_back(receivedPDU(index, frame.id, arbitration.rxExtAddress, *payload));
            }
        }
        // Everything above 0x3F other than the above (acknowledgements) is ignored.
    }
}

// ---- tester to bus ----

std::optional<NodalinkTCPServer::TransmitPlan> NodalinkTCPServer::planTransmit(uint8_t index,
                                                                              const std::vector<uint8_t>& data) {
    // Builds the frames for one tester message under stateMutex without sending them. It updates
    // sender state and tp20TxSeq as a side effect, so runTransmit is expected to follow.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (index >= channelCount || !channels[index] || !channels[index]->arbitration) return std::nullopt;
    ChannelState& channel = *channels[index];
    TransmitPlan plan;
    plan.arbitration = *channel.arbitration;
    plan.fd = channel.fd;
    plan.spacingCode = channel.txSpacingCode;
    const uint8_t ext = plan.arbitration.txExtAddress;
    if (plan.arbitration.txId > kMaxIdentifier) return std::nullopt;

    if (is(channel.protocol, ChannelProtocol::RawCAN) || is(channel.protocol, ChannelProtocol::RawCANFD)) {
        std::vector<uint8_t> frame = withExtAddress(ext, data);
        // The address byte counts towards the limit: classic frames take at most 8 bytes, and FD
        // frames at most 64 with a length CANFrame accepts.
        const bool fits = channel.fd ? frame.size() <= 64 && CANFrame::isValidFDLength(frame.size()) : frame.size() <= 8;
        if (!fits) return std::nullopt;
        plan.frames.push_back(std::move(frame));
        return plan;
    }
    if (is(channel.protocol, ChannelProtocol::ISOTP)) {
        channel.sender.frameLength = ext != 0 ? 7 : 8;
        ISOTPFrames frames;
        // Any exception from start refuses the whole transmit.
        try {
            frames = channel.sender.start(data);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        for (auto& frame : frames) plan.frames.push_back(withExtAddress(ext, frame));
        return plan;
    }
    if (is(channel.protocol, ChannelProtocol::ISOTPFD)) {
        channel.fdSender.frameLength = ext != 0 ? 63 : 64;
        channel.fdSender.extendedAddressing = ext != 0;
        ISOTPFrames frames;
        try {
            frames = channel.fdSender.start(data);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        for (auto& frame : frames) plan.frames.push_back(withExtAddress(ext, frame));
        return plan;
    }
    if (is(channel.protocol, ChannelProtocol::TP20)) {
        // The message carries its length in a single byte, so at most 255 data bytes fit.
        if (data.size() > 255) return std::nullopt;
        plan.fd = false;
        // TP 2.0 frames bypass the pacing queue and are sent immediately, in order.
        plan.oneByOne = true;
        if (!channel.tp20Connected) plan.frames.push_back(kTP20ParameterRequest);
        std::vector<uint8_t> message = {0x00, static_cast<uint8_t>(data.size())};
        message.insert(message.end(), data.begin(), data.end());
        // Same rule as tp20BlockSizeOf: a value without bits 1 to 3 set means a block of one
        // frame.
        const size_t blockSize = (channel.tp20BlockSize & 0x0E) != 0 ? channel.tp20BlockSize : 1;
        size_t k = 1;
        // The message is cut into 7-byte chunks. The last chunk gets opcode 0x10, every
        // blockSize-th chunk gets 0x00, and the rest get 0x20. For example, 12 data bytes make a
        // 14-byte message; with block size 15 and sequence 0, the frames start 0x20 and 0x11.
        for (size_t offset = 0; offset < message.size(); offset += 7, ++k) {
            const size_t end = std::min(message.size(), offset + 7);
            uint8_t opcode = 0x20;
            if (end == message.size()) {
                opcode = 0x10;
            } else if (k % blockSize == 0) {
                opcode = 0x00;
            }
            std::vector<uint8_t> frame = {static_cast<uint8_t>(opcode | channel.tp20TxSeq)};
            frame.insert(frame.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                         message.begin() + static_cast<std::ptrdiff_t>(end));
            plan.frames.push_back(std::move(frame));
            // The sequence wraps after 15 and advances while planning, before any frame is sent.
            channel.tp20TxSeq = static_cast<uint8_t>((channel.tp20TxSeq + 1) & 0x0F);
        }
        return plan;
    }
    return std::nullopt;
}

void NodalinkTCPServer::runTransmit(const TransmitPlan& plan) {
    if (plan.oneByOne) {
        for (const auto& frame : plan.frames) sendCANFrame(plan.arbitration, plan.fd, frame);
        return;
    }
    // Frames from the tester are not paced, so the first one is due immediately and the rest
    // follow at the channel's spacing.
    sendPacedFrames(plan.arbitration, plan.fd, plan.frames, plan.spacingCode, false);
}

void NodalinkTCPServer::sendCANFrame(const Arbitration& arbitration, bool fd, const std::vector<uint8_t>& data) {
    VirtualBus* target = nullptr;
    {
        // Only the bus pointer is read under the lock; the frame is delivered without holding it.
        std::lock_guard<std::mutex> lock(stateMutex);
        target = bus;
    }
    if (target == nullptr) return;
    try {
        // Building a frame can throw for data that no CAN frame can carry; the comment below
        // covers that case.
        target->receiveFrom(*this, fd ? CANFrame::fd(arbitration.txId, data) : CANFrame::classic(arbitration.txId, data));
    } catch (const std::exception&) {
        // A frame no CAN frame can carry is lost; nothing is reported to the tester.
    }
}

void NodalinkTCPServer::sendPacedFrames(const Arbitration& arbitration, bool fd,
                                        const std::vector<std::vector<uint8_t>>& frames, uint8_t spacingCode,
                                        bool paced) {
    if (frames.empty()) return;
    // A single unpaced frame skips the queue and goes straight to the bus.
    if (!paced && frames.size() == 1) {
        sendCANFrame(arbitration, fd, frames.front());
        return;
    }
    const auto spacing = spacingOf(spacingCode);
    // A paced run starts one spacing after now, and an unpaced run starts now.
    auto due = SteadyClock::now() + (paced ? spacing : std::chrono::microseconds(0));
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // If the queue already ends later than this run's start, the run follows one spacing after
        // it, so queued frames keep their order and gap.
        if (!pacedFrames.empty() && pacedFrames.back().due > due) {
            due = pacedFrames.back().due + spacing;
        }
        for (const auto& frame : frames) {
            // For example, spacing code 2 with three paced frames on an empty queue gives due
            // times of now + 2, + 4 and + 6 ms. The spacing is stored per frame so that pacedLoop
            // can also enforce it against the last actual send.
            pacedFrames.push_back(PacedFrame{arbitration, fd, frame, due, static_cast<uint64_t>(spacing.count())});
            due += spacing;
        }
    }
    // Wakes pacedLoop, which may be waiting on an empty queue or on a later due time.
    pacedCv.notify_all();
}

// Holds stateMutex except while sending and loops until stopping is set. lastSent starts at the
// clock's epoch, so the first frame waits only for its due time.
void NodalinkTCPServer::pacedLoop() {
    std::unique_lock<std::mutex> lock(stateMutex);
    SteadyClock::time_point lastSent{};
    while (!stopping.load()) {
        if (pacedFrames.empty()) {
            pacedCv.wait(lock, [this] { return stopping.load() || !pacedFrames.empty(); });
            continue;
        }
        const PacedFrame& front = pacedFrames.front();
        // A frame leaves at the later of its due time and the last send plus its spacing, which
        // keeps the gap even when sends run late.
        const auto target = std::max(front.due, lastSent + std::chrono::microseconds(front.spacingUs));
        if (SteadyClock::now() < target) {
            // Returns early on notify, so the target is recomputed on the next pass.
            pacedCv.wait_until(lock, target);
            continue;
        }
        // The frame is taken out of the queue before unlocking, because sendCANFrame locks
        // stateMutex itself.
        PacedFrame frame = std::move(pacedFrames.front());
        pacedFrames.pop_front();
        lock.unlock();
        sendCANFrame(frame.arbitration, frame.fd, frame.data);
        lastSent = SteadyClock::now();
        lock.lock();
    }
}

}  // namespace karv::desktop
