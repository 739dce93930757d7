// Memory access, block transfers and actions of the KWP2000 engine.
#include <algorithm>
#include <utility>

#include "model/kwp/KWPEngineDetail.h"
#include "model/kwp/KWPSession.h"

namespace karv {

using kwp_detail::bigEndian;
using kwp_detail::Bytes;
using kwp_detail::formatRefused;
using kwp_detail::negative;

namespace {

// Makes the block's contents cover [0, end): 0xFF for every byte never written.
void materialise(KWPMemoryBlock& block, uint64_t end) {
    // Empty contents first take the full block size; the resize then matters only when end lies
    // past the current contents, which are never shortened.
    if (block.contents.empty()) {
        block.contents.assign(block.size, 0xFF);
    }
    if (block.contents.size() < end) {
        block.contents.resize(end, 0xFF);
    }
}

// Drops every block's pending download, upload and retry memory, so starting one transfer abandons
// any other; block counters are left for the caller to set.
void clearTransferState(std::vector<KWPMemoryBlock>& blocks) {
    for (KWPMemoryBlock& block : blocks) {
        block.download.reset();
        block.upload.reset();
        block.uploadRemaining.reset();
        block.hasLast = false;
        block.lastData.clear();
        block.lastResponse.clear();
    }
}

void advanceCounter(KWPMemoryBlock& block) {
    // Example: after 255 the counter becomes 0, not 1.
    block.nextBlockCounter = block.nextBlockCounter == 255 ? 0 : static_cast<uint16_t>(block.nextBlockCounter + 1);
}

Bytes mtuBytes(uint16_t mtu) { return Bytes{static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu & 0xFF)}; }

// The block that a full requestDownload or requestUpload names by its exact
// address and size (format byte at position 2), or the negative response code
// that refuses the request: 13 for a malformed request, 31 for no such block.
struct NamedBlock {
    std::optional<size_t> index;
    uint8_t refusal = 0;
};

NamedBlock blockNamedExactly(std::vector<KWPMemoryBlock> const& blocks, Bytes const& request) {
    // Callers pass at least 5 bytes, so the format byte exists.
    uint8_t const format = request[2];
    if (formatRefused(format)) {
        return {std::nullopt, 0x13};
    }
    size_t const addressBytes = format & 0x0F;
    size_t const sizeBytes = format >> 4;
    // Example: 34 00 24 00 01 00 00 00 40 has format 24, four address and two size bytes, so 3 + 4
    // + 2 = 9 bytes, naming a block at 0x10000 of 0x40 bytes.
    if (request.size() != 3 + addressBytes + sizeBytes) {
        return {std::nullopt, 0x13};
    }
    std::optional<uint64_t> const address = bigEndian(request, 3, addressBytes);
    std::optional<uint64_t> const size = bigEndian(request, 3 + addressBytes, sizeBytes);
    // An address or size too wide for 64 bits matches no block and gives 31.
    for (size_t i = 0; address && size && i < blocks.size(); ++i) {
        if (blocks[i].address == *address && blocks[i].size == *size) {
            return {i, 0};
        }
    }
    return {std::nullopt, 0x31};
}

// True when `count` more bytes keep a download within its block.
bool fitsBlock(KWPMemoryBlock const& block, size_t count) {
    // Compares by subtraction so a large count cannot overflow.
    size_t const have = block.download ? block.download->size() : 0;
    return have <= block.size && count <= block.size - have;
}

}  // namespace

