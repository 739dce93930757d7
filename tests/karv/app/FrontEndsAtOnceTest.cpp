// The built karv with DoIP, HSFZ, the ELM327 service and the Nodalink adapter
// server switched on together, each with a tester of its own asking its own
// ECU back to back: the front ends share one bus, yet every tester hears only
// its own ECU, never another tester's request nor another ECU's answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "karv/app/ControlTestSupport.h"
#include "net/DoIPMessages.h"
#include "net/HSFZMessage.h"
#include "net/NetTestSupport.h"
#include "net/nodalink/PDU.h"

namespace karv::app {
namespace {

using karv::nettest::ascii;
using karv::nettest::Bytes;
using karv::nettest::concat;
using karv::nettest::TcpClient;
using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using karv::testing::patchOp;
using nlohmann::json;
using nodalink::PDU;
using nodalink::PDUType;
using namespace std::chrono_literals;

// How long one answer may take on a busy machine under a sanitizer.
constexpr auto kPatience = 20s;

// The ECUs of the fixture vehicle, one per front end.
struct Ecu {
    const char* name;
    uint32_t request;
    uint32_t reply;
    const char* serial;
};
constexpr Ecu kEngine{"Engine", 0x7E0, 0x7E8, "KV-ENGINE-0007E0"};     // DoIP
constexpr Ecu kChassis{"Chassis", 0x12, 0x612, "KV-CHASSIS-00012"};    // HSFZ
constexpr Ecu kGearbox{"Gearbox", 0x7E1, 0x7E9, "KV-GEARBOX-007E1"};   // ELM327
constexpr Ecu kBody{"Body", 0x7E2, 0x7EA, "KV-BODY-000007E2"};         // Nodalink
constexpr std::array kEcus{kEngine, kChassis, kGearbox, kBody};

// Every tester reads the serial number, which each ECU answers with its own
// (a multi-frame answer: first frame, flow control, consecutive frames).
const Bytes kReadSerial = {0x22, 0xF1, 0x8C};
Bytes serialAnswer(const Ecu& ecu) { return concat({0x62, 0xF1, 0x8C}, ascii(ecu.serial)); }

std::string hex(const Bytes& bytes) {
    std::string out;
    for (uint8_t byte : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, out.empty() ? "%02X" : " %02X", byte);
        out += text;
    }
    return out;
}

// What came instead of the expected message, and whose it looks like.
std::string describe(const std::optional<Bytes>& message) {
    if (!message) return "nothing (timeout or connection lost)";
    std::string out = hex(*message);
    for (const Ecu& ecu : kEcus) {
        const Bytes serial = ascii(ecu.serial);
        if (std::search(message->begin(), message->end(), serial.begin(), serial.end()) != message->end()) {
            out += std::string(" - the ") + ecu.name + "'s answer";
        }
    }
    if (std::search(message->begin(), message->end(), kReadSerial.begin(), kReadSerial.end()) != message->end()) {
        out += " - a request, no answer";
    }
    return out;
}

// One client of the vehicle. Both calls give "" when all went right, else what did not.
class Tester {
public:
    virtual ~Tester() = default;
    virtual std::string setUp() = 0;
    // Asks the tester's ECU once and checks the answer.
    virtual std::string exchange() = 0;
};

// A tester made and run on a thread of its own until stopped; its first
// fault ends it and is kept.
class TesterLoop {
public:
    TesterLoop(std::string name, std::function<std::unique_ptr<Tester>()> make)
        : name_(std::move(name)), thread_([this, make = std::move(make)] { run(make); }) {}
    ~TesterLoop() { stop(); }
    TesterLoop(const TesterLoop&) = delete;
    TesterLoop& operator=(const TesterLoop&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& name() const { return name_; }
    uint64_t answers() const { return answers_; }
    bool failed() const { return failed_; }
    std::string fault() const {
        std::lock_guard lock(mutex_);
        return fault_;
    }

private:
    void run(const std::function<std::unique_ptr<Tester>()>& make) {
        std::string fault;
        try {
            const std::unique_ptr<Tester> tester = make();
            fault = tester->setUp();
            while (fault.empty() && !stop_) {
                fault = tester->exchange();
                if (fault.empty()) ++answers_;
            }
        } catch (const std::exception& e) {
            fault = e.what();
        }
        if (fault.empty()) return;
        std::lock_guard lock(mutex_);
        fault_ = "after " + std::to_string(answers_) + " right answers: " + fault;
        failed_ = true;
    }

    const std::string name_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> answers_{0};
    mutable std::mutex mutex_;
    std::string fault_;
    std::thread thread_;
};

// A DoIP tester 0x0E80 reading the engine.
class DoIPTester : public Tester {
public:
    explicit DoIPTester(uint16_t port) : tcp_(port) {}
    std::string setUp() override {
        if (!tcp_.connected) return "cannot connect to DoIP";
        Bytes activation = doip::buildHeader(doip::routingActivationRequestType, 7);
        for (uint8_t byte : {0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}) activation.push_back(byte);
        if (!tcp_.send(activation)) return "cannot send the routing activation";
        const auto answer = tcp_.readDoIP(kPatience);
        const bool accepted = answer && answer->size() >= 13 &&
                              uint16_t((*answer)[2] << 8 | (*answer)[3]) == doip::routingActivationResponseType &&
                              (*answer)[12] == 0x10;
        return accepted ? "" : "routing activation answered with " + describe(answer);
    }
    std::string exchange() override {
        const uint16_t ecu = static_cast<uint16_t>(kEngine.request);
        if (!tcp_.send(doip::diagnosticMessage(kTester, ecu, kReadSerial))) return "cannot send over DoIP";
        const auto ack = tcp_.readDoIP(kPatience);
        if (ack != doip::diagnosticAck(ecu, kTester)) return "instead of the acknowledgement: " + describe(ack);
        const auto answer = tcp_.readDoIP(kPatience);
        if (answer != doip::diagnosticMessage(ecu, kTester, serialAnswer(kEngine))) {
            return "instead of the engine's answer: " + describe(answer);
        }
        return "";
    }

private:
    static constexpr uint16_t kTester = 0x0E80;
    TcpClient tcp_;
};

// An HSFZ tester 0xF4 reading the chassis.
class HsfzTester : public Tester {
public:
    explicit HsfzTester(uint16_t port) : tcp_(port) {}
    std::string setUp() override { return tcp_.connected ? "" : "cannot connect to HSFZ"; }
    std::string exchange() override {
        const auto ecu = static_cast<uint8_t>(kChassis.request);
        if (!tcp_.send(hsfz::Message{hsfz::controlDiagnosticMessage, kTester, ecu, kReadSerial}.frame())) {
            return "cannot send over HSFZ";
        }
        const auto ack = tcp_.readHSFZ(kPatience);
        if (ack != hsfz::Message{hsfz::controlAcknowledge, kTester, ecu, kReadSerial}.frame()) {
            return "instead of the acknowledgement: " + describe(ack);
        }
        const auto answer = tcp_.readHSFZ(kPatience);
        if (answer != hsfz::Message{hsfz::controlDiagnosticMessage, ecu, kTester, serialAnswer(kChassis)}.frame()) {
            return "instead of the chassis' answer: " + describe(answer);
        }
        return "";
    }

private:
    static constexpr uint8_t kTester = 0xF4;
    TcpClient tcp_;
};

// An ELM327 scan tool reading the gearbox; the first and every eighth time
// it first asks an address nobody answers, which must stay without answer.
class ElmScanTool : public Tester {
public:
    explicit ElmScanTool(uint16_t port) : elm_(port) {}
    std::string setUp() override {
        if (!elm_.connected) return "cannot connect to the ELM327 service";
        if (const std::string greeting = untilPrompt(); greeting != "") return "greeting " + quoted(greeting);
        // Whole messages rather than their frames, and the longest wait for
        // an answer (1 s), which a slow machine must not run out.
        for (const auto& [line, reply] : Lines{{"ATE0", "ATE0\rOK"},
                                               {"ATSP6", "OK"},
                                               {"STCSEGR1", "OK"},
                                               {"ATSTFF", "OK"},
                                               {"ATCRA7E9", "OK"},
                                               {"ATSH7E1", "OK"}}) {
            if (const std::string got = command(line); got != reply) return std::string(line) + " gave " + quoted(got);
        }
        return "";
    }
    std::string exchange() override {
        if (exchanges_++ % 8 == 0) {
            for (const auto& [line, reply] : Lines{{"ATSH7A5", "OK"}, {"22F18C", "NO DATA"}, {"ATSH7E1", "OK"}}) {
                if (const std::string got = command(line); got != reply) {
                    return std::string(line) + " (nobody there) gave " + quoted(got);
                }
            }
        }
        const std::string got = command("22F18C");
        return got == hex(serialAnswer(kGearbox)) ? "" : "instead of the gearbox's answer: " + quoted(got);
    }

private:
    // Lines to send and the replies they must get.
    using Lines = std::initializer_list<std::pair<const char*, const char*>>;

