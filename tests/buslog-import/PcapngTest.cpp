// The pcapng reader on captures built block by block.
#include <gtest/gtest.h>

#include "BuslogTestSupport.h"
#include "PcapngBuilder.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/PcapngReader.h"

using namespace karv::canlog;
using karv::canlog::testing::doipDiagnostic;
using karv::canlog::testing::ethernet;
using karv::canlog::testing::hsfzDiagnostic;
using karv::canlog::testing::ipv4;
using karv::canlog::testing::PcapngBuilder;

namespace {

// A 17-character VIN returned in a diagnostic answer.
const std::string kVin = "WBAPH5C55BA123456";

// Five request/answer pairs over DoIP between tester 0x0E00 and ECU 0x1001.
PcapngBuilder& doipExchanges(PcapngBuilder& b, uint64_t unitsPerMs = 1000) {
    // Each request is 0x22 with DID 0xF180+i at i*100 ms, and each answer is 0x62, the same DID
    // and one byte, 5 ms later.
    for (int i = 0; i < 5; ++i) {
        const std::string did = {'\xF1', static_cast<char>(0x80 + i)};
        b.packet(0, (i * 100) * unitsPerMs, ethernet(ipv4(doipDiagnostic(0x0E00, 0x1001, "\x22" + did))));
        b.packet(0, (i * 100 + 5) * unitsPerMs, ethernet(ipv4(doipDiagnostic(0x1001, 0x0E00, "\x62" + did + "\x01"))));
    }
    return b;
}

}  // namespace

TEST(PcapngReader, DoipConversation) {
    PcapngBuilder b;
    b.section(false).interface(1);
    doipExchanges(b);
    const AnalysisResult r = analyzePcapng(b.data());
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.protocol, "doip");
    EXPECT_EQ(r.linesSeen, 10u);
    EXPECT_EQ(r.recordsParsed, 10u);
    ASSERT_EQ(r.messages.size(), 10u);
    // 5 ms times 1000 units at the default microsecond resolution gives 0.005 s.
    EXPECT_EQ(*r.messages[1].timestamp, 0.005);
    ASSERT_EQ(r.candidates.size(), 1u);
    // The key joins the tester and ECU addresses in hex without leading zeros.
    EXPECT_EQ(r.candidates[0].key, "E00-1001");
    EXPECT_EQ(r.candidates[0].confidence, "high");
}

TEST(PcapngReader, SmallAndBrokenCaptures) {
    // Four bytes are too short for a block header, so nothing is read and no warning is raised.
    const AnalysisResult tiny = analyzePcapng(std::string("\x0A\x0D\x0D\x0A", 4));
    EXPECT_TRUE(tiny.warnings.empty());
    EXPECT_EQ(tiny.protocol, "unknown");
    EXPECT_TRUE(tiny.candidates.empty());

    PcapngBuilder badMagic;
    badMagic.block(0x0A0D0D0A, std::string("\x01\x02\x03\x04", 4) + std::string(12, '\0'));
    EXPECT_EQ(analyzePcapng(badMagic.data()).warnings,
              (std::vector<std::string>{"pcapng section header has invalid byte-order magic"}));

    PcapngBuilder trailer;
    trailer.section(false).interface(1);
    doipExchanges(trailer);
    const size_t offset = trailer.size();
    // The header says 32 bytes, matching the 4+4+20+4 bytes written, but the trailer says 36. The
    // warning names this block's offset, and the ten earlier messages survive.
    trailer.raw(trailer.u32(6) + trailer.u32(32) + std::string(20, '\0') + trailer.u32(36));
    const AnalysisResult t = analyzePcapng(trailer.data());
    EXPECT_EQ(t.warnings, (std::vector<std::string>{"pcapng block length trailer mismatch at offset " +
                                                    std::to_string(offset)}));
    EXPECT_EQ(t.messages.size(), 10u);
    EXPECT_EQ(t.candidates.size(), 1u);

    PcapngBuilder length;
    length.section(false).interface(1);
    const size_t at = length.size();
    // A declared length of 8 is below the 12 bytes that type and both length fields need.
    length.raw(length.u32(6) + length.u32(8) + std::string(8, '\0'));
    EXPECT_EQ(analyzePcapng(length.data()).warnings,
              (std::vector<std::string>{"pcapng block has invalid length at offset " + std::to_string(at)}));
    PcapngBuilder beyond;
    // A length of 4000 runs past the end of the data and yields exactly one warning.
    beyond.section(false).raw(beyond.u32(6) + beyond.u32(4000) + std::string(8, '\0'));
    EXPECT_EQ(analyzePcapng(beyond.data()).warnings.size(), 1u);
}

