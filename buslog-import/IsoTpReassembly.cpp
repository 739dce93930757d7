/*
 * Reassembles diagnostic messages from timed CAN frames. decodeIsoTpMessages skips frames on
 * TP2.0-related identifiers and feeds the rest, in log order, to an IsoTpDecoder. It then appends
 * the separately decoded TP2.0 messages and sorts everything by time. The decoder keeps unfinished
 * multi-frame messages keyed by identifier and extended address, and uses flow-control frames to
 * learn their peer. Single-frame and completed messages pass through appendMessage, which pairs
 * each response with the best pending request inside a five-second window and records the peer on
 * both sides. takeMessages must come last: it turns unanswered first frames of requests into
 * incomplete messages.
 */
#include "buslog-import/IsoTpReassembly.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string>

#include "buslog-import/LargeBuffers.h"

namespace karv::canlog {

namespace {

// Five seconds, in microseconds.
constexpr int64_t kPairWindowUs = 5000000;
// Limits the pairing walk; when exceeded, the oldest entries by position are dropped.
constexpr size_t kMaxPendingRequests = 200;

// Overflow saturates toward the sign of the true result. For example, min minus 1 stays at min
// instead of wrapping.
int64_t satSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::min()
                                                       : std::numeric_limits<int64_t>::max();
    return r;
}

// A multi-frame message between its first frame and its last consecutive frame. timeKey picks the
// newest one when a flow control arrives.
struct PendingIsoTpMessage {
    std::optional<double> timestamp;
    int64_t timeKey = 0;
    uint32_t canId = 0;
    std::optional<uint32_t> peerId;
    MessageDirection direction = MessageDirection::Request;
    uint64_t expectedLength = 0;
    std::vector<uint8_t> payload;
    // Compared on its low nibble only, so sequence 16 matches a consecutive frame numbered 0.
    uint8_t nextSequence = 1;
    uint64_t frameCount = 0;
    std::vector<uint64_t> frameIndices;
    std::optional<uint8_t> extendedAddress;
    bool flowControlSeen = false;
};

// messageIndex is a position in the decoder's message list; positions stay valid because messages
// are only appended.
struct PendingRequest {
    uint8_t serviceId = 0;
    int64_t timeMicros = 0;
    uint64_t messageIndex = 0;
};

// Identifier 0x7E0 with extended address 0x10 gives "2016:16". Normal addressing gives just
// "2016".
std::string pendingKey(uint32_t id, std::optional<uint8_t> extendedAddress) {
    std::string key = std::to_string(id);
    if (extendedAddress) {
        key += ':';
        key += std::to_string(*extendedAddress);
    }
    return key;
}

// Frames without a timestamp order by their index.
int64_t frameTime(const TimedFrame& frame, uint64_t index) {
    if (frame.timestamp) return secondsToMicros(*frame.timestamp);
    return static_cast<int64_t>(std::min<uint64_t>(index, std::numeric_limits<int64_t>::max()));
}

// Covers 0x41 to 0x7F (positive answers and the 0x7F negative answer) and everything from 0xC0 up.
bool isResponseByte(uint8_t b) { return (b >= 0x41 && b <= 0x7F) || b >= 0xC0; }

class IsoTpDecoder {
public:
    explicit IsoTpDecoder(IsoTpAddressing addressing) : addressing(addressing) {}

    // Room for the most messages the frames can make (one per frame): the list
    // is never regrown, and only the part that is filled is ever touched.
    void reserve(size_t frameCount) { reserveLarge(messages, frameCount); }

    void feed(const TimedFrame& timed, uint64_t index);
    // Ends the pass: what is still pending never completes.
    std::vector<IsoTpMessage> takeMessages();

private:
    void appendMessage(IsoTpMessage message, uint64_t fallbackTime);
    void restartWindow(const PendingRequest& pending, int64_t t);
    void abandon(PendingIsoTpMessage& message);

