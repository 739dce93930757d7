/*
 * Serves HSFZ on top of GatewayServer. The constructor hands the base a default identification
 * answer and the inactivity timeout, and isIdentificationRequest tells the base which datagrams
 * get that answer. processReceived splits a tester's TCP byte stream into messages, acknowledges
 * each diagnostic message and submits its user data to the lanes. responseMessage wraps each ECU
 * answer as an HSFZ diagnostic message. Bytes that do not yet complete a message stay in the
 * buffer for the next read.
 */
#include "net/HSFZServer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "net/BigEndian.h"
#include "net/HSFZMessage.h"

namespace karv::desktop {

namespace {

using bigendian::readU32;

}  // namespace

HSFZServer::HSFZServer()
    : GatewayServer("HSFZ", functionalAddress,
                    hsfz::vehicleAnnouncement(defaultVin, defaultDiagnosticAddress, defaultMac), std::nullopt,
                    generalInactivityTimeout) {}

HSFZServer::~HSFZServer() { stop(); }

void HSFZServer::setVehicleAnnouncement(std::string_view vin, std::string_view diagnosticAddress,
                                        std::string_view mac) {
    setAnnouncement(hsfz::vehicleAnnouncement(vin, diagnosticAddress, mac));
}

bool HSFZServer::isIdentificationRequest(const uint8_t* data, size_t size) const {
    // Only a bare 6-byte header with length 0 and control word 0x0011 qualifies. The high control
    // byte must be zero, so the low byte alone is compared with the constant.
    return size == hsfz::headerSize && readU32(data) == 0 && data[4] == 0x00 &&
           data[5] == hsfz::controlVehicleIdentification;
}

std::vector<uint8_t> HSFZServer::responseMessage(const GatewayLanes::Response& response) const {
    hsfz::Message message;
    message.controlWord = hsfz::controlDiagnosticMessage;
    // Only the low byte of each address fits in HSFZ, so 0x0712 becomes 0x12.
    message.source = static_cast<uint8_t>(response.source & 0xFF);
    message.target = static_cast<uint8_t>(response.target & 0xFF);
    message.payload = response.payload;
    return message.frame();
}

bool HSFZServer::processReceived(int client, std::vector<uint8_t>& buffer) {
    size_t position = 0;
    bool keepOpen = true;
    while (buffer.size() - position >= hsfz::headerSize) {
        const uint8_t* message = buffer.data() + position;
        const size_t available = buffer.size() - position;
        const uint32_t length = readU32(message);
        // A zero length cannot start a message, so skipping one byte resynchronises a stream that
        // has lost its framing.
        if (length == 0) {
            ++position;
            continue;
        }
        if (hsfz::headerSize + static_cast<uint64_t>(length) >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            ++position;
            continue;
        }
        // This test runs after the range test, so a length beyond the int32 range is skipped byte
        // by byte instead of closing the connection.
        if (length > maxMessagePayload) {
            // HSFZ has no negative answer for this; the connection ends.
            keepOpen = false;
            position = buffer.size();
            break;
        }
        // An incomplete message waits for more bytes; position stays at its start, so the erase
        // below keeps it.
        if (available < hsfz::headerSize + length) {
            break;
        }
        position += hsfz::headerSize + length;
        if (length < 2) {
            continue;
        }
        const uint16_t controlWord = static_cast<uint16_t>((message[4] << 8) | message[5]);
        if (controlWord != hsfz::controlDiagnosticMessage) {
            continue;
        }
        const uint8_t source = message[6];
        const uint8_t target = message[7];
        // User data runs from offset 8 to the end of the message: length 5 gives the 3 bytes at
        // offsets 8 to 10.
        std::vector<uint8_t> userData(message + 8, message + hsfz::headerSize + length);
        if (userData.size() > GatewayLanes::maxPayload || lanes().wouldRefuse(target)) {
            // Cannot travel over ISO-TP, or too many requests already wait:
            // HSFZ has no negative answer, so it is dropped without one.
            continue;
        }

        hsfz::Message acknowledge;
        acknowledge.controlWord = hsfz::controlAcknowledge;
        acknowledge.source = source;
        acknowledge.target = target;
        acknowledge.payload.assign(userData.begin(),
                                   userData.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(userData.size(), acknowledgeEchoSize)));
        // The acknowledgement goes out before submitting, so the tester has it even when
        // submission throws.
        sendFrame(client, acknowledge.frame());
        emitPeerEvent("diagnostic_request", "HSFZ diagnostic request", userData.size());
        try {
            submitRequest(source, target, std::move(userData));
        } catch (const std::exception&) {
            // Size and queue were checked above; the connection goes on regardless.
        }
    }
    // Drops the consumed bytes. After a fatal length, position equals the size, so the whole
    // buffer goes.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    return keepOpen;
}

}  // namespace karv::desktop