TEST(PcapngReader, BigEndianSectionsAndInterfaceReset) {
    PcapngBuilder b(true);
    b.section(true).interface(1);
    b.packet(0, 1000, ethernet(ipv4(doipDiagnostic(0x0E00, 0x1001, "\x10\x03"))));
    // A new section drops the previous section's interfaces, so the next packet on interface 0 has
    // none and is not read.
    b.section(false);
    b.packet(0, 2000, ethernet(ipv4(doipDiagnostic(0x0E00, 0x1001, "\x10\x02"))));  // interface forgotten
    b.interface(1);
    b.packet(0, 3000, ethernet(ipv4(doipDiagnostic(0x1001, 0x0E00, "\x50\x03"))));
    const AnalysisResult r = analyzePcapng(b.data());
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].payload, (std::vector<uint8_t>{0x10, 0x03}));
    EXPECT_EQ(r.messages[1].payload, (std::vector<uint8_t>{0x50, 0x03}));
    // linesSeen counts all three packet blocks, read or not.
    EXPECT_EQ(r.linesSeen, 3u);
}

TEST(PcapngReader, TimestampResolutionsAndOffsets) {
    auto timeOf = [](int tsresol, uint64_t units, std::optional<int64_t> offset = std::nullopt) {
        PcapngBuilder b;
        b.section(false).interface(1, tsresol, offset);
        b.packet(0, units, ethernet(ipv4(doipDiagnostic(0x0E00, 0x1001, "\x10\x03"))));
        const AnalysisResult r = analyzePcapng(b.data());
        return r.messages.empty() ? std::optional<double>() : r.messages[0].timestamp;
    };
    EXPECT_EQ(timeOf(6, 1500000), 1.5);
    EXPECT_EQ(timeOf(9, 1500000000), 1.5);
    // With the high bit set the exponent is a power of two: 0x8A means 2^10 = 1024 units per
    // second, so 3072 units are 3 s.
    EXPECT_EQ(timeOf(0x8A, 1024 * 3), 3.0);
    // At 10^0 the units are whole seconds.
    EXPECT_EQ(timeOf(0, 7), 7.0);
    // Exponents whose power does not fit in 64 bits keep the microsecond default.
    EXPECT_EQ(timeOf(20, 1500000), 1.5);
    EXPECT_EQ(timeOf(0x80 | 64, 1500000), 1.5);
    // A negative offset is added as a signed number.
    EXPECT_EQ(timeOf(6, 5000000, -2), 3.0);
    EXPECT_EQ(timeOf(6, 5000000, 10), 15.0);
    // Large units with a large remainder do not overflow.
    EXPECT_DOUBLE_EQ(*timeOf(19, 18446744073709551615ull), 1.844674);
    // A time whose microseconds do not fit is skipped.
    EXPECT_FALSE(timeOf(0, 0xFFFFFFFFFFFFFFFFull));
    // The offset is in seconds, and INT64_MAX/2 seconds overflow as microseconds.
    EXPECT_FALSE(timeOf(6, 1, INT64_MAX / 2));
}

