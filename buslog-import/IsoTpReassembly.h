#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// Reassembles ISO-TP (with the given addressing) and the TP2.0 channels set up
// in the log, pairs responses with requests and orders the messages by time.
// Frames that fit no rule are skipped; nothing is thrown but allocation failures.
DecodeResult decodeIsoTpMessages(const std::vector<TimedFrame>& frames, IsoTpAddressing addressing);

// The better of the two addressings, judged by the conversations each yields.
DecodeResult decodeIsoTpMessages(const std::vector<TimedFrame>& frames);
// The same choice with the conversations of the chosen reading.
struct AddressedDecode {
    DecodeResult decoded;
    std::vector<ConversationCandidate> candidates;
};
AddressedDecode decodeWithChosenAddressing(const std::vector<TimedFrame>& frames);
int32_t conversationQualityScore(const std::vector<ConversationCandidate>& candidates);
int32_t isoTpScore(const std::vector<IsoTpMessage>& messages, IsoTpAddressing addressing);

// Direction of an ISO-TP message from its first payload byte, else its identifier.
MessageDirection isoTpDirection(const std::vector<uint8_t>& payload, uint32_t canId);
// 0x7DF -> 0x7E8, 0x7E0-7 <-> 0x7E8-F, 0x18DA_TA_SA <-> 0x18DA_SA_TA.
std::optional<uint32_t> conventionalPartner(uint32_t canId);

// TP2.0 (tp20 part of the reassembly).
std::set<uint32_t> tp20RelatedCanIds(const std::vector<TimedFrame>& frames);
std::vector<IsoTpMessage> decodeTp20Messages(const std::vector<TimedFrame>& frames);

// Clamps a 64-bit score into the signed 32-bit range of the reported scores.
int32_t clampScore(int64_t value);

}  // namespace karv::canlog
