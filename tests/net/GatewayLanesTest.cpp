/*
 * Unit tests for GatewayLanes, the per-target request lanes behind the gateway front ends, driven
 * entirely through submit, feed, collect and the two callbacks. A test submits a tester request,
 * which the lanes turn into ISO-TP frames through the send callback. It then feeds classic CAN
 * frames as the vehicle would, or as another tester would with FrameOrigin::Tester. collect at a
 * chosen time point returns the finished responses, expires lanes past their deadline and starts
 * queued requests. The wake callback fires when a response is ready to collect, so its count shows
 * which frames were taken as answers, and reply routes decide which lane a frame belongs to.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/CANFrame.h"
#include "net/GatewayLanes.h"

namespace {

using karv::CANFrame;
using karv::desktop::GatewayLanes;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Tester logical address that comes back as each response's target; 0x0E81 below plays a second
// tester.
constexpr uint16_t tester = 0x0E80;

// Lanes whose callbacks record what they were asked to do; time is a fixed
// origin plus whatever offset a test passes, never the wall clock.
struct LanesFixture : ::testing::Test {
    // One frame the send callback was asked to put on the bus, split into its identifier and data
    // bytes.
    struct Sent {
        uint32_t canId;
        Bytes frame;
    };
    // Every frame sent since the last takeSent, in the order the lanes sent them.
    std::vector<Sent> sent;
    // Number of wake callbacks; each one means a response became ready for collect.
    int wakes = 0;
    const GatewayLanes::TimePoint t0 = GatewayLanes::TimePoint{} + 1000s;
    // 0xE400 is the functional address: a request to it goes out once and collects every
    // responder.
    GatewayLanes lanes{0xE400,
                       [this](uint32_t canId, const GatewayLanes::Frames& frames) {
                           // Each ISO-TP frame of one send call is recorded as its own entry under
                           // the same identifier, so a first frame and its consecutive frames can
                           // be counted apart.
                           for (const karv::ISOTPFrame& frame : frames) {
                               sent.push_back({canId, Bytes(frame.begin(), frame.end())});
                           }
                       },
                       [this] { ++wakes; }};

    // 0x7E8 answers requests sent on 0x7E0 and 0x7E9 those on 0x7E1; any other identifier, such as
    // 0x7EA, 0x7EB or 0x6F1, is unrouted.
    void SetUp() override { lanes.setReplyRoutes({{0x7E8, 0x7E0}, {0x7E9, 0x7E1}}); }

    // Fills with 0x00 to the 8 bytes of a classic frame, matching how the lanes pad the single and
    // flow-control frames they send.
    static Bytes padded(Bytes data) {
        data.resize(8, 0x00);
        return data;
    }
    // A classic frame of the given bytes (filled to 8 unless raw).
    void ecu(uint32_t id, Bytes data, bool fill = true) {
        // fill = false keeps the given length, which tests use for 6-byte frames and for frames
        // too short to parse.
        lanes.feed(CANFrame::classic(id, fill ? padded(std::move(data)) : std::move(data)));
    }
    // Returns the recorded frames and empties the record, so each check sees only what the steps
    // since the previous call sent.
    std::vector<Sent> takeSent() { return std::exchange(sent, {}); }
};

// A request to 0x7E0 goes out as one single frame (PCI 0x03 for three bytes) with a one-second
// deadline; the answer on 0x7E8 is matched back to it through the route 0x7E8 to 0x7E0.
TEST_F(LanesFixture, SingleFrameExchangeIsRoutedBackFromTheTargetAddress) {
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].canId, 0x7E0u);
    EXPECT_EQ(frames[0].frame, padded({0x03, 0x22, 0xF1, 0x90}));
    EXPECT_EQ(lanes.earliestDeadline(), t0 + 1s);

    ecu(0x7E8, {0x03, 0x62, 0xF1, 0x90});
    EXPECT_EQ(wakes, 1);
    const auto responses = lanes.collect(t0 + 10ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x7E8u) << "the response frames' identifier";
    EXPECT_EQ(responses[0].address, 0x7E0u) << "the address the tester sent to";
    EXPECT_EQ(responses[0].target, tester);
    EXPECT_EQ(responses[0].payload, (Bytes{0x62, 0xF1, 0x90}));
    EXPECT_FALSE(lanes.earliestDeadline().has_value()) << "a done lane is removed by collect";
}

// Only one request per target is in flight: a second tester's request to the same target waits in
// a queue until a final, non-pending answer arrives.
TEST_F(LanesFixture, RequestsForABusyTargetWaitForTheFinalResponse) {
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    lanes.submit(0x0E81, 0x7E0, {0x22, 0xF1, 0x87}, t0 + 1ms);
    EXPECT_EQ(takeSent().size(), 1u) << "the second request is not sent while the lane is busy";

    ecu(0x7E8, {0x03, 0x7F, 0x22, 0x78});
    auto responses = lanes.collect(t0 + 100ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(takeSent().empty()) << "response pending keeps the lane busy";
    // A 7F 22 78 answer is still handed to the caller, but it resets the deadline to the collect
    // time plus 5 s, here 100 ms + 5 s.
    EXPECT_EQ(lanes.earliestDeadline(), t0 + 100ms + 5s);

    ecu(0x7E8, {0x03, 0x62, 0xF1, 0x90});
    responses = lanes.collect(t0 + 200ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].payload, (Bytes{0x62, 0xF1, 0x90}));
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u) << "the queued request starts in the same collect";
    EXPECT_EQ(frames[0].frame, padded({0x03, 0x22, 0xF1, 0x87}));
    EXPECT_EQ(lanes.earliestDeadline(), t0 + 200ms + 1s) << "with its own fresh deadline";

    ecu(0x7E8, {0x03, 0x62, 0xF1, 0x87});
    responses = lanes.collect(t0 + 300ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].target, 0x0E81) << "addressed to the tester of the queued request";
}

// Expiry is inclusive: at t0 + 999 ms the lane still waits, at exactly t0 + 1 s it is dropped
// without a response, and the queued request starts with the deadline 1 s + 1 s = t0 + 2 s.
TEST_F(LanesFixture, AnUnansweredLaneExpiresSilentlyAndTheNextRequestStarts) {
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    takeSent();
    EXPECT_TRUE(lanes.collect(t0 + 999ms).empty());
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(lanes.collect(t0 + 1s).empty()) << "nothing is reported for an expired lane";
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame, padded({0x03, 0x22, 0xF1, 0x90}));
    EXPECT_EQ(lanes.earliestDeadline(), t0 + 2s);
}

TEST_F(LanesFixture, ResponsePendingExtendsTheDeadlineEachTime) {
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    std::vector<Bytes> delivered;
    auto now = t0;
    // From the second round on, the pending answer is fed 5800 ms after the previous one was
    // collected, past its 5 s deadline; collect still takes the answer already fed and renews the
    // deadline from its own time point, so a waiting answer is handled before expiry.
    for (int i = 0; i < 3; ++i) {
        now += 900ms;
        ecu(0x7E8, {0x03, 0x7F, 0x22, 0x78});
        for (auto& response : lanes.collect(now)) delivered.push_back(response.payload);
        EXPECT_EQ(lanes.earliestDeadline(), now + 5s);
        now += 4900ms;  // still inside the extended deadline
        EXPECT_TRUE(lanes.collect(now).empty());
        EXPECT_TRUE(lanes.earliestDeadline().has_value()) << "lane kept after pending answer " << i;
    }
    ecu(0x7E8, {0x04, 0x62, 0xF1, 0x90, 0x41});
    for (auto& response : lanes.collect(now)) delivered.push_back(response.payload);
    const Bytes pending = {0x7F, 0x22, 0x78};
    // Each pending answer is passed on as its own response, in order, before the final one.
    EXPECT_EQ(delivered, (std::vector<Bytes>{pending, pending, pending, {0x62, 0xF1, 0x90, 0x41}}));
    EXPECT_FALSE(lanes.earliestDeadline().has_value());
}

// The functional request is sent once on 0xE400 and each answering identifier becomes its own
// response in arrival order; an NRC 0x11 (service not supported) answer is dropped while another
// refusal such as NRC 0x22 passes.
TEST_F(LanesFixture, FunctionalRequestCollectsEveryResponderAndFiltersNotForMe) {
    lanes.submit(tester, 0xE400, {0x3E, 0x00}, t0);
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].canId, 0xE400u);

    ecu(0x7E8, {0x02, 0x7E, 0x00});
    ecu(0x7E9, {0x02, 0x7E, 0x00});
    ecu(0x7EA, {0x03, 0x7F, 0x3E, 0x11});  // not supported: dropped
    ecu(0x7EB, {0x03, 0x7F, 0x3E, 0x22});  // a real refusal: passed on
    auto responses = lanes.collect(t0 + 50ms);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].source, 0x7E8u);
    EXPECT_EQ(responses[1].source, 0x7E9u);
    EXPECT_EQ(responses[2].source, 0x7EBu);
    // Routed responders answer from their request identifier; an unrouted one from its frames' identifier.
    EXPECT_EQ(responses[0].address, 0x7E0u);
    EXPECT_EQ(responses[1].address, 0x7E1u);
    EXPECT_EQ(responses[2].address, 0x7EBu);
    for (const auto& response : responses) EXPECT_EQ(response.target, tester);

    // The lane keeps listening until its deadline, extended by a pending answer.
    ecu(0x7E8, {0x03, 0x7F, 0x3E, 0x78});
    // The pending answer is delivered and renews the functional lane's deadline to 900 ms + 5 s;
    // at 5900 ms the lane expires and is gone.
    EXPECT_EQ(lanes.collect(t0 + 900ms).size(), 1u);
    EXPECT_EQ(lanes.earliestDeadline(), t0 + 900ms + 5s);
    EXPECT_TRUE(lanes.collect(t0 + 5900ms).empty());
    EXPECT_FALSE(lanes.earliestDeadline().has_value());
}

// A frame on an identifier with no route is credited to a lane only when exactly one lane is busy,
// and the response's address is then that lane's target, not the frame's identifier.
TEST_F(LanesFixture, UnroutedFramesGoToTheOnlyBusyLane) {
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    ecu(0x6F1, {0x02, 0x7E, 0x00});
    auto responses = lanes.collect(t0 + 10ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x6F1u);
    EXPECT_EQ(responses[0].address, 0x7E0u) << "the lane's target, whichever frames carried the answer";

    // With two lanes busy the unrouted 0x6F1 frame is ambiguous, so it neither wakes nor yields a
    // response; wakes stays at the 1 from the first exchange.
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0 + 20ms);
    lanes.submit(tester, 0x7E2, {0x3E, 0x00}, t0 + 20ms);
    ecu(0x6F1, {0x02, 0x7E, 0x00});
    EXPECT_EQ(wakes, 1) << "with two busy lanes an unrouted frame is ignored";
    EXPECT_TRUE(lanes.collect(t0 + 30ms).empty());

    ecu(0x7E2, {0x02, 0x7E, 0x00});  // a frame on a lane's own target identifier
    responses = lanes.collect(t0 + 40ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x7E2u);
}

// Other testers share the bus: an ELM327 scan tool's or another gateway's
// request is never an answer, neither on an unrouted identifier (which would
// otherwise go to the only busy lane) nor on a lane's own target nor for a
// functional request. Only on an ECU's reply identifier is a frame that a
// tester's front end carries an answer. And an ECU's answer to such a
// tester, on its routed identifier, is not the only busy lane's answer.
TEST_F(LanesFixture, AnotherFrontEndsRequestsAndAnswersAreNeverALanesAnswer) {
    // Feeds a padded frame marked as carried by another tester's front end rather than by the
    // vehicle.
    const auto otherTester = [this](uint32_t id, Bytes data) {
        lanes.feed(CANFrame::classic(id, padded(std::move(data))), GatewayLanes::FrameOrigin::Tester);
    };
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    takeSent();
    // These cover a routed request identifier with no lane (0x7E1), an unknown one (0x7E3), the
    // busy lane's own target (0x7E0) and an unrouted first frame (0x6F1); none may wake the lane
    // or draw flow control.
    otherTester(0x7E1, {0x02, 0x1A, 0x90});
    otherTester(0x7E3, {0x02, 0x01, 0x00});
    otherTester(0x7E0, {0x02, 0x3E, 0x00});
    otherTester(0x6F1, {0x10, 0x14, 0x2E, 0xF1, 0x90, 0x57, 0x30, 0x4C});
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(takeSent().empty()) << "no flow control for another tester's first frame";
    EXPECT_TRUE(lanes.collect(t0 + 10ms).empty());

    // The vehicle's frame on an identifier no route names still reaches the only busy lane.
    ecu(0x6F1, {0x03, 0x62, 0xF1, 0x90});
    auto responses = lanes.collect(t0 + 20ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x6F1u);
    EXPECT_EQ(responses[0].payload, (Bytes{0x62, 0xF1, 0x90}));

    // An ECU answering another front end's tester on its routed identifier
    // is no answer for the only busy lane either.
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0 + 25ms);
    ecu(0x7E9, {0x03, 0x62, 0xF1, 0x90});
    EXPECT_TRUE(lanes.collect(t0 + 26ms).empty());
    // The lane's own reply identifier 0x7E8 still completes it, so the stray 0x7E9 answer left the
    // lane waiting rather than ending it.
    ecu(0x7E8, {0x03, 0x62, 0xF1, 0x90});
    ASSERT_EQ(lanes.collect(t0 + 27ms).size(), 1u);

    lanes.submit(tester, 0xE400, {0x02, 0x01, 0x00}, t0 + 30ms);
    // 0x7DF here is another tester's request, not an answer to the functional lane started just
    // before.
    otherTester(0x7DF, {0x02, 0x01, 0x00});
    EXPECT_TRUE(lanes.collect(t0 + 40ms).empty()) << "another tester's functional request";

    // An ECU behind another tester's front end answering on its reply identifier.
    lanes.submit(tester, 0x7E1, {0x22, 0xF1, 0x90}, t0 + 50ms);
    // The functional lane from t0 + 30 ms is still inside its 1 s deadline, yet this routed 0x7E9
    // frame yields exactly one response, addressed from the 0x7E1 lane.
    otherTester(0x7E9, {0x03, 0x62, 0xF1, 0x90});
    responses = lanes.collect(t0 + 60ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x7E9u);
    EXPECT_EQ(responses[0].address, 0x7E1u);
}

// A first frame announcing 0x14 = 20 bytes makes the lanes send flow control on the lane's target
// 0x7E0, 30 20 00: continue, block size 0x20, separation time 0; 6 + 7 + 7 bytes complete it, and
// only then does the wake fire.
TEST_F(LanesFixture, MultiFrameResponseIsFlowControlledOnTheLaneTarget) {
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    takeSent();
    ecu(0x7E8, {0x10, 0x14, 0x62, 0xF1, 0x90, 'W', 'B', 'A'});
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].canId, 0x7E0u);
    EXPECT_EQ(frames[0].frame, padded({0x30, 0x20, 0x00}));
    EXPECT_EQ(wakes, 0);
    ecu(0x7E8, {0x21, '1', '2', '3', '4', '5', '6', '7'});
    ecu(0x7E8, {0x22, '8', '9', '0', '1', '2', '3', '4'});
    EXPECT_EQ(wakes, 1);
    const auto responses = lanes.collect(t0 + 10ms);
    ASSERT_EQ(responses.size(), 1u);
    const Bytes expected = {0x62, 0xF1, 0x90, 'W', 'B', 'A', '1', '2', '3', '4',
                            '5', '6', '7', '8', '9', '0', '1', '2', '3', '4'};
    EXPECT_EQ(responses[0].payload, expected);
}

// The 6-byte first frame announces 9 bytes, four carried here and five in the consecutive frame,
// and the flow control is padded to the same 6 bytes instead of 8.
TEST_F(LanesFixture, FlowControlPaddingFollowsTheResponderFrameLength) {
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0);
    takeSent();
    ecu(0x7E8, {0x10, 0x09, 0x62, 0xF1, 0x90, 0x01}, false);  // 6-byte frames
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x30, 0x20, 0x00, 0x00, 0x00, 0x00}));
    ecu(0x7E8, {0x21, 0x02, 0x03, 0x04, 0x05, 0x06}, false);
    const auto responses = lanes.collect(t0 + 10ms);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].payload, (Bytes{0x62, 0xF1, 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

// 20 bytes split as 6 in the first frame and 7 in each of two consecutive frames (0x21, 0x22); the
// consecutive frames wait for the responder's flow control.
TEST_F(LanesFixture, MultiFrameRequestFollowsTheResponderFlowControl) {
    Bytes request = {0x2E, 0xF1, 0x90};
    for (uint8_t i = 0; i < 17; ++i) request.push_back(i);  // 20 bytes: FF + 2 CFs
    lanes.submit(tester, 0x7E0, request, t0);
    auto frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x10, 0x14, 0x2E, 0xF1, 0x90, 0x00, 0x01, 0x02}));

    ecu(0x7E8, {0x31, 0x00, 0x00});  // wait
    EXPECT_TRUE(takeSent().empty());
    ecu(0x7E8, {0x30}, false);  // too short
    EXPECT_TRUE(takeSent().empty());
    ecu(0x7E8, {0x30, 0x01, 0x00});  // one frame per block
    frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].canId, 0x7E0u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x21, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
    // Block size 0 lifts the limit, so the remaining consecutive frame follows at once.
    ecu(0x7E8, {0x30, 0x00, 0x00});
    frames = takeSent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x22, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}));

    // An overflow abandons a request still being sent.
    lanes.clear();
    lanes.submit(tester, 0x7E0, request, t0);
    takeSent();
    // 0x32 (overflow) drops the transfer, so a later clear-to-send finds nothing left to send.
    ecu(0x7E8, {0x32, 0x00, 0x00});
    ecu(0x7E8, {0x30, 0x00, 0x00});
    EXPECT_TRUE(takeSent().empty());
}

// None of these may complete the lane: a 2-byte classic frame and CAN FD frames of 12 and 64 bytes
// are all ignored, so no wake fires and collect has nothing.
TEST_F(LanesFixture, ShortAndFdFramesAreNeverReassembled) {
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    ecu(0x7E8, {0x01, 0x7E}, false);                                      // 2 bytes
    lanes.feed(CANFrame::fd(0x7E8, Bytes(12, 0x00)));                     // FD, 12 bytes
    Bytes fd = {0x02, 0x7E, 0x00};
    fd.resize(64, 0x00);
    lanes.feed(CANFrame::fd(0x7E8, fd));
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(lanes.collect(t0 + 10ms).empty());
}

// clear drops busy lanes, queued requests and the functional lane at once, while the reply routes
// from SetUp stay in force, as the 0x7E9 answer reaching the 0x7E1 lane shows.
TEST_F(LanesFixture, ClearDropsEverythingButTheRoutes) {
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    lanes.submit(tester, 0xE400, {0x3E, 0x00}, t0);
    lanes.clear();
    EXPECT_FALSE(lanes.earliestDeadline().has_value());
    ecu(0x7E8, {0x02, 0x7E, 0x00});
    EXPECT_EQ(wakes, 0) << "late responses after clear are ignored";
    EXPECT_TRUE(lanes.collect(t0 + 2s).empty());
    takeSent();

    lanes.submit(tester, 0x7E1, {0x3E, 0x00}, t0 + 3s);
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0 + 3s);
    ecu(0x7E9, {0x02, 0x7E, 0x00});  // routed, so not ambiguous between the two lanes
    const auto responses = lanes.collect(t0 + 3s);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].source, 0x7E9u);
}

// 4096 bytes is one past the 4095 a classic ISO-TP first frame length can carry, so submit throws
// before a lane is taken; a 4095-byte request still sends its first frame.
TEST_F(LanesFixture, OversizedRequestThrowsWithoutHoldingTheTarget) {
    EXPECT_THROW(lanes.submit(tester, 0x7E0, Bytes(4096, 0x11), t0), std::runtime_error);
    EXPECT_FALSE(lanes.earliestDeadline().has_value());
    EXPECT_TRUE(takeSent().empty());
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    EXPECT_EQ(takeSent().size(), 1u) << "the target is free for the next request";

    lanes.submit(tester, 0x7E1, Bytes(4095, 0x11), t0);
    EXPECT_EQ(takeSent().size(), 1u) << "4095 bytes still travel";
}

// maxQueued is one bound shared by every target's queue, counted apart from the requests in
// flight; wouldRefuse tells whether submit would throw for that target.
TEST_F(LanesFixture, QueuedRequestsAreBoundedOverAllTargets) {
    // Two busy targets that never answer; their queues share one bound.
    lanes.submit(tester, 0x7E0, {0x3E, 0x00}, t0);
    lanes.submit(tester, 0x7E1, {0x3E, 0x00}, t0);
    EXPECT_FALSE(lanes.wouldRefuse(0x7E2)) << "an idle target takes a request whatever is queued";
    for (size_t i = 0; i < GatewayLanes::maxQueued; ++i) {
        ASSERT_FALSE(lanes.wouldRefuse(i % 2 ? 0x7E1 : 0x7E0)) << i;
        lanes.submit(tester, i % 2 ? 0x7E1 : 0x7E0, {0x22, 0xF1, 0x90}, t0);
    }
    EXPECT_TRUE(lanes.wouldRefuse(0x7E0));
    EXPECT_TRUE(lanes.wouldRefuse(0x7E1));
    EXPECT_FALSE(lanes.wouldRefuse(0x7E2));
    EXPECT_THROW(lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0), std::runtime_error);
    takeSent();

    // The expired lane hands the oldest queued request on, which frees a place.
    lanes.collect(t0 + 1s);
    EXPECT_EQ(takeSent().size(), 2u) << "one queued request started per expired target";
    EXPECT_FALSE(lanes.wouldRefuse(0x7E0));
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0 + 1s);
    lanes.submit(tester, 0x7E0, {0x22, 0xF1, 0x90}, t0 + 1s);
    EXPECT_TRUE(lanes.wouldRefuse(0x7E0));
    EXPECT_TRUE(takeSent().empty());
}

}  // namespace
