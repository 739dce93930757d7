/*
 * Tests how DiagnosticResponder coordinates ECUs on a VirtualBus. It covers the route key that
 * separates reply routes and the protocol group that lets several responders on one request id and
 * reply route give the tester a single answer. ScriptedECU reassembles ISO-TP single, first and
 * consecutive frames, hands each complete request to dispatchDiagnosticRequest, answers with its
 * script, and emits each response as one single frame. Its counters record how often it was asked,
 * emitted and finished. Tester only records the frames it hears. Group attaches the tester, A and
 * B to one bus, with both ECUs sharing one ProtocolGroup.
 */
#include "model/DiagnosticResponder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/VirtualBus.h"

namespace karv {
namespace {

using Bytes = std::vector<uint8_t>;
using Answer = std::optional<std::vector<TimedResponse>>;

constexpr uint32_t kRequestId = 0x7E0;

// The expected values show the key layout. The reply id is shifted left by 16. The extended reply
// address plus one is shifted left by 4, so 0xF1 gives 0xF2, 0xFF gives 0x100 and no address gives
// 0. isotpFd adds 0x4, saeTp20 adds 0x2, and a true second argument adds 0x1. The plus one keeps
// address 0 apart from no address.
TEST(DiagnosticRouteKey, PacksProfileAddressingAndReplyRoute) {
    EXPECT_EQ(diagnosticRouteKey(TransportProfile::isotp, false, std::nullopt, 0x7E8), uint64_t{0x7E8} << 16);
    EXPECT_EQ(diagnosticRouteKey(TransportProfile::isotpFd, true, uint8_t{0xF1}, 0x18DAF110),
              (uint64_t{0x18DAF110} << 16) | (uint64_t{0xF2} << 4) | 0x4 | 0x1);
    EXPECT_EQ(diagnosticRouteKey(TransportProfile::saeTp20, false, uint8_t{0xFF}, 0x300),
              (uint64_t{0x300} << 16) | (uint64_t{0x100} << 4) | 0x2);
    // An extended reply address of 0 differs from none.
    EXPECT_NE(diagnosticRouteKey(TransportProfile::isotp, false, uint8_t{0x00}, 0x7E8),
              diagnosticRouteKey(TransportProfile::isotp, false, std::nullopt, 0x7E8));
}

// An ECU that reassembles single and multi-frame requests on kRequestId and
// answers from a script, one single frame per response on its reply id.
class ScriptedECU : public DiagnosticResponder {
public:
    ScriptedECU(std::string name, uint32_t replyId) : name(std::move(name)), replyId(replyId) {}

    std::vector<uint32_t> arbitrationIds() const override { return {kRequestId}; }

    // onFeed runs for every frame, before the id filter, so a test can change the bus in the
    // middle of a delivery.
    void feed(CANFrame const& frame, VirtualBus& bus) override {
        if (onFeed) {
            onFeed(bus);
        }
        if (frame.id != kRequestId || frame.length == 0) {
            return;
        }
        Bytes const data = frame.payload();
        uint64_t const key = diagnosticRouteKey(TransportProfile::isotp, false, std::nullopt, replyId);
        // The high nibble of the first byte picks the frame type: 0 single, 1 first, 2
        // consecutive. Any other type, including flow control, is ignored.
        switch (data[0] >> 4) {
        case 0x0:
            // The low nibble is the request length. For example, 03 22 F1 90 yields the three
            // bytes 22 F1 90.
            dispatchDiagnosticRequest(frame, Bytes(data.begin() + 1, data.begin() + 1 + (data[0] & 0x0F)), key, bus);
            break;
        case 0x1:
            // The 12-bit length comes from the low nibble and the second byte, so 10 09 announces
            // 9 bytes. The six bytes that follow start the buffer.
            expected = ((data[0] & 0x0F) << 8) | data[1];
            buffer.assign(data.begin() + 2, data.end());
            // Flow control is sent only when claimTransportReply grants this route. The
            // multi-frame test expects just one flow control from the two members that share the
            // route.
            if (claimTransportReply(bus, key)) {
                bus.transmitFrom(*this, CANFrame::classic(replyId, {0x30, 0, 0, 0, 0, 0, 0, 0}));
            }
            break;
        case 0x2:
            buffer.insert(buffer.end(), data.begin() + 1, data.end());
            // Once the buffer reaches the announced length, the padding is cut off and the request
            // is dispatched. expected is reset to 0 so that further consecutive frames cannot
            // dispatch the request again.
            if (expected != 0 && buffer.size() >= expected) {
                buffer.resize(expected);
                expected = 0;
                dispatchDiagnosticRequest(frame, buffer, key, bus);
            }
            break;
        default:
            break;
        }
    }

