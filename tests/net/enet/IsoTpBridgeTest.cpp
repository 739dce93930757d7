/*
 * Drives IsoTpBridge from both sides on a clock the test moves by hand. enqueueRemotePdu splits a
 * PDU into ISO-TP frames for the bus. handleLocalFrame takes bus frames in, reassembles messages
 * and acts on flow control, and serviceDue releases frames held back by a separation time. Each
 * test checks what comes out of the two callbacks, plus the bridge's transmit and receive
 * sessions, its identifier pairings and its queue. A multi-frame send holds its identifier until
 * flow control arrives, and later messages for that identifier queue behind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "net/enet/IsoTpBridge.h"

namespace karv::enet {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One emitted message with its identifier, extended flag and bytes, compared as a whole so a test
// can match a full send sequence in one expectation.
struct Sent {
    uint32_t id;
    bool extended;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};

// Lets gtest print a Sent when a comparison fails: the identifier in hex with an x suffix when
// extended, then the bytes as decimal integers.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << std::hex << sent.id << (sent.extended ? "x" : "") << " [";
    for (uint8_t b : sent.bytes) out << " " << int(b);
    return out << " ]";
}

// A bridge on a hand-driven clock that records what it sends both ways.
struct Rig {
    // The bridge reads this through the third callback; tests push it forward with += to cross
    // timeouts and separation times.
    IsoTpBridge::TimePoint time{std::chrono::seconds(1000)};
    std::vector<Sent> pdus;
    std::vector<Sent> frames;
    // The first callback collects PDUs reassembled from the bus, and the second collects the CAN
    // frames the bridge puts on the bus.
    IsoTpBridge bridge{[this](uint32_t id, bool ext, Bytes b) { pdus.push_back({id, ext, std::move(b)}); },
                       [this](uint32_t id, bool ext, Bytes b) { frames.push_back({id, ext, std::move(b)}); },
                       [this] { return time; }};

    void local(uint32_t id, Bytes data, bool extended = false) {
        CANFrame frame = CANFrame::classic(id, data);
        frame.extended = extended;
        bridge.handleLocalFrame(frame);
    }
    // Returns the frames sent so far and empties the record, so each expectation sees only what
    // the last step produced.
    std::vector<Sent> takeFrames() { return std::exchange(frames, {}); }
};

// Byte i holds i + 1. In a 20-byte message the first frame then carries 1 to 6, and each
// consecutive frame's values show which part of the message it holds.
Bytes counting(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

TEST(IsoTpBridge, PartnerGuess) {
    // Expected partners: 0x700, 0x7E0, 0x7E7 and 0x7F7 gain 8; 0x7E8 and 0x7EF lose 8; 0x7F8 and
    // 0x7FF stay as they are; the 29-bit pair swaps its two low bytes.
    for (auto [id, partner] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x7E0, 0x7E8}, {0x7E7, 0x7EF}, {0x7E8, 0x7E0}, {0x7EF, 0x7E7}, {0x700, 0x708}, {0x7F7, 0x7FF},
             {0x7F8, 0x7F8}, {0x7FF, 0x7FF}, {0x18DA10F1, 0x18DAF110}, {0x18DAF110, 0x18DA10F1}}) {
        EXPECT_EQ(IsoTpBridge::guessPartnerId(id), partner) << std::hex << id;
    }
}

TEST(IsoTpBridge, ShortMessagesLeaveAsSingleFramesBackToBack) {
    Rig rig;
    // Each short PDU becomes one single frame whose first byte is the payload length (3 gives
    // 0x03). The second follows at once because single frames need no flow control.
    rig.bridge.enqueueRemotePdu(0x7E0, false, {0x22, 0xF1, 0x90});
    rig.bridge.enqueueRemotePdu(0x7E0, false, {0x3E, 0x00});
    EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x03, 0x22, 0xF1, 0x90}},
                                                   {0x7E0, false, {0x02, 0x3E, 0x00}}}));
    // Neither the empty PDU nor the 4096-byte one, one more than the 12-bit first-frame length can
    // hold, produces any frame.
    rig.bridge.enqueueRemotePdu(0x7E0, false, {});
    rig.bridge.enqueueRemotePdu(0x7E0, false, Bytes(4096, 1));
    EXPECT_TRUE(rig.frames.empty());
}

TEST(IsoTpBridge, MultiFrameMessageWaitsForFlowControl) {
    Rig rig;
    const Bytes message = counting(20);
    // 20 bytes need a first frame: 0x10 0x14 carries the length 20 and the first 6 bytes, which
    // leaves 14 bytes for two consecutive frames.
    rig.bridge.enqueueRemotePdu(0x7E0, false, message);
    rig.bridge.enqueueRemotePdu(0x7E0, false, {0x3E, 0x00});  // waits for the identifier
    EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x10, 0x14, 1, 2, 3, 4, 5, 6}}}));
    EXPECT_EQ(rig.bridge.queuedMessages(0x7E0), 1u);
    // Flow control from 0x7E8 has status 0 (continue), block size 0 (no limit) and separation time
    // 0. Both consecutive frames go out with sequence numbers 1 and 2, then the queued message
    // starts.
    rig.local(0x7E8, {0x30, 0x00, 0x00});
    EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x21, 7, 8, 9, 10, 11, 12, 13}},
                                                   {0x7E0, false, {0x22, 14, 15, 16, 17, 18, 19, 20}},
                                                   {0x7E0, false, {0x02, 0x3E, 0x00}}}));
    // The finished send leaves no transmit session, and the flow control has fixed 0x7E8 as the
    // partner of 0x7E0.
    EXPECT_TRUE(rig.bridge.transmitSessions().empty());
    EXPECT_EQ(rig.bridge.partnerOf(0x7E0), 0x7E8u);
}

TEST(IsoTpBridge, FlowControlStatusesAndBlockSize) {
    // consecutiveFrames is how many frames the flow control releases, sessionStays says whether
    // the send still waits, and nextStarts says whether the queued message went out.
    struct Case {
        const char* name;
        Bytes flowControl;
        size_t consecutiveFrames;
        bool sessionStays;
        bool nextStarts;
    };
    // Each case sends 30 bytes: 6 in the first frame and 24 for four consecutive frames. Status 1
    // (wait) sends nothing and keeps waiting. Overflow and the unknown status 5 end the send and
    // let the queued message go. A flow control frame of only its first byte still releases all
    // four frames.
    for (const Case& c : std::vector<Case>{{"block of two", {0x30, 0x02, 0x00}, 2, true, false},
                                           {"overflow", {0x32, 0x00, 0x00}, 0, false, true},
                                           {"wait", {0x31, 0x00, 0x00}, 0, true, false},
                                           {"reserved", {0x35}, 0, false, true},
                                           {"everything", {0x30}, 4, false, true}}) {
        Rig rig;
        rig.bridge.enqueueRemotePdu(0x7E0, false, counting(30));
        rig.bridge.enqueueRemotePdu(0x7E0, false, {0x11, 0x01});
        rig.takeFrames();
        rig.local(0x7E8, c.flowControl);
        std::vector<Sent> frames = rig.takeFrames();
        // The queued message shows up as a trailing single frame 0x02 0x11 0x01, so it is taken
        // off before counting consecutive frames.
        const bool nextStarted = !frames.empty() && frames.back().bytes == Bytes{0x02, 0x11, 0x01};
        if (nextStarted) frames.pop_back();
        EXPECT_EQ(frames.size(), c.consecutiveFrames) << c.name;
        EXPECT_EQ(rig.bridge.transmitSessions().count(0x7E0) == 1, c.sessionStays) << c.name;
        EXPECT_EQ(nextStarted, c.nextStarts) << c.name;
    }
}

TEST(IsoTpBridge, BlockSizeContinuesWithTheNextFlowControl) {
    Rig rig;
    rig.bridge.enqueueRemotePdu(0x7E0, false, counting(30));
    rig.takeFrames();
    // Block size 2 releases 0x21 and 0x22 (bytes 7 to 20), and the send then waits for the next
    // flow control.
    rig.local(0x7E8, {0x30, 0x02, 0x00});
    EXPECT_EQ(rig.takeFrames().size(), 2u);
    rig.local(0x7E8, {0x30, 0x02, 0x00});
    const std::vector<Sent> rest = rig.takeFrames();
    ASSERT_EQ(rest.size(), 2u);
    // The sequence goes on at 3. The last frame carries only the remaining bytes 28 to 30 and is
    // not padded to 8.
    EXPECT_EQ(rest[0].bytes[0], 0x23);
    EXPECT_EQ(rest[1].bytes, (Bytes{0x24, 28, 29, 30}));
    EXPECT_TRUE(rig.bridge.transmitSessions().empty());
}

TEST(IsoTpBridge, SeparationTimeIsWaitedOutByServiceDue) {
    struct Case {
        uint8_t stMin;
        std::chrono::microseconds gap;
    };
    // STmin 0x05 means 5 ms and 0xF3 means 300 µs. The reserved values 0x80 and 0xFA are expected
    // to add no gap at all.
    for (const Case& c : {Case{0x05, 5000us}, Case{0xF3, 300us}, Case{0x80, 0us}, Case{0xFA, 0us}}) {
        Rig rig;
        rig.bridge.enqueueRemotePdu(0x7E0, false, counting(20));
        rig.bridge.enqueueRemotePdu(0x7E0, false, {0x3E, 0x00});
        rig.takeFrames();
        rig.local(0x7E8, {0x30, 0x00, c.stMin});
        // With no gap, all three frames (two consecutive plus the queued single frame) leave
        // inside handleLocalFrame, and serviceDue has nothing left to do.
        if (c.gap == 0us) {
            EXPECT_EQ(rig.takeFrames().size(), 3u);
            EXPECT_FALSE(rig.bridge.nextDue());
            continue;
        }
        EXPECT_EQ(rig.takeFrames().size(), 1u);  // the first consecutive frame goes at once
        ASSERT_TRUE(rig.bridge.nextDue());
        // nextDue is the current time plus the separation time, for example 1000 s + 5000 µs for
        // STmin 0x05.
        EXPECT_EQ(*rig.bridge.nextDue(), rig.time + c.gap);
        rig.bridge.serviceDue();  // not yet due
        EXPECT_TRUE(rig.frames.empty());
        rig.time += c.gap;
        rig.bridge.serviceDue();
        EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x22, 14, 15, 16, 17, 18, 19, 20}}}));
        // The gap follows the last frame too before the next message starts.
        rig.time += c.gap;
        rig.bridge.serviceDue();
        EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x02, 0x3E, 0x00}}}));
        EXPECT_FALSE(rig.bridge.nextDue());
    }
}

TEST(IsoTpBridge, ReassemblesMessagesFromTheBus) {
    Rig rig;
    // The padded single frame says 3 in its first byte, so only 0x62 0xF1 0x90 reach the PDU
    // callback.
    rig.local(0x7E8, {0x03, 0x62, 0xF1, 0x90, 0, 0, 0, 0});
    EXPECT_EQ(rig.pdus, (std::vector<Sent>{{0x7E8, false, {0x62, 0xF1, 0x90}}}));
    rig.pdus.clear();
    // A first frame after a recent request to 0x7E0 is answered there.
    rig.bridge.enqueueRemotePdu(0x7E0, false, {0x22, 0xF1, 0x90});
    rig.takeFrames();
    rig.time += 1s;
    // The request to 0x7E0 is only 1 s old, so the flow control goes there and the pairing 0x7E8
    // to 0x7E0 is recorded.
    rig.local(0x7E8, {0x10, 0x0A, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x30, 0x00, 0x00}}}));
    EXPECT_EQ(rig.bridge.partnerOf(0x7E8), 0x7E0u);
    // The first frame announced 10 bytes and carried 6, so only 7 to 10 are taken from this frame
    // and the 0xAA padding is ignored.
    rig.local(0x7E8, {0x21, 7, 8, 9, 10, 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(rig.pdus, (std::vector<Sent>{{0x7E8, false, counting(10)}}));
}

TEST(IsoTpBridge, FlowControlTargetRules) {
    {  // No recent request, no pairing, no transmit session: the guess.
        Rig rig;
        // With no request, pairing or session to go by, the flow control for 0x7E8 goes to the
        // guessed 0x7E0.
        rig.local(0x7E8, {0x10, 0x0A, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x30, 0x00, 0x00}}}));
        // A 29-bit sender gets its flow control on the byte-swapped identifier, sent as extended,
        // and its receive session is marked extended.
        rig.local(0x18DAF110, {0x10, 0x0A, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x18DA10F1, true, {0x30, 0x00, 0x00}}}));
        EXPECT_EQ(rig.bridge.receiveSessions().at(0x18DAF110).extended, true);
    }
    {  // A request older than 1.5 s no longer counts.
        Rig rig;
        rig.bridge.enqueueRemotePdu(0x701, false, {0x3E, 0x00});
        rig.takeFrames();
        // 1.6 s after the request to 0x701 it no longer steers the flow control, which falls back
        // to the guess.
        rig.time += 1600ms;
        rig.local(0x7E8, {0x10, 0x0A, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(rig.takeFrames()[0].id, 0x7E0u);
    }
    {  // Within 1.5 s it does.
        Rig rig;
        rig.bridge.enqueueRemotePdu(0x701, false, {0x3E, 0x00});
        rig.takeFrames();
        // At 1.4 s the request still counts, so 0x701 gets the flow control even though it is not
        // the guessed partner of 0x7E8.
        rig.time += 1400ms;
        rig.local(0x7E8, {0x10, 0x0A, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(rig.takeFrames()[0].id, 0x701u);
    }
}

TEST(IsoTpBridge, DropsMalformedAndOutOfSequenceFrames) {
    Rig rig;
    rig.local(0x7E8, {0x08, 1, 2, 3, 4, 5, 6, 7});     // single frame longer than 7
    rig.local(0x7E8, {0x00, 0x05, 1, 2, 3, 4, 5});      // CAN FD single-frame form
    rig.local(0x7E8, {0x05, 1, 2});                     // shorter than announced
    rig.local(0x7E8, {0x10, 0x07, 1, 2, 3, 4, 5, 6});   // first frame announcing 7 bytes
    rig.local(0x7E8, {0x10});                           // too short
    rig.local(0x7E8, {0x21, 1, 2, 3});                  // no session
    rig.local(0x7E8, {0x40, 1});                        // unknown frame type
    rig.local(0x7E8, {0x30, 0, 0});                     // flow control nobody waits for
    // None of the frames above yields a PDU or a reply frame.
    EXPECT_TRUE(rig.pdus.empty());
    EXPECT_TRUE(rig.frames.empty());
    // A default frame with an identifier and no data bytes is handed in too; the test only needs
    // the call to return.
    CANFrame empty;
    empty.id = 0x7E8;
    rig.bridge.handleLocalFrame(empty);

    // A fresh first frame announcing 20 bytes opens a receive session and is answered with flow
    // control, which is discarded.
    rig.local(0x7E8, {0x10, 0x14, 1, 2, 3, 4, 5, 6});
    rig.takeFrames();
    rig.local(0x7E8, {0x23, 7, 8, 9, 10, 11, 12, 13});  // 1 expected
    // A wrong sequence number drops the whole session instead of skipping the frame. The correct
    // frames that follow find no session, so no PDU comes out.
    EXPECT_TRUE(rig.bridge.receiveSessions().empty());
    rig.local(0x7E8, {0x21, 7, 8, 9, 10, 11, 12, 13});
    rig.local(0x7E8, {0x22, 14, 15, 16, 17, 18, 19, 20});
    EXPECT_TRUE(rig.pdus.empty());
}

TEST(IsoTpBridge, StaleSessionsAndPairsExpire) {
    Rig rig;
    rig.bridge.enqueueRemotePdu(0x7E0, false, counting(20));
    rig.bridge.enqueueRemotePdu(0x7E0, false, {0x3E, 0x00});
    rig.takeFrames();
    // After 1.6 s with no flow control the transmit session is dropped, and the queued 0x3E
    // message starts in its place.
    rig.time += 1600ms;
    rig.local(0x123, {0x40});  // any bridge call runs the clean-up
    EXPECT_EQ(rig.takeFrames(), (std::vector<Sent>{{0x7E0, false, {0x02, 0x3E, 0x00}}}));
    EXPECT_TRUE(rig.bridge.transmitSessions().empty());

    rig.local(0x7E8, {0x10, 0x14, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(rig.bridge.receiveSessions().size(), 1u);
    EXPECT_TRUE(rig.bridge.partnerOf(0x7E8));
    // 1501 ms without a consecutive frame ends the receive session, but the pairing lasts longer.
    rig.time += 1501ms;
    rig.local(0x123, {0x40});
    EXPECT_TRUE(rig.bridge.receiveSessions().empty());
    // The pairing is still held 29.501 s after it was made. One more second, at 30.501 s, removes
    // it in both directions.
    rig.time += 28s;
    rig.local(0x123, {0x40});
    EXPECT_TRUE(rig.bridge.partnerOf(0x7E8));
    rig.time += 1s;
    rig.local(0x123, {0x40});
    EXPECT_FALSE(rig.bridge.partnerOf(0x7E8));
    EXPECT_FALSE(rig.bridge.partnerOf(0x7E0));
}

TEST(IsoTpBridge, QueuedPayloadIsBounded) {
    Rig rig;
    rig.bridge.enqueueRemotePdu(0x7E0, false, counting(20));  // busy from here on
    const size_t each = 4000;
    size_t accepted = 0;
    for (int i = 0; i < 300; ++i) {
        rig.bridge.enqueueRemotePdu(0x7E0, false, Bytes(each, 0x55));
        accepted = rig.bridge.queuedMessages(0x7E0);
    }
    // The count settles at maxQueuedBytes / 4000, the number of whole messages that fit.
    EXPECT_EQ(accepted, IsoTpBridge::maxQueuedBytes / each);
    EXPECT_LE(rig.bridge.queuedBytes(), IsoTpBridge::maxQueuedBytes);
    rig.bridge.enqueueRemotePdu(0x7E1, false, Bytes(1000, 0x55));  // over the limit for any identifier
    EXPECT_EQ(rig.bridge.queuedMessages(0x7E1), 0u);
    // Of all this, only the first frame of the 20-byte message has reached the bus.
    EXPECT_EQ(rig.takeFrames().size(), 1u);
}

// A sink that answers inside the call, as the bus does when the client hands
// a frame in from its own thread.
TEST(IsoTpBridge, FlowControlArrivingInsideTheFirstFrameSend) {
    std::vector<Sent> frames;
    IsoTpBridge* self = nullptr;
    IsoTpBridge bridge(
        [](uint32_t, bool, Bytes) {},
        [&](uint32_t id, bool ext, Bytes b) {
            // A first frame has 1 in the high nibble of its first byte. The sink answers that
            // frame with flow control before returning, so the bridge is re-entered while still
            // sending.
            const bool first = (b[0] >> 4) == 1;
            frames.push_back({id, ext, std::move(b)});
            if (first) self->handleLocalFrame(CANFrame::classic(0x7E8, {0x30, 0x00, 0x00}));
        });
    // Set after construction because the sink's lambda captures self by reference and only uses it
    // once frames flow.
    self = &bridge;
    bridge.enqueueRemotePdu(0x7E0, false, counting(20));
    // The re-entrant flow control must find the session already waiting, so the first frame and
    // both consecutive frames all go out before enqueueRemotePdu returns.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].bytes[0], 0x22);
    EXPECT_TRUE(bridge.transmitSessions().empty());
}

}  // namespace
}  // namespace karv::enet
