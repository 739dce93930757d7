#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "spec/BundleFile.h"

// The value records that every stage of the bus-log import hands to the next:
// readers make timed frames (or messages), reassembly makes messages, the
// conversation analysis makes candidates, generation makes a bundle.
namespace karv::canlog {

enum class IsoTpAddressing : int32_t { Normal = 0, Extended = 1 };
enum class MessageDirection : int32_t { Request = 0, Response = 1 };

// One logged CAN frame with the time the log gave it (seconds, absolute or
// relative as written).
struct TimedFrame {
    std::optional<double> timestamp;
    std::string channel;
    CANFrame frame;
};

struct ParseResult {
    std::vector<TimedFrame> frames;
    uint64_t linesSeen = 0;
    uint64_t recordsParsed = 0;
    uint64_t linesSkipped = 0;
    std::vector<std::string> warnings;
};

// The VW TP2.0 channel that carried a message, learnt from its set-up exchange.
struct TP20ChannelInfo {
    uint32_t setupRequestId = 0;
    uint32_t setupResponseId = 0;
    uint32_t requestDataId = 0;
    uint32_t responseDataId = 0;
    uint8_t targetAddress = 0;
    uint8_t applicationType = 0;
    uint8_t defaultPrefix = 0x00;
    uint8_t pendingPrefix = 0x80;

    bool operator==(const TP20ChannelInfo&) const = default;
};

// One reassembled diagnostic message (service identifier first, no framing).
struct IsoTpMessage {
    std::optional<double> timestamp;
    uint32_t canId = 0;
    std::optional<uint32_t> peerId;
    MessageDirection direction = MessageDirection::Request;
    std::vector<uint8_t> payload;
    uint64_t frameCount = 0;
    bool complete = true;
    std::vector<uint64_t> frameIndices;
    std::optional<uint8_t> extendedAddress;
    std::optional<TP20ChannelInfo> tp20;
};

struct DecodeResult {
    IsoTpAddressing addressing = IsoTpAddressing::Normal;
    std::vector<IsoTpMessage> messages;
};

// One request/response identifier pair with enough traffic to be worth showing.
struct ConversationCandidate {
    std::string key;
    uint32_t requestId = 0;
    uint32_t responseId = 0;
    std::optional<uint8_t> extendedAddress;
    uint64_t messageCount = 0;
    uint64_t requestCount = 0;
    uint64_t responseCount = 0;
    uint64_t matchedPairs = 0;
    uint64_t unmatchedRequests = 0;
    uint64_t uniqueRequests = 0;
    int32_t score = 0;
    std::string confidence;
    std::string protocolHint;
    std::optional<std::string> vin;
    std::vector<uint32_t> auxiliaryRequestIds;
    std::map<std::string, std::vector<std::vector<uint8_t>>> requests;
    std::optional<TP20ChannelInfo> tp20;
};

// What every log reader returns.
struct AnalysisResult {
    std::vector<TimedFrame> frames;
    uint64_t linesSeen = 0;
    uint64_t recordsParsed = 0;
    uint64_t linesSkipped = 0;
    std::vector<std::string> warnings;
    IsoTpAddressing addressing = IsoTpAddressing::Normal;
    std::vector<IsoTpMessage> messages;
    std::vector<ConversationCandidate> candidates;
    std::optional<std::string> vin;
    std::optional<std::string> protocol;
    std::map<std::string, std::string> metadata;
};

// A generated vehicle: the vehicle text, the ECU files and the binary artifacts.
struct GeneratedBundle {
    std::string vehicleJson;
    std::vector<BundleFile> ecuFiles;
    std::vector<BundleFile> artifacts;
};

// The integer time of a message in microseconds: the timestamp rounded half
// away from zero (saturated to the signed 64-bit range), else the first frame
// index, else 0. Every window of the import counts in it.
int64_t messageTimeMicros(const IsoTpMessage& message);
// Seconds to microseconds, rounded half away from zero and saturated.
int64_t secondsToMicros(double seconds);
// True when a time in seconds is finite and its microsecond value fits in a
// signed 64-bit integer; other times are unreadable.
bool isUsableSeconds(double seconds);

// The service a message belongs to: a request's first byte; for a response the
// byte after 0x7F, else the first byte minus 0x40; none below 0x40.
std::optional<uint8_t> messageService(const IsoTpMessage& message);
// 0x01-0x0A, 0x10-0x3E and 0x83-0x87.
bool isAcceptedService(uint8_t service);
// Complete, non-empty and with an accepted service.
bool takesPart(const IsoTpMessage& message);

// Two upper-case hexadecimal digits per byte, one blank between bytes.
std::string bytesToHex(const std::vector<uint8_t>& bytes);
// Upper-case hexadecimal without leading zeros or prefix; "0" for zero.
std::string plainHexText(uint64_t value);

}  // namespace karv::canlog
