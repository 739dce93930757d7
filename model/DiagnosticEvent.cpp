/*
 * Turns a recorded diagnostic request or response into one readable line. The first payload byte
 * decides whether it is a request, a refusal or a positive answer. Per-protocol lookup tables name
 * the service, the refusal code and the session. A few services add their parameter, and then the
 * session and the raw bytes are appended.
 */
#include "model/DiagnosticEvent.h"

#include <cstdio>

namespace karv {

namespace {

// Zero-padded uppercase hex with a 0x prefix and at least `digits` digits: hex(0xA, 2) gives
// "0x0A", and hex(0x1234, 2) still gives "0x1234".
std::string hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%0*X", digits, static_cast<unsigned>(value));
    return buffer;
}

// OBD2 has its own small table; every other protocol string uses the shared table, in which KWP
// only renames 0x10, 0x22 and 0x31. Unknown ids come out as "Service 0xNN".
std::string serviceName(const std::string& protocol, uint8_t id) {
    if (protocol == "OBD2") {
        switch (id) {
            case 0x01: return "Current Data";
            case 0x02: return "Freeze Frame";
            case 0x03: return "Read DTCs";
            case 0x04: return "Clear DTCs";
            case 0x09: return "Vehicle Information";
            default: return "Service " + hex(id, 2);
        }
    }
    const bool kwp = protocol == "KWP";
    switch (id) {
        case 0x10: return kwp ? "Start Diagnostic Session" : "Diagnostic Session Control";
        case 0x11: return "ECU Reset";
        case 0x14: return "Clear Diagnostic Information";
        case 0x17: return "Read Status of DTCs";
        case 0x18: return "Read DTCs by Status";
        case 0x19: return "Read DTC Information";
        case 0x1A: return "Read ECU Identification";
        case 0x20: return "Stop Diagnostic Session";
        case 0x21: return "Read Data by Local Identifier";
        case 0x22: return kwp ? "Read Data by Common Identifier" : "Read Data by Identifier";
        case 0x23: return "Read Memory by Address";
        case 0x24: return "Read Scaling Data by Identifier";
        case 0x27: return "Security Access";
        case 0x28: return "Communication Control";
        case 0x2C: return "Dynamically Define Identifier";
        case 0x2E: return "Write Data by Identifier";
        case 0x2F: return "Input/Output Control";
        case 0x30: return "Input/Output Control by Local Identifier";
        case 0x31: return kwp ? "Start Routine by Local Identifier" : "Routine Control";
        case 0x32: return "Stop Routine by Local Identifier";
        case 0x33: return "Request Routine Results by Local Identifier";
        case 0x34: return "Request Download";
        case 0x35: return "Request Upload";
        case 0x36: return "Transfer Data";
        case 0x37: return "Request Transfer Exit";
        case 0x3B: return "Write Data by Local Identifier";
        case 0x3D: return "Write Memory by Address";
        case 0x3E: return "Tester Present";
        case 0x81: return "Start Communication";
        case 0x82: return "Stop Communication";
        case 0x83: return "Access Timing Parameters";
        case 0x85: return "Control DTC Setting";
        default: return "Service " + hex(id, 2);
    }
}

// The codes are shared by all protocols; an unknown code gets a generic name, and the caller still
// prints the number.
const char* negativeResponseName(uint8_t code) {
    switch (code) {
        case 0x10: return "General Reject";
        case 0x11: return "Service Not Supported";
        case 0x12: return "Subfunction Not Supported / Invalid Format";
        case 0x13: return "Incorrect Message Length or Invalid Format";
        case 0x21: return "Busy Repeat Request";
        case 0x22: return "Conditions Not Correct";
        case 0x24: return "Request Sequence Error";
        case 0x31: return "Request Out of Range";
        case 0x33: return "Security Access Denied";
        case 0x35: return "Invalid Key";
        case 0x36: return "Exceeded Number of Attempts";
        case 0x37: return "Required Time Delay Not Expired";
        case 0x70: return "Upload/Download Not Accepted";
        case 0x72: return "General Programming Failure";
        case 0x73: return "Wrong Block Sequence Counter";
        case 0x78: return "Response Pending";
        case 0x7E: return "Subfunction Not Supported in Active Session";
        case 0x7F: return "Service Not Supported in Active Session";
        default: return "Negative Response";
    }
}

const char* sessionName(const std::string& protocol, uint8_t session) {
    if (protocol == "KWP") {
        switch (session) {
            case 0x81: return "Default";
            case 0x82: return "Upload";
            case 0x83: return "Download";
            case 0x84: return "Programming";
            case 0x85: return "Development";
            case 0x86: return "Adjustment";
            default: return "Session";
        }
    }
    // Bit 7 is masked off, so 0x83 and 0x03 both read as Extended, while KWP sessions above are
    // matched on the full byte.
    switch (session & 0x7F) {
        case 0x01: return "Default";
        case 0x02: return "Programming";
        case 0x03: return "Extended";
        case 0x04: return "Safety System";
        default: return "Session";
    }
}

}  // namespace