    // Logs every request it is asked. The script decides the answer: nullopt declines, an empty
    // list stays silent, otherwise the listed responses are returned.
    Answer handleDiagnosticRequest(CANFrame const&, Bytes const& payload, VirtualBus&) override {
        requests.push_back(payload);
        return script;
    }

    // Empty payloads are skipped. Each other payload goes out as a single frame with a length
    // byte, padded to 8 bytes. emittedFor records the id of the request frame.
    void emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                 VirtualBus& bus) override {
        ++emits;
        emittedFor = frame.id;
        for (auto const& response : responses) {
            if (response.payload.empty()) {
                continue;
            }
            Bytes data{static_cast<uint8_t>(response.payload.size())};
            data.insert(data.end(), response.payload.begin(), response.payload.end());
            data.resize(8, 0x00);
            bus.transmitFrom(*this, CANFrame::classic(replyId, data));
        }
    }

    void finishDiagnosticRequest() override { ++finished; }

    std::string name;
    uint32_t replyId;
    Answer script;
    std::function<void(VirtualBus&)> onFeed;
    std::vector<Bytes> requests;
    int emits = 0;
    int finished = 0;
    uint32_t emittedFor = 0;
    Bytes buffer;
    size_t expected = 0;
};

// Records the frames the ECUs send.
class Tester : public Participant {
public:
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(CANFrame const& frame, VirtualBus&) override { received.push_back(frame); }

    // Answers as "<reply id in hex>:<bytes after the PCI>" per frame.
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (auto const& frame : received) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%X:", frame.id);
            std::string text = buf;
            // For a single frame the low nibble gives the count. For any other frame every byte
            // after the first is shown, so a flow control 30 00 … reads as "00 00 00 00 00 00 00".
            size_t const length = frame.data[0] >> 4 == 0 ? frame.data[0] & 0x0F : frame.length - 1u;
            for (size_t i = 1; i <= length; ++i) {
                std::snprintf(buf, sizeof buf, "%s%02X", i == 1 ? "" : " ", frame.data[i]);
                text += buf;
            }
            out.push_back(text);
        }
        return out;
    }

    std::vector<CANFrame> received;
};

// Wraps each payload in a TimedResponse whose second field is 0.
Answer respond(std::vector<Bytes> payloads) {
    std::vector<TimedResponse> list;
    for (auto& p : payloads) {
        list.push_back({std::move(p), 0});
    }
    return list;
}

// Builds a single frame on kRequestId with a length byte, padded to 8 with zeros.
CANFrame singleFrame(Bytes request) {
    Bytes data{static_cast<uint8_t>(request.size())};
    data.insert(data.end(), request.begin(), request.end());
    data.resize(8, 0x00);
    return CANFrame::classic(kRequestId, data);
}

struct Group {
    VirtualBus bus;
    Tester tester;
    ScriptedECU a{"A", 0x7E8};
    ScriptedECU b{"B", 0x7E8};

    // Both members share the same const ProtocolGroup. Attaching A before B matches the cases,
    // which expect A to be asked first.
    Group() {
        auto members = std::make_shared<DiagnosticResponder::ProtocolGroup const>(
            DiagnosticResponder::ProtocolGroup{&a, &b});
        a.protocolGroup = members;
        b.protocolGroup = members;
        bus.attach(tester);
        bus.attach(a);
        bus.attach(b);
    }
    void request(Bytes payload) { bus.receiveFrom(tester, singleFrame(std::move(payload))); }
};