    static std::string quoted(std::string text) {
        std::replace(text.begin(), text.end(), '\r', '|');
        return "\"" + text + "\"";
    }
    // What arrives up to the next prompt, without the line ends before it.
    std::string untilPrompt() {
        std::string reply;
        for (;;) {
            const auto byte = elm_.read(1, kPatience);
            if (!byte) return reply + "(no prompt: timeout or connection lost)";
            if ((*byte)[0] == '>') break;
            reply += static_cast<char>((*byte)[0]);
        }
        while (!reply.empty() && reply.back() == '\r') reply.pop_back();
        return reply;
    }
    std::string command(const std::string& line) {
        if (!elm_.send(ascii(line + "\r"))) return "(cannot send)";
        return untilPrompt();
    }

    TcpClient elm_;
    uint64_t exchanges_ = 0;
};

// A client of the Nodalink adapter reading the body through an ISO-TP channel.
class NodalinkTester : public Tester {
public:
    explicit NodalinkTester(uint16_t port) : tcp_(port) {}
    std::string setUp() override {
        if (!tcp_.connected) return "cannot connect to the Nodalink adapter";
        // ISO-TP at 500 kbit/s, no frame spacing.
        const auto opened = request(PDU(PDUType::OpenChannel, {1, 0x00, 0x07, 0xA1, 0x20, 0x00}));
        if (!opened || !opened->is(PDUType::ChannelOpened) || opened->payload.size() != 1) {
            return "the channel did not open: " + describe(opened ? std::optional(opened->frame()) : std::nullopt);
        }
        channel_ = opened->payload[0];
        const nodalink::Arbitration arbitration{kBody.request, kBody.reply, 0x7FF, 0, 0};
        const auto set = request(PDU(PDUType::SetArbitration, concat({channel_}, arbitration.toPayload())));
        if (!set || !set->is(PDUType::Ack)) return "arbitration refused";
        return "";
    }
    std::string exchange() override {
        if (!tcp_.send(PDU(PDUType::Send, concat({channel_}, kReadSerial)).frame())) {
            return "cannot send to the adapter";
        }
        // The acknowledgement and the answer, in either order.
        const PDU answer = PDU::received(channel_, kBody.reply, 0, serialAnswer(kBody));
        bool acknowledged = false;
        bool answered = false;
        while (!acknowledged || !answered) {
            const auto pdu = read();
            if (pdu && pdu->is(PDUType::Ack) && pdu->payload.empty() && !acknowledged) {
                acknowledged = true;
            } else if (pdu && *pdu == answer && !answered) {
                answered = true;
            } else {
                return "instead of the body's answer: " + describe(pdu ? std::optional(pdu->frame()) : std::nullopt);
            }
        }
        return "";
    }

private:
    std::optional<PDU> read() {
        const auto header = tcp_.read(nodalink::kHeaderSize, kPatience);
        if (!header) return std::nullopt;
        const size_t length = size_t((*header)[2]) << 8 | (*header)[3];
        const auto rest = length > 0 ? tcp_.read(length, kPatience) : std::optional(Bytes());
        if (!rest) return std::nullopt;
        return PDU::fromBytes(concat(*header, *rest));
    }
    std::optional<PDU> request(const PDU& pdu) {
        if (!tcp_.send(pdu.frame())) return std::nullopt;
        return read();
    }

