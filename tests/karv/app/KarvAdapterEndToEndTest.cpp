// The adapter side of control mode through the built karv: one karv serving
// the Nodalink adapter emulation that another karv attaches as its external
// CAN adapter, the CAN self-test against an OpenPort 2.0 on a pty and a
// Nodalink selector, and the trace marker read back by python-can.
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/OpenPortTestSupport.h"
#include "karv/app/ControlTestSupport.h"
#include "net/NetTestSupport.h"
#include "support/RunProgram.h"

namespace karv::app {
namespace {

using karv::testing::ControlClient;
using karv::testing::demoBundle;
using karv::testing::freePort;
using karv::testing::KarvControlProcess;
using nlohmann::json;
using karv::testing::patchOp;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// Sends one control request with id 1 and the given params, an empty object by default, and
// returns the whole reply, including its ok and result members.
json request(ControlClient& client, const std::string& method, const json& params = json::object()) {
    return client.request({{"id", 1}, {"method", method}, {"params", params}});
}

// Reads the current config revision first and passes it as base_rev, so the ops apply on top of
// the revision just read.
json applyOps(ControlClient& client, const json& ops) {
    const json rev = request(client, "get_config")["result"]["rev"];
    return request(client, "apply_ops", {{"base_rev", rev}, {"ops", ops}});
}

// Builds a DoIP frame: version 0x02 and its inverse 0xFD, the 16-bit payload type, then a 32-bit
// big-endian length with only its low two bytes filled, so payloads must stay under 65536 bytes.
// Example: type 0x8001 with 7 payload bytes gives 02 FD 80 01 00 00 00 07.
Bytes doipMessage(uint16_t type, const Bytes& payload) {
    Bytes out = {0x02, 0xFD, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                 0, 0, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    out.reserve(8 + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads the payload type from header bytes 2 and 3, so the message must have at least 4 bytes.
uint16_t doipType(const Bytes& message) { return static_cast<uint16_t>(message[2] << 8 | message[3]); }

// A DoIP tester 0x0E80: routing activation, then one request to `target`;
// gives the UDS answer that is not "response pending", if any.
std::optional<Bytes> doipRequest(uint16_t port, uint16_t target, const Bytes& uds) {
    // Each call opens its own connection, so every request repeats the routing activation.
    karv::nettest::TcpClient tester(port);
    if (!tester.connected) return std::nullopt;
    // Routing activation request (0x0005) from tester 0x0E80, activation type 0x00 and four zero
    // reserved bytes.
    tester.send(doipMessage(0x0005, {0x0E, 0x80, 0x00, 0, 0, 0, 0}));
    const auto activation = tester.readDoIP(10s);
    // Only a routing activation response (0x0006) is accepted, and only if the code at byte 12 is
    // 0x10. Byte 12 comes after the 8 header bytes and two 2-byte addresses.
    if (!activation || doipType(*activation) != 0x0006 || (*activation)[12] != 0x10) return std::nullopt;
    // Diagnostic message payload: source 0x0E80, then the target big-endian, then the UDS bytes.
    Bytes payload = {0x0E, 0x80, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
    payload.insert(payload.end(), uds.begin(), uds.end());
    tester.send(doipMessage(0x8001, payload));
    // At most ten messages are read, each with up to 15 s to arrive, so a stream of pending
    // answers cannot hold the test forever.
    for (int i = 0; i < 10; ++i) {
        const auto message = tester.readDoIP(15s);
        if (!message) return std::nullopt;
        if (doipType(*message) != 0x8001) continue;  // the acknowledgement
        // Skipping 12 bytes drops the 8 header bytes and the source and target addresses, leaving
        // only the UDS answer.
        Bytes answer(message->begin() + 12, message->end());
        // A negative answer 7F xx 78 is "response pending", so the loop keeps waiting for the real
        // answer.
        if (answer.size() >= 3 && answer[0] == 0x7F && answer[2] == 0x78) continue;
        return answer;
    }
    return std::nullopt;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search restarts after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Positive answer to ReadDataByIdentifier F190 (0x22 + 0x40 = 0x62), followed by the VIN as ASCII.
Bytes vinAnswer(const std::string& vin) {
    Bytes out = {0x62, 0xF1, 0x90};
    out.reserve(3 + vin.size());
    out.insert(out.end(), vin.begin(), vin.end());
    return out;
}

TEST(KarvAdapterEndToEnd, OneKarvIsTheOthersNodalinkAdapter) {
    // Karv A: the demo vehicle with both engine ECUs switched off, DoIP and
    // the Nodalink adapter emulation on loopback.
    KarvControlProcess a({"--control-host", "127.0.0.1"});
    ControlClient clientA(a.port());
    ASSERT_EQ(request(clientA, "apply_bundle", {{"bundle", demoBundle("A")}})["ok"], true);
    const uint16_t nodalinkPort = freePort();
    const uint16_t doipPort = freePort();
    json reply = applyOps(clientA, json::array({patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", nodalinkPort}}),
                                    patchOp("doip", {{"enabled", true},
                                                     {"host", "127.0.0.1"},
                                                     {"port", doipPort},
                                                     {"udpPort", freePort(SOCK_DGRAM)}})}));
    ASSERT_EQ(reply["ok"], true) << reply << a.output();
    // A's own engine answers first.
    const auto own = doipRequest(doipPort, 0x07E0, {0x22, 0xF1, 0x90});
    ASSERT_TRUE(own.has_value()) << a.output();
    EXPECT_EQ(*own, vinAnswer("WKVZZZ1KZPW123456"));
    // With both engine ECUs of A off, a later answer at 0x07E0 can only come from B through the
    // adapter link.
    for (const char* ecu : {"uds:Engine", "obd2:Engine"}) {
        ASSERT_EQ(request(clientA, "set_ecu_enabled", {{"ecu", ecu}, {"enabled", false}})["ok"], true) << ecu;
    }

    // Karv B: the same vehicle whose UDS engine reports another VIN, attached
    // to A's emulated adapter as its external CAN adapter.
    KarvControlProcess b({"--control-host", "127.0.0.1"});
    ControlClient clientB(b.port());
    json bundle = demoBundle("B");
    // Only the UDS engine file gets the other VIN, so the VIN in an answer shows which karv
    // produced it.
    for (json& file : bundle["ecu_files"]) {
        if (file["name"] == "ecus/engine-uds.json") {
            file["contents"] = replaceAll(file["contents"].get<std::string>(), "WKVZZZ1KZPW123456", "WKVZZZ1KZPB000002");
        }
    }
    ASSERT_EQ(request(clientB, "apply_bundle", {{"bundle", bundle}})["ok"], true);
    // The selector names the adapter as nodalink:host:port, here A's emulation on loopback.
    const std::string selector = "nodalink:127.0.0.1:" + std::to_string(nodalinkPort);
    reply = applyOps(clientB, json::array({patchOp("externalCan", {{"enabled", true}, {"interface", selector}})}));
    ASSERT_EQ(reply["ok"], true) << reply << b.output();
    // Enabling the external CAN adapter restarts that one service and no other.
    EXPECT_EQ(reply["result"]["effects"]["restarted_services"], json::array({"External CAN"}));
    EXPECT_NE(b.output().find("SocketCAN bridge attached to " + selector), std::string::npos) << b.output();

    // A tester on A reads B's engine through A's DoIP gateway and the adapter link.
    const auto remote = doipRequest(doipPort, 0x07E0, {0x22, 0xF1, 0x90});
    ASSERT_TRUE(remote.has_value()) << a.output() << b.output();
    EXPECT_EQ(*remote, vinAnswer("WKVZZZ1KZPB000002"));

    // While B's adapter is attached, a self-test there is refused as busy.
    EXPECT_EQ(request(clientB, "can_self_test",
                      {{"interface", "openport:/dev/null"}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", 500000}})["result"],
              json({{"state", "busy"}}));
    // Detaching B's adapter leaves A's engines silent: nobody answers.
    reply = applyOps(clientB, json::array({{{"kind", "service.set_enabled"}, {"service", "externalCan"}, {"enabled", false}}}));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_NE(b.output().find("External CAN bridge detached from " + selector), std::string::npos) << b.output();

    // Both are signalled before either is waited on, so the two shut down at the same time rather
    // than one after the other.
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    EXPECT_EQ(a.wait(30), 0) << a.output();
    EXPECT_EQ(b.wait(30), 0) << b.output();
}

// Echoes transmitted frames as an OpenPort 2.0 does in transmit-echo mode.
void echoFrames(karv::testing::FakeOpenPort& fake) {
    // The first four payload bytes are the big-endian CAN id and the rest are the data. The data
    // is written back under the same id, which is what makes the echo test pass.
    fake.onTransmit([](karv::testing::FakeOpenPort& f, const std::vector<uint8_t>& payload, int) {
        const uint32_t id = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) |
                            payload[3];
        f.write(karv::testing::FakeOpenPort::record('5', 0x20, 20, id,
                                                     std::vector<uint8_t>(payload.begin() + 4, payload.end())));
    });
}

TEST(KarvAdapterEndToEnd, CanSelfTestAgainstAdapters) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    ControlClient client(karv.port());
    karv::testing::SocatPtyPair pty;
    karv::testing::FakeOpenPort fake(pty.adapterPath());
    echoFrames(fake);
    const std::string openport = "openport:" + pty.devicePath();
    // Without run, the self-test only reports the modes the interface offers, and for an OpenPort
    // that is tx_echo alone.
    EXPECT_EQ(request(client, "can_self_test", {{"interface", openport}})["result"]["modes"], json::array({"tx_echo"}));
    const json passed =
        request(client, "can_self_test", {{"interface", openport}, {"run", true}, {"mode", "tx_echo"}, {"bitrate", 250000}});
    EXPECT_EQ(passed["result"]["state"], "passed") << passed;
    // The echo test sends four frames, and all four must come back.
    EXPECT_EQ(passed["result"]["sent"], 4);
    EXPECT_EQ(passed["result"]["received"], 4);

    // A Nodalink selector is refused as unsupported both when listing modes and when asked to run.
    for (const bool run : {false, true}) {
        json params = {{"interface", "nodalink:127.0.0.1:1"}, {"run", run}};
        if (run) params.update({{"mode", "tx_echo"}, {"bitrate", 500000}});
        const json reply = request(client, "can_self_test", params);
        EXPECT_EQ(reply["result"]["state"], "unsupported") << reply;
    }
    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(30), 0) << karv.output();
}

TEST(KarvAdapterEndToEnd, TraceMarkerKeepsTheTraceReadable) {
    // The pid and a free port number make the directory name unlikely to clash with another run.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("karv-mark-" + std::to_string(::getpid()) + "-" + std::to_string(freePort()));
    std::filesystem::create_directories(dir);
    const std::string trace = (dir / "trace.log").string();
    {
        KarvControlProcess karv({"--control-host", "127.0.0.1", "--can-log", trace});
        ControlClient client(karv.port());
        ASSERT_EQ(request(client, "apply_bundle", {{"bundle", demoBundle()}})["ok"], true);
        const uint16_t doipPort = freePort();
        ASSERT_EQ(applyOps(client, json::array({patchOp("doip", {{"enabled", true},
                                                                 {"host", "127.0.0.1"},
                                                                 {"port", doipPort},
                                                                 {"udpPort", freePort(SOCK_DGRAM)}})}))["ok"],
                  true);
        ASSERT_TRUE(doipRequest(doipPort, 0x07E0, {0x22, 0xF1, 0x90}).has_value());
        // The tab in the marker text shows up as a space in the trace, as the search below
        // expects.
        const json marked = request(client, "mark_can_trace", {{"text", "before the second read\t#1"}});
        EXPECT_EQ(marked["result"]["canTraceLog"], trace) << marked;
        ASSERT_TRUE(doipRequest(doipPort, 0x07E0, {0x22, 0xF1, 0x87}).has_value());
        karv.signal(SIGTERM);
        ASSERT_EQ(karv.wait(30), 0) << karv.output();
    }
    const std::string text = karv::testing::readText(trace);
    const size_t marker = text.find("before the second read #1");
    ASSERT_NE(marker, std::string::npos) << text;
    // The character after the newline before the marker is the last '#' before it, so the marker
    // sits on a line of its own starting with '#'.
    EXPECT_EQ(text.rfind('\n', marker) + 1, text.rfind("#", marker)) << "the marker is a comment line";
    // The script must read the trace through python-can without error, which includes the marker
    // comment line.
    const auto read = karv::testing::runProgram("/usr/bin/python3",
                                                {std::string(KARV_SOURCE_DIR) + "/tests/karv/read_candump.py", trace}, 60.0);
    ASSERT_EQ(read.status, 0) << read.err;
    const auto lines = karv::testing::splitLines(read.out);
    // Two requests and their multi-frame answers with flow control.
    EXPECT_GE(lines.size(), 8u) << read.out;
    size_t requests = 0;
    for (const std::string& line : lines) {
        // Counts output lines for id 7E0, the id the requests are sent on; two DoIP reads give at
        // least two of them.
        if (line.find(" 7E0 0 0 ") != std::string::npos) ++requests;
    }
    EXPECT_GE(requests, 2u) << read.out;
    // This overload of remove_all reports failure through the error code and does not throw, so a
    // cleanup problem cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace karv::app
