/*
 * Checks how karv::app::answerKLineRequest chooses which K-Line bindings answer a request and
 * whether the OBD-II or the KWP2000 handler builds each answer. Each test builds a fresh Rig: the
 * endpoint at ECU address 0x10 has both handlers, and one extra binding at 0x11 has only an OBD-II
 * handler. Both share the functional init address 0x33 and one clock. The tests then ask through
 * the rig and check answer addresses and payloads, and, once an ECU is attached to the bus, how
 * its arming changes which handler answers.
 */
#include <gtest/gtest.h>

#include "karv/app/KLineAnswers.h"
#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "spec/KLineEndpoint.h"

namespace {

struct Rig {
    karv::SystemClock clock;
    karv::VirtualBus bus;
    std::unique_ptr<karv::OBD2ECU> obdA;
    std::unique_ptr<karv::OBD2ECU> obdB;
    std::unique_ptr<karv::KWPECU> kwpA;
    karv::KLineEndpoint endpoint;

    Rig() {
        karv::OBD2Session obd;
        // One frame with PID 0x0C holding the raw bytes 1A F8, so a mode 01 PID 0C request is
        // answered 41 0C 1A F8.
        obd.frames.resize(1);
        karv::PIDValue rpm;
        rpm.simple = {0x1A, 0xF8};
        obd.frames[0].pids[0x0C] = rpm;
        obdA = std::make_unique<karv::OBD2ECU>("A", obd, clock);
        obdB = std::make_unique<karv::OBD2ECU>("B", obd, clock);
        karv::KWPSession kwp;
        karv::KWPIdentifier ident;
        ident.bytes = {0x41, 0x42};
        // Identifier 0x90 lets a KWP2000 request 1A 90 get a positive answer starting 0x5A (0x1A +
        // 0x40).
        kwp.ecuIdentifiers[0x90] = ident;
        kwpA = std::make_unique<karv::KWPECU>("A", kwp, &clock);

        endpoint.config.initAddress = 0x33;
        endpoint.config.ecuAddress = 0x10;
        endpoint.obd2 = obd;
        endpoint.obd2Ecu = obdA.get();
        endpoint.kwp = kwp;
        endpoint.kwpEcu = kwpA.get();
        // The binding copies the whole config, so it keeps init address 0x33 and differs only in
        // ECU address, and it gets no KWP2000 handler.
        karv::KLineEndpoint second;
        second.config = endpoint.config;
        second.config.ecuAddress = 0x11;
        second.obd2 = obd;
        second.obd2Ecu = obdB.get();
        endpoint.bindings.push_back(second);
        endpoint.reset();
    }

    std::vector<karv::KLineResponse> ask(std::vector<uint8_t> payload, uint8_t target, bool functional) {
        return karv::app::answerKLineRequest(endpoint, payload, target, functional, bus, clock);
    }
};

}  // namespace

TEST(KLineAnswers, FunctionalRequestAnsweredByEveryBinding) {
    Rig rig;
    // 0x33 is the shared functional address, so both the endpoint (0x10) and its binding (0x11)
    // answer, in that order.
    auto const answers = rig.ask({0x01, 0x0C}, 0x33, true);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].sourceAddress, 0x10);
    EXPECT_EQ(answers[1].sourceAddress, 0x11);
    EXPECT_EQ(answers[0].payload, (std::vector<uint8_t>{0x41, 0x0C, 0x1A, 0xF8}));
    EXPECT_TRUE(rig.ask({0x01, 0x0C}, 0x10, true).empty());  // functional flag but not the functional address
}

TEST(KLineAnswers, PhysicalRequestsAndHandlerChoice) {
    Rig rig;
    EXPECT_TRUE(rig.ask({0x01, 0x0C}, 0x55, false).empty());
    auto const obd = rig.ask({0x01, 0x0C}, 0x10, false);
    ASSERT_EQ(obd.size(), 1u);
    EXPECT_EQ(obd[0].payload[0], 0x41);
    auto const kwp = rig.ask({0x1A, 0x90}, 0x10, false);
    ASSERT_EQ(kwp.size(), 1u);
    EXPECT_EQ(kwp[0].payload[0], 0x5A);
    EXPECT_TRUE(rig.ask({0x1A, 0x90}, 0x11, false).empty());  // the second binding has no KWP2000 handler
    // An empty payload never goes to the OBD-II handler (the KWP2000 handler may answer it).
    for (auto const& a : rig.ask({}, 0x11, false)) EXPECT_NE(a.sourceAddress, 0x11);
}

TEST(KLineAnswers, ArmingDecides) {
    Rig rig;
    // Attaching obdA puts it on the bus, so its arming flags now affect whether and how it
    // answers.
    rig.bus.attach(*rig.obdA);
    rig.bus.setParticipantArming(*rig.obdA, true, false);
    EXPECT_TRUE(rig.ask({0x01, 0x0C}, 0x10, false).empty());  // computed but not sent
    rig.bus.setParticipantArming(*rig.obdA, false, true);
    // Not receive-armed: the KWP2000 handler is asked instead (and has no mode 01).
    for (auto const& a : rig.ask({0x01, 0x0C}, 0x10, false)) EXPECT_NE(a.payload.front(), 0x41);
    rig.endpoint.kwpEcu = nullptr;  // a handler without participant is never used
    EXPECT_TRUE(rig.ask({0x1A, 0x90}, 0x10, false).empty());
}
