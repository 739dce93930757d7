/*
 * Tests the one-line text that describeDiagnosticEvent builds from an event. The line holds the
 * protocol and service name, whether the event is a request or a positive or negative response, an
 * optional detail such as a session, identifier, level or NRC, the session when it is set, and
 * then the payload in hex after a bar. The event helper sets totalLength to the payload size, so
 * most cases show no truncation marker. The second test raises totalLength above the stored bytes
 * to check the truncation suffix.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/DiagnosticEvent.h"

namespace {

// totalLength is read before payload is moved into the event, because the parameter is left empty
// after the move.
karv::DiagnosticEvent event(const char* protocol, bool request, std::vector<uint8_t> payload,
                            std::optional<uint8_t> session = std::nullopt) {
    karv::DiagnosticEvent e;
    e.protocol = protocol;
    e.isRequest = request;
    e.session = session;
    e.totalLength = payload.size();
    e.payload = std::move(payload);
    return e;
}

}  // namespace

TEST(DescribeDiagnosticEvent, Lines) {
    struct Case {
        karv::DiagnosticEvent event;
        std::string text;
    };
    // A response names its service by its first byte minus 0x40: 0x50 gives 0x10, and 0x00 wraps
    // to 0xC0. In UDS, session 0x83 is named like 0x03, while KWP keeps 0x86 and 0x89 as their own
    // values. A negative response needs three bytes; the unknown NRC 0x99 falls back to "Negative
    // Response". An identifier detail needs two bytes after the service byte. Security Access
    // level 0x01 is shown as seed and 0x02 as key. An empty payload gives an empty string.
    const Case cases[] = {
        {event("UDS", true, {0x10, 0x03}, 0x01),
         "UDS Diagnostic Session Control request - Extended (0x03) | session 0x01 | 10 03"},
        {event("UDS", true, {0x10, 0x83}), "UDS Diagnostic Session Control request - Extended (0x83) | 10 83"},
        {event("UDS", false, {0x50, 0x04}), "UDS Diagnostic Session Control positive response - Safety System (0x04) | 50 04"},
        {event("UDS", true, {0x10, 0x60}), "UDS Diagnostic Session Control request - Session (0x60) | 10 60"},
        {event("KWP", false, {0x50, 0x89}), "KWP Start Diagnostic Session positive response - Session (0x89) | 50 89"},
        {event("KWP", true, {0x10, 0x86}, 0x81),
         "KWP Start Diagnostic Session request - Adjustment (0x86) | session 0x81 | 10 86"},
        {event("KWP", true, {0x22, 0xF1, 0x90}), "KWP Read Data by Common Identifier request - ID 0xF190 | 22 F1 90"},
        {event("KWP", true, {0x31, 0x01}), "KWP Start Routine by Local Identifier request | 31 01"},
        {event("UDS", true, {0x31, 0x01}), "UDS Routine Control request | 31 01"},
        {event("UDS", false, {0x7F, 0x22, 0x31}),
         "UDS Read Data by Identifier negative response - Request Out of Range (NRC 0x31) | 7F 22 31"},
        {event("UDS", false, {0x7F, 0x10, 0x99}),
         "UDS Diagnostic Session Control negative response - Negative Response (NRC 0x99) | 7F 10 99"},
        {event("KWP", false, {0x7F, 0x1A, 0x78}),
         "KWP Read ECU Identification negative response - Response Pending (NRC 0x78) | 7F 1A 78"},
        {event("UDS", true, {0x22, 0xF1, 0x90}), "UDS Read Data by Identifier request - ID 0xF190 | 22 F1 90"},
        {event("UDS", true, {0x22, 0xF1}), "UDS Read Data by Identifier request | 22 F1"},
        {event("UDS", false, {0x6E, 0x01, 0x02, 0xAA}), "UDS Write Data by Identifier positive response - ID 0x0102 | 6E 01 02 AA"},
        {event("UDS", true, {0x27, 0x01}), "UDS Security Access request - seed level 0x01 | 27 01"},
        {event("UDS", true, {0x27, 0x02}), "UDS Security Access request - key level 0x02 | 27 02"},
        {event("KWP", true, {0x21, 0x05}), "KWP Read Data by Local Identifier request - ID 0x05 | 21 05"},
        {event("KWP", false, {0x5A, 0x9B, 0x01}), "KWP Read ECU Identification positive response - ID 0x9B | 5A 9B 01"},
        {event("UDS", true, {0x36, 0x02, 0xFF}), "UDS Transfer Data request - block 0x02 | 36 02 FF"},
        {event("UDS", true, {0x3E}), "UDS Tester Present request | 3E"},
        {event("UDS", true, {0x3F, 0x00}), "UDS Service 0x3F request | 3F 00"},
        {event("OBD2", false, {0x41, 0x0C, 0x1A, 0xF8}), "OBD2 Current Data positive response | 41 0C 1A F8"},
        {event("OBD2", true, {0x06, 0x00}), "OBD2 Service 0x06 request | 06 00"},
        {event("OBD2", true, {0x09, 0x02}), "OBD2 Vehicle Information request | 09 02"},
        // Two bytes beginning with 7F are not a negative response.
        {event("UDS", false, {0x7F, 0x11}), "UDS Service 0x3F positive response | 7F 11"},
        // A positive response of 0x00 wraps around to service 0xC0.
        {event("UDS", false, {0x00}), "UDS Service 0xC0 positive response | 00"},
        {event("UDS", true, {}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(karv::describeDiagnosticEvent(c.event), c.text);
    }
}

TEST(DescribeDiagnosticEvent, TruncatedPayloadShowsTotalLength) {
    // 64 stored bytes stand for a 200-byte message. The first three bytes are then set to a Read
    // Data by Identifier response for F190, so the description has a detail to show.
    karv::DiagnosticEvent e = event("UDS", false, std::vector<uint8_t>(64, 0xAB));
    e.payload[0] = 0x62;
    e.payload[1] = 0xF1;
    e.payload[2] = 0x90;
    e.totalLength = 200;
    const std::string text = karv::describeDiagnosticEvent(e);
    // rfind starting at position 0 can only match at the very start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(text.rfind("UDS Read Data by Identifier positive response - ID 0xF190 | 62 F1 90 AB", 0), 0u) << text;
    // After the stored bytes, the text must end with " ... (200 bytes)", which reports the full
    // length rather than the 64 bytes kept.
    const std::string tail = " AB ... (200 bytes)";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}