    IsoTpAddressing addressing;
    std::map<std::string, PendingIsoTpMessage> pending;
    std::vector<IsoTpMessage> messages;
    std::vector<PendingRequest> pendingRequests;
    // True while the pending requests are in time order (always so for a log
    // written as it was recorded): the walks below may then stop early.
    bool pendingInTimeOrder = true;
    // Pending requests per service identifier: an answer to a service with none
    // pending needs no walk (noise on broadcast identifiers is mostly that).
    std::array<uint32_t, 256> pendingPerService{};
};

void IsoTpDecoder::feed(const TimedFrame& timed, uint64_t index) {
    const CANFrame& frame = timed.frame;
    const size_t n = frame.length;
    // With extended addressing the first data byte is the target address and the PCI byte follows
    // it.
    const size_t o = addressing == IsoTpAddressing::Extended ? 1 : 0;
    if (n < o + 1) return;
    std::optional<uint8_t> ext;
    if (o) ext = frame.data[0];
    const uint8_t pci = frame.data[o];
    const uint8_t kind = pci >> 4;
    // Single frame: the length is in the low nibble, 1 to 7 (1 to 6 when extended), and must fit
    // the frame. Data 02 10 03 gives the payload 10 03.
    if (kind == 0) {
        const size_t length = pci;
        const size_t maxLength = o ? 6 : 7;
        if (length < 1 || length > maxLength || o + 1 + length > n) return;
        IsoTpMessage message;
        message.timestamp = timed.timestamp;
        message.canId = frame.id;
        message.peerId = conventionalPartner(frame.id);
        message.payload.assign(frame.data.begin() + static_cast<long>(o + 1),
                               frame.data.begin() + static_cast<long>(o + 1 + length));
        message.direction = isoTpDirection(message.payload, frame.id);
        message.frameCount = 1;
        message.frameIndices = {index};
        message.extendedAddress = ext;
        appendMessage(std::move(message), index);
    } else if (kind == 1) {
        if (n < o + 2) return;
        const uint64_t length = static_cast<uint64_t>(pci & 0x0F) * 256 + frame.data[o + 1];
        if (length == 0) return;
        PendingIsoTpMessage p;
        p.timestamp = timed.timestamp;
        p.timeKey = frameTime(timed, index);
        p.canId = frame.id;
        p.peerId = conventionalPartner(frame.id);
        p.payload.assign(frame.data.begin() + static_cast<long>(o + 2), frame.data.begin() + static_cast<long>(n));
        p.direction = isoTpDirection(p.payload, frame.id);
        p.expectedLength = length;
        p.nextSequence = 1;
        p.frameCount = 1;
        p.frameIndices = {index};
        p.extendedAddress = ext;
        PendingIsoTpMessage& slot = pending[pendingKey(frame.id, ext)];
        // A default slot has frameCount 0. A non-zero count means an unfinished message on the
        // same key, which this new first frame replaces after abandon has had its chance to keep
        // it.
        if (slot.frameCount) abandon(slot);
        slot = std::move(p);
    } else if (kind == 2) {
        const auto it = pending.find(pendingKey(frame.id, ext));
        if (it == pending.end()) return;
        PendingIsoTpMessage& p = it->second;
        // A consecutive frame out of sequence drops the whole pending message, without keeping it
        // as incomplete.
        if ((pci & 0x0F) != (p.nextSequence & 0x0F)) {
            pending.erase(it);
            return;
        }
        // Only the bytes still missing are taken, so the padding of the last frame is not
        // appended.
        const uint64_t missing = p.expectedLength > p.payload.size() ? p.expectedLength - p.payload.size() : 0;
        const uint64_t take = std::min<uint64_t>(missing, n - o - 1);
        p.payload.insert(p.payload.end(), frame.data.begin() + static_cast<long>(o + 1),
                         frame.data.begin() + static_cast<long>(o + 1 + take));
        ++p.nextSequence;
        ++p.frameCount;
        p.frameIndices.push_back(index);
        if (p.payload.size() < p.expectedLength) return;
        PendingIsoTpMessage done = std::move(p);
        pending.erase(it);
        // This truncates when the declared length is shorter than the data already carried by the
        // first frame.
        done.payload.resize(done.expectedLength);
        IsoTpMessage message;
        message.timestamp = done.timestamp;
        message.canId = done.canId;
        message.peerId = done.peerId;
        // Direction is judged again on the full payload. When the first frame carried no data
        // bytes, its direction came from the identifier alone.
        const uint8_t b = done.payload.front();
        if (isResponseByte(b)) {
            message.direction = MessageDirection::Response;
        } else if (isAcceptedService(b)) {
            message.direction = MessageDirection::Request;
        } else {
            message.direction = done.direction;
        }
        message.payload = std::move(done.payload);
        message.frameCount = done.frameCount;
        message.frameIndices = std::move(done.frameIndices);
        message.extendedAddress = done.extendedAddress;
        appendMessage(std::move(message), index);
    } else if (kind == 3) {
        PendingIsoTpMessage* best = nullptr;
        for (auto& [key, p] : pending) {
            if (p.extendedAddress != ext) continue;
            if (p.peerId && *p.peerId != frame.id) continue;
            if (!best || p.timeKey > best->timeKey) best = &p;
        }
        if (best) {
            best->peerId = frame.id;
            best->flowControlSeen = true;
        }
    }
}

// A request whose first frame the ECU never accepted with a flow control is
// kept as an incomplete message: no stage takes it for a message, but the
// conversation analysis counts it among the requests left unanswered.
void IsoTpDecoder::abandon(PendingIsoTpMessage& p) {
    // Only non-empty requests that never saw a flow control are kept. Everything else is dropped.
    // p is left moved-from and is overwritten or cleared by the caller.
    if (p.flowControlSeen || p.direction != MessageDirection::Request || p.payload.empty()) return;
    IsoTpMessage message;
    message.timestamp = p.timestamp;
    message.canId = p.canId;
    message.peerId = p.peerId;
    message.direction = p.direction;
    message.payload = std::move(p.payload);
    message.frameCount = p.frameCount;
    message.complete = false;
    message.frameIndices = std::move(p.frameIndices);
    message.extendedAddress = p.extendedAddress;
    messages.push_back(std::move(message));
}

std::vector<IsoTpMessage> IsoTpDecoder::takeMessages() {
    for (auto& [key, p] : pending) abandon(p);
    pending.clear();
    // The decoder's list is moved out, so this is called once per pass.
    return std::move(messages);
}

void IsoTpDecoder::appendMessage(IsoTpMessage message, uint64_t fallbackTime) {
    // The index is taken before the push so that a request entry can refer back to its message.
    const uint64_t index = messages.size();
    messages.push_back(std::move(message));
    IsoTpMessage& m = messages.back();
    if (m.payload.empty()) return;
    // For a multi-frame message, fallbackTime is the index of its completing frame, not of its
    // first frame.
    const int64_t t = m.timestamp ? secondsToMicros(*m.timestamp)
                                  : static_cast<int64_t>(std::min<uint64_t>(
                                        fallbackTime, std::numeric_limits<int64_t>::max()));
    const int64_t windowStart = satSub(t, kPairWindowUs);
    if (m.direction == MessageDirection::Request) {
        // An empty list is trivially in order, which resets the flag after an out-of-order
        // stretch.
        if (pendingRequests.empty()) pendingInTimeOrder = true;
        if (!pendingRequests.empty() && t < pendingRequests.back().timeMicros) pendingInTimeOrder = false;
        pendingRequests.push_back({m.payload[0], t, index});
        ++pendingPerService[m.payload[0]];
        const auto forget = [this](const PendingRequest& r) { --pendingPerService[r.serviceId]; };
        if (pendingInTimeOrder) {
            // Only a leading run can be older than the window.
            const auto kept = std::find_if(pendingRequests.begin(), pendingRequests.end(),
                                           [&](const PendingRequest& r) { return r.timeMicros >= windowStart; });
            std::for_each(pendingRequests.begin(), kept, forget);
            pendingRequests.erase(pendingRequests.begin(), kept);
        } else {
            std::erase_if(pendingRequests, [&](const PendingRequest& r) {
                if (r.timeMicros >= windowStart) return false;
                forget(r);
                return true;
            });
        }
        // Keeps the 200 entries at the end of the list.
        if (pendingRequests.size() > kMaxPendingRequests) {
            const auto kept = pendingRequests.end() - static_cast<long>(kMaxPendingRequests);
            std::for_each(pendingRequests.begin(), kept, forget);
            pendingRequests.erase(pendingRequests.begin(), kept);
        }
        return;
    }
    uint8_t service;
    // Service of an answer: 7F 22 31 refers to 0x22, and a positive 0x62 refers to 0x22 as well.
    // Anything below 0x40 is not paired.
    if (m.payload[0] == 0x7F) {
        if (m.payload.size() < 2) return;
        service = m.payload[1];
    } else if (m.payload[0] >= 0x40) {
        service = static_cast<uint8_t>(m.payload[0] - 0x40);
    } else {
        return;
    }
    // No pending request of this service means no walk is needed.
    if (pendingPerService[service] == 0) return;
    const auto partner = conventionalPartner(m.canId);
    const PendingRequest* best = nullptr;
    int64_t bestCost = 0;
    int64_t bestDiff = 0;
    // The walk runs from the newest request to the oldest.
    for (auto it = pendingRequests.rbegin(); it != pendingRequests.rend(); ++it) {
        // In time order every older request costs at least its time distance:
        // once that exceeds the best cost, none of them can win.
        if (best && pendingInTimeOrder && satSub(t, it->timeMicros) > bestCost) break;
        if (it->serviceId != service || it->timeMicros > t) continue;
        // Requests earlier than the window end the walk.
        if (it->timeMicros < windowStart) break;
        const uint32_t requestId = messages[it->messageIndex].canId;
        int64_t penalty;
        // Cost is the time gap plus a penalty. For a response on 0x7E8 at 1.000 s, a 0x7DF request
        // at 0.990 s costs 10000 + 20000 = 30000. A 0x7E0 request at 0.950 s costs 50000 + 0, so
        // the 0x7DF request wins.
        if (m.canId >= 0x7E8 && m.canId <= 0x7EF) {
            penalty = requestId == *partner ? 0 : (requestId == 0x7DF ? 20000 : 200000);
        } else if (partner) {
            penalty = requestId == *partner ? 0 : 200000;
        } else {
            penalty = 60000;
        }
        const int64_t diff = t - it->timeMicros;
        const int64_t cost = diff + penalty;
        // Equal cost goes to the smaller gap. A full tie keeps the one met first, which is the
        // newer request.
        if (!best || cost < bestCost || (cost == bestCost && diff < bestDiff)) {
            best = &*it;
            bestCost = cost;
            bestDiff = diff;
        }
    }
    if (!best) return;
    IsoTpMessage& request = messages[best->messageIndex];
    // A later answer to the same request overwrites the request's peer.
    m.peerId = request.canId;
    request.peerId = m.canId;
    // An ECU that answers "response pending" may take far longer than the
    // window; each such answer starts the request's window again, so the
    // final answer still finds it.
    if (m.payload.size() >= 3 && m.payload[0] == 0x7F && m.payload[2] == 0x78) restartWindow(*best, t);
}

void IsoTpDecoder::restartWindow(const PendingRequest& pending, int64_t t) {
    // Turns the pointer into the list back into an iterator for that same entry.
    const auto at = pendingRequests.begin() + (&pending - pendingRequests.data());
    if (!pendingInTimeOrder) {
        at->timeMicros = t;
        return;
    }
    // A list in time order stays so: the request moves to its new place.
    PendingRequest refreshed = *at;
    refreshed.timeMicros = t;
    // The entry is copied before erasing, since erasing invalidates the reference. upper_bound
    // then places it after any requests with the same time.
    pendingRequests.erase(at);
    const auto place = std::upper_bound(pendingRequests.begin(), pendingRequests.end(), t,
                                        [](int64_t time, const PendingRequest& r) { return time < r.timeMicros; });
    pendingRequests.insert(place, refreshed);
}

// A stable sort by time that needs no second list of messages: the order is
// found on (time, position) keys, then the messages move along its cycles.
void sortByTime(std::vector<IsoTpMessage>& messages) {
    // The index makes every key distinct, so sorting the pairs keeps equal times in their original
    // order.
    std::vector<std::pair<int64_t, size_t>> keys;
    keys.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) keys.emplace_back(messageTimeMicros(messages[i]), i);
    if (std::is_sorted(keys.begin(), keys.end())) return;
    std::sort(keys.begin(), keys.end());
    // keys[j].second: the position whose message belongs at j.
    for (size_t i = 0; i < keys.size(); ++i) {
        // Positions already in place are marked by keys[j].second == j. With the second fields
        // [2,0,1], the cycle from 0 moves m2 to 0 and m1 to 2, then puts the held m0 at 1.
        if (keys[i].second == i) continue;
        IsoTpMessage held = std::move(messages[i]);
        size_t j = i;
        while (true) {
            const size_t from = keys[j].second;
            keys[j].second = j;
            if (from == i) {
                messages[j] = std::move(held);
                break;
            }
            messages[j] = std::move(messages[from]);
            j = from;
        }
    }
}

}  // namespace

