// Identifier services of the KWP2000 engine: identification tables, reads by
// option, local and common identifier, writes, and dynamically defined identifiers.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "model/kwp/KWPEngineDetail.h"
#include "model/kwp/KWPSession.h"

namespace karv {

using kwp_detail::bigEndian;
using kwp_detail::Bytes;
using kwp_detail::formatRefused;
using kwp_detail::negative;

namespace {

// Options 0x80 and 0x81 hold the whole identification data table and its scaling table;
// ensureIdentifierTablesInitialized derives either side from the other.
constexpr uint8_t dataTableOption = 0x80;
constexpr uint8_t scalingTableOption = 0x81;
// Limits on one dynamically defined identifier, counted over its stored slices plus those of a new
// definition: at most 40 slices and 88 bytes.
constexpr size_t maxDynamicSlices = 40;
constexpr uint64_t maxDynamicBytes = 88;

// Only 0xF300 to 0xF3FF may be defined, cleared or composed dynamically; answers echo F3 and the
// low byte.
bool isDynamicIdentifier(uint16_t identifier) { return identifier >= 0xF300 && identifier <= 0xF3FF; }

// A read by one identifier byte (0x1A, 0x21): the positive service id, the
// identifier and its value.
Bytes readByteIdentifier(uint8_t serviceId, std::map<uint8_t, KWPIdentifier>& table, Bytes const& request) {
    // The request must be exactly the service id and one identifier byte, else 13; an unknown
    // identifier gives 31. Example: 21 05 with local identifier 5 known answers 61 05 followed by
    // its value.
    if (request.size() != 2) {
        return negative(serviceId, 0x13);
    }
    auto found = table.find(request[1]);
    if (found == table.end()) {
        return negative(serviceId, 0x31);
    }
    Bytes answer{static_cast<uint8_t>(serviceId + 0x40), request[1]};
    Bytes const value = kwpIdentifierValue(found->second);
    answer.insert(answer.end(), value.begin(), value.end());
    return answer;
}

}  // namespace

// The flag is set before any work, so this runs once per session and later changes to
// ecuIdentifiers are never re-derived. With both tables present each scaling record becomes its
// own option; with neither (and some options) the tables are built; with only one of them, or no
// options, nothing changes.
void KWPSession::ensureIdentifierTablesInitialized() {
    if (identifierTablesReady) {
        return;
    }
    identifierTablesReady = true;
    bool const hasData = ecuIdentifiers.count(dataTableOption) != 0;
    bool const hasScaling = ecuIdentifiers.count(scalingTableOption) != 0;
    if (hasData && hasScaling) {
        deriveSingleIdentificationOptions();
    } else if (!hasData && !hasScaling && !ecuIdentifiers.empty()) {
        buildIdentificationTables();
    }
}

// Walks the scaling table as records of length, option and scaling bytes, where the length counts
// itself and the option byte. The scaling bytes of each record give slices whose sizes are taken
// in order from one running position in the data table, so the records split the data table front
// to back.
void KWPSession::deriveSingleIdentificationOptions() {
    Bytes const data = ecuIdentifiers.at(dataTableOption).bytes;
    Bytes const scaling = ecuIdentifiers.at(scalingTableOption).bytes;
    // An empty data table gives nothing to split, and fewer than 3 scaling bytes are not walked at
    // all.
    if (data.empty() || scaling.size() < 3) {
        return;
    }
    size_t position = 0;
    size_t dataPosition = 0;
    while (position < scaling.size()) {
        size_t const recordLength = scaling[position];
        // A length below 2, above 254 or reaching past the table ends the walk; this is also how a
        // closing 0xFF byte stops it, since 255 exceeds 254.
        if (recordLength < 2 || recordLength > 254 || position + recordLength > scaling.size()) {
            break;
        }
        uint8_t const option = scaling[position + 1];
        Bytes const scalingBytes(scaling.begin() + static_cast<std::ptrdiff_t>(position + 2),
                                 scaling.begin() + static_cast<std::ptrdiff_t>(position + recordLength));
        Bytes taken;
        for (KwpScalingSlice const& slice : kwpScalingSlices(scalingBytes)) {
            // Once the data table is used up, later slices and records get nothing, and the last
            // slice taken may be cut short by the min below.
            if (dataPosition >= data.size()) {
                break;
            }
            size_t const count = static_cast<size_t>(std::min<uint64_t>(data.size() - dataPosition, slice.size));
            taken.insert(taken.end(), data.begin() + static_cast<std::ptrdiff_t>(dataPosition),
                         data.begin() + static_cast<std::ptrdiff_t>(dataPosition + count));
            dataPosition += count;
        }
        // An option already configured keeps its own value and the derived bytes are dropped, yet
        // dataPosition has still moved past them, so following records stay aligned.
        if (ecuIdentifiers.find(option) == ecuIdentifiers.end()) {
            char name[16];
            // Derived options are named by their option in hex: option 0x91 becomes KWP_ECU_91.
            std::snprintf(name, sizeof name, "KWP_ECU_%02X", static_cast<unsigned>(option));
            KWPIdentifier identifier;
            identifier.id = option;
            identifier.name = name;
            identifier.bytes = std::move(taken);
            ecuIdentifiers.emplace(option, std::move(identifier));
        }
        position += recordLength;
    }
}

// Builds both tables from the single options in ascending option order, as the map yields them:
// each option adds one scaling record and appends its bytes to the data table.
void KWPSession::buildIdentificationTables() {
    Bytes scalingTable;
    Bytes dataTable;
    for (auto const& [option, identifier] : ecuIdentifiers) {
        if (option == dataTableOption || option == scalingTableOption || identifier.bytes.empty()) {
            continue;
        }
        Bytes const& value = identifier.bytes;
        // Printable ASCII values get scaling type 6, others type 0; each scaling byte holds the
        // type in its high nibble and a piece length of up to 15 in the low nibble. Example: a
        // 20-byte printable value gives scaling bytes 6F 65 and the record 04, option, 6F, 65.
        bool const printable = std::all_of(value.begin(), value.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
        uint8_t const type = printable ? 0x6 : 0x0;
        Bytes scalingBytes;
        for (size_t offset = 0; offset < value.size(); offset += 15) {
            size_t const piece = std::min<size_t>(15, value.size() - offset);
            scalingBytes.push_back(static_cast<uint8_t>(type * 16 + piece));
        }
        scalingTable.push_back(static_cast<uint8_t>(scalingBytes.size() + 2));
        scalingTable.push_back(option);
        scalingTable.insert(scalingTable.end(), scalingBytes.begin(), scalingBytes.end());
        dataTable.insert(dataTable.end(), value.begin(), value.end());
    }
    // If every option had an empty value, no tables are added.
    if (scalingTable.empty() || dataTable.empty()) {
        return;
    }
    // 0xFF closes the scaling table; deriveSingleIdentificationOptions stops on it as a record
    // length above 254.
    scalingTable.push_back(0xFF);
    KWPIdentifier dataEntry;
    dataEntry.id = dataTableOption;
    dataEntry.name = "ECUIdentificationDataTable";
    dataEntry.bytes = std::move(dataTable);
    KWPIdentifier scalingEntry;
    scalingEntry.id = scalingTableOption;
    scalingEntry.name = "ECUIdentificationScaling";
    scalingEntry.bytes = std::move(scalingTable);
    // emplace never replaces, but this path runs only when neither option existed.
    ecuIdentifiers.emplace(dataTableOption, std::move(dataEntry));
    ecuIdentifiers.emplace(scalingTableOption, std::move(scalingEntry));
}

std::vector<uint8_t> KWPSession::readEcuIdentification(Bytes const& request) {
    return readByteIdentifier(0x1A, ecuIdentifiers, request);
}

std::vector<uint8_t> KWPSession::readDataByLocalIdentifier(Bytes const& request) {
    return readByteIdentifier(0x21, localIdentifiers, request);
}

// Concatenates the slices of a defined dynamic identifier. It yields nothing if the identifier is
// undefined or any slice no longer fits its source, such as a common identifier since rewritten
// shorter; readDataByIdentifier then falls back to a common identifier of the same number.
std::optional<std::vector<uint8_t>> KWPSession::composeDynamicIdentifier(uint16_t identifier) {
    auto const found = dynamicIdentifiers.find(identifier);
    if (found == dynamicIdentifiers.end()) {
        return std::nullopt;
    }
    Bytes value;
    for (DynamicIdentifierSlice const& slice : found->second) {
        if (slice.sourceKind == DynamicIdentifierSlice::fromIdentifier) {
            auto const source = commonIdentifiers.find(slice.sourceId);
            if (source == commonIdentifiers.end()) {
                return std::nullopt;
            }
            Bytes const& bytes = source->second.bytes;
            // Checked as offset <= size and size <= size - offset so the sum cannot overflow.
            if (slice.offset > bytes.size() || slice.size > bytes.size() - slice.offset) {
                return std::nullopt;
            }
            auto const begin = bytes.begin() + static_cast<std::ptrdiff_t>(slice.offset);
            value.insert(value.end(), begin, begin + static_cast<std::ptrdiff_t>(slice.size));
        } else if (slice.sourceKind == DynamicIdentifierSlice::fromMemory) {
            if (slice.size == 0 || slice.blockIndex >= memoryLayout.size()) {
                return std::nullopt;
            }
            KWPMemoryBlock& block = memoryLayout[slice.blockIndex];
            if (slice.offset > block.size || slice.size > block.size - slice.offset) {
                return std::nullopt;
            }
            // Never-written memory reads as 0xFF, and reading fills the block contents as a side
            // effect.
            if (block.contents.empty()) {
                block.contents.assign(block.size, 0xFF);
            }
            if (block.contents.size() < slice.offset + slice.size) {
                block.contents.resize(slice.offset + slice.size, 0xFF);
            }
            auto const begin = block.contents.begin() + static_cast<std::ptrdiff_t>(slice.offset);
            value.insert(value.end(), begin, begin + static_cast<std::ptrdiff_t>(slice.size));
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// The request is the service id followed by one or more two-byte identifiers, so its length must
// be odd and at least 3; scaling picks positive id 0x64 instead of 0x62. Example: 22 F3 01 12 34
// answers 62 F3 01, the dynamic value, 12 34 and that identifier's value.
std::vector<uint8_t> KWPSession::readDataByIdentifier(Bytes const& request, bool scaling) {
    uint8_t const serviceId = request.empty() ? uint8_t{0x22} : request[0];
    if (request.size() < 3 || request.size() % 2 == 0) {
        return negative(serviceId, 0x13);
    }
    Bytes answer{static_cast<uint8_t>(scaling ? 0x64 : 0x62)};
    for (size_t i = 1; i + 1 < request.size(); i += 2) {
        uint16_t const id = static_cast<uint16_t>((request[i] << 8) | request[i + 1]);
        // A dynamic definition takes precedence over a common identifier with the same number; any
        // unknown identifier fails the whole request with 31.
        std::optional<Bytes> value = composeDynamicIdentifier(id);
        if (!value) {
            auto found = commonIdentifiers.find(id);
            if (found != commonIdentifiers.end()) {
                value = kwpIdentifierValue(found->second);
            }
        }
        if (!value) {
            return negative(serviceId, 0x31);
        }
        answer.push_back(request[i]);
        answer.push_back(request[i + 1]);
        answer.insert(answer.end(), value->begin(), value->end());
    }
    return answer;
}

// Needs at least one data byte after the two identifier bytes; the new value replaces the old one
// whatever its length, which can make dynamic slices over it fail to compose later.
std::vector<uint8_t> KWPSession::writeDataByCommonIdentifier(Bytes const& request) {
    if (request.size() < 4) {
        return negative(0x2E, 0x13);
    }
    uint16_t const id = static_cast<uint16_t>((request[1] << 8) | request[2]);
    auto found = commonIdentifiers.find(id);
    if (found == commonIdentifiers.end()) {
        return negative(0x2E, 0x31);
    }
    found->second.bytes.assign(request.begin() + 3, request.end());
    found->second.written = true;
    return Bytes{0x6E, request[1], request[2]};
}

// Mode 1 defines by common identifier, mode 2 by memory address and mode 3 clears; any other mode
// is 13.
std::vector<uint8_t> KWPSession::dynamicallyDefineLocalIdentifier(Bytes const& request) {
    size_t const length = request.size();
    if (length < 2) {
        return negative(0x2C, 0x13);
    }
    uint8_t const mode = request[1];
    if (mode < 1 || mode > 3) {
        return negative(0x2C, 0x13);
    }
    // Requests shorter than 4 bytes get identifier 0, which mode 3 treats as clearing every
    // definition, as does an explicit 00 00.
    uint16_t const identifier = length >= 4 ? static_cast<uint16_t>((request[2] << 8) | request[3]) : uint16_t{0};

    if (mode == 3) {
        if (length != 2 && length != 4) {
            return negative(0x2C, 0x13);
        }
        if (identifier == 0) {
            dynamicIdentifiers.clear();
            return Bytes{0x6C, 0x03};
        }
        if (!isDynamicIdentifier(identifier)) {
            return negative(0x2C, 0x31);
        }
        dynamicIdentifiers.erase(identifier);
        Bytes answer{0x6C, 0x03};
        if (length == 4) {
            answer.push_back(0xF3);
            answer.push_back(static_cast<uint8_t>(identifier & 0xFF));
        }
        return answer;
    }

    std::vector<DynamicIdentifierSlice> slices;
    if (mode == 1) {
        // After the four header bytes each entry is 4 bytes: source identifier, 1-based position
        // and size. Example: 2C 01 F3 00 12 34 02 03 takes offset 1, three bytes, of identifier
        // 1234, which must be at least 4 bytes long.
        if (length < 8 || length % 4 != 0) {
            return negative(0x2C, 0x13);
        }
        for (size_t at = 4; at + 4 <= length; at += 4) {
            uint16_t const source = static_cast<uint16_t>((request[at] << 8) | request[at + 1]);
            uint8_t const position = request[at + 2];
            uint8_t const size = request[at + 3];
            if (position == 0 || size == 0) {
                return negative(0x2C, 0x31);
            }
            auto const found = commonIdentifiers.find(source);
            if (found == commonIdentifiers.end()) {
                return negative(0x2C, 0x31);
            }
            if (static_cast<size_t>(position - 1) + size > found->second.bytes.size()) {
                return negative(0x2C, 0x31);
            }
            DynamicIdentifierSlice slice;
            slice.sourceKind = DynamicIdentifierSlice::fromIdentifier;
            slice.sourceId = source;
            slice.offset = static_cast<uint64_t>(position - 1);
            slice.size = size;
            slices.push_back(slice);
        }
        return registerDynamicIdentifier(1, identifier, std::move(slices));
    }

    // Mode 2: define by memory address.
    if (length < 6) {
        return negative(0x2C, 0x13);
    }
    uint8_t const format = request[4];
    if (formatRefused(format)) {
        return negative(0x2C, 0x13);
    }
    size_t const addressBytes = format & 0x0F;
    size_t const sizeBytes = format >> 4;
    size_t at = 5;
    while (at + addressBytes + sizeBytes <= length) {
        std::optional<uint64_t> const address = bigEndian(request, at, addressBytes);
        std::optional<uint64_t> const size = bigEndian(request, at + addressBytes, sizeBytes);
        at += addressBytes + sizeBytes;
        if (size && *size == 0) {
            return negative(0x2C, 0x31);
        }
        // An address or size wider than 64 bits lies in no block.
        std::optional<size_t> const block = address && size ? blockContaining(*address, *size) : std::nullopt;
        if (!block) {
            return negative(0x2C, 0x31);
        }
        DynamicIdentifierSlice slice;
        slice.sourceKind = DynamicIdentifierSlice::fromMemory;
        slice.offset = *address - memoryLayout[*block].address;
        slice.size = *size;
        slice.blockIndex = *block;
        slices.push_back(slice);
    }
    // Leftover bytes that do not form a full pair are refused as malformed.
    if (at != length || slices.empty()) {
        return negative(0x2C, 0x13);
    }
    return registerDynamicIdentifier(2, identifier, std::move(slices));
}

// Appends to an existing definition rather than replacing it, and the limits count old and new
// slices together.
std::vector<uint8_t> KWPSession::registerDynamicIdentifier(uint8_t mode, uint16_t identifier,
                                                           std::vector<DynamicIdentifierSlice> slices) {
    if (!isDynamicIdentifier(identifier) || slices.empty()) {
        return negative(0x2C, 0x31);
    }
    // A refused definition leaves no empty entry behind.
    std::vector<DynamicIdentifierSlice> stored;
    if (auto found = dynamicIdentifiers.find(identifier); found != dynamicIdentifiers.end()) {
        stored = found->second;
    }
    if (stored.size() + slices.size() > maxDynamicSlices) {
        return negative(0x2C, 0x31);
    }
    uint64_t total = 0;
    // Example: 30 bytes already stored plus new slices of 40 and 20 bytes: 40 fits since 88 - 30 =
    // 58, then 20 exceeds 88 - 70 = 18, so 31 is returned and nothing is stored.
    for (auto const* list : {&stored, &slices}) {
        for (DynamicIdentifierSlice const& slice : *list) {
            if (slice.size > maxDynamicBytes - total) {
                return negative(0x2C, 0x31);
            }
            total += slice.size;
        }
    }
    // operator[] creates the entry only here, after every check has passed.
    std::vector<DynamicIdentifierSlice>& entry = dynamicIdentifiers[identifier];
    entry.insert(entry.end(), slices.begin(), slices.end());
    return Bytes{0x6C, mode, 0xF3, static_cast<uint8_t>(identifier & 0xFF)};
}

}  // namespace karv
