#pragma once

// Readers of a KWP2000 ECU document (the per-ECU JSON object whose "kind" is
// "kwp") and of its VW TP2.0 endpoint.

#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "model/kwp/KWPSession.h"
#include "model/kwp/TP20EndpointConfig.h"

namespace karv {

// The configured session of one KWP2000 ECU from its whole per-ECU document.
// The transport profile and the TP2.0 endpoint are left to the loader.
KWPSession parseKWPSession(const nlohmann::json& document);

// A one-byte identifier table ("ecuIdentifiers", "localIdentifiers"); the first
// element of an identifier wins. Anything but an array gives an empty table.
std::map<uint8_t, KWPIdentifier> parseKWPByteIdentifiers(const nlohmann::json& list);

// One action object; nothing for non-objects, unknown kinds and block actions
// without an "id".
std::optional<KWPAction> parseKWPAction(const nlohmann::json& value);

// The ECU's TP2.0 endpoint from its "transport"."tp20" and the vehicle's shared
// "bus"."tp20" settings; nothing when the ECU document has no endpoint.
std::optional<TP20EndpointConfig> parseTP20Endpoint(const nlohmann::json& ecuDocument,
                                                    const nlohmann::json& vehicleDocument);

}  // namespace karv