// Blocks are tried in layout order, so where blocks overlap the earlier one wins.
std::optional<size_t> KWPSession::blockContaining(uint64_t address, uint64_t length) const {
    for (size_t i = 0; i < memoryLayout.size(); ++i) {
        KWPMemoryBlock const& block = memoryLayout[i];
        // address <= a and a + n <= address + size, without overflow.
        if (address >= block.address && length <= block.size && address - block.address <= block.size - length) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> KWPSession::readMemoryByAddress(Bytes const& request) {
    // Fixed form: service id, three address bytes and one size byte, so one read returns at most
    // 255 bytes. Example: 23 00 10 00 04 reads four bytes at 0x1000 and answers 63 and those
    // bytes.
    if (request.size() != 5) {
        return negative(0x23, 0x13);
    }
    uint64_t const size = request[4];
    if (size == 0) {
        return negative(0x23, 0x31);
    }
    uint64_t const address = (uint64_t{request[1]} << 16) | (uint64_t{request[2]} << 8) | request[3];
    std::optional<size_t> const index = blockContaining(address, size);
    if (!index) {
        return negative(0x23, 0x31);
    }
    KWPMemoryBlock& block = memoryLayout[*index];
    uint64_t const offset = address - block.address;
    materialise(block, offset + size);
    Bytes answer{0x63};
    auto const begin = block.contents.begin() + static_cast<std::ptrdiff_t>(offset);
    answer.insert(answer.end(), begin, begin + static_cast<std::ptrdiff_t>(size));
    return answer;
}

// Format byte at position 1; the size must equal the number of data bytes that follow, and the
// answer echoes the address and size bytes.
std::vector<uint8_t> KWPSession::writeMemoryByAddress(Bytes const& request) {
    if (request.size() < 5) {
        return negative(0x3D, 0x13);
    }
    uint8_t const format = request[1];
    if (formatRefused(format)) {
        return negative(0x3D, 0x13);
    }
    size_t const addressBytes = format & 0x0F;
    size_t const sizeBytes = format >> 4;
    size_t const header = 2 + addressBytes + sizeBytes;
    if (request.size() < header) {
        return negative(0x3D, 0x13);
    }
    std::optional<uint64_t> const address = bigEndian(request, 2, addressBytes);
    std::optional<uint64_t> const size = bigEndian(request, 2 + addressBytes, sizeBytes);
    size_t const dataLength = request.size() - header;
    if (!size || *size == 0 || *size != dataLength) {
        return negative(0x3D, 0x13);
    }
    std::optional<size_t> const index = address ? blockContaining(*address, *size) : std::nullopt;
    if (!index) {
        return negative(0x3D, 0x31);
    }
    KWPMemoryBlock& block = memoryLayout[*index];
    uint64_t const offset = *address - block.address;
    materialise(block, offset + *size);
    std::copy(request.begin() + static_cast<std::ptrdiff_t>(header), request.end(),
              block.contents.begin() + static_cast<std::ptrdiff_t>(offset));
    Bytes answer{0x7D};
    answer.insert(answer.end(), request.begin() + 2, request.begin() + static_cast<std::ptrdiff_t>(header));
    return answer;
}

std::vector<uint8_t> KWPSession::requestDownload(Bytes const& request) {
    // Both download and upload are refused with 80 in the default session.
    if (activeSession == defaultSession) {
        return negative(0x34, 0x80);
    }
    std::optional<size_t> index;
    // The short form is exactly 34 00 and takes the selected memory block, or the first block when
    // none is selected; a selected id that matches no block gives 31.
    bool const shortForm = request.size() < 5;
    if (shortForm) {
        if (request.size() != 2 || request[1] != 0x00) {
            return negative(0x34, 0x13);
        }
        if (selectedMemoryBlock) {
            for (size_t i = 0; i < memoryLayout.size(); ++i) {
                if (memoryLayout[i].id == *selectedMemoryBlock) {
                    index = i;
                    break;
                }
            }
        } else if (!memoryLayout.empty()) {
            index = 0;
        }
    } else {
        // At most 3 header bytes plus 15 address and 15 size bytes, which the format nibbles
        // allow.
        if (request.size() > 33) {
            return negative(0x34, 0x13);
        }
        NamedBlock const named = blockNamedExactly(memoryLayout, request);
        if (!named.index) {
            return negative(0x34, named.refusal);
        }
        index = named.index;
    }
    if (!index) {
        return negative(0x34, 0x31);
    }
    KWPMemoryBlock& block = memoryLayout[*index];
    // A block must have been erased first unless skipEraseCheck is set, else 22.
    if (!block.erased && !block.skipEraseCheck) {
        return negative(0x34, 0x22);
    }
    clearTransferState(memoryLayout);
    block.download = Bytes{};
    block.nextBlockCounter = 1;
    activeTransfer = *index;
    // The short form carries no counter in TransferData and its answers echo a two-byte running
    // count; the full form uses one-byte counters starting at 1.
    transferUsesBlockCounter = !shortForm;
    transferCounterWidth = shortForm ? 2 : 1;
    Bytes answer{0x74};
    // Example: the full form answers 74 20 then the mtu, 01 00 for 256; the short form answers 74
    // 01 00.
    if (!shortForm) {
        answer.push_back(0x20);
    }
    Bytes const mtu = mtuBytes(block.mtu);
    answer.insert(answer.end(), mtu.begin(), mtu.end());
    return answer;
}

std::vector<uint8_t> KWPSession::requestUpload(Bytes const& request) {
    if (activeSession == defaultSession) {
        return negative(0x35, 0x80);
    }
    if (request.size() < 5 || request.size() > 33) {
        return negative(0x35, 0x13);
    }
    NamedBlock const named = blockNamedExactly(memoryLayout, request);
    if (!named.index) {
        return negative(0x35, named.refusal);
    }
    clearTransferState(memoryLayout);
    KWPMemoryBlock& block = memoryLayout[*named.index];
    activeTransfer = *named.index;
    // A never-written block is uploaded as size bytes of 0xFF counted down without copying;
    // otherwise a copy of its contents is served, unaffected by later writes.
    if (block.contents.empty()) {
        block.uploadRemaining = block.size;
    } else {
        block.upload = block.contents;
    }
    block.nextBlockCounter = 1;
    transferUsesBlockCounter = true;
    transferCounterWidth = 1;
    Bytes answer{0x75, 0x20};
    Bytes const mtu = mtuBytes(block.mtu);
    answer.insert(answer.end(), mtu.begin(), mtu.end());
    return answer;
}

std::vector<TimedResponse> KWPSession::transferDataResponses(std::vector<uint8_t> const& request) {
    // The active block's delay, clamped to INT32_MAX for the signed delay argument.
    uint32_t const delay = activeTransfer && *activeTransfer < memoryLayout.size()
                               ? memoryLayout[*activeTransfer].transferDataDelayMs
                               : 0;
    uint8_t const serviceId = request.empty() ? uint8_t{0x36} : request[0];
    Bytes answer = transferData(request);
    return delayedResponses(serviceId, std::move(answer),
                            static_cast<int32_t>(std::min<uint32_t>(delay, INT32_MAX)));
}

std::vector<uint8_t> KWPSession::transferData(Bytes const& request) {
    size_t const minimum = transferUsesBlockCounter ? 3 : 2;
    // Without an active transfer, a request long enough to be valid gets 22 and a shorter one 13.
    if (!activeTransfer || *activeTransfer >= memoryLayout.size()) {
        return negative(0x36, request.size() >= minimum ? 0x22 : 0x13);
    }
    if (request.size() < minimum) {
        return negative(0x36, 0x13);
    }
    KWPMemoryBlock& block = memoryLayout[*activeTransfer];
    if (!block.download && !block.upload && !block.uploadRemaining) {
        return negative(0x36, 0x22);
    }

    // Short-form download: every byte after the service id is data, and the answer counts accepted
    // requests from 1 without wrapping at 255. Example: the third request answers 76 00 03.
    if (!transferUsesBlockCounter) {
        Bytes const data(request.begin() + 1, request.end());
        if (!block.download) {
            return negative(0x36, 0x22);
        }
        // A download never grows past its block.
        if (!fitsBlock(block, data.size())) {
            return negative(0x36, 0x72);
        }
        block.download->insert(block.download->end(), data.begin(), data.end());
        Bytes answer{0x76};
        if (transferCounterWidth >= 2) {
            answer.push_back(static_cast<uint8_t>(block.nextBlockCounter >> 8));
        }
        answer.push_back(static_cast<uint8_t>(block.nextBlockCounter & 0xFF));
        block.nextBlockCounter = static_cast<uint16_t>(block.nextBlockCounter + 1);
        return answer;
    }

    uint8_t const counter = request[1];
    if (block.upload) {
        Bytes const& upload = *block.upload;
        // Example: with mtu 256, counter 3 returns bytes 0x200 to 0x2FF of the copy, fewer at its
        // end, and a start exactly at the end returns an empty block.
        if (counter != (block.nextBlockCounter & 0xFF) || counter == 0) {
            return negative(0x36, 0x73);
        }
        uint64_t const start = static_cast<uint64_t>(counter - 1) * block.mtu;
        if (start > upload.size()) {
            return negative(0x36, 0x73);
        }
        uint64_t const end = std::min<uint64_t>(static_cast<uint64_t>(counter) * block.mtu, upload.size());
        Bytes answer{0x76, counter};
        answer.insert(answer.end(), upload.begin() + static_cast<std::ptrdiff_t>(start),
                      upload.begin() + static_cast<std::ptrdiff_t>(end));
        advanceCounter(block);
        return answer;
    }
    if (block.uploadRemaining) {
        // Each request returns up to mtu bytes of 0xFF until the count reaches 0; after that
        // requests still succeed with 76 and the counter alone.
        if (counter != block.nextBlockCounter) {
            return negative(0x36, 0x73);
        }
        uint64_t const count = std::min<uint64_t>(*block.uploadRemaining, block.mtu);
        Bytes answer{0x76, counter};
        answer.insert(answer.end(), count, 0xFF);
        *block.uploadRemaining -= count;
        advanceCounter(block);
        return answer;
    }

    Bytes const data(request.begin() + 2, request.end());
    // A repeat of the last accepted counter with the same data is answered again without
    // appending; the same counter with other data is 73.
    if (block.hasLast && counter == block.lastCounter) {
        if (data == block.lastData && !block.lastResponse.empty()) {
            Bytes answer{0x76};
            answer.insert(answer.end(), block.lastResponse.begin(), block.lastResponse.end());
            return answer;
        }
        return negative(0x36, 0x73);
    }
    if (counter != block.nextBlockCounter) {
        return negative(0x36, 0x73);
    }
    // A download never grows past its block.
    if (!fitsBlock(block, data.size())) {
        return negative(0x36, 0x72);
    }
    block.download->insert(block.download->end(), data.begin(), data.end());
    block.lastCounter = counter;
    block.hasLast = true;
    block.lastData = data;
    // Only the counter is kept, so a repeat answers 76 and the counter.
    block.lastResponse = Bytes{counter};
    advanceCounter(block);
    return Bytes{0x76, counter};
}

// A download must fill its block exactly unless skipSizeCheck is set; it then becomes the contents
// and the block counts as no longer erased. An upload copy may end at any point, a generated 0xFF
// upload only once all its bytes were sent.
std::vector<uint8_t> KWPSession::requestTransferExit() {
    if (!activeTransfer || *activeTransfer >= memoryLayout.size()) {
        return negative(0x37, 0x22);
    }
    KWPMemoryBlock& block = memoryLayout[*activeTransfer];
    if (!block.download) {
        if (block.upload) {
            block.upload.reset();
        } else if (block.uploadRemaining && *block.uploadRemaining == 0) {
            block.uploadRemaining.reset();
        } else {
            return negative(0x37, 0x22);
        }
    } else {
        // Example: a 0x40-byte block with 0x30 bytes downloaded gives 7F 37 72 and the transfer
        // stays open.
        if (!block.skipSizeCheck && block.download->size() != block.size) {
            return negative(0x37, 0x72);
        }
        block.contents = std::move(*block.download);
        block.download.reset();
        block.erased = false;
    }
    block.hasLast = false;
    block.lastData.clear();
    block.lastResponse.clear();
    activeTransfer.reset();
    return Bytes{0x77};
}

// Marks the block erased so requestDownload accepts it and drops its pending download or upload; a
// transfer on this block ends, while one on another block continues.
void KWPSession::eraseBlock(size_t index) {
    KWPMemoryBlock& block = memoryLayout[index];
    block.erased = true;
    block.download.reset();
    block.upload.reset();
    block.nextBlockCounter = 0;
    block.hasLast = false;
    block.lastData.clear();
    block.lastResponse.clear();
    if (activeTransfer && *activeTransfer == index) {
        activeTransfer.reset();
    }
}

// Actions apply in list order, so a select followed by an eraseSelected in the same list erases
// the newly selected block; ids match the first block carrying them.
void KWPSession::applyCustomServiceActions(std::vector<KWPAction> const& actions) {
    auto const firstBlockWithId = [this](uint32_t id) -> std::optional<size_t> {
        for (size_t i = 0; i < memoryLayout.size(); ++i) {
            if (memoryLayout[i].id == id) {
                return i;
            }
        }
        return std::nullopt;
    };
    for (KWPAction const& action : actions) {
        switch (action.kind) {
            // Only the ids present in the action change, and the ECU reads them afresh for its
            // next frame.
            case KWPAction::setArbitration:
                if (action.requestId) {
                    requestId = *action.requestId;
                }
                if (action.replyId) {
                    replyId = *action.replyId;
                }
                if (action.auxiliaryIds) {
                    auxiliaryIds = *action.auxiliaryIds;
                }
                break;
            case KWPAction::selectMemoryBlock:
                if (action.memoryBlockId) {
                    selectedMemoryBlock = *action.memoryBlockId;
                }
                break;
            case KWPAction::eraseSelectedMemoryBlock:
                if (selectedMemoryBlock) {
                    if (auto index = firstBlockWithId(*selectedMemoryBlock)) {
                        eraseBlock(*index);
                    }
                }
                break;
            case KWPAction::eraseMemoryBlock:
                if (action.memoryBlockId) {
                    if (auto index = firstBlockWithId(*action.memoryBlockId)) {
                        eraseBlock(*index);
                    }
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace karv
