/*
 * Exercises VirtualBus as the tests see it. receiveFrom and transmitFrom hand a frame to every
 * attached, receive-armed participant other than its source, in attach order, and trace it as Tx
 * and Rx respectively. Frames sent while a frame is being delivered wait first in, first out, and
 * callbacks registered with afterFrameDelivered run between that delivery and the next queued
 * frame. The bus also runs timed tasks by due time, keeps a 256-entry trace ring with traffic
 * counters, forwards traced frames and diagnostic events to optional sinks, and reports a transmit
 * capacity. RecordingParticipant doubles log what each participant received, and their onFeed
 * hooks act on the bus mid-delivery.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/VirtualBus.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"

using karv::CANFrame;
using karv::RecordingParticipant;
using karv::TraceDirection;
using karv::VirtualBus;

namespace {

// Classic frames carry the single byte 0x01 by default, which toString prints as "[1] 01".
CANFrame frame(uint32_t id, std::vector<uint8_t> bytes = {0x01}) { return CANFrame::classic(id, bytes); }

// Attaches A, B and C in that order, which is the order in which they receive. The participants
// are declared after the bus and so are destroyed before it, and TearDown detaches them while both
// still exist.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus.attach(a);
        bus.attach(b);
        bus.attach(c);
    }
    void TearDown() override {
        bus.detach(a);
        bus.detach(b);
        bus.detach(c);
    }

    std::vector<std::string> traceTexts() {
        std::vector<std::string> out;
        for (const auto& entry : bus.traceSnapshot()) out.push_back(entry.toString());
        return out;
    }

    VirtualBus bus;
    RecordingParticipant a{"A"}, b{"B"}, c{"C"};
};

}  // namespace

// A's frame 0x7E0 goes to B and C but not back to A. B's answer 0x7E8, sent while 0x7E0 is still
// being delivered, is queued and reaches A and C only once C has had 0x7E0.
TEST_F(BusTest, DeliversInOrderAndQueuesFramesSentDuringDelivery) {
    const CANFrame f = frame(0x7E0);
    const CANFrame g = frame(0x7E8);
    std::vector<std::string> log;
    a.onFeed = [&](const CANFrame& in, VirtualBus&) { log.push_back("A<" + in.toString()); };
    c.onFeed = [&](const CANFrame& in, VirtualBus&) { log.push_back("C<" + in.toString()); };
    b.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        log.push_back("B<" + in.toString());
        if (in.id == 0x7E0) {
            onBus.transmitFrom(b, g);
            log.push_back("B sent");  // returns before anyone received g
        }
    };

    bus.receiveFrom(a, f);

    EXPECT_EQ(log, (std::vector<std::string>{"B<0x7E0 [1] 01", "B sent", "C<0x7E0 [1] 01", "A<0x7E8 [1] 01",
                                             "C<0x7E8 [1] 01"}));
    // receiveFrom traces its frame as Tx and transmitFrom as Rx.
    EXPECT_EQ(traceTexts(), (std::vector<std::string>{"Tx 0x7E0 [1] 01", "Rx 0x7E8 [1] 01"}));
    // Each delivery takes the next dispatch sequence number, starting at 1, and every receiver of
    // it records that number.
    EXPECT_EQ(bus.dispatchSequence(), 2u);
    EXPECT_EQ(b.sequences, std::vector<uint64_t>{1});
    EXPECT_EQ(c.sequences, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(a.sequences, std::vector<uint64_t>{2});

    // A frame without a source (request mode) reaches every participant.
    b.onFeed = nullptr;
    {
        // The test runs the trace and dispatch steps by hand under the bus's own recursive mutex.
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        bus.appendTrace(TraceDirection::Tx, f);
        bus.dispatch(f, nullptr);
    }
    // With a null source each count grows by one: A from 1 to 2, B from 1 to 2 and C from 2 to 3.
    EXPECT_EQ(a.received.size(), 2u);
    EXPECT_EQ(b.received.size(), 2u);
    EXPECT_EQ(c.received.size(), 3u);
}

// Receivers can tell a tester's frame from the vehicle's, also for frames
// queued behind the one being delivered.
TEST_F(BusTest, ReceiversLearnWhetherATesterSentTheFrame) {
    // fromTester records, for each frame received, whether its source is a participant marked as
    // tester.
    a.tester = true;
    b.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        if (in.id == 0x7E0) onBus.transmitFrom(b, frame(0x7E8));  // an ECU answering at once
    };
    c.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        if (in.id == 0x7E8) onBus.receiveFrom(a, frame(0x7E1));  // the tester's next request, queued
    };
    bus.receiveFrom(a, frame(0x7E0));
    EXPECT_EQ(c.receivedIds(), (std::vector<uint32_t>{0x7E0, 0x7E8, 0x7E1}));
    // 0x7E8 comes from B, and 0x7E1 comes from A although C queued it while receiving B's frame.
    EXPECT_EQ(c.fromTester, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(a.fromTester, std::vector<bool>{false});
    EXPECT_FALSE(bus.deliveringTesterFrame()) << "outside a delivery";

    // A frame sent by C, which is not a tester, is reported to A as not from a tester.
    bus.transmitFrom(c, frame(0x7E9));
    EXPECT_EQ(a.fromTester.back(), false);
}

// B's exception stays inside the bus, and C, after it, still receives the frame.
TEST_F(BusTest, ThrowingParticipantDoesNotStopDelivery) {
    b.onFeed = [](const CANFrame&, VirtualBus&) { throw std::runtime_error("broken participant"); };
    EXPECT_NO_THROW(bus.receiveFrom(a, frame(0x7E0)));
    EXPECT_EQ(c.received.size(), 1u);
    EXPECT_NO_THROW(bus.receiveFrom(a, frame(0x7E1)));  // the bus is not left "delivering"
    EXPECT_EQ(c.receivedIds(), (std::vector<uint32_t>{0x7E0, 0x7E1}));
}

// B's hook detaches C and attaches D while 0x100 is delivered. C, due after B, misses the frame,
// and D, attached too late, does not get it either.
TEST_F(BusTest, AttachAndDetachDuringDelivery) {
    RecordingParticipant d{"D"};
    b.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        if (in.id == 0x100) {
            onBus.detach(c);
            onBus.attach(d);
        }
    };
    bus.receiveFrom(a, frame(0x100));
    EXPECT_TRUE(c.received.empty());
    EXPECT_TRUE(d.received.empty());
    EXPECT_FALSE(bus.isAttached(c));

    bus.receiveFrom(a, frame(0x200));
    EXPECT_TRUE(c.received.empty());
    // Only D gets 0x200; C stays detached.
    EXPECT_EQ(d.receivedIds(), std::vector<uint32_t>{0x200});
    bus.detach(d);

    // Attaching twice changes nothing and keeps an existing arming.
    bus.attach(c);
    bus.setParticipantArming(c, false, true);
    bus.attach(c);
    EXPECT_FALSE(bus.participantArming(c).receive);
    bus.receiveFrom(a, frame(0x300));
    // With receive disarmed, C misses 0x300, while B gets all three frames.
    EXPECT_TRUE(c.received.empty());
    EXPECT_EQ(b.receivedIds(), (std::vector<uint32_t>{0x100, 0x200, 0x300}));
}

// Who receives frame 0x100 when B, during its delivery, changes the list or
// the arming; every case then checks that frame 0x200 reaches the list as it
// stands afterwards. A, B, C (and D when the case attaches it first) are
// attached in this order; the tester T is attached before all of them.
TEST(VirtualBusDelivery, ChangesMadeByAnEarlierReceiverDuringTheDelivery) {
    // attachDFirst and cDisarmedFirst set the starting list and arming; change runs inside B's
    // delivery of 0x100.
    struct Case {
        const char* name;
        bool attachDFirst;
        bool cDisarmedFirst;
        std::function<void(VirtualBus&, RecordingParticipant& a, RecordingParticipant& c, RecordingParticipant& d)>
            change;
        std::vector<std::string> first;   // receivers of 0x100 after B, in order
        std::vector<std::string> second;  // receivers of 0x200, in order
    };
    using P = RecordingParticipant;
    // Detaching and reattaching C during the delivery still lets it receive 0x100 at its turn, but
    // moves it behind D for 0x200.
    const std::vector<Case> cases{
        {"detaching an earlier receiver skips nobody", true, false,
         [](VirtualBus& bus, P& a, P&, P&) { bus.detach(a); }, {"C", "D"}, {"B", "C", "D"}},
        {"detaching a later receiver skips it", true, false, [](VirtualBus& bus, P&, P& c, P&) { bus.detach(c); }, {"D"},
         {"A", "B", "D"}},
        {"detached and attached again keeps its turn", true, false,
         [](VirtualBus& bus, P&, P& c, P&) {
             bus.detach(c);
             bus.attach(c);
         },
         {"C", "D"}, {"A", "B", "D", "C"}},
        {"attached during the delivery waits for the next frame", false, false,
         [](VirtualBus& bus, P&, P&, P& d) { bus.attach(d); }, {"C"}, {"A", "B", "C", "D"}},
        {"disarmed at its turn", true, false,
         [](VirtualBus& bus, P&, P& c, P&) { bus.setParticipantArming(c, false, true); }, {"D"}, {"A", "B", "D"}},
        {"armed again at its turn", true, true,
         [](VirtualBus& bus, P&, P& c, P&) { bus.setParticipantArming(c, true, true); }, {"C", "D"},
         {"A", "B", "C", "D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBus bus;
        P tester{"T"}, pa{"A"}, pb{"B"}, pc{"C"}, pd{"D"};
        std::vector<std::string> log;
        // Every participant logs its name on each frame; B's hook is replaced below so that it
        // also runs the case's change.
        for (P* p : {&pa, &pb, &pc, &pd}) {
            p->onFeed = [&log, p](const CANFrame&, VirtualBus&) { log.push_back(p->name); };
        }
        bus.attach(tester);
        bus.attach(pa);
        bus.attach(pb);
        bus.attach(pc);
        if (c.attachDFirst) bus.attach(pd);
        if (c.cDisarmedFirst) bus.setParticipantArming(pc, false, true);
        pb.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
            log.push_back("B");
            if (in.id == 0x100) c.change(onBus, pa, pc, pd);
        };

        bus.receiveFrom(tester, frame(0x100));
        // A and B always receive 0x100 first, since they come before the change, so only the rest
        // of the log is compared.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "A");
        EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), c.first);

        log.clear();
        bus.receiveFrom(tester, frame(0x200));
        EXPECT_EQ(log, c.second);
        // Everything is detached before the participants, declared after the bus, are destroyed.
        for (P* p : {&tester, &pa, &pb, &pc, &pd}) bus.detach(*p);
    }
}

TEST(VirtualBusDelivery, FramesSentWhileIdleAreDeliveredAtOnceAndQueuedOnesInOrder) {
    VirtualBus bus;
    RecordingParticipant tester{"T"}, ecu{"E"};
    bus.attach(tester);
    bus.attach(ecu);
    // Each frame the ECU receives makes it answer twice; the answers wait for
    // the current delivery and go out first in, first out.
    std::vector<size_t> capacityInFeed;
    ecu.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        if (in.id != 0x7E0) return;
        onBus.transmitFrom(ecu, frame(0x7E8, {in.data[0], 1}));
        onBus.transmitFrom(ecu, frame(0x7E8, {in.data[0], 2}));
        // Measured after both answers are queued: the tester's capacity of 10, less the two
        // waiting frames, gives 8.
        capacityInFeed.push_back(onBus.transmitCapacity());
    };
    tester.capacity = 10;
    for (uint8_t i = 0; i < 3; ++i) {
        bus.receiveFrom(tester, frame(0x7E0, {i}));
        // Each receiveFrom returns only after both answers to it have reached the tester.
        EXPECT_EQ(tester.received.size(), 2u * (i + 1));
    }
    ASSERT_EQ(tester.received.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // Answer i carries request i / 2 and its number i % 2 + 1, so the six arrive in request
        // order, first answer before second.
        EXPECT_EQ(tester.received[i].data[0], i / 2);
        EXPECT_EQ(tester.received[i].data[1], i % 2 + 1);
    }
    EXPECT_EQ(capacityInFeed, (std::vector<size_t>{8, 8, 8}));
    EXPECT_EQ(bus.transmitCapacity(), 10u);
    // Three requests and six answers make nine deliveries.
    EXPECT_EQ(bus.dispatchSequence(), 9u);
    bus.detach(tester);
    bus.detach(ecu);
}

TEST_F(BusTest, ArmingControlsReceiveTransmitAndCapacity) {
    a.capacity = 5;
    c.capacity = 2;
    // The capacity is the smallest among the participants, here C's 2; B's default does not go
    // lower.
    EXPECT_EQ(bus.transmitCapacity(), 2u);

    bus.setParticipantArming(c, false, true);  // C hears nothing, counts for no capacity
    bus.setParticipantArming(b, true, false);  // B may not send
    // With C no longer receiving, the limit is A's 5.
    EXPECT_EQ(bus.transmitCapacity(), 5u);

    bus.receiveFrom(a, frame(0x7E0));
    // B's frame is dropped: it reaches nobody and is not traced.
    bus.transmitFrom(b, frame(0x7E8));
    // C may still send although it hears nothing; its frame reaches A and B.
    bus.transmitFrom(c, frame(0x7E9));
    EXPECT_TRUE(c.received.empty());
    EXPECT_EQ(b.receivedIds(), (std::vector<uint32_t>{0x7E0, 0x7E9}));
    EXPECT_EQ(a.receivedIds(), std::vector<uint32_t>{0x7E9});
    EXPECT_EQ(traceTexts(), (std::vector<std::string>{"Tx 0x7E0 [1] 01", "Rx 0x7E9 [1] 01"}));

    // Detaching forgets the arming; an unknown participant counts as fully armed and may send.
    bus.detach(b);
    EXPECT_TRUE(bus.participantArming(b).receive);
    EXPECT_TRUE(bus.participantArming(b).transmit);
    RecordingParticipant stranger;
    // A participant that was never attached can send; its frame is delivered and traced, making
    // three entries.
    bus.receiveFrom(stranger, frame(0x123));
    EXPECT_EQ(a.received.back().id, 0x123u);
    EXPECT_EQ(bus.traceSize(), 3u);

    // Arming set before attach survives the attach.
    bus.setParticipantArming(b, false, false);
    bus.attach(b);
    EXPECT_FALSE(bus.participantArming(b).transmit);
}

TEST_F(BusTest, CapacitySubtractsQueuedFrames) {
    a.capacity = 5;
    c.capacity = 2;
    std::vector<size_t> seen;
    b.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        if (in.id != 0x7E0) return;
        onBus.transmitFrom(b, frame(0x7E8));
        // One frame queued against C's capacity of 2 leaves 1.
        seen.push_back(onBus.transmitCapacity());
        onBus.transmitFrom(b, frame(0x7E8));
        onBus.transmitFrom(b, frame(0x7E8));
        // Three queued frames exceed 2, and the result stops at 0.
        seen.push_back(onBus.transmitCapacity());
    };
    bus.receiveFrom(a, frame(0x7E0));
    EXPECT_EQ(seen, (std::vector<size_t>{1, 0}));
    // Once the queue is drained, the full 2 is back.
    EXPECT_EQ(bus.transmitCapacity(), 2u);

    VirtualBus empty;
    // With no participants there is no limit, so the largest size_t comes back.
    EXPECT_EQ(empty.transmitCapacity(), std::numeric_limits<size_t>::max());
}

TEST_F(BusTest, IngressClaimsAndAfterDeliveryCallbacks) {
    int key1 = 0, key2 = 0;
    EXPECT_TRUE(bus.claimDiagnosticIngress(&key1, 7));
    EXPECT_TRUE(bus.claimDiagnosticIngress(&key1, 7));  // outside a delivery: always granted

    std::vector<std::string> log;
    std::vector<bool> claims;
    auto claimer = [&](const char* name) {
        return [&, name](const CANFrame& in, VirtualBus& onBus) {
            log.push_back(std::string(name) + "<" + std::to_string(in.id));
            // Within one delivery the first claim of each key is granted and later claims of it
            // are refused; B, fed first, wins both keys for frame 1.
            claims.push_back(onBus.claimDiagnosticIngress(&key1, in.id));
            claims.push_back(onBus.claimDiagnosticIngress(&key2, in.id));
            if (in.id == 1) {
                onBus.afterFrameDelivered([&, name] { log.push_back(std::string("after-") + name); });
                // B and C each send frame 2 with C as its source, so A and B receive both copies
                // and C receives neither.
                onBus.transmitFrom(c, frame(2));
            }
        };
    };
    b.onFeed = claimer("B");
    // C first registers a throwing callback and an empty one; the delivery goes on past both, and
    // after-C still runs.
    c.onFeed = [&, inner = claimer("C")](const CANFrame& in, VirtualBus& onBus) {
        if (in.id == 1) onBus.afterFrameDelivered([] { throw std::runtime_error("ignored"); });
        if (in.id == 1) onBus.afterFrameDelivered(std::function<void()>{});  // empty: ignored too
        inner(in, onBus);
    };
    a.onFeed = claimer("A");

    bus.receiveFrom(a, frame(1));

    // B and C each send frame 2 as C while frame 1 is delivered; the callbacks of frame 1
    // run before either copy of frame 2 is delivered, and each delivery starts without claims.
    EXPECT_EQ(log, (std::vector<std::string>{"B<1", "C<1", "after-B", "after-C", "A<2", "B<2", "A<2", "B<2"}));
    EXPECT_EQ(claims, (std::vector<bool>{true, true, false, false,   // frame 1: B wins, C loses
                                         true, true, false, false,   // first frame 2: fresh claims
                                         true, true, false, false}));  // second frame 2: fresh again

    bool ranAtOnce = false;
    // Outside a delivery the callback runs at once inside afterFrameDelivered, so its exception,
    // and the call of an empty function, reach the caller.
    bus.afterFrameDelivered([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    EXPECT_THROW(bus.afterFrameDelivered([] { throw std::runtime_error("outside"); }), std::runtime_error);
    EXPECT_THROW(bus.afterFrameDelivered(std::function<void()>{}), std::bad_function_call);
}

TEST_F(BusTest, CallbackRegisteredByAnAfterCallbackWaitsForTheNextFrame) {
    std::vector<std::string> log;
    b.onFeed = [&](const CANFrame& in, VirtualBus& onBus) {
        log.push_back("B<" + std::to_string(in.id));
        if (in.id != 1) return;
        onBus.transmitFrom(b, frame(2));
        // after1 runs after frame 1 is delivered, while frame 2 is still queued; the callback it
        // registers then waits until frame 2 has reached C.
        onBus.afterFrameDelivered([&, &bus = onBus] {
            log.push_back("after1");
            bus.afterFrameDelivered([&] { log.push_back("after-next"); });
        });
    };
    c.onFeed = [&](const CANFrame& in, VirtualBus&) { log.push_back("C<" + std::to_string(in.id)); };
    bus.receiveFrom(a, frame(1));
    EXPECT_EQ(log, (std::vector<std::string>{"B<1", "C<1", "after1", "C<2", "after-next"}));
}

TEST_F(BusTest, TimedTasksRunInDueOrder) {
    karv::TestClock clock;
    std::vector<std::string> ran;
    auto task = [&](std::string name) { return [&, name](VirtualBus&) { ran.push_back(name); }; };

    EXPECT_EQ(bus.nextDueTime(), std::nullopt);
    bus.scheduleAt(1.0, a, task("t1"));
    bus.scheduleAt(0.5, b, task("t2"));
    // t2 and t3 share 0.5 and run in the order they were scheduled.
    bus.scheduleAt(0.5, a, task("t3"));
    EXPECT_EQ(bus.nextDueTime(), 0.5);

    clock.set(0.4);
    // serviceDue runs every task due at or before the time given and returns how many it ran; none
    // is due at 0.4.
    EXPECT_EQ(bus.serviceDue(clock.seconds()), 0u);
    clock.advance(0.6);
    // At 1.0 all three are due.
    EXPECT_EQ(bus.serviceDue(clock.seconds()), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"t2", "t3", "t1"}));
    EXPECT_EQ(bus.nextDueTime(), std::nullopt);
    EXPECT_EQ(bus.serviceDue(100.0), 0u);
}

TEST_F(BusTest, TasksAddedWhileServicingAndFailingTasks) {
    std::vector<std::string> ran;
    bus.scheduleAt(0.9, a, [&](VirtualBus& onBus) {
        ran.push_back("first");
        onBus.scheduleAt(1.0, a, [&](VirtualBus&) { ran.push_back("same-call"); });
        onBus.scheduleAt(0.1, a, [&](VirtualBus&) { ran.push_back("past"); });
        onBus.scheduleAt(1.5, a, [&](VirtualBus&) { ran.push_back("later"); });
        // The exception ends this task only; the tasks it scheduled stay queued.
        throw std::runtime_error("task failed");
    });
    bus.scheduleAt(0.95, a, [&](VirtualBus&) { ran.push_back("second"); });
    bus.scheduleAt(0.97, a, VirtualBus::Task{});  // empty task counts and is ignored

    // Five tasks count: first, past, second, the empty one and same-call; later, due at 1.5,
    // waits.
    EXPECT_EQ(bus.serviceDue(1.0), 5u);
    // The newly added task with the earlier due time runs before those queued before it.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "past", "second", "same-call"}));
    EXPECT_EQ(bus.nextDueTime(), 1.5);
    EXPECT_EQ(bus.serviceDue(2.0), 1u);
    EXPECT_EQ(ran.back(), "later");
}

TEST_F(BusTest, UnorderedTimesNeitherRunFutureTasksNorStrandTasks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> ran;
    bus.scheduleAt(5.0, a, [&](VirtualBus&) { ran.push_back("future"); });
    // A time that compares with nothing is no time at all: nothing is due.
    EXPECT_EQ(bus.serviceDue(nan), 0u);
    EXPECT_TRUE(ran.empty());
    // A task without a usable due time is due at once instead of never.
    bus.scheduleAt(nan, a, [&](VirtualBus&) { ran.push_back("undated"); });
    EXPECT_EQ(bus.serviceDue(0.0), 1u);
    EXPECT_EQ(ran, std::vector<std::string>{"undated"});
    // The future task stays scheduled through both calls.
    EXPECT_EQ(bus.nextDueTime(), 5.0);
}

// Detaching C drops C's task and cancelScheduled drops B's, leaving only A's task at 2.0.
TEST_F(BusTest, DetachAndCancelDropOwnTasks) {
    int runs = 0;
    bus.scheduleAt(1.0, c, [&](VirtualBus&) { runs += 100; });
    bus.scheduleAt(2.0, a, [&](VirtualBus&) { runs += 1; });
    bus.scheduleAt(0.5, b, [&](VirtualBus&) { runs += 10; });
    bus.detach(c);
    bus.cancelScheduled(b);
    EXPECT_EQ(bus.nextDueTime(), 2.0);
    EXPECT_EQ(bus.serviceDue(5.0), 1u);
    EXPECT_EQ(runs, 1);
}

// Outside a delivery a task's frame is delivered before transmitFrom returns, so A and B have it
// once serviceDue ends.
TEST_F(BusTest, TaskSendsFramesThatAreDeliveredAtOnce) {
    bus.scheduleAt(0.1, c, [&](VirtualBus& onBus) { onBus.transmitFrom(c, frame(0x7E8)); });
    bus.serviceDue(0.1);
    EXPECT_EQ(a.receivedIds(), std::vector<uint32_t>{0x7E8});
    EXPECT_EQ(b.receivedIds(), std::vector<uint32_t>{0x7E8});
}

TEST(VirtualBusTrace, RingKeepsNewest256AndCounters) {
    VirtualBus bus;
    RecordingParticipant tester;
    RecordingParticipant ecu;
    bus.attach(tester);
    bus.attach(ecu);
    // Of 300 frames, the 100 where i is divisible by 3 are two-byte Rx frames and the other 200
    // are three-byte Tx frames, making 200 Rx bytes and 600 Tx bytes.
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            bus.transmitFrom(ecu, CANFrame::classic(0x7E8, {0x01, 0x02}));
        } else {
            bus.receiveFrom(tester, CANFrame::classic(0x7E0, {0x01, 0x02, 0x03}));
        }
    }
    auto entries = bus.traceSnapshot();
    ASSERT_EQ(entries.size(), 256u);
    // Sequences start at 1, so keeping the newest 256 of 300 leaves 45 to 300.
    EXPECT_EQ(entries.front().sequence, 45u);
    EXPECT_EQ(entries.back().sequence, 300u);
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, entries[i - 1].sequence + 1);

    karv::TrafficCounters counters = bus.trafficCounters();
    EXPECT_EQ(counters.totalTracedFrames, 300u);
    EXPECT_EQ(counters.rxFrames, 100u);
    EXPECT_EQ(counters.txFrames, 200u);
    EXPECT_EQ(counters.rxBytes, 200u);
    EXPECT_EQ(counters.txBytes, 600u);
    ASSERT_TRUE(counters.lastTxTime && counters.lastRxTime);
    EXPECT_GT(*counters.lastTxTime, 1.5e9);

    // Resetting clears the frame and byte counts only; the total, the last times and the trace
    // survive.
    bus.resetTrafficCounters();
    counters = bus.trafficCounters();
    EXPECT_EQ(counters.txFrames + counters.rxFrames + counters.txBytes + counters.rxBytes, 0u);
    EXPECT_EQ(counters.totalTracedFrames, 300u);
    EXPECT_TRUE(counters.lastTxTime.has_value());
    EXPECT_EQ(bus.traceSize(), 256u);

    // Clearing the trace also clears the total and the last times, yet numbering goes on at 301.
    bus.clearTrace();
    counters = bus.trafficCounters();
    EXPECT_EQ(bus.traceSize(), 0u);
    EXPECT_EQ(counters.totalTracedFrames, 0u);
    EXPECT_FALSE(counters.lastTxTime || counters.lastRxTime);

    bus.receiveFrom(tester, CANFrame::classic(0x7E0, {}));
    EXPECT_EQ(bus.traceSnapshot().front().sequence, 301u);
    bus.detach(tester);
    bus.detach(ecu);
}

TEST(VirtualBusTrace, TimestampsAndFrameSink) {
    VirtualBus bus;
    RecordingParticipant tester;
    bus.attach(tester);
    std::vector<std::pair<TraceDirection, uint32_t>> sunk;
    bus.setFrameTraceSink([&](TraceDirection direction, const CANFrame& traced) {
        sunk.emplace_back(direction, traced.id);
        if (traced.id == 0x2) throw std::runtime_error("sink failed");
    });

    CANFrame stamped = CANFrame::classic(0x1, {});
    // A frame's own timestamp in microseconds, 1500000, is traced as 1.5 seconds; frames without
    // one get the wall clock.
    stamped.timestampUs = 1500000;
    bus.receiveFrom(tester, stamped);
    bus.transmitFrom(tester, CANFrame::classic(0x2, {}));  // sink throws; tracing goes on
    // After the sink is cleared, frame 0x3 is traced but not forwarded.
    bus.setFrameTraceSink({});
    bus.receiveFrom(tester, CANFrame::classic(0x3, {}));

    EXPECT_EQ(sunk, (std::vector<std::pair<TraceDirection, uint32_t>>{{TraceDirection::Tx, 0x1},
                                                                      {TraceDirection::Rx, 0x2}}));
    const auto entries = bus.traceSnapshot();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_DOUBLE_EQ(entries[0].timestamp, 1.5);
    EXPECT_GT(entries[1].timestamp, 1.5e9);  // wall clock
    EXPECT_EQ(entries[1].direction, TraceDirection::Rx);
    bus.detach(tester);
}

TEST(VirtualBusDiagnostics, EventsAreBuiltOnlyForASinkAndAPayload) {
    VirtualBus bus;
    const std::vector<uint8_t> request{0x22, 0xF1, 0x90};
    bus.recordDiagnostic("UDS", "Engine", true, 0x7E0, 0x7E8, 0x01, request);  // no sink: nothing

    std::vector<karv::DiagnosticEvent> events;
    bus.setDiagnosticSink([&](const karv::DiagnosticEvent& event) { events.push_back(event); });
    // An empty payload builds no event, even with a sink set.
    bus.recordDiagnostic("UDS", "Engine", true, 0x7E0, 0x7E8, 0x01, {});
    EXPECT_TRUE(events.empty());

    bus.recordDiagnostic("UDS", "Engine", true, 0x7E0, 0x7E8, 0x03, request);
    std::vector<uint8_t> big(100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    // No session is passed for this response.
    bus.recordDiagnostic("OBD2", "ECM", false, 0x7DF, 0x7E8, std::nullopt, big);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].protocol, "UDS");
    EXPECT_EQ(events[0].ecuName, "Engine");
    EXPECT_TRUE(events[0].isRequest);
    EXPECT_EQ(events[0].requestId, 0x7E0u);
    EXPECT_EQ(events[0].responseId, 0x7E8u);
    EXPECT_EQ(events[0].session, 0x03);
    EXPECT_EQ(events[0].payload, request);
    EXPECT_EQ(events[0].totalLength, 3u);
    EXPECT_GT(events[0].timestamp, 1.5e9);
    EXPECT_FALSE(events[1].isRequest);
    EXPECT_FALSE(events[1].session.has_value());
    EXPECT_EQ(events[1].totalLength, 100u);
    // The event keeps at most the first 64 payload bytes, while totalLength reports all 100.
    EXPECT_EQ(events[1].payload, std::vector<uint8_t>(big.begin(), big.begin() + 64));

    bus.setDiagnosticSink([](const karv::DiagnosticEvent&) { throw std::runtime_error("sink failed"); });
    // A throwing diagnostic sink does not reach the caller.
    EXPECT_NO_THROW(bus.recordDiagnostic("UDS", "Engine", false, 0x7E0, 0x7E8, 0x01, request));
}

TEST(VirtualBusMove, MoveAssignmentTakesEverythingAndResets) {
    RecordingParticipant p1, p2;
    VirtualBus first;
    VirtualBus second;
    second.attach(p1);
    second.attach(p2);
    second.setParticipantArming(p2, true, false);
    int taskRuns = 0;
    second.scheduleAt(1.0, p1, [&](VirtualBus&) { ++taskRuns; });
    int sinkCalls = 0;
    second.setFrameTraceSink([&](TraceDirection, const CANFrame&) { ++sinkCalls; });
    second.receiveFrom(p1, CANFrame::classic(0x7E0, {0x01}));

    // The move carries the participants, arming, trace, counters, the scheduled task and the frame
    // sink over to first.
    first = std::move(second);

    EXPECT_TRUE(first.isAttached(p1));
    EXPECT_FALSE(first.participantArming(p2).transmit);
    EXPECT_EQ(first.traceSize(), 1u);
    EXPECT_EQ(first.trafficCounters().txFrames, 1u);
    // The moved-from bus is left with no participants, trace or tasks.
    EXPECT_FALSE(second.isAttached(p1));
    EXPECT_EQ(second.traceSize(), 0u);
    EXPECT_EQ(second.nextDueTime(), std::nullopt);
    EXPECT_EQ(second.serviceDue(10.0), 0u);

    first.receiveFrom(p1, CANFrame::classic(0x7E0, {0x02}));
    // first continues the numbering from 1 to 2, and the sink it took over sees this second frame.
    EXPECT_EQ(first.traceSnapshot().back().sequence, 2u);
    EXPECT_EQ(sinkCalls, 2);
    EXPECT_EQ(p2.received.size(), 2u);
    // The task scheduled on second now runs on first.
    EXPECT_EQ(first.serviceDue(1.0), 1u);
    EXPECT_EQ(taskRuns, 1);

    second.receiveFrom(p1, CANFrame::classic(0x7E0, {}));  // no sink, no participants left there
    EXPECT_EQ(sinkCalls, 2);
    // The emptied bus keeps counting where it stood.
    EXPECT_EQ(second.traceSnapshot().back().sequence, 2u);
    EXPECT_EQ(second.dispatchSequence(), 2u);
    EXPECT_EQ(second.trafficCounters().totalTracedFrames, 2u);

    first = VirtualBus{};  // a complete reset
    EXPECT_FALSE(first.isAttached(p1));
    first.receiveFrom(p1, CANFrame::classic(0x7E0, {}));
    // After the reset, numbering starts over at 1 and the old sink is gone.
    EXPECT_EQ(first.traceSnapshot().front().sequence, 1u);
    EXPECT_EQ(first.dispatchSequence(), 1u);
    EXPECT_EQ(sinkCalls, 2);

    VirtualBus& alias = first;
    first = std::move(alias);  // self-assignment does nothing
    EXPECT_EQ(first.traceSize(), 1u);
}