TEST(PcapngReader, LinkLayersAndFramings) {
    PcapngBuilder b;
    // Interfaces 0 to 3 get link types 1, 101, 0 and 147, and each packet picks one by index;
    // interface 0 is fed Ethernet frames.
    b.section(false).interface(1).interface(101).interface(0).interface(147);
    // Two stacked VLAN tags before IPv4 are stepped over, so this DoIP message is read.
    b.packet(0, 1000, ethernet(ipv4(doipDiagnostic(0x0E00, 0x1001, "\x10\x03")), {0x88A8, 0x8100}));
    // EtherType 0x0806 is not IPv4, so no message results.
    b.packet(0, 2000, std::string(12, '\x11') + std::string("\x08\x06", 2) + std::string(28, '\0'));  // ARP
    // Interface 1 takes a bare IPv4 packet; the HSFZ source byte becomes canId and the target byte
    // becomes peerId.
    b.packet(1, 3000, ipv4(hsfzDiagnostic(0xF4, 0x12, "\x22\xF1\x90")));
    // Interface 2 is given a 4-byte header before the IPv4 packet.
    b.packet(2, 4000, std::string("\x02\x00\x00\x00", 4) + ipv4(doipDiagnostic(0x0E00, 0x1001, "\x3E\x00")));
    b.packet(3, 5000, ipv4(doipDiagnostic(0x0E00, 0x1001, "\x3E\x00")));  // unknown link type
    b.packet(7, 6000, ipv4(doipDiagnostic(0x0E00, 0x1001, "\x3E\x00")));  // no such interface
    // Two DoIP messages in one segment; one with L = 4; an HSFZ record with L = 2.
    b.packet(0, 7000, ethernet(ipv4(doipDiagnostic(0x1001, 0x0E00, "\x50\x03") +
                                    doipDiagnostic(0x1001, 0x0E00, "\x7E\x00") + doipDiagnostic(1, 2, ""))));
    // An HSFZ record with no payload gives no message, as does the empty DoIP message above; the
    // two non-empty ones share one packet time.
    b.packet(1, 8000, ipv4(hsfzDiagnostic(0x12, 0xF4, "")));
    const AnalysisResult r = analyzePcapng(b.data());
    ASSERT_EQ(r.messages.size(), 5u);
    // Both DoIP and HSFZ appear, so the protocol is mixed.
    EXPECT_EQ(r.protocol, "mixed");
    EXPECT_EQ(r.messages[1].canId, 0xF4u);
    EXPECT_EQ(r.messages[1].peerId, 0x12u);
    EXPECT_EQ(*r.messages[3].timestamp, *r.messages[4].timestamp);
    // Eight packets are seen, though only five messages result.
    EXPECT_EQ(r.linesSeen, 8u);
}

TEST(PcapngReader, VinsFromAnnouncementsAndAnswers) {
    PcapngBuilder b;
    b.section(false).interface(1);
    // A DoIP announcement over UDP with payload type 0x0004 and length 33, which is the
    // 17-character VIN plus 16 zero bytes.
    const std::string announcement = std::string("\x02\xFD", 2) + karv::canlog::testing::be16(0x0004) +
                                     karv::canlog::testing::be32(33) + "WBAPH5C55BA654321" + std::string(16, '\0');
    b.packet(0, 1000, ethernet(ipv4(announcement, true)));
    AnalysisResult r = analyzePcapng(b.data());
    EXPECT_EQ(r.vin, "WBAPH5C55BA654321");
    // A diagnostic answer 0x62 F1 90 carrying kVin is added to the same capture.
    b.packet(0, 2000, ethernet(ipv4(doipDiagnostic(0x1001, 0x0E00, "\x62\xF1\x90" + kVin))));
    r = analyzePcapng(b.data());
    EXPECT_EQ(r.vin, kVin);  // the diagnostic answer wins
    PcapngBuilder hsfz;
    hsfz.section(false).interface(1);
    // The lower-case VIN follows a text marker in the HSFZ record and comes out upper-cased; the
    // record yields no diagnostic message.
    hsfz.packet(0, 1000, ethernet(ipv4(karv::canlog::testing::be32(25) + karv::canlog::testing::be16(0x0011) +
                                       "BMWMAC000000000000BMWVINwbaph5c55ba111111")));
    const AnalysisResult h = analyzePcapng(hsfz.data());
    EXPECT_EQ(h.vin, "WBAPH5C55BA111111");
    EXPECT_TRUE(h.messages.empty());
    EXPECT_EQ(extractVinFromPayload("wbaph5c55ba123456"), "WBAPH5C55BA123456");
    // A VIN may not contain the letter O, and 16 characters are too few.
    EXPECT_FALSE(extractVinFromPayload("WBAPH5C55BO123456"));
    EXPECT_FALSE(extractVinFromPayload("WBAPH5C55BA12345"));
}

TEST(PcapngReader, DirectionByFirstByte) {
    PcapngBuilder b;
    b.section(false).interface(1);
    // All three share the same addresses, so only the first payload byte can set the direction.
    b.packet(0, 1000, ethernet(ipv4(doipDiagnostic(1, 2, "\x50\x01") + doipDiagnostic(1, 2, std::string("\x40\x01", 2)) +
                                    doipDiagnostic(1, 2, "\x85\x01"))));
    const AnalysisResult r = analyzePcapng(b.data());
    ASSERT_EQ(r.messages.size(), 3u);
    // 0x50 is read as a response, while 0x40 and 0x85 are read as requests.
    EXPECT_EQ(r.messages[0].direction, MessageDirection::Response);
    EXPECT_EQ(r.messages[1].direction, MessageDirection::Request);
    EXPECT_EQ(r.messages[2].direction, MessageDirection::Request);
}
