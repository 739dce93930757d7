// ISO-TP and TP2.0 reassembly, pairing and the addressing choice.
#include <gtest/gtest.h>

#include "BuslogTestSupport.h"
#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/IsoTpReassembly.h"

using namespace karv::canlog;
using karv::canlog::testing::frame;

namespace {

// Pins the addressing to Normal; called without it, decodeIsoTpMessages picks the addressing
// itself, as the AddressingChoice tests show.
DecodeResult decodeNormal(const std::vector<TimedFrame>& frames) {
    return decodeIsoTpMessages(frames, IsoTpAddressing::Normal);
}

}  // namespace

// The first byte of a single frame is its length, so 0x02 carries 10 03 and 0x06 carries six
// bytes; the two conventional partners are expected to name each other as peer.
TEST(IsoTpReassembly, SingleFramesPairBothWays) {
    const auto r = decodeNormal({frame(0x7E0, {0x02, 0x10, 0x03}, 1.0),
                                 frame(0x7E8, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, 1.05)});
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].direction, MessageDirection::Request);
    EXPECT_EQ(r.messages[0].peerId, 0x7E8u);
    EXPECT_EQ(r.messages[1].direction, MessageDirection::Response);
    EXPECT_EQ(r.messages[1].peerId, 0x7E0u);
    EXPECT_EQ(r.messages[1].payload, (std::vector<uint8_t>{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
}

// Each case lists the payload sizes of the messages decoded from its frames, so an empty list
// means no frame produced a message.
TEST(IsoTpReassembly, FrameTable) {
    struct Case {
        std::string name;
        std::vector<TimedFrame> frames;
        std::vector<size_t> payloadSizes;
    };
    // A first frame has high nibble 1, a twelve-bit length of 0x014 = 20 and six payload bytes;
    // each consecutive frame adds seven, so ff, cf1 and cf2 give 6 + 7 + 7 = 20.
    const std::vector<uint8_t> ff = {0x10, 0x14, 0x62, 0xF1, 0x90, 1, 2, 3};
    const std::vector<uint8_t> cf1 = {0x21, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<uint8_t> cf2 = {0x22, 11, 12, 13, 14, 15, 16, 17};
    // cf3 carries sequence number 3 in its low nibble, so directly after cf1 it skips 2, which the
    // "sequence gap drops" case expects to discard the whole message.
    const std::vector<uint8_t> cf3 = {0x23, 18, 19, 20, 21, 22, 23, 24};
    // Single-frame lengths 0 and 8, and a length of 3 with only two bytes after it, all yield
    // nothing, as do a lone consecutive frame, PCI nibble 4 and an empty frame.
    const std::vector<Case> cases = {
        {"complete", {frame(0x7E8, ff), frame(0x7E8, cf1), frame(0x7E8, cf2)}, {20}},
        {"sequence gap drops", {frame(0x7E8, ff), frame(0x7E8, cf1), frame(0x7E8, cf3)}, {}},
        {"new first frame replaces", {frame(0x7E8, ff), frame(0x7E8, ff), frame(0x7E8, cf1), frame(0x7E8, cf2)}, {20}},
        {"length escape", {frame(0x7E8, {0x10, 0x00, 0, 0, 0, 0x14, 0x62, 0xF1})}, {}},
        {"single frame PCI 0", {frame(0x7E8, {0x00, 0x50})}, {}},
        {"single frame too long", {frame(0x7E8, {0x08, 1, 2, 3, 4, 5, 6, 7})}, {}},
        {"single frame past the end", {frame(0x7E8, {0x03, 0x50, 0x01})}, {}},
        {"lone consecutive frame", {frame(0x7E8, cf1)}, {}},
        {"other PCI", {frame(0x7E8, {0x40, 1})}, {}},
        {"empty frame", {frame(0x7E8, {})}, {}},
    };
    // Sizes are gathered in output order and compared as a whole, so a missing message and an
    // extra one both fail with the case name.
    for (const Case& c : cases) {
        const auto r = decodeNormal(c.frames);
        std::vector<size_t> sizes;
        for (const auto& m : r.messages) sizes.push_back(m.payload.size());
        EXPECT_EQ(sizes, c.payloadSizes) << c.name;
    }
    // Frame indices count positions in the input vector from 0; with no request on 0x7E0 in the
    // input, a message on 0x7E8 is still expected as a response.
    const auto done = decodeNormal({frame(0x7E8, ff), frame(0x7E8, cf1), frame(0x7E8, cf2)});
    EXPECT_EQ(done.messages[0].frameCount, 3u);
    EXPECT_EQ(done.messages[0].frameIndices, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(done.messages[0].direction, MessageDirection::Response);
}

// Of the two 29-bit identifiers, the one ending in F1 is expected as the request and the one with
// F1 in the byte above as the response; the partner swaps those two bytes.
TEST(IsoTpReassembly, DirectionsAndPartnersOf29BitIdentifiers) {
    const auto r = decodeNormal({frame(0x18DAF110, {0x01, 0x00}), frame(0x18DA10F1, {0x01, 0x00})});
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].direction, MessageDirection::Response);
    EXPECT_EQ(r.messages[1].direction, MessageDirection::Request);
    EXPECT_EQ(conventionalPartner(0x18DA10F1), 0x18DAF110u);
    // For these 11-bit identifiers the partner lies 8 above, 0x7E3 giving 0x7EB, and the
    // functional 0x7DF gives 0x7E8; 0x123 has none, so the optional is empty.
    EXPECT_EQ(conventionalPartner(0x7DF), 0x7E8u);
    EXPECT_EQ(conventionalPartner(0x7E3), 0x7EBu);
    EXPECT_FALSE(conventionalPartner(0x123));
}

// The window is 5 s inclusive: an answer 6 s after the request stays unpaired and one 5 s after
// pairs, with 0x62 answering service 0x22.
TEST(IsoTpReassembly, PairingWindowAndPenalties) {
    const auto late = decodeNormal({frame(0x700, {0x02, 0x22, 0x01}, 0.0), frame(0x701, {0x03, 0x62, 0x01, 0x00}, 6.0)});
    EXPECT_FALSE(late.messages[1].peerId);
    const auto inWindow =
        decodeNormal({frame(0x700, {0x02, 0x22, 0x01}, 0.0), frame(0x701, {0x03, 0x62, 0x01, 0x00}, 5.0)});
    EXPECT_EQ(inWindow.messages[1].peerId, 0x700u);
    // The functional 0x7DF request lies 5 ms closer to the answer, yet the physical 0x7E0 request
    // is expected to win, and the pairing is recorded on both messages.
    const auto physicalWins = decodeNormal({frame(0x7E0, {0x02, 0x22, 0x01}, 0.0), frame(0x7DF, {0x02, 0x22, 0x01}, 0.005),
                                            frame(0x7E8, {0x03, 0x62, 0x01, 0x00}, 0.010)});
    EXPECT_EQ(physicalWins.messages[2].peerId, 0x7E0u);
    EXPECT_EQ(physicalWins.messages[0].peerId, 0x7E8u);
}

TEST(IsoTpReassembly, OnlyTheNewest200RequestsCanBePaired) {
    // 250 requests within 5 s; the one of service 0x22 sits at position k.
    auto run = [](int k) {
        std::vector<TimedFrame> frames;
        for (int i = 0; i < 250; ++i) {
            // Only request k uses service 0x22, so the 0x62 answer on 0x123, which has no
            // conventional partner, can pair with nothing else.
            const uint8_t service = i == k ? 0x22 : 0x10;
            frames.push_back(frame(0x700, {0x02, service, 0x01}, i * 0.001));
        }
        // The requests lie at 0 to 249 ms, all inside the 5 s window of the answer at 250 ms, so
        // only their count limits pairing.
        frames.push_back(frame(0x123, {0x03, 0x62, 0x01, 0x00}, 0.25));
        return decodeNormal(frames).messages.back().peerId;
    };
    // The newest 200 of 250 requests are positions 50 to 249: position 49 falls out and leaves the
    // answer unpaired, while position 50 is the oldest still kept.
    EXPECT_FALSE(run(49));
    EXPECT_EQ(run(50), 0x700u);
}

TEST(IsoTpReassembly, FlowControlNamesThePeer) {
    // The first frame announces 10 bytes and carries six; the consecutive frame adds the last
    // four, 87 F1 88 00, and the zeros after them are padding.
    const auto r = decodeNormal({frame(0x612, {0x10, 0x0A, 0x22, 0xF1, 0x90, 0xF1, 0x8C, 0xF1}),
                                 frame(0x6F1, {0x30, 0x00, 0x00}), frame(0x612, {0x21, 0x87, 0xF1, 0x88, 0, 0, 0, 0})});
    // The flow control frame yields no message of its own; its identifier becomes the peer of the
    // message it accepted.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].peerId, 0x6F1u);
}

TEST(IsoTpReassembly, ExtendedAddressing) {
    // With extended addressing the first byte of each frame is an address and the PCI follows, so
    // 12 02 10 03 is a two-byte single frame for address 0x12.
    const std::vector<TimedFrame> frames = {frame(0x6F1, {0x12, 0x02, 0x10, 0x03}, 0.0),
                                            frame(0x612, {0xF1, 0x02, 0x50, 0x03}, 0.01)};
    const auto r = decodeIsoTpMessages(frames, IsoTpAddressing::Extended);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].extendedAddress, 0x12);
    EXPECT_EQ(r.messages[0].payload, (std::vector<uint8_t>{0x10, 0x03}));
    EXPECT_EQ(r.messages[0].peerId, 0x612u);  // paired by service and time
    EXPECT_EQ(r.messages[1].extendedAddress, 0xF1);
}

