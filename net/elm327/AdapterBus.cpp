// The adapter's bus side: requests as ISO-TP or raw frames, the wait for the
// ECUs' answers, their listing, the VW TP2.0 channel and periodic messages.
#include <algorithm>
#include <exception>
#include <map>

#include "model/VirtualBus.h"
#include "net/elm327/Adapter.h"

namespace karv::elm327 {

namespace {

using std::chrono::milliseconds;

// Time handed to waitHook on each pass of the wait loops in waitForAnswers and handleTP20Request.
constexpr milliseconds kWaitStep{5};
// Once any frame has been seen, waitForAnswers stops after this long without a new one.
constexpr milliseconds kQuietAfterAnswer{20};
// A pending answer sets the deadline to now plus this, replacing the time left instead of adding
// to it.
constexpr milliseconds kResponsePendingExtension{5000};

// A 7F xx 78 answer: the ECU needs more time.
bool isResponsePending(const uint8_t* data, size_t size) {
    // The size check comes first so data[2] is in range; the service byte data[1] is not checked,
    // so a pending answer to any service counts.
    return size >= 3 && data[0] == 0x7F && data[2] == 0x78;
}

// Upper-case hex with no leading zeros: 0x2A1 gives "2A1", and 0 gives "0" because the do-while
// writes at least one digit.
std::string hexUpper(uint32_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Block size as a TP2.0 channel uses it: the low nibble, 1 for 0 and 1.
uint8_t channelBlockSize(uint8_t value) {
    // Examples: 0x0F gives 15, 0x05 gives 5, 0x00 and 0x01 give 1, and 0x10 also gives 1 because
    // only bits 1 to 3 are tested.
    return (value & 0x0E) != 0 ? static_cast<uint8_t>(value & 0x0F) : 1;
}

// State kept per response ID while a multi-frame answer is rebuilt: the 12-bit length from its
// first frame, the low nibble expected in the next consecutive frame, and the bytes gathered so
// far.
struct Reassembly {
    size_t expectedLength = 0;
    uint8_t nextSequence = 1;
    std::vector<uint8_t> data;
};

}  // namespace

// Called by the bus for each frame; a frame is kept only while a request collects. A zero filter
// with a zero mask passes every ID; otherwise IDs must equal the filter in the masked bits, e.g.
// filter 7E8 with mask 7F8 passes 7E8 to 7EF.
void Adapter::feed(const CANFrame& frame, VirtualBus&) {
    std::lock_guard<std::mutex> lock(receiveMutex);
    // endCollecting clears both flags, so frames arriving after a request has ended are dropped
    // here.
    if (!collecting || !activeRequest) return;
    const RequestContext& context = *activeRequest;
    if ((context.filter == 0 && context.mask == 0) || ((frame.id ^ context.filter) & context.mask) == 0) {
        received.push_back(frame);
        // Only accepted frames mark bus activity; frames dropped by the filter do not.
        busActivitySeen = true;
    }
}

bool Adapter::collectingAnswers() const {
    std::lock_guard<std::mutex> lock(receiveMutex);
    return collecting || activeRequest;
}

bool Adapter::activitySeen() const {
    std::lock_guard<std::mutex> lock(receiveMutex);
    return busActivitySeen;
}

void Adapter::setBusActivitySeen(bool seen) {
    std::lock_guard<std::mutex> lock(receiveMutex);
    busActivitySeen = seen;
}

// Clearing first makes collected indices start at 0 for this request; the context is copied, so a
// setting changed during the request does not change its filter.
void Adapter::beginCollecting(const RequestContext& context) {
    std::lock_guard<std::mutex> lock(receiveMutex);
    received.clear();
    activeRequest = context;
    collecting = true;
}

std::vector<CANFrame> Adapter::endCollecting() {
    std::lock_guard<std::mutex> lock(receiveMutex);
    collecting = false;
    activeRequest.reset();
    // Nothing is appended once collecting is off, so the frames can leave.
    return std::exchange(received, {});
}

// A copy is returned under the lock, so callers can walk the list by index while another thread
// appends; nullopt past the end is how every scanning loop stops.
std::optional<CANFrame> Adapter::collectedFrame(size_t index) const {
    std::lock_guard<std::mutex> lock(receiveMutex);
    if (index >= received.size()) return std::nullopt;
    return received[index];
}

size_t Adapter::collectedCount() const {
    std::lock_guard<std::mutex> lock(receiveMutex);
    return received.size();
}

// Collecting stays on; only the frames go, so the next scan by index starts again at 0.
void Adapter::forgetCollected() {
    std::lock_guard<std::mutex> lock(receiveMutex);
    received.clear();
}

void Adapter::transmit(uint32_t id, const std::vector<uint8_t>& bytes) {
    // Frames that the bus delivers back while collecting go into received, which is why callers
    // read collected frames right after transmitting.
    bus->receiveFrom(*this, CANFrame::classic(id, bytes));
}

// Prepends the extended address and, unless variableDlc is set, zero-fills to 8 bytes: 02 01 00
// with address F1 becomes F1 02 01 00 00 00 00 00.
std::vector<uint8_t> Adapter::frameBytesForTransmit(std::span<const uint8_t> bytes,
                                                    std::optional<uint8_t> extAddress) const {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + 1);
    if (extAddress) out.push_back(*extAddress);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (!variableDlc) out.resize(8, 0x00);
    return out;
}

// The separator goes only before a byte that follows something already written, so without headers
// the line has no leading space.
std::string Adapter::formatBusPayload(uint32_t id, const std::vector<uint8_t>& bytes) const {
    std::string out;
    const char* separator = spaces ? " " : "";
    if (headers) out += formatHeader(id);
    for (uint8_t byte : bytes) {
        if (!out.empty()) out += separator;
        out += hexByte(byte);
    }
    return out;
}

// Sends one request, collects matching frames until waitForAnswers stops, then lists them either
// reassembled or frame by frame; an open TP2.0 channel takes every request instead.
std::string Adapter::handleBusCommand(const BusRequest& request) {
    if (bus == nullptr) return "NO DATA";
    if (tp20Open) return handleTP20Request(request);

    // Payload room in a single frame: one byte less with auto-format for the PCI and one less with
    // a transmit extended address, so auto-format plus an address leaves 6 and a 7-byte request
    // goes multi-frame.
    const size_t capacity = (canAutoFormat ? 7u : 8u) - (txExtAddress ? 1u : 0u);
    const bool multiFrame = request.data.size() > capacity;
    // Multi-frame requests need both segmented transmit and auto-format; otherwise the answer is
    // "?".
    if (multiFrame && !(segmentedTransmit && canAutoFormat)) return "?";

    // A header of 0 counts as unset and falls back to the default request ID.
    const uint32_t requestId = header != 0 ? header : defaultRequestId();
    const RequestContext context{requestId,    txExtAddress,  rxExtAddress,    receiveFilter,
                                 receiveMask,  canAutoFormat, segmentedReceive};
    // Collecting starts before the first transmit so answers delivered during that call are
    // caught.
    beginCollecting(context);

    ISOTPSender sender;
    // With an extended address each ISO-TP frame gets 7 bytes, leaving room for the address byte.
    sender.frameLength = txExtAddress ? 7 : 8;
    std::vector<uint8_t> first;
    if (multiFrame) {
        // Only the first frame goes out now; the sender keeps the rest until flow control arrives
        // in waitForAnswers.
        const ISOTPFrame head = sender.start(request.data).front();
        first.assign(head.begin(), head.end());
    } else {
        // With auto-format the single-frame PCI is the length: 01 00 goes out as 02 01 00; without
        // it the data is sent as given.
        if (canAutoFormat) first.push_back(static_cast<uint8_t>(request.data.size()));
        first.insert(first.end(), request.data.begin(), request.data.end());
    }
    transmit(requestId, frameBytesForTransmit(first, txExtAddress));
    waitForAnswers(request, context, sender, requestId);

    // Listed from the frames taken out: a frame that another thread's sender
    // delivers from now on is no longer collected.
    const std::vector<CANFrame> frames = endCollecting();
    if (frames.empty()) return "NO DATA";
    const std::vector<std::string> lines = context.segmentedReceive
                                               ? formatSegmentedResponses(frames, context, request.responseLimit)
                                               : formatRawResponses(frames, context, request.responseLimit);
    // Lines can be empty even with frames present, e.g. when all of them were flow control or
    // carried another extended address.
    return lines.empty() ? "NO DATA" : joinLines(lines);
}

// Polls the collected frames, sending consecutive frames on flow control, flow control on a first
// frame and extending the deadline on a pending answer, and stops at the deadline, after a quiet
// gap or after one pass without a wait hook.
void Adapter::waitForAnswers(const BusRequest& request, const RequestContext& context, ISOTPSender& sender,
                             uint32_t requestId) {
    const bool extended = context.txExtAddress || context.rxExtAddress;
    // The per-request timeout (STPX t:) takes precedence over the ATST value.
    TimePoint deadline = steadyNow() + milliseconds(request.timeoutMs.value_or(responseTimeoutMs));
    std::optional<TimePoint> lastActivity;
    // Frames delivered during the first transmit already count as activity, so the quiet timer
    // starts now.
    if (collectedCount() > 0) lastActivity = steadyNow();
    bool responsePending = false;
    // Index of the next unread collected frame, kept across passes so each frame is handled once.
    size_t looked = 0;

    for (;;) {
        if (steadyNow() >= deadline) break;
        // The hook lets time pass so other threads can deliver; without it the loop looks at the
        // frames once and leaves.
        if (waitHook) waitHook(kWaitStep);

        // Measured before the inner loop, so frames that the inner loop's own sends bring in also
        // count for this pass.
        const bool sawFrames = looked < collectedCount();
        // Sending below may deliver more frames: they are looked at in this pass too.
        while (const std::optional<CANFrame> next = collectedFrame(looked)) {
            ++looked;
            const CANFrame& frame = *next;
            std::vector<uint8_t> bytes = frame.payload();
            if (bytes.empty()) continue;
            if (extended) {
                // A frame with another receive extended address is skipped; the address byte is
                // then dropped so the PCI is at index 0.
                if (context.rxExtAddress && bytes[0] != *context.rxExtAddress) continue;
                bytes.erase(bytes.begin());
                if (bytes.empty()) continue;
            }
            const uint8_t pci = bytes[0];
            const bool waitingForFlowControl = sender.state == ISOTPSender::State::WaitingForFlowControl;
            // Flow control is used only while our own multi-frame request waits: 30 releases the
            // next block with bytes[1] as block size, 31 keeps waiting, and any other status
            // aborts.
            if (waitingForFlowControl && (pci & 0xF0) == 0x30) {
                if (pci == 0x30 && bytes.size() >= 3) {
                    for (const ISOTPFrame& block : sender.consecutiveFrames(bytes[1])) {
                        transmit(requestId, frameBytesForTransmit(block, context.txExtAddress));
                    }
                } else if (pci != 0x31 && bytes.size() >= 3) {
                    // Overflow or an unknown flow status ends the transmission.
                    sender.state = ISOTPSender::State::Idle;
                    sender.remaining.clear();
                }
            } else if ((pci & 0xF0) == 0x10) {
                // A first frame of an answer gets flow control so the ECU sends the rest; real
                // data is coming, so a pending state ends.
                sendFlowControl(frame);
                responsePending = false;
            } else if (pci < 0x10) {
                // The single-frame PCI byte is skipped and the rest is tested for 7F xx 78; bytes
                // is not empty here, so size() - 1 cannot wrap.
                if (bytes.size() - 1 >= 3 && isResponsePending(bytes.data() + 1, bytes.size() - 1)) {
                    deadline = steadyNow() + kResponsePendingExtension;
                    responsePending = true;
                } else {
                    responsePending = false;
                }
            }
        }

        // New frames restart the quiet timer and skip every stop test in this pass.
        if (sawFrames) {
            lastActivity = steadyNow();
            continue;
        }
        // While flow control is awaited or the ECU reported pending, the quiet rule does not apply
        // and only the deadline ends the wait.
        if (sender.state == ISOTPSender::State::WaitingForFlowControl || responsePending) {
            // Without a wait hook nothing more can arrive: waiting on would only spin.
            if (!waitHook) break;
            continue;
        }
        if (!waitHook) break;
        // The quiet rule needs some earlier activity: with no answer at all the loop runs until
        // the deadline.
        if (lastActivity && steadyNow() - *lastActivity >= kQuietAfterAnswer) break;
    }
}

// The flow control ID comes from the first matching configured pair; without pairs an 11-bit ID
// less 8 is used (7E8 gives 7E0), and for a 29-bit ID the two low bytes are swapped (18DAF110
// gives 18DA10F1).
void Adapter::sendFlowControl(const CANFrame& firstFrame) {
    if (bus == nullptr) return;
    uint32_t id = 0;
    std::optional<uint8_t> extAddress = txExtAddress;
    if (!flowControlPairs.empty()) {
        const FlowControlPair* match = nullptr;
        for (const FlowControlPair& pair : flowControlPairs) {
            if (pair.responseId != firstFrame.id) continue;
            if (pair.responseExtAddress &&
                (firstFrame.length == 0 || firstFrame.data[0] != *pair.responseExtAddress)) {
                continue;
            }
            match = &pair;
            break;
        }
        // When pairs are configured and none matches, no flow control is sent at all.
        if (match == nullptr) return;
        id = match->flowControlId;
        if (match->flowControlExtAddress) extAddress = match->flowControlExtAddress;
    } else if (firstFrame.id <= 0x7FF) {
        // An 11-bit ID below 8 falls back to the adapter header.
        id = firstFrame.id >= 8 ? firstFrame.id - 8 : header;
    } else {
        id = (firstFrame.id & 0x1FFF0000u) | ((firstFrame.id & 0xFFu) << 8) | ((firstFrame.id >> 8) & 0xFFu);
    }
    // In modes 1 and 2 a header set with ATFCSH replaces the derived ID.
    if ((flowControlMode == 1 || flowControlMode == 2) && flowControlHeader) id = *flowControlHeader;
    const std::vector<uint8_t> data =
        flowControlData.empty() ? std::vector<uint8_t>{0x30, 0x00, 0x00} : flowControlData;
    transmit(id, frameBytesForTransmit(data, extAddress));
}

// One line per frame up to the limit, with flow control frames and frames for another receive
// address left out.
std::vector<std::string> Adapter::formatRawResponses(const std::vector<CANFrame>& frames,
                                                     const RequestContext& context,
                                                     std::optional<uint32_t> limit) const {
    std::vector<std::string> lines;
    const bool extended = context.txExtAddress || context.rxExtAddress;
    const char* separator = spaces ? " " : "";
    for (const CANFrame& frame : frames) {
        if (limit && lines.size() >= *limit) break;
        std::vector<uint8_t> bytes = frame.payload();
        if (context.rxExtAddress) {
            if (bytes.empty() || bytes[0] != *context.rxExtAddress) continue;
        }
        // Flow control (ours echoed by nobody, or an ECU's) is never listed.
        const size_t pciIndex = extended ? 1 : 0;
        if (bytes.size() > pciIndex && (bytes[pciIndex] & 0xF0) == 0x30) continue;
        // The address byte is removed from the shown bytes only when a receive extended address is
        // set.
        if (context.rxExtAddress) bytes.erase(bytes.begin());

        std::vector<std::string> items;
        if (headers) items.push_back(formatHeader(frame.id));
        // With auto-format a single frame whose length fits is cut to that length: 03 41 00 BE 00
        // 00 00 00 shows as 41 00 BE, and with headers as the header, 03, 41 00 BE.
        if (context.canAutoFormat && !bytes.empty() && bytes[0] < 0x10 && bytes[0] <= bytes.size() - 1) {
            if (headers) items.push_back(hexByte(bytes[0]));
            for (size_t i = 1; i <= bytes[0]; ++i) items.push_back(hexByte(bytes[i]));
        } else {
            for (uint8_t byte : bytes) items.push_back(hexByte(byte));
        }
        if (items.empty()) continue;
        std::string line;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) line += separator;
            line += items[i];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Rebuilds ISO-TP answers per response ID in arrival order; a single frame becomes a line at once,
// and a multi-frame answer becomes one when enough bytes are gathered.
std::vector<std::string> Adapter::formatSegmentedResponses(const std::vector<CANFrame>& frames,
                                                           const RequestContext& context,
                                                           std::optional<uint32_t> limit) const {
    std::vector<std::string> lines;
    std::map<uint32_t, Reassembly> reassemblies;
    const bool extended = context.txExtAddress || context.rxExtAddress;
    for (const CANFrame& frame : frames) {
        if (limit && lines.size() >= *limit) break;
        std::vector<uint8_t> bytes = frame.payload();
        if (bytes.empty()) continue;
        if (extended) {
            if (context.rxExtAddress && bytes[0] != *context.rxExtAddress) continue;
            bytes.erase(bytes.begin());
            if (bytes.empty()) continue;
        }
        const uint8_t pci = bytes[0];
        switch (pci >> 4) {
            case 0x0:
                // A single frame is listed only if its length fits in the bytes present; padding
                // after that length is dropped.
                if (pci <= bytes.size() - 1) {
                    lines.push_back(formatBusPayload(frame.id, std::vector<uint8_t>(bytes.begin() + 1,
                                                                                    bytes.begin() + 1 + pci)));
                }
                break;
            case 0x1:
                if (bytes.size() >= 2) {
                    // A new first frame for the same ID starts that answer again and discards any
                    // partial one.
                    Reassembly& r = reassemblies[frame.id];
                    // 12-bit length from the PCI's low nibble and the next byte: 10 14 gives 20
                    // bytes, of which this frame holds up to 6.
                    r.expectedLength = static_cast<size_t>(pci & 0x0F) * 256 + bytes[1];
                    r.nextSequence = 1;
                    r.data.assign(bytes.begin() + 2, bytes.end());
                }
                break;
            case 0x2: {
                auto it = reassemblies.find(frame.id);
                if (it == reassemblies.end()) break;
                // A sequence gap drops the partial answer; the following consecutive frames for
                // that ID then find no entry and are ignored.
                if ((pci & 0x0F) != it->second.nextSequence) {
                    reassemblies.erase(it);
                    break;
                }
                // The sequence wraps from 15 to 0.
                it->second.nextSequence = static_cast<uint8_t>((it->second.nextSequence + 1) & 0x0F);
                it->second.data.insert(it->second.data.end(), bytes.begin() + 1, bytes.end());
                break;
            }
            default:
                break;
        }
        auto it = reassemblies.find(frame.id);
        // Checked after every frame, so an answer completes on the frame that fills it, with
        // trailing padding cut by resize.
        if (it != reassemblies.end() && it->second.data.size() >= it->second.expectedLength) {
            it->second.data.resize(it->second.expectedLength);
            lines.push_back(formatBusPayload(frame.id, it->second.data));
            reassemblies.erase(it);
        }
    }
    return lines;
}

// --- VW TP2.0 channel -------------------------------------------------------

void Adapter::sendTP20Ack() {
    if (bus == nullptr || !tp20Open || tp20TxId == 0) return;
    // The acknowledgement carries the receive sequence, which the caller has already advanced to
    // the next expected frame.
    transmit(tp20TxId, {static_cast<uint8_t>(0xB0 | tp20RxSequence)});
}

// Splits the message into 7-byte pieces; a piece that ends a block uses opcode 00 and the last
// uses 10, and both need an acknowledgement, while 20 needs none. A 16-byte message gives 20, 20,
// 10 with block size 15, and 00, 00, 10 with block size 1.
bool Adapter::sendTP20Message(const std::vector<uint8_t>& message) {
    // The smaller of our requested block size and the one the ECU sent decides how often an
    // acknowledgement is awaited.
    const size_t blockSize = channelBlockSize(std::min(tp20BlockSizeRequested, tp20BlockSize));
    // Rounded up: 16 bytes make 3 pieces.
    const size_t pieces = (message.size() + 6) / 7;
    // Frames collected before sending cannot be acknowledgements of this message, so the search
    // starts after them.
    size_t acknowledgedUpTo = collectedCount();
    for (size_t i = 0; i < pieces; ++i) {
        const bool last = i + 1 == pieces;
        uint8_t opcode = 0x20;
        if (last) {
            opcode = 0x10;
        } else if ((i + 1) % blockSize == 0) {
            opcode = 0x00;
        }
        const size_t offset = i * 7;
        const size_t count = std::min<size_t>(7, message.size() - offset);
        // Sized once and written in place: inserting after a one-byte list
        // draws a false -Warray-bounds from GCC 12 at -O2 (GCC bug 106199).
        std::vector<uint8_t> data(1 + count);
        data[0] = static_cast<uint8_t>(opcode | tp20TxSequence);
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), count, data.begin() + 1);
        transmit(tp20TxId, data);
        // The sequence is advanced before the search, so a piece sent with sequence 3 expects B4.
        tp20TxSequence = static_cast<uint8_t>((tp20TxSequence + 1) & 0x0F);
        if (opcode == 0x20) continue;

        // Only acknowledgements already delivered count: the ECU answers at once.
        bool acknowledged = false;
        // The index moves past every examined frame, the acknowledgement included, so the next
        // search starts after it.
        for (; !acknowledged; ++acknowledgedUpTo) {
            const std::optional<CANFrame> frame = collectedFrame(acknowledgedUpTo);
            if (!frame) break;
            acknowledged = frame->id == tp20RxId && frame->length >= 1 && frame->data[0] == (0xB0 | tp20TxSequence);
        }
        if (!acknowledged) return false;
    }
    return true;
}

