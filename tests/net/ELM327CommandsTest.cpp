// The adapter's AT, ST and TP commands and its text helpers, without a bus
// unless a command needs one.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ELM327TestSupport.h"
#include "net/elm327/Adapter.h"

using namespace karv;
using karv::elm327::Adapter;
using namespace std::chrono_literals;

namespace {

// One table row: a command line, the exact answer expected from handleAdapterCommand, and an
// optional check of the adapter's fields afterwards.
struct CommandCase {
    std::string command;
    std::string answer;
    std::function<void(const Adapter&)> check;  // may be empty
};

// Cases run in order on one adapter, so each case sees the settings left by the ones before it.
// Reordering a table changes what it tests.
void runCommands(Adapter& adapter, const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
        // The command text is streamed into the failure message, so a failing row names itself.
        EXPECT_EQ(adapter.handleAdapterCommand(c.command), c.answer) << c.command;
        // Only rows that carry a check run one; an empty std::function would throw if called.
        if (c.check) c.check(adapter);
    }
}

}  // namespace

TEST(ELM327Text, HexNumbersBytesHeadersAndProtocols) {
    struct HexCase {
        std::string text;
        bool ok;
        uint32_t value;
    };
    // Leading zeros are accepted, so nine digits pass for 0x7E8. "100000000" fails because its
    // value overflows 32 bits, not because of its digit count. A prefix, a blank or a sign fails,
    // and every failure returns 0.
    for (const HexCase& c : std::vector<HexCase>{{"", false, 0},
                                                  {"0000007E8", true, 0x7E8},
                                                  {"7e8", true, 0x7E8},
                                                  {"FFFFFFFF", true, 0xFFFFFFFF},
                                                  {"100000000", false, 0},
                                                  {"0x7E8", false, 0},
                                                  {"7E 8", false, 0},
                                                  {"-1", false, 0}}) {
        // The flag starts at the opposite of the expected result, which proves parseHexUInt writes
        // it on both success and failure.
        bool ok = !c.ok;
        EXPECT_EQ(elm327::parseHexUInt(c.text, ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    EXPECT_EQ(elm327::hexByte(0x0A), "0A");

    Adapter adapter;
    // With an odd digit count the first nibble becomes a byte of its own: "123" gives 0x01, 0x23.
    EXPECT_EQ(adapter.hexToBytes("123"), (std::vector<uint8_t>{0x01, 0x23}));
    EXPECT_TRUE(adapter.hexToBytes("").empty());
    try {
        adapter.hexToBytes("1G");
        ADD_FAILURE() << "1G accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid hex byte");
    }
    // Values up to 0x7FF print as three digits, zero-padded (0x12 gives "012"). From 0x800 up they
    // print as eight digits, so 0x800 gives "00000800".
    EXPECT_EQ(adapter.formatHeader(0x7E8), "7E8");
    EXPECT_EQ(adapter.formatHeader(0x12), "012");
    EXPECT_EQ(adapter.formatHeader(0x800), "00000800");
    EXPECT_EQ(adapter.formatHeader(0x18DAF110), "18DAF110");

    // Three, six and eight digits are accepted. Six digits still parse as a full value, so
    // "DA10F1" gives 0xDA10F1 and "0007E0" gives 0x7E0.
    for (const auto& [text, value] : std::vector<std::pair<std::string, uint32_t>>{
             {"7E0", 0x7E0}, {"0007E0", 0x7E0}, {"18DA10F1", 0x18DA10F1}, {"DA10F1", 0xDA10F1}}) {
        uint32_t parsed = 0;
        EXPECT_TRUE(adapter.setHeader(text, parsed)) << text;
        EXPECT_EQ(parsed, value) << text;
    }
    // Two or five digits, a non-hex character or an empty text is rejected, and the output
    // parameter keeps its earlier value of 5.
    for (const std::string text : {"7E", "7E000", "7EG", ""}) {
        uint32_t parsed = 5;
        EXPECT_FALSE(adapter.setHeader(text, parsed)) << text;
        EXPECT_EQ(parsed, 5u);
    }

    // Protocol text "7" is stored as internal index 2. It also sets a filter and mask and a
    // default request id, all of 29 bits.
    EXPECT_TRUE(adapter.setProtocol("7"));
    EXPECT_EQ(adapter.protocol, 2u);
    EXPECT_EQ(adapter.receiveFilter, 0x18DAF100u);
    EXPECT_EQ(adapter.receiveMask, 0x1FFFFF00u);
    EXPECT_EQ(adapter.defaultRequestId(), 0x18DB33F1u);
    // "A8" selects automatic (index 0) with index 3 as the fallback. The filter set by the
    // previous protocol stays.
    EXPECT_TRUE(adapter.setProtocol("A8"));
    EXPECT_EQ(adapter.protocol, 0u);
    EXPECT_EQ(adapter.autoFallbackProtocol, 3u);
    EXPECT_EQ(adapter.receiveFilter, 0x18DAF100u);  // automatic keeps the filter
    // Each rejected text leaves both the protocol and the fallback as they were, including "A"
    // without a digit and some plain digits.
    for (const std::string text : {"A5", "D", "", "A", "A0X", "1", "5"}) EXPECT_FALSE(adapter.setProtocol(text)) << text;
    EXPECT_EQ(adapter.protocol, 0u);
    EXPECT_EQ(adapter.autoFallbackProtocol, 3u);
}

TEST(ELM327Commands, IdentityAndFixedAnswers) {
    Adapter adapter;
    // ATDPN reports "A0" while automatic. After ATSP9 and ATTPC it reports "C", and after ATSPA6
    // it reports "A6". ATAT accepts 1 but answers 2 with "?".
    runCommands(adapter, {
        {"ATI", "ELM327 v1.4b", {}},
        {"AT@1", "OBDII to RS232 Interpreter", {}},
        {"AT@2", "Ferrowick", {}},
        {"ATRV", "12.1V", {}},
        {"ATIGN", "ON", {}},
        {"ATAL", "OK", {}},
        {"ATAT2", "?", {}},
        {"ATAT1", "OK", {}},
        {"STI", "STN2200 2.2.0", {}},
        {"STIX", "STN2200 2.2.0 [14.03.1968]", {}},
        {"STSN", "123456789012", {}},
        {"STMFR", "OBD Solutions LLC", {}},
        {"STDI", "ELM327/STN2xxx", {}},
        {"STUIL1", "OK", {}},
        {"STCAFCP", "OK", {}},
        {"ATDP", "Automatic", {}},
        {"ATDPN", "A0", {}},
        {"ATSP9", "OK", [](const Adapter& a) { EXPECT_EQ(a.protocol, 4u); }},
        {"ATDP", "ISO 15765-4 (CAN 29/250)", {}},
        {"ATTPC", "OK", {}},
        {"ATDPN", "C", {}},
        {"ATSPA6", "OK", {}},
        {"ATDPN", "A6", {}},
        {"ATSPA", "?", {}},
        {"ATBOGUS", "?", {}},
        {"AT", "?", {}},
    });
    // The help text starts with its title line ended by CR and finishes with the TCP quit hint.
    // STHELP returns the same text.
    const std::string help = adapter.handleAdapterCommand("HELP");
    EXPECT_EQ(help.substr(0, 19), "Karvelo++ ELM Help\r");
    EXPECT_EQ(help.substr(help.size() - 17), "\rTCP quit: q / :q");
    EXPECT_EQ(adapter.handleAdapterCommand("STHELP"), help);
    // With linefeeds on, the help lines end in CR LF instead of a lone CR.
    adapter.linefeeds = true;
    EXPECT_NE(adapter.handleAdapterCommand("ATHELP").find("\r\nTP20: TPOPEN[,..] TPSTAT TPCLOSE\r\n"),
              std::string::npos);
}

TEST(ELM327Commands, SettingsTheCommandsChange) {
    Adapter adapter;
    // ATCFC1 matches the segmented-receive switch. ATST maps 0x00 to 200 ms, 0x19 to 278 ms and
    // 0xFF to 1000 ms. ATCRA sets mask 0xFFF for an 11-bit id, 0xFFFFFFFF for a 29-bit one, and
    // clears both when empty. ATFCSD takes whole bytes, at most eight. STCAF1 sets transmit and
    // receive addresses together, while STCAF2 sets the receive one only. STCFCPA needs two or
    // four fields. ATD restores the defaults checked last.
    runCommands(adapter, {
        {"ATCFC1", "OK", [](const Adapter& a) { EXPECT_TRUE(a.segmentedReceive); }},
        {"STCSEGR0", "OK", [](const Adapter& a) { EXPECT_FALSE(a.segmentedReceive); }},
        {"STCSEGR1", "OK", [](const Adapter& a) { EXPECT_TRUE(a.segmentedReceive); }},
        {"ATCFC2", "?", {}},  // reaches the ATCF prefix with argument C2
        {"ATCF7E8", "OK", [](const Adapter& a) { EXPECT_TRUE(a.receiveFilterSet); }},
        {"ATCM7F8", "OK", [](const Adapter& a) { EXPECT_EQ(a.receiveMask, 0x7F8u); }},
        {"ATCM7F", "?", {}},
        {"ATCRA7E8", "OK",
         [](const Adapter& a) {
             EXPECT_EQ(a.receiveFilter, 0x7E8u);
             EXPECT_EQ(a.receiveMask, 0xFFFu);
         }},
        {"ATCRA18DAF110", "OK", [](const Adapter& a) { EXPECT_EQ(a.receiveMask, 0xFFFFFFFFu); }},
        {"ATCRA", "OK",
         [](const Adapter& a) {
             EXPECT_EQ(a.receiveFilter, 0u);
             EXPECT_EQ(a.receiveMask, 0u);
         }},
        {"ATCRA7E", "?", {}},
        {"ATSH0007E0", "OK", [](const Adapter& a) { EXPECT_EQ(a.header, 0x7E0u); }},
        {"ATSH7E", "?", [](const Adapter& a) { EXPECT_EQ(a.header, 0x7E0u); }},
        {"ATSH", "?", {}},
        {"ATST19", "OK", [](const Adapter& a) { EXPECT_EQ(a.responseTimeoutMs, 278u); }},
        {"ATST00", "OK", [](const Adapter& a) { EXPECT_EQ(a.responseTimeoutMs, 200u); }},
        {"ATSTFF", "OK", [](const Adapter& a) { EXPECT_EQ(a.responseTimeoutMs, 1000u); }},
        {"ATST1", "?", {}},
        {"ATFCSD300000", "OK",
         [](const Adapter& a) { EXPECT_EQ(a.flowControlData, (std::vector<uint8_t>{0x30, 0, 0})); }},
        {"ATFCSD300102030405060708", "?", {}},  // more than 16 digits
        {"ATFCSD30000", "?", {}},
        {"ATFCSD3001020304050607", "OK", [](const Adapter& a) { EXPECT_EQ(a.flowControlData.size(), 8u); }},
        {"ATFCSD", "OK", [](const Adapter& a) { EXPECT_EQ(a.flowControlData.size(), 3u); }},
        {"ATFCSH18DA10F1", "OK", [](const Adapter& a) { EXPECT_EQ(a.flowControlHeader, 0x18DA10F1u); }},
        {"ATFCSH", "OK", [](const Adapter& a) { EXPECT_FALSE(a.flowControlHeader); }},
        {"ATFCSM2", "OK", [](const Adapter& a) { EXPECT_EQ(a.flowControlMode, 2); }},
        {"ATFCSM3", "?", {}},
        {"ATCEA05", "OK", [](const Adapter& a) { EXPECT_EQ(a.txExtAddress, 0x05); }},
        {"AT+CER06", "OK", [](const Adapter& a) { EXPECT_EQ(a.rxExtAddress, 0x06); }},
        {"ATCEA5", "?", {}},
        {"AT+CEA", "OK", [](const Adapter& a) { EXPECT_FALSE(a.txExtAddress); }},
        {"STCAF1,10", "OK",
         [](const Adapter& a) {
             EXPECT_EQ(a.txExtAddress, 0x10);
             EXPECT_EQ(a.rxExtAddress, 0xF1);
         }},
        {"STCAF2,20", "OK", [](const Adapter& a) { EXPECT_EQ(a.rxExtAddress, 0x20); }},
        {"STCAF3,20", "?", {}},
        {"STCAF1", "?", {}},
        {"STCAF0", "OK", [](const Adapter& a) { EXPECT_FALSE(a.rxExtAddress); }},
        {"STCFCPA7E0,7E8", "OK", {}},
        {"STCFCPA18DA10F1,F1,18DAF110,10", "OK",
         [](const Adapter& a) {
             ASSERT_EQ(a.flowControlPairs.size(), 2u);
             EXPECT_EQ(a.flowControlPairs[1].flowControlId, 0x18DA10F1u);
             EXPECT_EQ(a.flowControlPairs[1].flowControlExtAddress, 0xF1);
             EXPECT_EQ(a.flowControlPairs[1].responseId, 0x18DAF110u);
             EXPECT_EQ(a.flowControlPairs[1].responseExtAddress, 0x10);
         }},
        {"STCFCPA7E0", "?", {}},
        {"STCFCPA7E0,F1,7E8", "?", {}},
        {"STCFCPC", "OK", [](const Adapter& a) { EXPECT_TRUE(a.flowControlPairs.empty()); }},
        {"ATV1", "OK", [](const Adapter& a) { EXPECT_TRUE(a.variableDlc); }},
        {"ATCAF0", "OK", [](const Adapter& a) { EXPECT_FALSE(a.canAutoFormat); }},
        {"STCSEGT1", "OK", [](const Adapter& a) { EXPECT_TRUE(a.segmentedTransmit); }},
        {"ATD", "OK",
         [](const Adapter& a) {
             EXPECT_FALSE(a.variableDlc);
             EXPECT_TRUE(a.canAutoFormat);
             EXPECT_FALSE(a.segmentedTransmit);
             EXPECT_FALSE(a.segmentedReceive);
             EXPECT_EQ(a.header, 0u);
             EXPECT_EQ(a.responseTimeoutMs, 200u);
             EXPECT_FALSE(a.receiveFilterSet);
             EXPECT_EQ(a.flowControlMode, 0);
         }},
    });
}

TEST(ELM327Commands, PeriodicMessageList) {
    Adapter adapter;
    // Add answers with the new id. Ids are 1, 2, then 3 after ATZ, because ATZ empties the list
    // but not the counter. STPPMD answers OK for an id not in the list, but "?" for a non-number
    // or an overflowing one.
    runCommands(adapter, {
        {"STPPMA1000,7DF,0100", "1", {}},
        {"STPPMA500,18DB33F1,0100", "2", {}},
        {"STPPMA1000,7DF,0102030405060708", "?", {}},  // 8 bytes
        {"STPPMA0,7DF,0100", "?", {}},
        {"STPPMA1000,7DF", "?", {}},
        {"STPPMA1000,7DF,0100,1", "?", {}},
        {"STPPMA1000,XYZ,0100", "?", {}},
        {"STPPMA1000,7DF,01G0", "?", {}},
        {"STPPMAX,7DF,0100", "?", {}},
        {"STPPMD1", "OK", [](const Adapter& a) { EXPECT_EQ(a.periodicMessages.size(), 1u); }},
        {"STPPMD99", "OK", {}},
        {"STPPMDX", "?", {}},
        {"STPPMD99999999999", "?", {}},
        {"ATZ", "\r\rELM327 v1.4b\r", [](const Adapter& a) { EXPECT_TRUE(a.periodicMessages.empty()); }},
        {"STPPMA1000,7DF,0100", "3", {}},  // ids keep counting across a reset
        {"STPPMC", "OK", [](const Adapter& a) { EXPECT_TRUE(a.periodicMessages.empty()); }},
    });
}

TEST(ELM327Commands, STPXRequests) {
    elm327test::AdapterBench bench;
    Adapter& adapter = bench.adapter;
    // The header is set here so the later checks can show that STPX's h: field leaves it
    // unchanged.
    adapter.header = 0x7DF;
    // L: on its own answers "DATA". Pairing L: with D:, an unknown key, an empty field, a bad R:,
    // T: or two-digit H: value, or a single-digit X: each answer "?".
    runCommands(adapter, {
        {"STPXL:4", "DATA", {}},
        {"STPXD:01,L:2", "?", {}},
        {"STPXL:2,D:01", "?", {}},
        {"STPXQ:1", "?", {}},
        {"STPX", "?", {}},
        {"STPX,", "?", {}},
        {"STPXD:", "?", {}},
        {"STPXD:0100,R:-1", "?", {}},
        {"STPXD:0100,T:1X", "?", {}},
        {"STPXD:0100,X:5", "?", {}},
        {"STPXH:7E,D:0100", "?", {}},
        {"STPXR:1", "?", {}},  // neither data nor length
    });
    // None of the rejected requests reached the bus.
    EXPECT_TRUE(bench.sentFrames().empty());

    // A multi-line answer cut to one line, on its own header; the adapter's
    // settings and last request stay as they were.
    adapter.protocol = 1;
    adapter.receiveFilter = 0x7E8;
    adapter.receiveMask = 0x7F8;
    // Lowercase keys and blanks after commas are accepted. With r:1 only the first frame of the
    // segmented answer is printed, after the echoed line.
    EXPECT_EQ(bench.line("STPX h:7E0, d:22F190, r:1"), "STPX h:7E0, d:22F190, r:1\r10 14 62 F1 90 57 4B 56\r\r>");
    const std::vector<std::string> sent = bench.sentTexts();
    ASSERT_EQ(sent.size(), 2u);
    // A single frame carries length 03 and is padded with 00 to eight bytes.
    EXPECT_EQ(sent[0], "0x7E0 [8] 03 22 F1 90 00 00 00 00");
    EXPECT_EQ(sent[1], "0x7E0 [8] 30 00 00 00 00 00 00 00");  // the whole answer was taken
    // STPX restores the header, segmented transmit and the remembered request.
    EXPECT_EQ(adapter.header, 0x7DFu);
    EXPECT_FALSE(adapter.segmentedTransmit);
    EXPECT_FALSE(adapter.lastRequest);

    // A long request is sent segmented even though STCSEGT is off; t: sets the wait.
    bench.clearTrace();
    const auto before = bench.now();
    // The nine data bytes cannot fit one frame, so a first frame 10 09 carries the first six. T:50
    // makes the wait last exactly 50 ms of bench time before NO DATA.
    EXPECT_EQ(adapter.handleAdapterCommand("STPX,H:7E5,D:22F190F18CF187F190,T:50"), "NO DATA");
    EXPECT_EQ(bench.now() - before, 50ms);
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x7E5 [8] 10 09 22 F1 90 F1 8C F1"});
    bench.clearTrace();
    // X:05 puts the extension byte in front of the length 02. The adapter's own transmit extension
    // address stays unset.
    EXPECT_EQ(adapter.handleAdapterCommand("STPXH:7E5,D:0100,X:05,T:10"), "NO DATA");
    EXPECT_EQ(bench.sentTexts(), std::vector<std::string>{"0x7E5 [8] 05 02 01 00 00 00 00 00"});
    EXPECT_FALSE(adapter.txExtAddress);
}
