#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/SpecText.h"

namespace karv::canlog {

// One seed and key pair of a security level, as a recorded key request used it.
struct SecurityPair {
    uint8_t level = 0;
    Bytes seed;
    Bytes key;
    std::optional<Bytes> keyResponse;      // bytes after 67 S of the first positive answer, when any
    const RequestEntry* keyEntry = nullptr;
    std::optional<std::string> seedRequestHex;
};

// Seed requests whose final answers are all positive for their level.
std::set<std::string> acceptedSeedRequests(const std::vector<RequestEntry>& entries);
// Every key request paired with its seed. With messages, a key goes with the
// seed of the latest positive seed answer of its level before it, pairs in the
// time order of their key requests; without, with the first seed of its level.
std::vector<SecurityPair> securityPairs(const ConversationCandidate& candidate,
                                        const std::vector<RequestEntry>& entries,
                                        const std::vector<IsoTpMessage>* messages);
// Security level objects ("level", "seedKeyPairs", "delay"), ascending level.
nlohmann::json securityLevelsJson(const std::vector<SecurityPair>& pairs);

}  // namespace karv::canlog
