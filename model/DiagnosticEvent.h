#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv {

// One request or response seen by an emulated ECU.
struct DiagnosticEvent {
    std::string protocol;             // "UDS", "KWP" or "OBD2"
    std::string ecuName;
    bool isRequest = true;
    uint32_t requestId = 0;           // identifier the request came on
    uint32_t responseId = 0;          // identifier the ECU answers on
    std::optional<uint8_t> session;   // active diagnostic session, when the ECU has one
    double timestamp = 0.0;           // wall-clock seconds since the Unix epoch
    uint64_t totalLength = 0;         // full payload length
    std::vector<uint8_t> payload;     // first min(totalLength, 64) bytes
};

// One human-readable line: protocol, service, direction, parameter, session, bytes.
std::string describeDiagnosticEvent(const DiagnosticEvent& event);

}  // namespace karv