int32_t clampScore(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The payload byte is checked first. Identifiers decide only when it gives no answer. For example,
// 0x18DAF110 targets 0xF1 and so counts as a response.
MessageDirection isoTpDirection(const std::vector<uint8_t>& payload, uint32_t canId) {
    if (!payload.empty()) {
        const uint8_t b = payload[0];
        if (isResponseByte(b)) return MessageDirection::Response;
        if (isAcceptedService(b)) return MessageDirection::Request;
    }
    if (canId >= 0x7E8 && canId <= 0x7EF) return MessageDirection::Response;
    if ((canId & 0x1FFF0000u) == 0x18DA0000u) {
        const uint32_t target = (canId >> 8) & 0xFF;
        if (target == 0xF1 || target == 0xF2) return MessageDirection::Response;
    }
    return MessageDirection::Request;
}

// 0x18DA10F1 maps to 0x18DAF110. 0x7DF maps to 0x7E8, but 0x7E8 maps back to 0x7E0, not 0x7DF.
std::optional<uint32_t> conventionalPartner(uint32_t canId) {
    if (canId == 0x7DF) return 0x7E8;
    if (canId >= 0x7E0 && canId <= 0x7E7) return canId + 8;
    if (canId >= 0x7E8 && canId <= 0x7EF) return canId - 8;
    if ((canId & 0x1FFF0000u) == 0x18DA0000u) {
        const uint32_t target = (canId >> 8) & 0xFF;
        const uint32_t source = canId & 0xFF;
        return 0x18DA0000u | (source << 8) | target;
    }
    return std::nullopt;
}

DecodeResult decodeIsoTpMessages(const std::vector<TimedFrame>& frames, IsoTpAddressing addressing) {
    // Frames on TP2.0 channel identifiers stay out of ISO-TP decoding; decodeTp20Messages reads
    // them separately.
    const std::set<uint32_t> tp20Ids = tp20RelatedCanIds(frames);
    IsoTpDecoder decoder(addressing);
    decoder.reserve(frames.size());
    for (uint64_t i = 0; i < frames.size(); ++i) {
        const TimedFrame& frame = frames[i];
        if (frame.frame.length == 0 || tp20Ids.count(frame.frame.id)) continue;
        decoder.feed(frame, i);
    }
    DecodeResult result;
    result.addressing = addressing;
    result.messages = decoder.takeMessages();
    std::vector<IsoTpMessage> tp20 = decodeTp20Messages(frames);
    // TP2.0 messages join after pairing, so the decoder never pairs them; sortByTime interleaves
    // them with the rest.
    for (IsoTpMessage& m : tp20) result.messages.push_back(std::move(m));
    sortByTime(result.messages);
    return result;
}

}  // namespace karv::canlog
