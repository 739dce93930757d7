/*
 * Encodes and decodes the Nodalink wire format, where each PDU is an attention byte, a type byte,
 * a big-endian 16-bit payload length and then the payload. frame and fromBytes are inverses for a
 * single PDU. The Received builders put the channel, the 32-bit identifier and the
 * extended-address byte ahead of the data, and Arbitration converts its 14-byte record.
 * PDUStreamReader keeps a read offset into a growing buffer and hands out, in stream order, either
 * a run of skipped bytes or one whole PDU.
 */
#include "net/nodalink/PDU.h"

#include <algorithm>
#include <stdexcept>

#include "net/BigEndian.h"

namespace karv::nodalink {

// Some values the enum does not name also pass, such as 0xC0–0xC2, 0xE0, 0xE3 and 0xE4, so
// fromBytes accepts them and the caller decides how to answer.
bool isKnownPDUType(uint8_t type) {
    return (type >= 0x10 && type <= 0x12) || (type >= 0x30 && type <= 0x37) ||
           (type >= 0x40 && type <= 0x43) || type == 0x50 || type == 0x51 || type == 0x80 ||
           (type >= 0x90 && type <= 0x92) || (type >= 0xB0 && type <= 0xB3) || type == 0xB5 ||
           type == 0xB6 || (type >= 0xC0 && type <= 0xC2) || type == 0xD0 || type == 0xD1 ||
           (type >= 0xE0 && type <= 0xE5) || type == 0xEF;
}

std::vector<uint8_t> PDU::frame() const {
    // A payload of 65536 bytes or more would wrap the length field and misframe the stream. For
    // example, 70000 bytes would be announced as 4464, so such a payload is refused instead.
    if (payload.size() > 0xFFFF) {
        throw std::runtime_error("PDU payload exceeds 16-bit length field");
    }
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(kAttentionByte);
    out.push_back(type);
    bigendian::appendU16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

PDU PDU::fromBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < kHeaderSize) {
        throw std::invalid_argument("PDU header incomplete");
    }
    if (bytes[0] != kAttentionByte) {
        throw std::invalid_argument("invalid Nodalink attention byte");
    }
    if (!isKnownPDUType(bytes[1])) {
        throw std::invalid_argument("unknown Nodalink PDU type");
    }
    // The header checks come first, so readU16 only runs once 4 bytes exist. The size must match
    // exactly, which rejects trailing bytes as well as short ones: a length of 3 with 8 bytes
    // gives 4 + 3 = 7, which is not 8, so it throws.
    if (bytes.size() != kHeaderSize + bigendian::readU16(bytes.data() + 2)) {
        throw std::invalid_argument("PDU length mismatch");
    }
    return PDU(bytes[1], std::vector<uint8_t>(bytes.begin() + kHeaderSize, bytes.end()));
}

PDU PDU::info(const std::string& vendor, const std::string& product, const std::string& model,
              const std::string& serial, const std::string& firmware) {
    // There is no line feed after the firmware field, so the payload holds exactly four
    // separators.
    const std::string text = vendor + "\n" + product + "\n" + model + "\n" + serial + "\n" + firmware;
    return PDU(PDUType::IdentifyReply, std::vector<uint8_t>(text.begin(), text.end()));
}

PDU PDU::received(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                  const std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload;
    // The 6 bytes are the channel byte, the 4 identifier bytes and the extended-address byte.
    payload.reserve(6 + data.size());
    payload.push_back(channel);
    bigendian::appendU32(payload, identifier);
    payload.push_back(extAddress);
    payload.insert(payload.end(), data.begin(), data.end());
    return PDU(PDUType::Received, std::move(payload));
}

PDU PDU::receivedCompressed(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                            uint16_t rawLength, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> payload;
    // This is two bytes more than in received, for the 16-bit raw length that comes before the
    // block.
    payload.reserve(8 + block.size());
    payload.push_back(channel);
    bigendian::appendU32(payload, identifier);
    payload.push_back(extAddress);
    bigendian::appendU16(payload, rawLength);
    payload.insert(payload.end(), block.begin(), block.end());
    return PDU(PDUType::ReceivedCompressed, std::move(payload));
}

uint16_t uint16FromBytes(const std::vector<uint8_t>& bytes, size_t offset) {
    // The offset is tested first so that size minus offset cannot underflow. For example, with
    // size 3 and offset 2 only 1 byte remains, so it throws.
    if (offset > bytes.size() || bytes.size() - offset < 2) {
        throw std::out_of_range("uint16 read exceeds payload length");
    }
    return bigendian::readU16(bytes.data() + offset);
}

std::vector<uint8_t> Arbitration::toPayload() const {
    std::vector<uint8_t> out;
    out.reserve(kWireSize);
    // The wire order is txId, txExtAddress, rxId, rxMask, rxExtAddress, which is 4 + 1 + 4 + 4 + 1
    // = 14 bytes and differs from the field order of the struct.
    bigendian::appendU32(out, txId);
    out.push_back(txExtAddress);
    bigendian::appendU32(out, rxId);
    bigendian::appendU32(out, rxMask);
    out.push_back(rxExtAddress);
    return out;
}

Arbitration Arbitration::fromPayload(const std::vector<uint8_t>& bytes, size_t offset,
                                     size_t& nextOffset) {
    // This guard matches the one in uint16FromBytes and runs before any byte is read.
    if (offset > bytes.size() || bytes.size() - offset < kWireSize) {
        throw std::out_of_range("arbitration payload is incomplete");
    }
    const uint8_t* p = bytes.data() + offset;
    Arbitration record;
    record.txId = bigendian::readU32(p);
    record.txExtAddress = p[4];
    record.rxId = bigendian::readU32(p + 5);
    record.rxMask = bigendian::readU32(p + 9);
    record.rxExtAddress = p[13];
    nextOffset = offset + kWireSize;
    return record;
}

void PDUStreamReader::append(const uint8_t* data, size_t size) {
    // Reclaim consumed space before growing.
    if (start > 0 && (start == buffer.size() || start >= 4096)) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), data, data + size);
}

std::optional<PDUStreamReader::Piece> PDUStreamReader::next() {
    if (start >= buffer.size()) {
        return std::nullopt;
    }
    // When the stream is not at an attention byte, the run up to the next one, or to the end if
    // none is found, is returned as skipped. The following call then starts at an attention byte
    // or finds the buffer empty.
    if (buffer[start] != kAttentionByte) {
        const auto found = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end(),
                                     kAttentionByte);
        const size_t end = static_cast<size_t>(found - buffer.begin());
        Piece piece;
        piece.skipped = end - start;
        start = end;
        return piece;
    }
    const size_t available = buffer.size() - start;
    // A partial header consumes nothing; the caller must append more bytes and call again.
    if (available < kHeaderSize) {
        return std::nullopt;
    }
    // The total includes the header, so a length field of 5 gives a 9-byte piece.
    const size_t total = kHeaderSize + bigendian::readU16(buffer.data() + start + 2);
    if (available < total) {
        return std::nullopt;
    }
    Piece piece;
    // The header is kept in the copy so fromBytes can validate the attention byte, the type and
    // the length.
    piece.bytes.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                       buffer.begin() + static_cast<std::ptrdiff_t>(start + total));
    start += total;
    return piece;
}

// Any partly received PDU is dropped as well.
void PDUStreamReader::clear() {
    buffer.clear();
    start = 0;
}

}  // namespace karv::nodalink
