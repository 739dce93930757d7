#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "buslog-import/SpecText.h"

namespace karv::canlog {

// Whether the KWP2000 engine's base handler answers the request with exactly
// the recorded final answers (negative ones, or an empty fault memory).
bool isHandledByKwpBaseHandler(const Bytes& request, const std::vector<Bytes>& responses);
// Whether the emulated engine answers the request by itself as recorded.
bool isNativelyHandledService(const std::string& requestText, const std::vector<Bytes>& responses,
                              std::string_view protocol);
// The "customServices" array: every recorded request that no entry covers and
// the engine does not answer natively, with its final recorded answers.
nlohmann::json customServicesJson(const ConversationCandidate& candidate, const std::set<std::string>& handled,
                                  std::string_view protocol);

}  // namespace karv::canlog