    TcpClient tcp_;
    uint8_t channel_ = 0;
};

TEST(FrontEndsAtOnce, EachTesterHearsOnlyItsOwnEcuAndSigtermEndsKarv) {
    const auto vehicle = std::filesystem::path(KARV_SOURCE_DIR) / "tests/karv/app/fixtures/four-testers/vehicle.json";
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", vehicle.string()});
    ControlClient control(karv.port());
    const uint16_t doipPort = karv::testing::freePort();
    const uint16_t hsfzPort = karv::testing::freePort();
    const uint16_t elmPort = karv::testing::freePort();
    const uint16_t nodalinkPort = karv::testing::freePort();
    const json ops = json::array({
        patchOp("doip", {{"enabled", true},
                         {"host", "127.0.0.1"},
                         {"port", doipPort},
                         {"udpPort", karv::testing::freePort(SOCK_DGRAM)}}),
        patchOp("hsfz", {{"enabled", true},
                         {"host", "127.0.0.1"},
                         {"port", hsfzPort},
                         {"udpPort", karv::testing::freePort(SOCK_DGRAM)}}),
        patchOp("elm327", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", elmPort}}),
        patchOp("nodalink", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", nodalinkPort}}),
    });
    const json rev = control.request({{"id", 1}, {"method", "get_config"}})["result"]["rev"];
    const json enabled =
        control.request({{"id", 2}, {"method", "apply_ops"}, {"params", {{"base_rev", rev}, {"ops", ops}}}});
    ASSERT_EQ(enabled["ok"], true) << enabled << karv.output();

    std::array<std::unique_ptr<TesterLoop>, 4> testers = {
        std::make_unique<TesterLoop>("DoIP", [doipPort] { return std::make_unique<DoIPTester>(doipPort); }),
        std::make_unique<TesterLoop>("HSFZ", [hsfzPort] { return std::make_unique<HsfzTester>(hsfzPort); }),
        std::make_unique<TesterLoop>("ELM327", [elmPort] { return std::make_unique<ElmScanTool>(elmPort); }),
        std::make_unique<TesterLoop>("Nodalink",
                                     [nodalinkPort] { return std::make_unique<NodalinkTester>(nodalinkPort); }),
    };
    const auto anyFailed = [&] {
        karv.output();  // keeps karv's output pipe drained
        return std::any_of(testers.begin(), testers.end(), [](const auto& t) { return t->failed(); });
    };
    const auto allAnswered = [&] {
        return std::all_of(testers.begin(), testers.end(), [](const auto& t) { return t->answers() > 0; });
    };
    // The load: a few seconds of all four at once (over sooner when one already went wrong),
    // then each must have had an answer, however slow the machine.
    karv::testing::eventually(anyFailed, 4s);
    karv::testing::eventually([&] { return anyFailed() || allAnswered(); }, 60s);
    for (auto& tester : testers) tester->stop();

    bool right = true;
    for (const auto& tester : testers) {
        EXPECT_EQ(tester->fault(), "") << tester->name() << " tester";
        EXPECT_GT(tester->answers(), 0u) << tester->name() << " tester";
        right = right && !tester->failed() && tester->answers() > 0;
        std::cout << tester->name() << ": " << tester->answers() << " answers\n";
    }
    karv.signal(SIGTERM);
    const int status = karv.wait(30);
    EXPECT_EQ(status, 0) << karv.output();
    if (!right && status == 0) ADD_FAILURE() << "karv's output:\n" << karv.output();
}

}  // namespace
}  // namespace karv::app