TEST(DiagnosticResponder, ProtocolGroupGivesTheTesterOneAnswer) {
    struct Case {
        const char* name;
        Answer a;
        Answer b;
        std::vector<std::string> sent;
        int askedB;
        int finishedA;
        int finishedB;
    };
    Answer const positiveA = respond({{0x62, 0xF1, 0x90, 0xAA}});
    Answer const positiveB = respond({{0x62, 0xF1, 0x90, 0xBB}});
    // In the cases, A's first positive answer is sent and B is never asked. A refusal (NRC 0x31)
    // or busy answer (NRC 0x21) from A lets B answer; if B also fails, A's answer is sent. Silence
    // from A, including a list of only empty payloads, ends the round with nothing sent. A decline
    // from A is finished but B is still asked. A pending answer (0x78) followed by a positive one
    // counts as positive, and both frames go out.
    Case const cases[] = {
        {"first positive answer wins", positiveA, positiveB, {"7E8:62 F1 90 AA"}, 0, 1, 0},
        {"positive beats an earlier refusal", respond({{0x7F, 0x22, 0x31}}), positiveB, {"7E8:62 F1 90 BB"}, 1, 1, 1},
        {"positive beats an earlier busy answer", respond({{0x7F, 0x22, 0x21}}), positiveB, {"7E8:62 F1 90 BB"}, 1, 1, 1},
        {"both refuse: first refusal", respond({{0x7F, 0x22, 0x31}}), respond({{0x7F, 0x22, 0x11}}),
         {"7E8:7F 22 31"}, 1, 1, 1},
        {"both busy: first busy answer", respond({{0x7F, 0x22, 0x21}}), respond({{0x7F, 0x22, 0x21}}),
         {"7E8:7F 22 21"}, 1, 1, 1},
        {"silence wins", respond({}), positiveB, {}, 0, 1, 0},
        {"only empty payloads win with nothing", respond({{}, {}}), positiveB, {}, 0, 1, 0},
        {"decline is finished but cannot win", std::nullopt, positiveB, {"7E8:62 F1 90 BB"}, 1, 1, 1},
        {"both decline", std::nullopt, std::nullopt, {}, 1, 1, 1},
        {"pending then answer counts as positive", respond({{0x7F, 0x22, 0x78}, {0x62, 0xF1, 0x90, 0xAA}}),
         positiveB, {"7E8:7F 22 78", "7E8:62 F1 90 AA"}, 0, 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Group g;
        g.a.script = c.a;
        g.b.script = c.b;
        g.request({0x22, 0xF1, 0x90});
        EXPECT_EQ(g.tester.answers(), c.sent);
        EXPECT_EQ(g.a.requests.size(), 1u);
        EXPECT_EQ(g.b.requests.size(), static_cast<size_t>(c.askedB));
        EXPECT_EQ(g.a.finished, c.finishedA);
        EXPECT_EQ(g.b.finished, c.finishedB);
        // At most one member emits per request, and neither is left with pendingRequest set.
        EXPECT_LE(g.a.emits + g.b.emits, 1);
        EXPECT_FALSE(g.a.pendingRequest);
        EXPECT_FALSE(g.b.pendingRequest);
    }
}

TEST(DiagnosticResponder, MembersNotListeningAreNeitherAskedNorFinished) {
    {
        Group g;
        g.a.script = respond({{0x62, 0xAA}});
        g.b.script = respond({{0x62, 0xBB}});
        // A is disarmed for receiving but can still transmit, so it is neither asked nor finished,
        // and B's answer goes out.
        g.bus.setParticipantArming(g.a, false, true);
        g.request({0x22, 0x01});
        EXPECT_EQ(g.tester.answers(), std::vector<std::string>{"7E8:62 BB"});
        EXPECT_TRUE(g.a.requests.empty());
        EXPECT_EQ(g.a.finished, 0);
    }
    {
        // A completed the request, then B's feed detached it before the group decided.
        Group g;
        g.a.script = respond({{0x62, 0xAA}});
        g.b.script = respond({{0x62, 0xBB}});
        // A is fed first yet records no request, so the group decides only after the delivery
        // ends. By then A has been detached and is dropped from the round.
        g.b.onFeed = [&g](VirtualBus& bus) { bus.detach(g.a); };
        g.request({0x22, 0x01});
        EXPECT_EQ(g.tester.answers(), std::vector<std::string>{"7E8:62 BB"});
        EXPECT_TRUE(g.a.requests.empty());
        EXPECT_EQ(g.a.finished, 0);
        EXPECT_FALSE(g.a.pendingRequest);
    }
}

TEST(DiagnosticResponder, MultiFrameRequestGetsOneFlowControlAndOneAnswer) {
    Group g;
    g.a.script = respond({{0x6E, 0xF1, 0x90}});
    g.b.script = respond({{0x6E, 0xF1, 0x91}});
    // This first frame announces 9 bytes. A and B both get it, but only one flow control may reach
    // the tester.
    g.bus.receiveFrom(g.tester, CANFrame::classic(kRequestId, {0x10, 0x09, 0x2E, 0xF1, 0x90, 1, 2, 3}));
    EXPECT_EQ(g.tester.answers(), std::vector<std::string>{"7E8:00 00 00 00 00 00 00"});  // one flow control
    g.tester.received.clear();
    // The consecutive frame brings the buffer to 9 bytes. The trailing zeros are cut off, and A's
    // positive answer is the only one sent.
    g.bus.receiveFrom(g.tester, CANFrame::classic(kRequestId, {0x21, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_EQ(g.tester.answers(), std::vector<std::string>{"7E8:6E F1 90"});
    EXPECT_EQ(g.a.requests, (std::vector<Bytes>{{0x2E, 0xF1, 0x90, 1, 2, 3, 4, 5, 6}}));

    // With A unable to transmit, B sends the flow control.
    g.tester.received.clear();
    // With A unable to transmit, the claim for the route falls to B, which sends the 0x30 flow
    // control.
    g.bus.setParticipantArming(g.a, true, false);
    g.bus.receiveFrom(g.tester, CANFrame::classic(kRequestId, {0x10, 0x09, 0x2E, 0xF1, 0x90, 1, 2, 3}));
    ASSERT_EQ(g.tester.received.size(), 1u);
    EXPECT_EQ(g.tester.received[0].data[0], 0x30);
}

TEST(DiagnosticResponder, DifferentReplyRoutesAnswerSeparately) {
    Group g;
    // Giving B its own reply id puts it on a different route key, so each ECU answers and finishes
    // on its own route.
    g.b.replyId = 0x7E9;
    g.a.script = respond({{0x50, 0x01}});
    g.b.script = respond({{0x50, 0x02}});
    g.request({0x10, 0x01});
    EXPECT_EQ(g.tester.answers(), (std::vector<std::string>{"7E8:50 01", "7E9:50 02"}));
    EXPECT_EQ(g.a.finished, 1);
    EXPECT_EQ(g.b.finished, 1);
}

TEST(DiagnosticResponder, DispatchOutsideADeliveryRunsAtOnce) {
    Group g;
    g.a.script = respond({{0x7E, 0x00}});
    // Called outside any bus delivery, so the request is handled at once. A's positive 0x7E answer
    // means B is never asked.
    g.a.dispatchDiagnosticRequest(singleFrame({0x3E, 0x00}), {0x3E, 0x00},
                                  diagnosticRouteKey(TransportProfile::isotp, false, std::nullopt, 0x7E8), g.bus);
    EXPECT_EQ(g.tester.answers(), std::vector<std::string>{"7E8:7E 00"});
    EXPECT_EQ(g.a.finished, 1);
    EXPECT_TRUE(g.b.requests.empty());
}

TEST(DiagnosticResponder, DirectDispatchWithoutGroup) {
    VirtualBus bus;
    Tester tester;
    ScriptedECU ecu{"solo", 0x7E8};
    bus.attach(tester);
    bus.attach(ecu);

    // With no group and no script the ECU declines: the request is finished but nothing is
    // emitted.
    bus.receiveFrom(tester, singleFrame({0x22, 0x01}));  // declines
    EXPECT_EQ(ecu.finished, 1);
    EXPECT_EQ(ecu.emits, 0);

    ecu.script = respond({{0x7F, 0x22, 0x31}});
    bus.receiveFrom(tester, singleFrame({0x22, 0x02}));
    EXPECT_EQ(tester.answers(), std::vector<std::string>{"7E8:7F 22 31"});
    EXPECT_EQ(ecu.finished, 2);
    EXPECT_EQ(ecu.emittedFor, kRequestId);
    EXPECT_FALSE(ecu.pendingRequest);
}

// Each ECU replies on kRequestId, so it hears the other's 7F 22 xx reply as a single frame on its
// request id. The requests lists hold only the tester's request, so a negative response is not
// dispatched as a new request. Without a group, both refusals reach the tester.
TEST(DiagnosticResponder, NegativeResponseIsNotAnsweredAsARequest) {
    // Two ECUs that request and reply on one identifier hear each other's answers.
    VirtualBus bus;
    Tester tester;
    ScriptedECU a{"A", kRequestId};
    ScriptedECU b{"B", kRequestId};
    a.script = respond({{0x7F, 0x22, 0x31}});
    b.script = respond({{0x7F, 0x22, 0x11}});
    bus.attach(tester);
    bus.attach(a);
    bus.attach(b);
    bus.receiveFrom(tester, singleFrame({0x22, 0x01}));
    EXPECT_EQ(tester.answers(), (std::vector<std::string>{"7E0:7F 22 31", "7E0:7F 22 11"}));
    EXPECT_EQ(a.requests, (std::vector<Bytes>{{0x22, 0x01}}));
    EXPECT_EQ(b.requests, (std::vector<Bytes>{{0x22, 0x01}}));
    EXPECT_EQ(a.finished, 1);
    EXPECT_EQ(b.finished, 1);
}

}  // namespace
}  // namespace karv