std::string describeDiagnosticEvent(const DiagnosticEvent& event) {
    const std::vector<uint8_t>& bytes = event.payload;
    // An event without payload bytes is described as an empty string.
    if (bytes.empty()) return {};

    enum class Kind { Request, Negative, Positive } kind;
    uint8_t serviceId = 0;
    uint8_t code = 0;
    if (event.isRequest) {
        kind = Kind::Request;
        serviceId = bytes[0];
    } else if (bytes.size() >= 3 && bytes[0] == 0x7F) {
        kind = Kind::Negative;
        serviceId = bytes[1];
        code = bytes[2];
    } else {
        kind = Kind::Positive;
        // A positive reply carries the service id plus 0x40, so 0x50 maps back to 0x10; a first
        // byte below 0x40 wraps round in the uint8_t, e.g. 0x10 gives 0xD0.
        serviceId = static_cast<uint8_t>(bytes[0] - 0x40);
    }

    std::string text = event.protocol + " " + serviceName(event.protocol, serviceId);
    switch (kind) {
        case Kind::Request: text += " request"; break;
        case Kind::Negative: text += " negative response"; break;
        case Kind::Positive: text += " positive response"; break;
    }

    if (kind == Kind::Negative) {
        text += " - ";
        text += negativeResponseName(code);
        text += " (NRC " + hex(code, 2) + ")";
    } else if (bytes.size() >= 2) {
        const uint8_t b1 = bytes[1];
        switch (serviceId) {
            case 0x10:
                text += " - ";
                text += sessionName(event.protocol, b1);
                text += " (" + hex(b1, 2) + ")";
                break;
            case 0x1A:
            case 0x21:
            case 0x3B:
                text += " - ID " + hex(b1, 2);
                break;
            case 0x22:
            case 0x24:
            case 0x2E:
                // Two-byte identifiers need a third byte: 22 12 34 gives "ID 0x1234", while a
                // two-byte payload adds no parameter.
                if (bytes.size() >= 3) text += " - ID " + hex(b1 * 256u + bytes[2], 4);
                break;
            case 0x27:
                // Odd levels are labelled seed and even ones key: 27 01 gives "seed level 0x01",
                // and 27 02 gives "key level 0x02".
                text += (b1 % 2 == 1) ? " - seed" : " - key";
                text += " level " + hex(b1, 2);
                break;
            case 0x36:
                text += " - block " + hex(b1, 2);
                break;
            default:
                break;
        }
    }

    if (event.session) text += " | session " + hex(*event.session, 2);

    // Each byte is written as two uppercase hex digits, high nibble first.
    static constexpr char digits[] = "0123456789ABCDEF";
    text += " |";
    for (uint8_t byte : bytes) {
        text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    // The payload holds at most the first 64 bytes, so a longer message is marked with its full
    // length, e.g. "... (200 bytes)".
    if (event.totalLength > bytes.size()) {
        text += " ... (" + std::to_string(event.totalLength) + " bytes)";
    }
    return text;
}

}  // namespace karv
