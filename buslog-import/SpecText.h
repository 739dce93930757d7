#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/CanLogRecords.h"

// Shared pieces of the ECU specification generators: request entries, final
// responses, the hexadecimal text forms, and the identifier, DID-name and DTC
// items.
namespace karv::canlog {

using Bytes = std::vector<uint8_t>;

// One distinct request of a conversation with every response recorded for it.
struct RequestEntry {
    std::string requestHex;
    Bytes request;
    std::vector<Bytes> responses;
};

std::vector<RequestEntry> requestEntries(const ConversationCandidate& candidate);
Bytes parseRequestHex(const std::string& text);
std::vector<Bytes> uniquePayloads(const std::vector<Bytes>& payloads);
// The responses without the response-pending answers (7F service 78).
std::vector<Bytes> finalResponsesFor(uint8_t service, const std::vector<Bytes>& responses);
bool finalResponsesAreAllMatching(uint8_t service, const std::vector<Bytes>& responses,
                                  const std::function<bool(const Bytes&)>& predicate);
// "0x" and upper-case digits, zero-padded to `width` (at least one), never cut.
std::string formatJsonHex(uint32_t value, size_t width);
std::string formatJsonHex64(uint64_t value, size_t width);
nlohmann::json auxiliaryIdsJson(const ConversationCandidate& candidate);

nlohmann::json identifierItem(uint32_t id, size_t digits, std::string name, const std::vector<Bytes>& payloads);
std::string commonDidName(uint16_t did);
nlohmann::json udsDtcItem(const Bytes& code, uint8_t status);

// "7F <service> 78".
bool isResponsePending(const Bytes& payload, uint8_t service);

// Dumps a generated document: 2 blanks, sorted keys, raw UTF-8, strict.
std::string dumpDocument(const nlohmann::json& document);

}  // namespace karv::canlog