std::string Adapter::handleTP20Request(const BusRequest& request) {
    // A channel without a transmit ID cannot carry a request.
    if (tp20TxId == 0) return "NO DATA";
    // The channel's length field is one byte: a longer request would reach the
    // ECU cut short.
    if (request.data.size() > 0xFF) return "?";
    // Zero filter and mask collect every frame; the loop below keeps only those from tp20RxId.
    beginCollecting(RequestContext{tp20TxId, std::nullopt, std::nullopt, 0, 0, canAutoFormat, segmentedReceive});

    // The message carries 00 and the data length before the data; answers are read the same way,
    // with their length at buffer[1].
    std::vector<uint8_t> message{0x00, static_cast<uint8_t>(request.data.size())};
    message.insert(message.end(), request.data.begin(), request.data.end());
    if (!sendTP20Message(message)) {
        endCollecting();
        return "NO DATA";
    }

    std::vector<std::string> lines;
    std::vector<uint8_t> buffer;
    TimePoint deadline = steadyNow() + milliseconds(request.timeoutMs.value_or(responseTimeoutMs));
    bool responsePending = false;
    size_t looked = 0;
    while (!request.responseLimit || lines.size() < *request.responseLimit) {
        std::optional<CANFrame> next = collectedFrame(looked);
        if (!next) {
            // After an answer that is not pending the loop stops at once instead of waiting for
            // more.
            if (!lines.empty() && !responsePending) break;
            // Waits in steps until a frame arrives or the deadline passes; without a hook it stops
            // at once.
            while (waitHook && steadyNow() < deadline && !next) {
                waitHook(kWaitStep);
                next = collectedFrame(looked);
            }
            if (!next) break;
        }
        ++looked;
        const CANFrame& frame = *next;
        // Only frames from tp20RxId whose opcode is below 0x40 are data pieces here; all others
        // are skipped.
        if (frame.id != tp20RxId || frame.length < 1 || frame.data[0] >= 0x40) continue;
        const uint8_t opcode = frame.data[0];
        // A piece out of sequence is dropped and re-acknowledged with the sequence still expected.
        if ((opcode & 0x0F) != tp20RxSequence) {
            sendTP20Ack();
            continue;
        }
        tp20RxSequence = static_cast<uint8_t>((tp20RxSequence + 1) & 0x0F);
        buffer.insert(buffer.end(), frame.data.begin() + 1, frame.data.begin() + frame.length);
        // Opcodes below 0x20 ask for an acknowledgement; the answer goes after the sequence
        // advanced, so it names the next piece.
        if (opcode < 0x20) sendTP20Ack();
        // Bit 0x10 marks the last piece; until then the pieces are only buffered.
        if ((opcode & 0x10) == 0) continue;
        // The payload is buffer[1] bytes after the two leading bytes; a buffer too short for that
        // is cleared without a line.
        if (buffer.size() >= 2 && static_cast<size_t>(buffer[1]) + 2 <= buffer.size()) {
            const std::vector<uint8_t> payload(buffer.begin() + 2, buffer.begin() + 2 + buffer[1]);
            lines.push_back(formatBusPayload(tp20RxId, payload));
            responsePending = isResponsePending(payload.data(), payload.size());
            // A pending answer extends the deadline and keeps the loop from stopping at the
            // empty-queue check.
            if (responsePending) deadline = steadyNow() + kResponsePendingExtension;
        }
        buffer.clear();
    }
    endCollecting();
    return lines.empty() ? "NO DATA" : joinLines(lines);
}

