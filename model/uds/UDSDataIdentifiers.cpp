/*
 * Implements the session's data-identifier services: reading (0x22, and 0x24 handled the same
 * way), writing (0x2E), input/output control (0x2F), dynamic definition (0x2C) and periodic
 * reading (0x2A). All of them work on the session's identifiers map. Dynamically defined numbers
 * in F300–F3FF live in dynamicIdentifiers as lists of slices that point into configured
 * identifiers or memory blocks. Slices are validated when they are defined and again on each read,
 * because their sources may change in between. Writes and I/O control share writeTarget for lookup
 * and write-level checks.
 */
#include "model/uds/UDSSession.h"
#include "model/uds/UDSEngineDetail.h"

namespace karv {

using namespace uds_detail;

namespace {

constexpr uint16_t dynamicFirst = 0xF300;
constexpr uint16_t dynamicLast = 0xF3FF;
// Limits for one dynamic identifier across all its definitions: at most 40 slices and 88 bytes of
// data.
constexpr size_t dynamicMaxSlices = 40;
constexpr uint64_t dynamicMaxBytes = 88;

bool isDynamicNumber(uint16_t number) {
    return number >= dynamicFirst && number <= dynamicLast;
}

// [offset, offset + length) lies within `total` bytes, checked without overflow.
bool fitsWithin(uint64_t offset, uint64_t length, uint64_t total) {
    // Offset 5, length 3 and total 8 fit because 5 <= 8 - 3; testing the length first keeps the
    // subtraction from wrapping.
    return length <= total && offset <= total - length;
}

// The configured identifier that a write (0x2E) or an I/O control (0x2F) names
// in bytes 2 and 3, or the code that refuses the request: 13 for a request
// shorter than 4 bytes, 31 for an identifier not configured, 33 when the
// identifier lists write levels and the unlocked level is not among them.
struct WriteTarget {
    uint16_t number = 0;
    UDSIdentifier* identifier = nullptr;
    std::optional<uint8_t> refusal;
};

WriteTarget writeTarget(std::map<uint16_t, UDSIdentifier>& identifiers, std::vector<uint8_t> const& request,
                        uint8_t unlockedLevel) {
    WriteTarget target;
    if (request.size() < 4) {
        target.refusal = incorrectMessageLength;
        return target;
    }
    target.number = readU16(request, 1);
    auto const configured = identifiers.find(target.number);
    if (configured == identifiers.end()) {
        target.refusal = requestOutOfRange;
        return target;
    }
    UDSIdentifier& identifier = configured->second;
    // An empty writeLevels list leaves the identifier writable at any level.
    if (!identifier.writeLevels.empty() && !contains(identifier.writeLevels, unlockedLevel)) {
        target.refusal = securityAccessDenied;
        return target;
    }
    target.identifier = &identifier;
    return target;
}

}  // namespace

// Once written, an identifier keeps returning its stored bytes even when a sequence is configured;
// otherwise each read takes the sequence's next value.
std::vector<uint8_t> UDSSession::identifierValue(UDSIdentifier& identifier) {
    if (identifier.sequence.responses.empty() || identifier.written) {
        return identifier.bytes;
    }
    return identifier.sequence.take();
}

std::optional<std::vector<uint8_t>> UDSSession::readDataByIdentifier(std::vector<uint8_t> const& request,
                                                                     bool scaling) {
    uint8_t const sid = scaling ? 0x24 : 0x22;
    // The SID followed by whole 2-byte identifiers gives an odd length of at least 3, e.g. 22 F1
    // 90 F1 8C.
    if (request.size() < 3 || request.size() % 2 == 0) {
        return negative(sid, incorrectMessageLength);
    }
    std::vector<uint8_t> answer{static_cast<uint8_t>(sid + 0x40)};
    for (size_t at = 1; at + 1 < request.size(); at += 2) {
        uint16_t const number = readU16(request, at);

        // A dynamic definition takes precedence over a configured identifier with the same number.
        // If any slice can no longer be resolved, the whole dynamic value is dropped and the
        // number falls through to the configured lookup below.
        auto const dynamic = dynamicIdentifiers.find(number);
        if (dynamic != dynamicIdentifiers.end()) {
            std::vector<uint8_t> value;
            bool complete = true;
            for (DynamicIdentifierSlice const& slice : dynamic->second) {
                if (slice.sourceKind == DynamicSourceKind::byIdentifier) {
                    auto const source = identifiers.find(slice.sourceId);
                    if (source == identifiers.end() ||
                        !fitsWithin(slice.offset, slice.size, source->second.bytes.size())) {
                        complete = false;
                        break;
                    }
                    // Copies the source's stored bytes directly, so a read through a slice does
                    // not advance the source's sequence.
                    auto const first = source->second.bytes.begin() + static_cast<std::ptrdiff_t>(slice.offset);
                    value.insert(value.end(), first, first + static_cast<std::ptrdiff_t>(slice.size));
                } else {
                    if (slice.size == 0 || slice.blockIndex >= memoryLayout.size()) {
                        complete = false;
                        break;
                    }
                    UDSMemoryBlock& block = memoryLayout[slice.blockIndex];
                    if (!fitsWithin(slice.offset, slice.size, block.size)) {
                        complete = false;
                        break;
                    }
                    touchMemoryContents(block, slice.offset, slice.size);
                    auto const first = block.contents.begin() + static_cast<std::ptrdiff_t>(slice.offset);
                    value.insert(value.end(), first, first + static_cast<std::ptrdiff_t>(slice.size));
                }
            }
            if (complete) {
                appendU16(answer, number);
                answer.insert(answer.end(), value.begin(), value.end());
                continue;
            }
        }

        auto const configured = identifiers.find(number);
        if (configured == identifiers.end()) {
            // Any failing identifier ends the request with one negative answer, and the values
            // already gathered are discarded.
            return negative(sid, requestOutOfRange);
        }
        UDSIdentifier& identifier = configured->second;
        // An empty readLevels list means no level is required.
        if (!identifier.readLevels.empty() && !contains(identifier.readLevels, unlockedLevel)) {
            return negative(sid, securityAccessDenied);
        }
        appendU16(answer, number);
        std::vector<uint8_t> const value = identifierValue(identifier);
        answer.insert(answer.end(), value.begin(), value.end());
    }
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::writeDataByIdentifier(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x2E;
    WriteTarget const target = writeTarget(identifiers, request, unlockedLevel);
    if (target.refusal) {
        return negative(sid, *target.refusal);
    }
    uint16_t const number = target.number;
    UDSIdentifier& identifier = *target.identifier;
    // writeTarget guarantees at least 4 bytes, so at least one data byte is stored; the written
    // flag makes identifierValue return it.
    identifier.bytes.assign(request.begin() + 3, request.end());
    identifier.written = true;
    std::vector<uint8_t> answer{0x6E};
    appendU16(answer, number);
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::inputOutputControl(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x2F;
    WriteTarget const target = writeTarget(identifiers, request, unlockedLevel);
    if (target.refusal) {
        return negative(sid, *target.refusal);
    }
    uint16_t const number = target.number;
    UDSIdentifier& identifier = *target.identifier;
    // Byte 3 is the control option; writeTarget has already ensured that it exists.
    switch (request[3]) {
    case 0x00:  // returnControlToECU
    case 0x01:  // resetToDefault
        restoreConfiguredIdentifier(number, identifier);
        break;
    case 0x02:  // freezeCurrentState
        // Freezing leaves the stored value unchanged and still answers positively.
        break;
    case 0x03:  // shortTermAdjustment
        // A short-term adjustment needs at least one state byte after the option.
        if (request.size() == 4) {
            return negative(sid, incorrectMessageLength);
        }
        identifier.bytes.assign(request.begin() + 4, request.end());
        identifier.written = true;
        break;
    default:
        return negative(sid, requestOutOfRange);
    }
    std::vector<uint8_t> answer{0x6F};
    appendU16(answer, number);
    // The positive answer echoes the option and any state bytes after it.
    answer.insert(answer.end(), request.begin() + 3, request.end());
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::dynamicallyDefineIdentifier(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x2C;
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }
    uint8_t const sub = request[1];
    if (sub != 0x01 && sub != 0x02 && sub != 0x03) {
        return negative(sid, subFunctionNotSupported);
    }
    // The number is absent only for 2- or 3-byte requests. It is then 0, which the clear branch
    // reads as clearing every dynamic identifier; the define branches reject such short requests
    // by length first.
    uint16_t const number = request.size() >= 4 ? readU16(request, 2) : 0;

    if (sub == 0x01) {  // defineByIdentifier
        // The layout is 2C 01, the 2-byte target, then 4-byte groups of source identifier, 1-based
        // position and size. For example, 2C 01 F3 00 F1 90 01 04 takes bytes 0–3 of F190.
        if (request.size() < 8 || request.size() % 4 != 0) {
            return negative(sid, incorrectMessageLength);
        }
        std::vector<DynamicIdentifierSlice> slices;
        for (size_t at = 4; at + 4 <= request.size(); at += 4) {
            uint16_t const source = readU16(request, at);
            uint8_t const position = request[at + 2];
            uint8_t const size = request[at + 3];
            if (position == 0 || size == 0) {
                return negative(sid, requestOutOfRange);
            }
            auto const configured = identifiers.find(source);
            if (configured == identifiers.end()) {
                return negative(sid, requestOutOfRange);
            }
            // Position 3 with size 4 needs a source of at least 6 bytes at definition time; the
            // read checks this again against the current size.
            if (static_cast<size_t>(position - 1) + size > configured->second.bytes.size()) {
                return negative(sid, requestOutOfRange);
            }
            DynamicIdentifierSlice slice;
            slice.sourceKind = DynamicSourceKind::byIdentifier;
            slice.sourceId = source;
            slice.offset = static_cast<uint64_t>(position - 1);
            slice.size = size;
            slices.push_back(slice);
        }
        return registerDynamicIdentifier(sub, number, slices);
    }

    if (sub == 0x02) {  // defineByMemoryAddress
        if (request.size() <= 5) {
            return negative(sid, incorrectMessageLength);
        }
        // The format byte's low nibble gives the address width and its high nibble the size width:
        // 0x14 means a 4-byte address and a 1-byte size, so each group is 5 bytes.
        size_t const addressLength = request[4] & 0x0F;
        size_t const sizeLength = request[4] >> 4;
        if (addressLength == 0 || sizeLength == 0) {
            return negative(sid, incorrectMessageLength);
        }
        size_t const groupLength = addressLength + sizeLength;
        std::vector<DynamicIdentifierSlice> slices;
        size_t at = 5;
        for (; at + groupLength <= request.size(); at += groupLength) {
            std::optional<uint64_t> const address = readBigEndian(request, at, addressLength);
            std::optional<uint64_t> const size = readBigEndian(request, at + addressLength, sizeLength);
            if (!address || !size || *size == 0) {
                return negative(sid, requestOutOfRange);
            }
            // The slice stores an offset into the block that holds the whole range, not the
            // absolute address.
            std::optional<size_t> const block = containingBlock(*address, *size);
            if (!block) {
                return negative(sid, requestOutOfRange);
            }
            DynamicIdentifierSlice slice;
            slice.sourceKind = DynamicSourceKind::byMemoryAddress;
            slice.offset = *address - memoryLayout[*block].address;
            slice.size = *size;
            slice.blockIndex = *block;
            slices.push_back(slice);
        }
        // Bytes left over that do not fill a whole group, or no group at all, count as a length
        // error.
        if (at != request.size() || slices.empty()) {
            return negative(sid, incorrectMessageLength);
        }
        return registerDynamicIdentifier(sub, number, slices);
    }

    // clearDynamicallyDefinedDataIdentifier
    if (request.size() != 2 && request.size() != 4) {
        return negative(sid, incorrectMessageLength);
    }
    // The 2-byte form and a zero target both clear all dynamic definitions; clearing an undefined
    // number within range still succeeds.
    if (number == 0) {
        dynamicIdentifiers.clear();
        return std::vector<uint8_t>{0x6C, 0x03};
    }
    if (!isDynamicNumber(number)) {
        return negative(sid, requestOutOfRange);
    }
    dynamicIdentifiers.erase(number);
    // The high byte is always F3 here, because isDynamicNumber accepted the number.
    return std::vector<uint8_t>{0x6C, 0x03, 0xF3, static_cast<uint8_t>(number & 0xFF)};
}

std::optional<std::vector<uint8_t>> UDSSession::registerDynamicIdentifier(
    uint8_t subFunction, uint16_t number, std::vector<DynamicIdentifierSlice> const& slices) {
    constexpr uint8_t sid = 0x2C;
    if (!isDynamicNumber(number) || slices.empty()) {
        return negative(sid, requestOutOfRange);
    }
    // New slices are appended to any existing definition of the same number, so repeated requests
    // build up one identifier; operator[] creates the entry when it is missing.
    std::vector<DynamicIdentifierSlice>& definition = dynamicIdentifiers[number];
    // 38 existing slices plus 3 new ones exceed 40, so the new slices are refused as a whole.
    if (definition.size() + slices.size() > dynamicMaxSlices) {
        return negative(sid, requestOutOfRange);
    }
    // Sizes come from tester input of up to 64 bits: add without wrapping.
    uint64_t total = 0;
    // The total saturates at 89 once the limit is passed. A total of 80 plus a slice of 10 fails
    // 10 > 88 - 80, so the total becomes 89 and the request is refused.
    auto const add = [&total](uint64_t size) {
        if (total > dynamicMaxBytes || size > dynamicMaxBytes - total) {
            total = dynamicMaxBytes + 1;
        } else {
            total += size;
        }
    };
    for (DynamicIdentifierSlice const& slice : definition) {
        add(slice.size);
    }
    for (DynamicIdentifierSlice const& slice : slices) {
        add(slice.size);
    }
    if (total > dynamicMaxBytes) {
        return negative(sid, requestOutOfRange);
    }
    definition.insert(definition.end(), slices.begin(), slices.end());
    return std::vector<uint8_t>{0x6C, subFunction, 0xF3, static_cast<uint8_t>(number & 0xFF)};
}

std::optional<std::vector<uint8_t>> UDSSession::readDataByPeriodicIdentifier(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x2A;
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }
    if (request[1] < 0x01 || request[1] > 0x04) {
        return negative(sid, subFunctionNotSupported);
    }
    // Counting the SID and the transmission mode, the whole request must have an even length: 2A
    // 01 05 06 is accepted, 2A 01 05 is not.
    if (request.size() % 2 != 0) {
        return negative(sid, incorrectMessageLength);
    }
    // The answer echoes the mode and the identifiers; this method schedules nothing for periodic
    // transmission.
    std::vector<uint8_t> answer{0x6A};
    answer.insert(answer.end(), request.begin() + 1, request.end());
    return answer;
}

}  // namespace karv
