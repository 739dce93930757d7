#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/SpecText.h"

namespace karv::canlog {

// One transfer of data from the tester to the ECU (request download, transfer
// data, transfer exit).
struct TransferUpload {
    uint64_t address = 0;
    uint64_t size = 0;
    bool rangeFromRequest = false;
    uint64_t maxBlockLength = 0;
    // The ECU answered the request download positively.
    bool accepted = false;
    uint64_t largestChunk = 0;
    Bytes data;
    std::set<std::string> requestTexts;
    std::string artifactPath;
};

struct MemoryLayoutInference {
    nlohmann::json layout = nlohmann::json::array();
    std::set<std::string> handledRequests;
};

// The candidate's own messages (identifiers and extended address agree), in
// time order.
std::vector<const IsoTpMessage*> candidateMessages(const ConversationCandidate& candidate,
                                                   const std::vector<IsoTpMessage>* messages);

std::vector<TransferUpload> collectTransferUploads(const ConversationCandidate& candidate,
                                                   const std::vector<IsoTpMessage>* messages);
MemoryLayoutInference memoryLayoutFromTransferUploads(const std::vector<TransferUpload>& uploads);
MemoryLayoutInference inferUdsMemoryLayout(const std::vector<RequestEntry>& entries);
MemoryLayoutInference inferMemoryLayoutFromTransferTraffic(const std::vector<RequestEntry>& entries,
                                                           const std::set<std::string>& handled);
// Uploads first, then request downloads, then transfer data alone; the
// chosen inference's texts join `handled`. Always an array.
nlohmann::json chooseMemoryLayout(const std::vector<TransferUpload>& uploads, const std::vector<RequestEntry>& entries,
                                  std::set<std::string>& handled);

}  // namespace karv::canlog
