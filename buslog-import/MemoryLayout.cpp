/*
 * Infers, as JSON block objects, the memory blocks an emulated ECU should accept from recorded
 * download traffic. chooseMemoryLayout tries three sources in turn. The first is uploads gathered
 * by collectTransferUploads, which walks a candidate's time-sorted messages and groups each listed
 * 0x34 request with the 0x36 data that follows, until 0x35, 0x37 or the next listed 0x34. The
 * second is the ranges of 0x34 requests, with lengths from their 0x74 answers; the third sums all
 * answered 0x36 payloads into one block at address 0. Each source also names the request hex
 * strings it explains, and these join the caller's handled set.
 */
#include "buslog-import/MemoryLayout.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "buslog-import/LogText.h"

namespace karv::canlog {

namespace {

// Reads count bytes big-endian from from, stopping at the buffer's end, so a short buffer yields
// only the bytes present: {0x12,0x34} read for 3 gives 0x1234.
uint64_t bigEndianRead(const Bytes& b, size_t from, size_t count) {
    uint64_t value = 0;
    for (size_t i = from; i < from + count && i < b.size(); ++i) value = (value << 8) | b[i];
    return value;
}

struct DownloadRange {
    uint64_t address = 0;
    uint64_t size = 0;
    size_t addressBytes = 0;
    size_t sizeBytes = 0;
};

std::optional<DownloadRange> rangeOf(const Bytes& request) {
    if (request.size() < 4 || request[0] != 0x34) return std::nullopt;
    // The format byte's low nibble is the address length and its high nibble the size length; 0x44
    // needs 3 + 4 + 4 = 11 bytes, with the address in bytes 3 to 6 and the size in bytes 7 to 10.
    const size_t a = request[2] & 0x0F;
    const size_t s = request[2] >> 4;
    if (a == 0 || s == 0 || 3 + a + s > request.size()) return std::nullopt;
    return DownloadRange{bigEndianRead(request, 3, a), bigEndianRead(request, 3 + a, s), a, s};
}

std::optional<uint64_t> blockLengthByFormat(const Bytes& answer) {
    if (answer.size() < 2 || answer[0] != 0x74) return std::nullopt;
    const uint8_t f = answer[1];
    // A format of 0x10 or more holds the length count in its high nibble, and a smaller one is the
    // count itself; 0x20 reads bytes 2 and 3, while 0x00 reads everything after the format byte.
    const size_t n = f >= 0x10 ? f >> 4 : f;
    if (n == 0) {
        if (answer.size() == 2) return std::nullopt;
        return bigEndianRead(answer, 2, answer.size() - 2);
    }
    if (answer.size() < n + 2) return std::nullopt;
    return bigEndianRead(answer, 2, n);
}

// Reads everything after the first byte, format byte included, as one number:
// {0x74,0x20,0x01,0x00} gives 0x200100.
uint64_t blockLengthPlain(const Bytes& answer) { return bigEndianRead(answer, 1, answer.size() - 1); }

nlohmann::json block(size_t n, const std::string& address, const std::string& size, const std::string& mtu) {
    // Blocks are numbered from 1, and the name repeats the id without its first two characters.
    const std::string id = formatJsonHex(static_cast<uint32_t>(n), 2);
    return {{"id", id}, {"name", "MemoryBlock_" + id.substr(2)}, {"address", address}, {"size", size}, {"mtu", mtu}};
}

// The recorded ECU took this download without asking for an erase first, so
// the emulated one must too: its blocks start out not erased.
void markAccepted(nlohmann::json& block) { block["skipEraseCheck"] = true; }

bool isEmptyLayout(const nlohmann::json& layout) { return layout.is_null() || layout.empty(); }

}  // namespace

// Keeps complete, non-empty messages on the candidate's request or response id; a peer id or
// extended address is compared only when both sides have one. The stable sort keeps log order
// among equal times.
std::vector<const IsoTpMessage*> candidateMessages(const ConversationCandidate& candidate,
                                                   const std::vector<IsoTpMessage>* messages) {
    std::vector<const IsoTpMessage*> selected;
    if (!messages) return selected;
    for (const IsoTpMessage& m : *messages) {
        if (!m.complete || m.payload.empty()) continue;
        if (candidate.extendedAddress && m.extendedAddress && *candidate.extendedAddress != *m.extendedAddress) continue;
        if (m.direction == MessageDirection::Request) {
            if (m.canId != candidate.requestId) continue;
            if (m.peerId && *m.peerId != candidate.responseId) continue;
        } else {
            if (m.canId != candidate.responseId) continue;
            if (m.peerId && *m.peerId != candidate.requestId) continue;
        }
        selected.push_back(&m);
    }
    std::stable_sort(selected.begin(), selected.end(), [](const IsoTpMessage* a, const IsoTpMessage* b) {
        return messageTimeMicros(*a) < messageTimeMicros(*b);
    });
    return selected;
}

std::vector<TransferUpload> collectTransferUploads(const ConversationCandidate& candidate,
                                                   const std::vector<IsoTpMessage>* messages) {
    std::vector<TransferUpload> uploads;
    if (!messages || messages->empty()) return uploads;
    const std::vector<const IsoTpMessage*> selected = candidateMessages(candidate, messages);
    // Transfer data starts after one byte for kwp or tp20 candidates and after two otherwise:
    // {0x36,0x01,0xAA,0xBB} adds 0xAA 0xBB and a chunk of 2.
    const size_t header = (toLower(candidate.protocolHint) == "kwp" || candidate.tp20) ? 1 : 2;
    std::optional<TransferUpload> current;
    auto flush = [&] {
        // An upload without data is dropped, so a download that moved no bytes leaves no block.
        if (current && !current->data.empty()) uploads.push_back(std::move(*current));
        current.reset();
    };
    for (const IsoTpMessage* m : selected) {
        const Bytes& p = m->payload;
        if (m->direction == MessageDirection::Request) {
            const std::string text = bytesToHex(p);
            const bool listed = candidate.requests.count(text) > 0;
            // p is never empty here, since candidateMessages drops empty payloads. Only requests
            // listed in candidate.requests open or feed an upload; 0x35 always ends one, and 0x37
            // ends one whether listed or not.
            switch (p[0]) {
                case 0x34:
                    if (listed) {
                        flush();
                        current = TransferUpload{};
                        current->requestTexts.insert(text);
                        // A zero size in the request is ignored, and the upload then has no range
                        // from the request.
                        if (const auto range = rangeOf(p); range && range->size != 0) {
                            current->address = range->address;
                            current->size = range->size;
                            current->rangeFromRequest = true;
                        }
                    }
                    break;
                case 0x35:
                    flush();
                    break;
                case 0x36:
                    if (listed && current) {
                        current->requestTexts.insert(text);
                        if (p.size() > header) {
                            current->data.insert(current->data.end(), p.begin() + static_cast<long>(header), p.end());
                            current->largestChunk = std::max<uint64_t>(current->largestChunk, p.size() - header);
                        }
                    }
                    break;
                case 0x37:
                    if (current) {
                        if (listed) current->requestTexts.insert(text);
                        flush();
                    }
                    break;
                default:
                    break;
            }
        } else if (current && p.size() >= 2 && p[0] == 0x74) {
            current->accepted = true;
            std::optional<uint64_t> value;
            // The format-based length is tried only when the request gave a range. Otherwise, or
            // when it is unreadable, the whole tail is read plainly, and a zero is ignored.
            if (current->rangeFromRequest) value = blockLengthByFormat(p);
            if (value) {
                current->maxBlockLength = std::max(current->maxBlockLength, *value);
            } else {
                const uint64_t plain = blockLengthPlain(p);
                if (plain != 0) current->maxBlockLength = std::max(current->maxBlockLength, plain);
            }
        }
    }
    flush();
    return uploads;
}

MemoryLayoutInference memoryLayoutFromTransferUploads(const std::vector<TransferUpload>& uploads) {
    MemoryLayoutInference inference;
    for (const TransferUpload& u : uploads) {
        if (u.data.empty()) continue;
        const size_t n = inference.layout.size() + 1;
        // Size comes from the request's range when there was one, and otherwise from the bytes
        // collected. mtu is the larger of the biggest chunk and the block length, e.g. 0xFFE and
        // 0x1000 give 0x1000.
        nlohmann::json b = block(n, formatJsonHex64(u.address, 8),
                                 formatJsonHex64(u.rangeFromRequest ? u.size : u.data.size(), 8),
                                 formatJsonHex64(std::max(u.largestChunk, u.maxBlockLength), 0));
        if (!u.artifactPath.empty()) b["fileToCompareWith"] = u.artifactPath;
        if (u.accepted) markAccepted(b);
        inference.layout.push_back(std::move(b));
        inference.handledRequests.insert(u.requestTexts.begin(), u.requestTexts.end());
    }
    return inference;
}

MemoryLayoutInference inferUdsMemoryLayout(const std::vector<RequestEntry>& entries) {
    MemoryLayoutInference inference;
    std::set<std::tuple<uint64_t, uint64_t, uint64_t>> emitted;
    for (const RequestEntry& e : entries) {
        const auto range = rangeOf(e.request);
        if (!range || range->size == 0) continue;
        std::optional<uint64_t> value;
        // The first response whose length parses is used; a request with no usable length, or a
        // zero one, gives no block.
        for (const Bytes& r : e.responses) {
            value = blockLengthByFormat(r);
            if (value) break;
        }
        if (!value || *value == 0) continue;
        const auto triple = std::make_tuple(range->address, range->size, *value);
        // A repeat of the same address, size and length adds no block, but its request still
        // counts as handled.
        if (emitted.count(triple)) {
            inference.handledRequests.insert(e.requestHex);
            continue;
        }
        emitted.insert(triple);
        inference.layout.push_back(block(inference.layout.size() + 1,
                                         formatJsonHex64(range->address, 2 * range->addressBytes),
                                         formatJsonHex64(range->size, 2 * range->sizeBytes), formatJsonHex64(*value, 0)));
        markAccepted(inference.layout.back());
        inference.handledRequests.insert(e.requestHex);
    }
    return inference;
}

MemoryLayoutInference inferMemoryLayoutFromTransferTraffic(const std::vector<RequestEntry>& entries,
                                                           const std::set<std::string>& handled) {
    MemoryLayoutInference inference;
    for (const RequestEntry& e : entries) {
        // If the caller already handled any 0x34 request, this fallback gives nothing.
        if (handled.count(e.requestHex) && e.request[0] == 0x34) return inference;
    }
    auto answered = [](const RequestEntry& e, uint8_t positive) {
        return std::any_of(e.responses.begin(), e.responses.end(),
                           [&](const Bytes& r) { return !r.empty() && r[0] == positive; });
    };
    std::vector<const RequestEntry*> transfers;
    std::vector<const RequestEntry*> downloads;
    for (const RequestEntry& e : entries) {
        if (e.request[0] == 0x36 && answered(e, 0x76)) transfers.push_back(&e);
        if (e.request[0] == 0x34 && answered(e, 0x74)) downloads.push_back(&e);
    }
    // Needs at least one answered 0x36 and at most one answered 0x34.
    if (transfers.empty() || downloads.size() > 1) return inference;
    uint64_t total = 0;
    uint64_t chunk = 0;
    for (const RequestEntry* e : transfers) {
        // Each transfer adds its payload minus the first byte: three 0x102-byte requests give a
        // total of 0x303 and a chunk of 0x101.
        total += e->request.size() - 1;
        chunk = std::max<uint64_t>(chunk, e->request.size() - 1);
    }
    uint64_t blockLength = 0;
    if (total != 0 && !downloads.empty()) {
        for (const Bytes& r : downloads.front()->responses) {
            if (r.size() < 2 || r[0] != 0x74) continue;
            const uint64_t value = blockLengthPlain(r);
            // Only a plain length from 1 to 0xFFFFFF is taken, and only then is the download
            // request marked handled.
            if (value >= 1 && value <= 0xFFFFFF) {
                blockLength = value;
                inference.handledRequests.insert(downloads.front()->requestHex);
                break;
            }
        }
    }
    for (const RequestEntry* e : transfers) inference.handledRequests.insert(e->requestHex);
    for (const RequestEntry& e : entries) {
        // An exit request counts as handled only when it is the single byte 0x37 and every answer
        // is exactly 0x77.
        if (e.request.size() == 1 && e.request[0] == 0x37 && !e.responses.empty() &&
            std::all_of(e.responses.begin(), e.responses.end(), [](const Bytes& r) { return r == Bytes{0x77}; })) {
            inference.handledRequests.insert(e.requestHex);
        }
    }
    inference.layout.push_back(block(1, formatJsonHex64(0, 8), formatJsonHex64(total, 8),
                                     formatJsonHex64(std::max(chunk, blockLength), 0)));
    if (!downloads.empty()) markAccepted(inference.layout.back());
    return inference;
}

nlohmann::json chooseMemoryLayout(const std::vector<TransferUpload>& uploads, const std::vector<RequestEntry>& entries,
                                  std::set<std::string>& handled) {
    MemoryLayoutInference inference = memoryLayoutFromTransferUploads(uploads);
    // Each source is tried only when the one before gave an empty layout. The third sees handled
    // as the caller passed it, because results are merged only afterwards.
    if (isEmptyLayout(inference.layout)) inference = inferUdsMemoryLayout(entries);
    if (isEmptyLayout(inference.layout)) inference = inferMemoryLayoutFromTransferTraffic(entries, handled);
    handled.insert(inference.handledRequests.begin(), inference.handledRequests.end());
    if (!inference.layout.is_array()) return nlohmann::json::array();
    return inference.layout;
}

}  // namespace karv::canlog
