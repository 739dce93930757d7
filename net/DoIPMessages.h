#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Byte images of the DoIP messages this system sends (ISO 13400-2 subset).
// Every multi-byte field is big-endian; every result starts with the 8-byte
// generic header.
namespace karv::doip {

inline constexpr uint8_t protocolVersion = 0x02;
inline constexpr uint8_t inverseProtocolVersion = 0xFD;
inline constexpr size_t headerSize = 8;

inline constexpr uint16_t vehicleIdentificationRequest = 0x0001;
inline constexpr uint16_t vehicleIdentificationRequestByEid = 0x0002;
inline constexpr uint16_t vehicleIdentificationRequestByVin = 0x0003;
inline constexpr uint16_t vehicleAnnouncementType = 0x0004;
inline constexpr uint16_t routingActivationRequestType = 0x0005;
inline constexpr uint16_t routingActivationResponseType = 0x0006;
inline constexpr uint16_t aliveCheckRequestType = 0x0007;
inline constexpr uint16_t aliveCheckResponseType = 0x0008;
inline constexpr uint16_t diagnosticMessageType = 0x8001;
inline constexpr uint16_t diagnosticAckType = 0x8002;
inline constexpr uint16_t diagnosticNackType = 0x8003;

// Generic header negative acknowledgement and its codes.
inline constexpr uint16_t genericNackType = 0x0000;
inline constexpr uint8_t genericNackMessageTooLarge = 0x02;

// Diagnostic message negative acknowledgement codes.
inline constexpr uint8_t nackInvalidSourceAddress = 0x02;
inline constexpr uint8_t nackUnknownTargetAddress = 0x03;
inline constexpr uint8_t nackMessageTooLarge = 0x04;
inline constexpr uint8_t nackOutOfMemory = 0x05;

// The 17 characters of a VIN as announced: ASCII letters and digits of the
// input in order, upper-cased, cut after 17 and filled with '0' up to 17.
std::string normalizeVin(std::string_view vin);

// 02 FD, payload type, payload length.
std::vector<uint8_t> buildHeader(uint16_t payloadType, uint32_t length);
// Vehicle announcement / identification response (type 0x0004, 32 bytes of
// payload): VIN, logical address 0x0001, EID and GID zero, no further action.
std::vector<uint8_t> vehicleAnnouncement(std::string_view vin);
// Routing activation response (type 0x0006, 9 bytes of payload).
std::vector<uint8_t> routingActivationResponse(uint16_t testerAddress, uint16_t entityAddress,
                                               uint8_t code);
// Diagnostic message positive acknowledgement (type 0x8002, code 0x00).
std::vector<uint8_t> diagnosticAck(uint16_t source, uint16_t target);
// Diagnostic message negative acknowledgement (type 0x8003).
std::vector<uint8_t> diagnosticNack(uint16_t source, uint16_t target, uint8_t code);
// Diagnostic message (type 0x8001) carrying user data.
std::vector<uint8_t> diagnosticMessage(uint16_t source, uint16_t target,
                                       const std::vector<uint8_t>& userData);
// Generic header negative acknowledgement (type 0x0000, one code byte).
std::vector<uint8_t> genericNack(uint8_t code);

}  // namespace karv::doip
