#pragma once

// The Nodalink adapter protocol: PDU framing, the arbitration record and the
// message types, shared by the emulated adapter and the client of a real one.
// Value types and free functions only: no state, threads or locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv::nodalink {

inline constexpr uint8_t kAttentionByte = 0x1F;
inline constexpr size_t kHeaderSize = 4;

enum class PDUType : uint8_t {
    // Requests (client to adapter).
    Ping = 0x10,
    Identify = 0x11,
    ReadVoltage = 0x12,
    OpenChannel = 0x30,
    CloseChannel = 0x31,
    OpenFDChannel = 0x32,
    Send = 0x33,
    SetArbitration = 0x34,
    StartPeriodic = 0x35,
    StopPeriodic = 0x36,
    SendCompressed = 0x37,
    UploadBegin = 0x40,
    UploadData = 0x41,
    UploadEnd = 0x42,
    Restart = 0x43,
    Query = 0x50,
    Reserved51 = 0x51,
    // Replies and notifications (adapter to client).
    Ack = 0x80,
    PingReply = 0x90,
    IdentifyReply = 0x91,
    VoltageReply = 0x92,
    ChannelOpened = 0xB0,
    ChannelClosed = 0xB1,
    Received = 0xB2,
    ReceivedCompressed = 0xB3,
    PeriodicStarted = 0xB5,
    QueryReply = 0xD0,
    NoFreeSlot = 0xE1,
    ChannelUnavailable = 0xE2,
    Unsupported = 0xE5,
    Failure = 0xEF,
};

// First byte of an open request.
enum class ChannelProtocol : uint8_t {
    RawCAN = 0,
    ISOTP = 1,
    RawCANFD = 3,
    ISOTPFD = 4,
    TP20 = 7,
};

// True for every type the protocol defines (including those without a
// meaning here, which are answered or filed as unexpected).
bool isKnownPDUType(uint8_t type);

struct PDU {
    uint8_t type = 0;
    std::vector<uint8_t> payload;

    PDU() = default;
    PDU(uint8_t type, std::vector<uint8_t> payload = {}) : type(type), payload(std::move(payload)) {}
    PDU(PDUType type, std::vector<uint8_t> payload = {})
        : type(static_cast<uint8_t>(type)), payload(std::move(payload)) {}

    bool is(PDUType t) const { return type == static_cast<uint8_t>(t); }

    // The wire bytes. Throws std::runtime_error for 65536 payload bytes or more.
    std::vector<uint8_t> frame() const;
    // One complete wire PDU, nothing more. Throws std::invalid_argument.
    static PDU fromBytes(const std::vector<uint8_t>& bytes);
    // IdentifyReply: the five identity fields joined by line feeds.
    static PDU info(const std::string& vendor, const std::string& product, const std::string& model,
                    const std::string& serial, const std::string& firmware);
    // Received: ch, identifier, extended-address byte, data.
    static PDU received(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                        const std::vector<uint8_t>& data);
    // ReceivedCompressed: as Received with the raw length before the LZ4 block.
    static PDU receivedCompressed(uint8_t channel, uint32_t identifier, uint8_t extAddress,
                                  uint16_t rawLength, const std::vector<uint8_t>& block);

    bool operator==(const PDU&) const = default;
};

// Big-endian 16-bit value at offset. Throws std::out_of_range.
uint16_t uint16FromBytes(const std::vector<uint8_t>& bytes, size_t offset);

// A channel's identifiers and extended-address bytes. On the wire
// txExtAddress follows txId; both single bytes follow the identifiers here.
struct Arbitration {
    uint32_t txId = 0;
    uint32_t rxId = 0;
    uint32_t rxMask = 0;
    uint8_t txExtAddress = 0;  // 0 means none
    uint8_t rxExtAddress = 0;  // 0 means none

    static constexpr size_t kWireSize = 14;

    // True when a frame with this identifier passes the receive filter.
    bool accepts(uint32_t identifier) const {
        return rxMask == 0 || ((rxId ^ identifier) & rxMask) == 0;
    }
    std::vector<uint8_t> toPayload() const;
    // The record at offset; nextOffset becomes offset + 14. Throws std::out_of_range.
    static Arbitration fromPayload(const std::vector<uint8_t>& bytes, size_t offset,
                                   size_t& nextOffset);

    bool operator==(const Arbitration&) const = default;
};

// Cuts a byte stream into wire PDUs: bytes in front of an attention byte are
// skipped, a PDU is taken once its header and payload are all buffered.
class PDUStreamReader {
public:
    struct Piece {
        size_t skipped = 0;          // a run of bytes dropped before an attention byte
        std::vector<uint8_t> bytes;  // or one complete wire PDU (skipped is then 0)
    };

    void append(const uint8_t* data, size_t size);
    // The next skipped run or complete PDU; nothing while more bytes are needed.
    std::optional<Piece> next();
    void clear();
    size_t buffered() const { return buffer.size() - start; }

private:
    std::vector<uint8_t> buffer;
    size_t start = 0;
};

}  // namespace karv::nodalink
