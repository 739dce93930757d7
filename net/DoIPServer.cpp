/*
 * Serves DoIP on top of the gateway server: it cuts the received byte stream into DoIP messages,
 * answers routing activation, checks and acknowledges diagnostic messages and hands accepted ones
 * to the gateway through `submitRequest`, whose answers leave wrapped by `responseMessage`. The
 * configured tester address, diagnostic target set and exact-matching flag are written and read
 * under `stateMutex`. The set of activated tester addresses is emptied by `beginConnection`,
 * filled by routing activation and must hold a message's source before its diagnostic request is
 * accepted.
 */
#include "net/DoIPServer.h"

#include <limits>
#include <stdexcept>

#include "net/BigEndian.h"
#include "net/DoIPMessages.h"

namespace karv::desktop {

namespace {

using bigendian::readU16;
using bigendian::readU32;

}  // namespace

DoIPServer::DoIPServer()
    : GatewayServer("DoIP", functionalAddress, doip::vehicleAnnouncement(defaultVin), initialInactivityTimeout,
                    generalInactivityTimeout) {}

DoIPServer::~DoIPServer() { stop(); }

void DoIPServer::setVehicleAnnouncement(std::string_view vin) { setAnnouncement(doip::vehicleAnnouncement(vin)); }

void DoIPServer::setTesterAddress(std::optional<uint16_t> address) {
    std::lock_guard<std::mutex> lock(stateMutex);
    testerAddress = address;
}

void DoIPServer::setDiagnosticTargets(std::set<uint16_t> targets) {
    std::lock_guard<std::mutex> lock(stateMutex);
    diagnosticTargets = std::move(targets);
}

void DoIPServer::setExactDiagnosticTargets(bool exact) {
    std::lock_guard<std::mutex> lock(stateMutex);
    exactTargets = exact;
}

// A new connection must activate routing again; earlier activations do not carry over.
void DoIPServer::beginConnection() { activatedSources.clear(); }

bool DoIPServer::awaitingActivation() const { return activatedSources.empty(); }

// Accepts version 0x02 or 0xFF followed by its inverse (02 FD or FF 00); only the payload type
// decides, length and payload are not checked.
bool DoIPServer::isIdentificationRequest(const uint8_t* data, size_t size) const {
    if (size < doip::headerSize) {
        return false;
    }
    if ((data[0] != 0x02 && data[0] != 0xFF) || data[1] != static_cast<uint8_t>(data[0] ^ 0xFF)) {
        return false;
    }
    const uint16_t type = readU16(data + 2);
    return type == doip::vehicleIdentificationRequest || type == doip::vehicleIdentificationRequestByEid ||
           type == doip::vehicleIdentificationRequestByVin;
}

std::vector<uint8_t> DoIPServer::responseMessage(const GatewayLanes::Response& response) const {
    // Answers come from the address the tester reached the ECU by.
    return doip::diagnosticMessage(response.address, response.target, response.payload);
}

// Consumes every complete message at the front of the buffer and leaves a trailing partial one for
// the next call. Returns false only after an oversized payload, in which case the whole buffer is
// discarded.
bool DoIPServer::processReceived(int client, std::vector<uint8_t>& buffer) {
    size_t position = 0;
    bool keepOpen = true;
    while (position < buffer.size()) {
        const uint8_t* message = buffer.data() + position;
        const size_t available = buffer.size() - position;
        // Bytes that cannot start a header are dropped one at a time to resynchronise; e.g. 00 02
        // FD … drops the 00 and parses from 02.
        if (message[0] != doip::protocolVersion) {
            ++position;
            continue;
        }
        // The version byte is checked first, so a stray trailing byte is dropped at once instead
        // of waiting for more data.
        if (available < doip::headerSize) {
            break;
        }
        if (message[1] != doip::inverseProtocolVersion) {
            ++position;
            continue;
        }
        const uint32_t length = readU32(message + 4);
        // A length pushing header plus payload past INT32_MAX is treated as noise and skipped byte
        // by byte, not answered as too large.
        if (doip::headerSize + static_cast<uint64_t>(length) >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            ++position;
            continue;
        }
        // A plausible but too large length gets a generic NACK 0x02 and ends parsing; position
        // jumps to the end so everything buffered is erased.
        if (length > maxMessagePayload) {
            sendFrame(client, doip::genericNack(doip::genericNackMessageTooLarge));
            emitPeerEvent("connection_error", "DoIP message too large", length);
            keepOpen = false;
            position = buffer.size();
            break;
        }
        // The payload is incomplete; position still points at this header, so the header stays
        // buffered.
        if (available < doip::headerSize + length) {
            break;
        }
        const uint16_t type = readU16(message + 2);
        // Copy out: handling may take long (the bus answers synchronously)
        // but never touches the buffer.
        const std::vector<uint8_t> payload(message + doip::headerSize, message + doip::headerSize + length);
        position += doip::headerSize + length;
        handleMessage(client, type, payload.data(), payload.size());
    }
    // Only consumed bytes go; e.g. a 10-byte buffer holding a header announcing 4 payload bytes
    // keeps all 10.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    return keepOpen;
}

void DoIPServer::handleMessage(int client, uint16_t payloadType, const uint8_t* payload, size_t size) {
    // Payloads shorter than their fixed fields and every other payload type are ignored without an
    // answer.
    if (payloadType == doip::diagnosticMessageType && size >= 4) {
        handleDiagnosticMessage(client, payload, size);
    } else if (payloadType == doip::routingActivationRequestType && size >= 3) {
        handleRoutingActivation(client, payload, size);
    }
}

// Checks run in order and the first failure sends a diagnostic NACK instead of the ack: source not
// activated (0x02), unknown target (0x03), user data above GatewayLanes::maxPayload (0x04), lane
// refusing (0x05). NACK and ack swap the addresses so the requested target is their sender.
void DoIPServer::handleDiagnosticMessage(int client, const uint8_t* payload, size_t size) {
    const uint16_t tester = readU16(payload);
    const uint16_t target = readU16(payload + 2);
    std::vector<uint8_t> userData(payload + 4, payload + size);
    emitPeerEvent("diagnostic_request", "DoIP diagnostic request", userData.size());

    if (activatedSources.count(tester) == 0) {
        sendFrame(client, doip::diagnosticNack(target, tester, doip::nackInvalidSourceAddress));
        emitPeerEvent("diagnostic_nack", "DoIP source address not activated", 0);
        return;
    }
    // The functional address is always accepted; a physical target must be in the configured set,
    // unless the set is empty and exact matching is off. E.g. an empty set with exact matching on
    // refuses every physical target.
    bool accepted = target == functionalAddress;
    if (!accepted) {
        std::lock_guard<std::mutex> lock(stateMutex);
        accepted = (diagnosticTargets.empty() && !exactTargets) || diagnosticTargets.count(target) != 0;
    }
    if (!accepted) {
        sendFrame(client, doip::diagnosticNack(target, tester, doip::nackUnknownTargetAddress));
        emitPeerEvent("diagnostic_nack", "DoIP unknown diagnostic target", 0);
        return;
    }
    if (userData.size() > GatewayLanes::maxPayload) {
        sendFrame(client, doip::diagnosticNack(target, tester, doip::nackMessageTooLarge));
        emitPeerEvent("diagnostic_nack", "DoIP diagnostic message too large", 0);
        return;
    }
    if (lanes().wouldRefuse(target)) {
        sendFrame(client, doip::diagnosticNack(target, tester, doip::nackOutOfMemory));
        emitPeerEvent("diagnostic_nack", "DoIP gateway queue full", 0);
        return;
    }
    sendFrame(client, doip::diagnosticAck(target, tester));
    try {
        submitRequest(tester, target, std::move(userData));
    } catch (const std::exception&) {
        // Size and queue were checked above (only this thread submits);
        // nothing else can fail that the tester could act on, and the
        // connection must go on.
    }
}

// Without a configured tester address any source is activated; with one only that address is.
// Activations accumulate, so several sources may be active on one connection, and a refusal keeps
// earlier ones. Only the first two of the at least three checked payload bytes are read.
void DoIPServer::handleRoutingActivation(int client, const uint8_t* payload, size_t) {
    const uint16_t tester = readU16(payload);
    std::optional<uint16_t> configured;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        configured = testerAddress;
    }
    if (configured && *configured != tester) {
        sendFrame(client, doip::routingActivationResponse(tester, entityAddress, activationRefused));
        emitPeerEvent("connection_error", "DoIP routing activation rejected", 0);
        return;
    }
    activatedSources.insert(tester);
    sendFrame(client, doip::routingActivationResponse(tester, entityAddress, activationSuccess));
}

}  // namespace karv::desktop