TEST(IsoTpReassembly, Tp20ChannelExample) {
    // Frames on 0x200 and 0x201 set up the channel, the A0 and A1 frames exchange parameters, data
    // travels on 0x740 and 0x300, and each B1 acknowledges the data frame before it.
    const std::vector<TimedFrame> frames = {
        frame(0x200, {0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01}, 0.0),
        frame(0x201, {0x00, 0xD0, 0x00, 0x03, 0x40, 0x07, 0x01}, 0.01),
        frame(0x740, {0x10, 0x00, 0x02, 0x10, 0x89}, 0.015),  // before the channel is opened
        frame(0x740, {0xA0, 0x0F, 0x8A, 0xFF, 0x32, 0xFF}, 0.02),
        frame(0x300, {0xA1, 0x0F, 0x8A, 0xFF, 0x4A, 0xFF}, 0.03),
        frame(0x740, {0x10, 0x00, 0x02, 0x10, 0x89}, 0.04),
        frame(0x300, {0xB1}, 0.05),
        frame(0x300, {0x10, 0x00, 0x02, 0x50, 0x89}, 0.06),
        frame(0x740, {0xB1}, 0.07),
    };
    // Setup and data identifiers alike count as related to the channel.
    EXPECT_EQ(tp20RelatedCanIds(frames), (std::set<uint32_t>{0x200, 0x201, 0x300, 0x740}));
    const auto r = decodeNormal(frames);
    // The data frame before the parameter exchange yields nothing, so only the request at 0.04 s
    // and its answer remain.
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].canId, 0x740u);
    EXPECT_EQ(r.messages[0].peerId, 0x300u);
    // After the header byte two bytes give the length, 00 02, so 10 89 is the whole payload.
    EXPECT_EQ(r.messages[0].payload, (std::vector<uint8_t>{0x10, 0x89}));
    EXPECT_EQ(r.messages[0].direction, MessageDirection::Request);
    ASSERT_TRUE(r.messages[0].tp20);
    EXPECT_EQ(r.messages[0].tp20->setupRequestId, 0x200u);
    EXPECT_EQ(r.messages[0].tp20->setupResponseId, 0x201u);
    EXPECT_EQ(r.messages[0].tp20->requestDataId, 0x740u);
    EXPECT_EQ(r.messages[0].tp20->responseDataId, 0x300u);
    EXPECT_EQ(r.messages[0].tp20->targetAddress, 0x01);
    EXPECT_EQ(r.messages[1].canId, 0x300u);
    EXPECT_EQ(r.messages[1].direction, MessageDirection::Response);
    EXPECT_EQ(r.messages[1].payload, (std::vector<uint8_t>{0x50, 0x89}));
    // One exchange is no conversation of its own; 0x740 is a diagnostic
    // request identifier, so the inference still shows it.
    const auto candidates = analyzeConversations(r.messages);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].key, "740-300");
}

