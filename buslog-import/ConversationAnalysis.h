#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// The ranked conversation candidates of a message list, best first. Pure.
std::vector<ConversationCandidate> analyzeConversations(const std::vector<IsoTpMessage>& messages);

// (request identifier, response identifier, extended address or -1).
using CandidateTriple = std::tuple<uint32_t, uint32_t, int32_t>;

// Candidates for requester/responder pairs that only the timing shows (several
// ECUs answering one request), in ascending (requester, responder) order.
std::vector<ConversationCandidate> inferBroadcastResponderCandidates(const std::vector<IsoTpMessage>& messages,
                                                                     const std::set<CandidateTriple>& existing);
// [0x7DF] when the log shows that the candidate's responder also answers
// functional requests, else empty.
std::vector<uint32_t> auxiliaryRequestIdsFor(const ConversationCandidate& candidate,
                                             const std::vector<IsoTpMessage>& messages);

// Shared rules of the candidate fields.
std::string confidenceFor(uint64_t requests, uint64_t responses, uint64_t matched);
std::string protocolHintFor(bool kwpIdentification, bool tp20, int32_t uds, int32_t kwp, int32_t obd);

}  // namespace karv::canlog