// Opens the channel in two exchanges, setup then parameters, reading only frames delivered during
// each transmit. The argument is comma-separated hex after a leading comma: target, receive ID,
// block size, four timing bytes, setup ID and app.
std::string Adapter::commandTPOPEN(const std::string& argument) {
    if (bus == nullptr) return "UNABLE TO CONNECT";
    std::vector<uint32_t> values;
    if (!argument.empty()) {
        // Any argument must start with a comma, so "TPOPEN,01" is accepted and "TPOPEN01" gives
        // "?".
        if (argument[0] != ',') return "?";
        size_t start = 1;
        for (;;) {
            const size_t comma = argument.find(',', start);
            const std::string field =
                argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            uint32_t value = 0;
            // An empty field is stored as 0 and so keeps its default: ",,740" sets the receive ID
            // to 740 and keeps target 01.
            if (!field.empty()) {
                bool ok = false;
                value = parseHexUInt(field, ok);
                if (!ok) return "?";
            }
            values.push_back(value);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // A missing value or 0 keeps the default.
    const auto value = [&values](size_t index, uint32_t fallback) {
        return index < values.size() && values[index] != 0 ? values[index] : fallback;
    };
    tp20Target = static_cast<uint8_t>(value(0, 0x01));
    tp20RxId = value(1, 0x300);
    tp20BlockSizeRequested = static_cast<uint8_t>(value(2, 0x0F));
    const std::array<uint8_t, 4> defaultTiming{0xC4, 0xFF, 0x01, 0xFF};
    for (size_t i = 0; i < 4; ++i) tp20Timing[i] = static_cast<uint8_t>(value(3 + i, defaultTiming[i]));
    tp20SetupId = value(7, 0x200);
    tp20App = static_cast<uint8_t>(value(8, 0x01));

    beginCollecting(RequestContext{tp20SetupId, std::nullopt, std::nullopt, 0, 0, canAutoFormat, segmentedReceive});
    // Setup frame: target, C0, 00, 10, the low byte of our receive ID, its top 3 bits, and app.
    transmit(tp20SetupId, {tp20Target, 0xC0, 0x00, 0x10, static_cast<uint8_t>(tp20RxId & 0xFF),
                           static_cast<uint8_t>((tp20RxId >> 8) & 0x07), tp20App});

    // Only the frames delivered by now count: the ECU answers the setup at once.
    bool success = false;
    std::optional<CANFrame> setupAnswer;
    for (size_t i = 0; const std::optional<CANFrame> frame = collectedFrame(i); ++i) {
        // The first collected frame of at least 7 bytes with D0 in byte 1 is taken as the setup
        // answer; its ID is not checked.
        if (frame->length >= 7 && frame->data[1] == 0xD0) {
            setupAnswer = frame;
            break;
        }
    }
    // Bit 0x10 of byte 5 must be clear; the transmit ID is byte 4 plus the low 3 bits of byte 5,
    // so 40 07 gives 740.
    if (setupAnswer && (setupAnswer->data[5] & 0x10) == 0) {
        tp20TxId = setupAnswer->data[4] | (static_cast<uint32_t>(setupAnswer->data[5] & 0x07) << 8);
        // The setup frames go so the parameter answer is looked for from index 0.
        forgetCollected();
        transmit(tp20TxId, {0xA0, tp20BlockSizeRequested, tp20Timing[0], tp20Timing[1], tp20Timing[2],
                            tp20Timing[3]});
        for (size_t i = 0; const std::optional<CANFrame> frame = collectedFrame(i); ++i) {
            // An A1 frame from tp20RxId opens the channel; its byte 1, when present, sets the
            // ECU's block size.
            if (frame->id != tp20RxId || frame->length < 1 || frame->data[0] != 0xA1) continue;
            success = true;
            if (frame->length >= 2) tp20BlockSize = channelBlockSize(frame->data[1]);
            break;
        }
    }
    endCollecting();
    tp20Open = success;
    // Both sequences restart at 0 whether or not the channel opened.
    tp20TxSequence = 0;
    tp20RxSequence = 0;
    if (success) setBusActivitySeen(true);
    return success ? "OK" : "UNABLE TO CONNECT";
}

std::string Adapter::commandTPCLOSE() {
    // A8 goes out only on an open channel with a known transmit ID; the state below is reset in
    // every case.
    if (bus != nullptr && tp20Open && tp20TxId != 0) transmit(tp20TxId, {0xA8});
    tp20Open = false;
    tp20TxId = 0;
    tp20TxSequence = 0;
    tp20RxSequence = 0;
    // Block size returns to 15, the largest channelBlockSize yields.
    tp20BlockSize = 0x0F;
    return "OK";
}

std::string Adapter::commandTPSTAT() const {
    if (!tp20Open) return "TP20 OFF";
    // FIXED is 0x200 plus the target (target 01 gives 201); RXIDA is our receive ID and RXIDP the
    // transmit ID taken from the setup answer.
    return "TP20 TARGET=" + hexByte(tp20Target) + " FIXED=" + hexUpper(0x200u | tp20Target) +
           " RXIDA=" + hexUpper(tp20RxId) + " RXIDP=" + hexUpper(tp20TxId) + " APP=" + hexByte(tp20App);
}

// --- periodic messages ----------------------------------------------------------

void Adapter::pollPeriodic() {
    // Each call sends every due message once and moves its due time on.
    if (bus == nullptr || periodicMessages.empty()) return;
    const TimePoint now = steadyNow();
    for (PeriodicMessage& message : periodicMessages) {
        if (message.periodMs < 1 || now < message.nextDue) continue;
        // A length byte goes before the data; STPPMA allows at most 7 data bytes, so the frame
        // fits 8.
        std::vector<uint8_t> bytes{static_cast<uint8_t>(message.data.size())};
        bytes.insert(bytes.end(), message.data.begin(), message.data.end());
        // With an extended address the length byte, data and address must fit 8 bytes, so 7 data
        // bytes are skipped.
        if (txExtAddress && bytes.size() + 1 > 8) continue;
        try {
            transmit(message.header, frameBytesForTransmit(bytes, txExtAddress));
        } catch (const std::exception&) {
            // A header above 29 bits makes no frame: the message is skipped
            // like one too long for the extended address.
            continue;
        }
        // Missed periods are skipped; the phase stays.
        const milliseconds period(message.periodMs);
        const auto behind = now - message.nextDue;
        // Example: period 100, due 1000, now 1250: behind is 250, 250 / 100 + 1 = 3, so the next
        // due time is 1300; sent exactly on time it becomes due + 100.
        message.nextDue += period * (behind / period + 1);
    }
}

}  // namespace karv::elm327