TEST(IsoTpReassembly, Tp20MultiFrameMessageAcrossFrames) {
    std::vector<TimedFrame> frames = {
        frame(0x200, {0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01}, 0.0),
        frame(0x201, {0x00, 0xD0, 0x00, 0x03, 0x40, 0x07, 0x01}, 0.01),
        frame(0x740, {0xA0, 0x0F, 0x8A, 0xFF, 0x32, 0xFF}, 0.02),
        frame(0x740, {0x10, 0x00, 0x02, 0x1A, 0x9B}, 0.03),
        frame(0x300, {0x20, 0x00, 0x0A, 0x5A, 0x9B, 1, 2, 3}, 0.04),
        frame(0x300, {0x11, 4, 5, 6, 7, 8, 9}, 0.05),
    };
    const auto r = decodeNormal(frames);
    ASSERT_EQ(r.messages.size(), 2u);
    // The first data frame declares 0x000A = 10 bytes and carries five; the second carries six
    // after its header, and the length keeps only 4 to 8, cutting off the 9.
    EXPECT_EQ(r.messages[1].payload, (std::vector<uint8_t>{0x5A, 0x9B, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.messages[1].frameCount, 2u);
    // The message takes the time of its first frame, not of the frame that completed it.
    EXPECT_EQ(*r.messages[1].timestamp, 0.04);
}

// Merged and Nodalink logs need not be in time order: every pending request in
// the window is weighed, not only those a time-ordered walk would reach.
TEST(IsoTpReassembly, PairingWithRequestsOutOfTimeOrder) {
    // Listed order W (3.45 s), Z (0.5 s), V (3.40 s); the answer at 3.5 s is
    // closest to W, which lies behind the far older Z.
    const auto r = decodeNormal({frame(0x701, {0x02, 0x22, 0x01}, 3.45), frame(0x702, {0x02, 0x22, 0x01}, 0.5),
                                 frame(0x703, {0x02, 0x22, 0x01}, 3.40), frame(0x123, {0x03, 0x62, 0x01, 0x00}, 3.5)});
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages.back().canId, 0x123u);
    // W lies 0.05 s before the answer and V 0.10 s, so W is the expected peer although the listed
    // order puts the far older Z between them.
    EXPECT_EQ(r.messages.back().peerId, 0x701u);
    // In time order the same answer pairs with the newest request.
    const auto ordered = decodeNormal({frame(0x702, {0x02, 0x22, 0x01}, 0.5), frame(0x703, {0x02, 0x22, 0x01}, 3.40),
                                       frame(0x701, {0x02, 0x22, 0x01}, 3.45),
                                       frame(0x123, {0x03, 0x62, 0x01, 0x00}, 3.5)});
    EXPECT_EQ(ordered.messages.back().peerId, 0x701u);
    // Requests of other services and requests dropped from the window leave
    // nothing to pair with.
    const auto otherService = decodeNormal({frame(0x701, {0x02, 0x10, 0x03}, 1.0), frame(0x702, {0x02, 0x22, 0x01}, 0.1),
                                            frame(0x703, {0x02, 0x10, 0x01}, 9.0),
                                            frame(0x123, {0x03, 0x62, 0x01, 0x00}, 9.1)});
    // 0x701 and 0x703 ask service 0x10, which 0x62 does not answer, and 0x702 lies 9 s before the
    // answer, outside the 5 s window.
    EXPECT_FALSE(otherService.messages.back().peerId);
}

// Identifiers without a conventional partner are paired by time alone: each
// "response pending" answer gives its request another full window, so the
// final answer 12 s later still finds it.
TEST(IsoTpReassembly, ResponsePendingRestartsThePairingWindow) {
    const std::vector<uint8_t> pending = {0x03, 0x7F, 0x31, 0x78};
    const std::vector<uint8_t> done = {0x05, 0x71, 0x01, 0xFF, 0x00, 0x00};
    // The routine request at 0.0 s is renewed by pending answers at 0.01, 4.01 and 8.01 s, each
    // gap under 5 s, so the final answer at 12.01 s is 4 s from the last renewal; the tester
    // present at 6.0 s pairs with 7E 00 in between.
    const auto r = decodeNormal({frame(0x710, {0x04, 0x31, 0x01, 0xFF, 0x00}, 0.0), frame(0x77A, pending, 0.01),
                                 frame(0x77A, pending, 4.01), frame(0x710, {0x02, 0x3E, 0x00}, 6.0),
                                 frame(0x77A, {0x02, 0x7E, 0x00}, 6.01), frame(0x77A, pending, 8.01),
                                 frame(0x77A, done, 12.01)});
    ASSERT_EQ(r.messages.size(), 7u);
    for (const IsoTpMessage& m : r.messages) {
        // Every message on 0x710 expects 0x77A as peer and every other message 0x710; a failure
        // names the message time.
        EXPECT_EQ(m.peerId, m.canId == 0x710 ? 0x77Au : 0x710u) << messageTimeMicros(m);
    }
    // Only a pending answer restarts the window: after another negative
    // answer the final one 8 s after the request stays unpaired.
    const auto refused = decodeNormal({frame(0x710, {0x04, 0x31, 0x01, 0xFF, 0x00}, 0.0),
                                       frame(0x77A, {0x03, 0x7F, 0x31, 0x21}, 4.0), frame(0x77A, done, 8.0)});
    // Code 0x21 is not a pending answer, so it pairs at 4.0 s without renewing the request, and
    // the final answer at 8.0 s falls outside the window.
    EXPECT_EQ(refused.messages[1].peerId, 0x710u);
    EXPECT_FALSE(refused.messages[2].peerId);
    // A restarted request takes the place of its new time among the pending
    // ones: once its window ends it does not hide a newer request of the same
    // service behind it.
    const auto listed = decodeNormal({frame(0x710, {0x04, 0x31, 0x01, 0xFF, 0x00}, 0.0),
                                      frame(0x720, {0x04, 0x31, 0x01, 0xAA, 0x00}, 4.5), frame(0x77A, pending, 4.0),
                                      frame(0x77A, done, 9.2)});
    // The pending answer at 4.0 s comes before the 0x720 request at 4.5 s, so it pairs with 0x710
    // and renews that request to 4.0 s.
    EXPECT_EQ(listed.messages[1].peerId, 0x710u);  // the pending answer
    // At 9.2 s the renewed 0x710 window ended at 9.0 s, while 0x720 lies 4.7 s back, so the final
    // answer pairs with 0x720.
    EXPECT_EQ(listed.messages.back().peerId, 0x720u);
}

// A request whose first frame no flow control accepted never completes; it is
// kept as an incomplete request for the count of unanswered requests. Answers
// and first frames that were accepted leave nothing behind.
TEST(IsoTpReassembly, FirstFramesWithoutFlowControl) {
    // The first frame announces 0x0B = 11 bytes and carries six; the consecutive frame adds five,
    // 4 to 8, followed by two padding zeros.
    const std::vector<uint8_t> ff = {0x10, 0x0B, 0x2E, 0xF1, 0x98, 1, 2, 3};
    const std::vector<uint8_t> cf = {0x21, 4, 5, 6, 7, 8, 0, 0};
    const std::vector<uint8_t> fc = {0x30, 0x00, 0x00};
    struct Case {
        std::string name;
        std::vector<TimedFrame> frames;
        size_t incomplete;
        size_t complete;
    };
    // In "tried again" the first attempt is never accepted and stays incomplete while the retry
    // accepted at 1.01 s completes; the answer's first frame leaves nothing even without a flow
    // control.
    const std::vector<Case> cases = {
        {"never accepted", {frame(0x710, ff, 0.0)}, 1, 0},
        {"tried again", {frame(0x710, ff, 0.0), frame(0x710, ff, 1.0), frame(0x77A, fc, 1.01), frame(0x710, cf, 1.02)}, 1, 1},
        {"accepted, rest missing", {frame(0x710, ff, 0.0), frame(0x77A, fc, 0.01)}, 0, 0},
        {"an answer", {frame(0x77A, {0x10, 0x14, 0x62, 0xF1, 0x90, 1, 2, 3}, 0.0)}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = decodeNormal(c.frames);
        size_t incomplete = 0, complete = 0;
        for (const IsoTpMessage& m : r.messages) (m.complete ? complete : incomplete)++;
        EXPECT_EQ(incomplete, c.incomplete) << c.name;
        EXPECT_EQ(complete, c.complete) << c.name;
    }
    const auto r = decodeNormal({frame(0x710, ff, 2.0)});
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_FALSE(r.messages[0].complete);
    EXPECT_EQ(r.messages[0].direction, MessageDirection::Request);
    // The incomplete request keeps the six payload bytes of its first frame, that frame's index
    // and its time.
    EXPECT_EQ(r.messages[0].payload, (std::vector<uint8_t>{0x2E, 0xF1, 0x98, 1, 2, 3}));
    EXPECT_EQ(r.messages[0].frameIndices, (std::vector<uint64_t>{0}));
    EXPECT_EQ(r.messages[0].timestamp, 2.0);
}

// Messages are ordered by the time of their first frame; equal times keep the
// order in which the messages were completed.
TEST(IsoTpReassembly, TimeOrderIsStable) {
    const auto r = decodeNormal({
        frame(0x7E8, {0x10, 0x09, 0x62, 1, 2, 3, 4, 5}, 1.0),  // begins first, completes last
        frame(0x7E1, {0x02, 0x3E, 0x00}, 1.1),
        frame(0x7E2, {0x02, 0x3E, 0x00}, 1.2),
        frame(0x7E8, {0x21, 6, 7, 8}, 1.3),
        frame(0x7E4, {0x02, 0x3E, 0x00}, 2.0),
        frame(0x7E3, {0x02, 0x3E, 0x00}, 2.0),
        frame(0x7E5, {0x02, 0x3E, 0x00}, 2.0),
    });
    std::vector<uint32_t> ids;
    for (const IsoTpMessage& m : r.messages) ids.push_back(m.canId);
    // Sorting by first-frame time puts 0x7E8 first though it completed last; the three requests at
    // 2.0 s keep their listed order rather than identifier order.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x7E8, 0x7E1, 0x7E2, 0x7E4, 0x7E3, 0x7E5}));
    // Six bytes from the first frame plus three from the consecutive frame give the declared
    // length 9.
    EXPECT_EQ(r.messages[0].payload.size(), 9u);
}

TEST(IsoTpReassembly, MessagesWithoutTimestampsOrderByFrameIndex) {
    // These frames carry no time, so the messages are ordered by the index of their first frame.
    const auto r = decodeNormal({frame(0x7E8, {0x10, 0x09, 0x62, 1, 2, 3, 4, 5}), frame(0x7E0, {0x02, 0x10, 0x03}),
                                 frame(0x7E8, {0x21, 6, 7, 8})});
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].frameIndices.front(), 0u);  // the multi-frame answer began first
    // The 0x7E0 request is frame 1, and messageTimeMicros is expected to return 1 for it.
    EXPECT_EQ(messageTimeMicros(r.messages[1]), 1);
}

