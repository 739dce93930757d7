/*
 * Implements the memory services of the UDS session against the blocks of memoryLayout: read and
 * write by address, request download or upload, transfer data and transfer exit. A read or write
 * by address may cover any range inside one block, but a transfer must name a block's exact
 * address and size. requestTransfer points activeTransfer at one block and sets up its download or
 * upload buffers. transferData then moves data in chunks of at most mtu bytes under a block
 * sequence counter. requestTransferExit commits or checks the result and clears activeTransfer.
 * Block contents are filled with 0xFF the first time they are touched.
 */
#include <algorithm>

#include "model/uds/UDSEngineDetail.h"
#include "model/uds/UDSSession.h"

namespace karv {

using namespace uds_detail;

namespace {

constexpr uint64_t maxAddressedLength = 0xFFE;  // a read or write moves 1 to 4094 bytes
// Largest block mtu that requestTransfer accepts; its answer carries the mtu as two bytes after a
// 0x20 length format.
constexpr uint16_t maxTransferMtu = 0x0FFF;

// Length of a read or write by address up to its data: service id, format
// byte (low nibble address bytes, high nibble size bytes), address, size.
size_t addressedHeaderLength(std::vector<uint8_t> const& request) {
    // Example: format byte 0x24 gives 2 + 4 address bytes + 2 size bytes = 8. The caller must have
    // checked that request[1] exists.
    return 2 + (request[1] & 0x0F) + (request[1] >> 4);
}

struct AddressedRange {
    uint64_t address = 0;
    uint64_t size = 0;
};

// The address and size after the format byte of a request at least
// addressedHeaderLength long. Nothing (the request is out of range) without
// size bytes, for a field that does not fit in 64 bits, or for a size
// outside 1 to 4094.
std::optional<AddressedRange> addressedRange(std::vector<uint8_t> const& request) {
    size_t const addressLength = request[1] & 0x0F;
    size_t const sizeLength = request[1] >> 4;
    // A size field of zero bytes would read as size 0, so it is refused here before the range
    // checks.
    if (sizeLength == 0) {
        return std::nullopt;
    }
    std::optional<uint64_t> const address = readBigEndian(request, 2, addressLength);
    std::optional<uint64_t> const size = readBigEndian(request, 2 + addressLength, sizeLength);
    // Example: format 0x12 with size bytes 0x0F 0xFF gives 4095, one past maxAddressedLength, so
    // the request is out of range.
    if (!address || !size || *size < 1 || *size > maxAddressedLength) {
        return std::nullopt;
    }
    return AddressedRange{*address, *size};
}

// Applies the memory contents rule to [address, address + size) of the block
// holding it and gives where that range starts in the block's contents.
std::vector<uint8_t>::iterator touchedRange(UDSMemoryBlock& block, uint64_t address, uint64_t size) {
    // The callers first check the range with containingBlock, so the offset cannot underflow and
    // offset + size stays within block.size.
    uint64_t const offset = address - block.address;
    touchMemoryContents(block, offset, size);
    return block.contents.begin() + static_cast<std::ptrdiff_t>(offset);
}

}  // namespace

// Drops the download and upload of every block, along with the last counter, data and answer kept
// for repeating a transfer step; contents, erased flags and nextBlockCounter are left as they are.
void clearTransferState(std::vector<UDSMemoryBlock>& blocks) {
    for (UDSMemoryBlock& block : blocks) {
        block.download.reset();
        block.upload.reset();
        block.uploadRemaining.reset();
        block.lastCounter.reset();
        block.lastData.clear();
        block.lastResponse.clear();
    }
}

void touchMemoryContents(UDSMemoryBlock& block, uint64_t offset, uint64_t length) {
    // An untouched block keeps empty contents; the first access fills its full configured size
    // with 0xFF.
    if (block.contents.empty()) {
        block.contents.assign(static_cast<size_t>(block.size), 0xFF);
    }
    uint64_t const end = offset + length;
    // Contents may be shorter than block.size, for instance after a download committed with
    // skipSizeCheck, so the touched range is padded with 0xFF up to its end.
    if (block.contents.size() < end) {
        block.contents.resize(static_cast<size_t>(end), 0xFF);
    }
}

// Index of the first block in memoryLayout that wholly holds [start, start + length). Example: a
// block at 0x1000 of size 0x100 holds start 0x10F0 with length 0x10 (offset 0xF0 equals 0x100 -
// 0x10), but not with length 0x11.
std::optional<size_t> UDSSession::containingBlock(uint64_t start, uint64_t length) const {
    for (size_t i = 0; i < memoryLayout.size(); ++i) {
        UDSMemoryBlock const& block = memoryLayout[i];
        // Compared as offsets so that no sum can wrap around.
        if (block.address <= start && length <= block.size && start - block.address <= block.size - length) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> UDSSession::readMemoryByAddress(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x23;
    // The four-byte minimum makes request[1] readable before the header length is computed; a read
    // carries no data, so its length must equal the header exactly.
    if (request.size() < 4 || request.size() != addressedHeaderLength(request)) {
        return negative(sid, incorrectMessageLength);
    }
    std::optional<AddressedRange> const range = addressedRange(request);
    if (!range) {
        return negative(sid, requestOutOfRange);
    }
    std::optional<size_t> const index = containingBlock(range->address, range->size);
    if (!index) {
        return negative(sid, requestOutOfRange);
    }
    auto const first = touchedRange(memoryLayout[*index], range->address, range->size);
    // The positive answer is 0x63 followed by exactly size bytes of the block's contents.
    std::vector<uint8_t> answer{0x63};
    answer.insert(answer.end(), first, first + static_cast<std::ptrdiff_t>(range->size));
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::writeMemoryByAddress(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x3D;
    // A write needs the sid, the format byte, at least one address byte, one size byte and one
    // data byte, so it must be longer than four bytes.
    if (request.size() <= 4) {
        return negative(sid, incorrectMessageLength);
    }
    size_t const header = addressedHeaderLength(request);
    if (request.size() < header) {
        return negative(sid, incorrectMessageLength);
    }
    std::optional<AddressedRange> const range = addressedRange(request);
    if (!range) {
        return negative(sid, requestOutOfRange);
    }
    // The size field must match, byte for byte, the data that follows the header.
    if (range->size != request.size() - header) {
        return negative(sid, incorrectMessageLength);
    }
    std::optional<size_t> const index = containingBlock(range->address, range->size);
    if (!index) {
        return negative(sid, requestOutOfRange);
    }
    std::copy(request.begin() + static_cast<std::ptrdiff_t>(header), request.end(),
              touchedRange(memoryLayout[*index], range->address, range->size));
    std::vector<uint8_t> answer{0x7D};
    // The positive answer echoes the format byte, address and size, but not the data.
    answer.insert(answer.end(), request.begin() + 1, request.begin() + static_cast<std::ptrdiff_t>(header));
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::requestTransfer(std::vector<uint8_t> const& request) {
    // Serves both 0x34 (download) and 0x35 (upload). request[1] is the data format byte and is not
    // read; request[2] holds the address and size lengths.
    uint8_t const sid = request[0];
    bool const isDownload = sid == 0x34;
    if (activeSession == defaultSession) {
        return negative(sid, serviceNotSupportedInActiveSession);
    }
    // The bounds follow from the two nibbles: at most 3 + 15 + 15 = 33 bytes.
    if (request.size() < 5 || request.size() > 33) {
        return negative(sid, incorrectMessageLength);
    }
    size_t const addressLength = request[2] & 0x0F;
    size_t const sizeLength = request[2] >> 4;
    if (request.size() != 3 + addressLength + sizeLength) {
        return negative(sid, incorrectMessageLength);
    }
    std::optional<uint64_t> const address = readBigEndian(request, 3, addressLength);
    std::optional<uint64_t> const size = readBigEndian(request, 3 + addressLength, sizeLength);
    if (!address || !size) {
        return negative(sid, requestOutOfRange);
    }
    UDSMemoryBlock* block = nullptr;
    for (UDSMemoryBlock& candidate : memoryLayout) {
        // Only a block whose address and size both equal the request can be transferred; a partial
        // range is out of range.
        if (candidate.address == *address && candidate.size == *size) {
            block = &candidate;
            break;
        }
    }
    if (block == nullptr) {
        return negative(sid, requestOutOfRange);
    }
    // A download needs the block to have been erased first (see eraseBlock), unless skipEraseCheck
    // is set.
    if (isDownload && !block->skipEraseCheck && !block->erased) {
        return negative(sid, conditionsNotCorrect);
    }
    if (block->mtu < 1 || block->mtu > maxTransferMtu) {
        return negative(sid, requestOutOfRange);
    }
    // Clearing every block first leaves transfer buffers on at most one block, the one
    // activeTransfer points at.
    clearTransferState(memoryLayout);
    if (isDownload) {
        block->download = std::vector<uint8_t>{};
    } else if (block->contents.empty()) {
        block->uploadRemaining = block->size;
    } else {
        block->upload = block->contents;
    }
    block->nextBlockCounter = 1;
    activeTransfer = block;
    // The byte 0x20 says the maximum block length follows in two bytes.
    std::vector<uint8_t> answer{static_cast<uint8_t>(sid + 0x40), 0x20};
    appendU16(answer, block->mtu);
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::transferData(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x36;
    // The minimum is the sid plus the block counter; the data may be empty.
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }
    if (activeTransfer == nullptr) {
        return negative(sid, requestSequenceError);
    }
    UDSMemoryBlock& block = *activeTransfer;
    uint8_t const counter = request[1];
    std::vector<uint8_t> const data(request.begin() + 2, request.end());

    if (block.download) {
        // A repeated counter with identical data replays the stored answer without appending the
        // data again; the same counter with other data is a sequence error.
        if (block.lastCounter && *block.lastCounter == counter) {
            if (block.lastData == data && !block.lastResponse.empty()) {
                std::vector<uint8_t> answer{0x76};
                answer.insert(answer.end(), block.lastResponse.begin(), block.lastResponse.end());
                return answer;
            }
            return negative(sid, wrongBlockSequenceCounter);
        }
        if (counter != block.nextBlockCounter) {
            return negative(sid, wrongBlockSequenceCounter);
        }
        // A download never grows past its block.
        uint64_t const held = block.download->size();
        // Example: a block of size 0x100 holding 0xF0 bytes takes at most 0x10 more, so a
        // 0x20-byte chunk is refused with transferDataSuspended.
        if (held > block.size || data.size() > block.size - held) {
            return negative(sid, transferDataSuspended);
        }
        block.download->insert(block.download->end(), data.begin(), data.end());
        block.lastCounter = counter;
        block.lastData = data;
        block.lastResponse = {counter};
        ++block.nextBlockCounter;
        return std::vector<uint8_t>{0x76, counter};
    }

    // An upload is still running while its copy has bytes left or its 0xFF count is above zero.
    bool const uploadLeft = (block.upload && !block.upload->empty()) ||
                            (block.uploadRemaining && *block.uploadRemaining > 0);
    if (uploadLeft) {
        // A repeated counter resends the stored chunk without consuming any more data.
        if (block.lastCounter && *block.lastCounter == counter && !block.lastResponse.empty()) {
            std::vector<uint8_t> answer{0x76};
            answer.insert(answer.end(), block.lastResponse.begin(), block.lastResponse.end());
            return answer;
        }
        if (counter != block.nextBlockCounter) {
            return negative(sid, wrongBlockSequenceCounter);
        }
        std::vector<uint8_t> chunk;
        if (block.uploadRemaining) {
            // Each step hands out at most mtu bytes. Example: 10 bytes with mtu 4 go out as 4, 4
            // and 2 bytes under counters 1, 2 and 3.
            uint64_t const n = std::min<uint64_t>(*block.uploadRemaining, block.mtu);
            chunk.assign(static_cast<size_t>(n), 0xFF);
            *block.uploadRemaining -= n;
        } else {
            size_t const n = std::min<size_t>(block.upload->size(), block.mtu);
            chunk.assign(block.upload->begin(), block.upload->begin() + static_cast<std::ptrdiff_t>(n));
            block.upload->erase(block.upload->begin(), block.upload->begin() + static_cast<std::ptrdiff_t>(n));
        }
        block.lastCounter = counter;
        block.lastData.clear();
        block.lastResponse = {counter};
        block.lastResponse.insert(block.lastResponse.end(), chunk.begin(), chunk.end());
        ++block.nextBlockCounter;
        std::vector<uint8_t> answer{0x76};
        answer.insert(answer.end(), block.lastResponse.begin(), block.lastResponse.end());
        return answer;
    }

    // Once an upload is fully consumed, every further request is refused with conditionsNotCorrect
    // until the transfer exits, a repeat of the last counter included.
    if (block.upload || block.uploadRemaining) {
        return negative(sid, conditionsNotCorrect);
    }
    return negative(sid, requestSequenceError);
}

std::optional<std::vector<uint8_t>> UDSSession::requestTransferExit(std::vector<uint8_t> const&) {
    constexpr uint8_t sid = 0x37;
    if (activeTransfer == nullptr) {
        return negative(sid, requestSequenceError);
    }
    UDSMemoryBlock& block = *activeTransfer;
    if (block.download) {
        // A download must fill the block exactly unless skipSizeCheck is set; shorter data then
        // becomes the new contents, and later reads pad it with 0xFF.
        if (!block.skipSizeCheck && block.download->size() != block.size) {
            return negative(sid, generalProgrammingFailure);
        }
        block.contents = std::move(*block.download);
        block.download.reset();
        // Committed data clears erased, so another download of this block needs a new erase first.
        block.erased = false;
    } else if (block.upload) {
        if (!block.upload->empty()) {
            return negative(sid, conditionsNotCorrect);
        }
        block.upload.reset();
    } else {
        // With neither buffer set, the block has no transfer running.
        if (!block.uploadRemaining) {
            return negative(sid, requestSequenceError);
        }
        if (*block.uploadRemaining > 0) {
            return negative(sid, conditionsNotCorrect);
        }
        block.uploadRemaining.reset();
    }
    // nextBlockCounter is left as it is; the next requestTransfer sets it back to 1.
    block.lastCounter.reset();
    block.lastData.clear();
    block.lastResponse.clear();
    activeTransfer = nullptr;
    return std::vector<uint8_t>{0x77};
}

}  // namespace karv
