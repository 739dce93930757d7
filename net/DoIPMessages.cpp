/*
 * Builds the byte images of outgoing DoIP messages. Each builder starts from `withHeader`, which
 * writes the 8-byte generic header with the given payload length and reserves room for the
 * payload, then appends the payload fields in wire order. The length passed to `withHeader` must
 * equal the bytes appended after it, or the header misstates the payload.
 */
#include "net/DoIPMessages.h"

#include "net/BigEndian.h"

namespace karv::doip {

namespace {

using bigendian::appendU16;
using bigendian::appendU32;

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::vector<uint8_t> withHeader(uint16_t payloadType, size_t payloadSize) {
    std::vector<uint8_t> out = buildHeader(payloadType, static_cast<uint32_t>(payloadSize));
    out.reserve(headerSize + payloadSize);
    return out;
}

}  // namespace

// Characters that are not ASCII letters or digits are skipped without counting; taking stops at
// 17, then '0' pads. E.g. "ab-12" becomes "AB12" followed by thirteen '0'.
std::string normalizeVin(std::string_view vin) {
    std::string out;
    out.reserve(17);
    for (const char c : vin) {
        if (out.size() == 17) {
            break;
        }
        if (isAsciiAlnum(c)) {
            out.push_back(asciiUpper(c));
        }
    }
    out.resize(17, '0');
    return out;
}

std::vector<uint8_t> buildHeader(uint16_t payloadType, uint32_t length) {
    std::vector<uint8_t> out{protocolVersion, inverseProtocolVersion};
    appendU16(out, payloadType);
    appendU32(out, length);
    return out;
}

std::vector<uint8_t> vehicleAnnouncement(std::string_view vin) {
    // 17 VIN bytes, 2 address bytes, 6 EID, 6 GID and 1 further-action byte make the 32.
    std::vector<uint8_t> out = withHeader(vehicleAnnouncementType, 32);
    const std::string normalized = normalizeVin(vin);
    out.insert(out.end(), normalized.begin(), normalized.end());
    appendU16(out, 0x0001);          // logical address
    out.insert(out.end(), 6, 0x00);  // EID
    out.insert(out.end(), 6, 0x00);  // GID
    out.push_back(0x00);             // no further action required
    return out;
}

std::vector<uint8_t> routingActivationResponse(uint16_t testerAddress, uint16_t entityAddress,
                                               uint8_t code) {
    // 2 tester, 2 entity, 1 code and 4 trailing zero bytes make the 9.
    std::vector<uint8_t> out = withHeader(routingActivationResponseType, 9);
    appendU16(out, testerAddress);
    appendU16(out, entityAddress);
    out.push_back(code);
    out.insert(out.end(), 4, 0x00);
    return out;
}

std::vector<uint8_t> diagnosticAck(uint16_t source, uint16_t target) {
    // Source, target and the code 0x00 make the 5 bytes; callers pass the ECU side as source.
    std::vector<uint8_t> out = withHeader(diagnosticAckType, 5);
    appendU16(out, source);
    appendU16(out, target);
    out.push_back(0x00);
    return out;
}

std::vector<uint8_t> diagnosticNack(uint16_t source, uint16_t target, uint8_t code) {
    std::vector<uint8_t> out = withHeader(diagnosticNackType, 5);
    appendU16(out, source);
    appendU16(out, target);
    out.push_back(code);
    return out;
}

std::vector<uint8_t> diagnosticMessage(uint16_t source, uint16_t target,
                                       const std::vector<uint8_t>& userData) {
    // Four address bytes precede the user data, so the length is 4 plus its size.
    std::vector<uint8_t> out = withHeader(diagnosticMessageType, 4 + userData.size());
    appendU16(out, source);
    appendU16(out, target);
    out.insert(out.end(), userData.begin(), userData.end());
    return out;
}

std::vector<uint8_t> genericNack(uint8_t code) {
    std::vector<uint8_t> out = withHeader(genericNackType, 1);
    out.push_back(code);
    return out;
}

}  // namespace karv::doip