TEST(AddressingChoice, ExtendedWinsWhenOnlyItMakesSense) {
    std::vector<TimedFrame> frames;
    for (int i = 0; i < 6; ++i) {
        const double t = i * 0.1;
        // Normal addressing reads 10 03 and 10 04 as first frames with no consecutive frames;
        // extended addressing reads 0x10 as the address and the next byte as a single-frame
        // length, pairing 22 F1 8x with 62 F1 8x 01.
        frames.push_back(frame(0x7E0, {0x10, 0x03, 0x22, 0xF1, static_cast<uint8_t>(0x80 + i)}, t));
        frames.push_back(frame(0x7E8, {0x10, 0x04, 0x62, 0xF1, static_cast<uint8_t>(0x80 + i), 0x01}, t + 0.01));
    }
    // Without an addressing argument the decoder chooses one and reports its choice in addressing.
    const auto r = decodeIsoTpMessages(frames);
    EXPECT_EQ(r.addressing, IsoTpAddressing::Extended);
    // With no frames neither addressing scores better, and Normal is expected.
    const auto tie = decodeIsoTpMessages(std::vector<TimedFrame>{});
    EXPECT_EQ(tie.addressing, IsoTpAddressing::Normal);
}

TEST(AddressingChoice, QualityScoreRules) {
    ConversationCandidate a;
    a.requestId = 0x7E0;
    a.responseId = 0x7E8;
    a.matchedPairs = 2;
    a.confidence = "medium";
    a.uniqueRequests = 1;
    a.requestCount = 2;
    a.responseCount = 2;
    // The expected score of a alone works out to 180 + 240 + 8 + 4 = 432.
    const int32_t one = 2 * 90 + 2 * 120 + 8 + 4;
    EXPECT_EQ(conversationQualityScore({a}), one);
    ConversationCandidate b = a;
    b.extendedAddress = 0x10;
    b.matchedPairs = 1;
    // Adding b, with an extended address and one matched pair, is expected to give 150 less than a
    // alone, 282.
    EXPECT_EQ(conversationQualityScore({a, b}), one - 150);
    ConversationCandidate same = a;
    same.responseId = same.requestId;
    // Equal request and response identifiers cost 180, giving 252; a VIN below adds 220, giving
    // 652.
    EXPECT_EQ(conversationQualityScore({same}), one - 180);
    ConversationCandidate vin = a;
    vin.vin = "WKVZZZ1KZPW123456";
    EXPECT_EQ(conversationQualityScore({vin}), one + 220);
    // Huge counts no longer wrap: the score is clamped.
    ConversationCandidate huge = a;
    huge.matchedPairs = 100000000;
    EXPECT_EQ(conversationQualityScore({huge}), INT32_MAX);
}
