#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/DTC.h"
#include "model/TimedResponse.h"
#include "model/TransportProfile.h"
#include "model/obd2/PIDValue.h"

namespace karv {

class Clock;

// PID (or test identifier, or information type) to value, ascending.
using PIDMap = std::map<uint8_t, PIDValue>;

// One set of PID values: the current data or one freeze frame.
struct OBD2Frame {
    PIDMap pids;
};

// Supported-PID bitmap for the range above `base` (a multiple of 0x20): four
// bytes, most significant first, the top bit standing for base + 1 and the
// lowest bit announcing that the next range has entries. A base other than 0
// is answered only when the map holds an ordinary key above it.
std::optional<std::vector<uint8_t>> supportedPidBitmap(PIDMap const& map, uint8_t base);

// Everything an emulated OBD-II ECU is configured with, plus its small
// run-time state (cleared trouble codes, sequence positions). A plain value.
struct OBD2Session {
    uint32_t requestId = 0x7E0;
    uint32_t replyId = 0x7E8;
    std::vector<uint32_t> auxiliaryIds;  // further request identifiers (functional ones among them)
    std::optional<uint8_t> extendedRequest;
    std::optional<uint8_t> extendedReply;
    std::vector<uint8_t> auxiliaryRequestExtensions;
    // Request identifiers on which this ECU answers only what fits one frame.
    std::vector<uint32_t> multiframeSuppressedIds;
    TransportProfile transportProfile = TransportProfile::isotp;
    std::string vin;
    // Element 0: current data (mode 01); element n + 1: freeze frame n (mode 02).
    std::vector<OBD2Frame> frames;
    PIDMap informational;           // mode 09
    PIDMap oxygenSensorMonitoring;  // mode 05
    PIDMap onBoardMonitoring;       // mode 06
    PIDMap controlOperations;       // mode 08
    std::vector<DTC> storedDtcs;     // mode 03
    std::vector<DTC> pendingDtcs;    // mode 07
    std::vector<DTC> permanentDtcs;  // mode 0A

    // Answers one request payload on CAN; nothing when it is not served (the
    // ECU never answers negatively).
    std::optional<std::vector<uint8_t>> handle(std::vector<uint8_t> const& request, Clock const& clock);

    // Answers one request in the K-Line message layouts: one entry per
    // message, in sending order, all undelayed; empty when not served.
    std::vector<TimedResponse> handleKLine(std::vector<uint8_t> const& request, Clock const& clock);

    // Value (or bitmap) of a PID of the current data; reading advances a sequence.
    std::optional<std::vector<uint8_t>> currentFrame(uint8_t pid, Clock const& clock);
    // Value (or bitmap) of a PID of freeze frame `number`.
    std::optional<std::vector<uint8_t>> freezeFrame(uint8_t number, uint8_t pid, Clock const& clock);
    // Value (or bitmap) of a test identifier. Reads a copy against a fresh
    // clock, so stored values never move and generated ones answer their
    // level at time zero.
    std::optional<std::vector<uint8_t>> registrySupported(uint8_t id, PIDMap const& map) const;
    // Value (or bitmap) of an information type, with the message count put in
    // front where the value does not carry one.
    std::optional<std::vector<uint8_t>> informationalValue(uint8_t type, Clock const& clock);
    // Number of codes, then the first two bytes of each code that has them.
    static std::vector<uint8_t> encodeDtcs(std::vector<DTC> const& dtcs);
};

}  // namespace karv
