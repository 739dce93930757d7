#pragma once

// The configuration most UDS tests start from, and an ECU on a bus with a
// scripted tester.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"
#include "support/TestClock.h"
#include "UDSTestSupport.h"

namespace karv::testing {

inline UDSIdentifier identifier(uint16_t id, Bytes bytes) {
    UDSIdentifier result;
    result.id = id;
    result.bytes = std::move(bytes);
    return result;
}

inline UDSMemoryBlock block(uint32_t id, uint64_t address, uint64_t size, uint16_t mtu) {
    UDSMemoryBlock result;
    result.id = id;
    result.address = address;
    result.size = size;
    result.mtu = mtu;
    return result;
}

// Identifiers:  F190 "ABC"; F191 01 02 readable at level 01; F192 10 writable
//               at level 01; F1A0 looping sequence A1 A2 A3; F1A1 sequence B1 B2
//               without loop; F1B0 twenty bytes 00..13; F1D0 99 answered after 120 ms.
// Routines:     FF00 start 00, results 05, no stop; 0203 level 01 only;
//               0300 answered after 200 ms; 0400 ignores the option record and
//               selects and erases block 2; 0600 has no responses.
// Security:     level 01 (non-default sessions) with pairs 1122/3344 (no key
//               response) and 5566/7788 (key response AA); level 03 in sessions
//               01 and 03 with pair 01/02 and a 1 s key timeout.
// Memory:       block 1 at 0x1000 (0x100 bytes, mtu 0x40); block 2 at 0x2000
//               (0x100, mtu 0x800); block 3 at 0x3000 (0x100, mtu 0x80, no erase
//               or size check); block 4 at the top of the address space
//               (0xFFFFFFFFFFFFFF00, 0xFF bytes, mtu 0x40).
// Trouble codes: 012345 status 09, 012346 status 00.
inline UDSSession standardSession() {
    UDSSession session;
    session.identifiers[0xF190] = identifier(0xF190, hex("41 42 43"));
    session.identifiers[0xF191] = identifier(0xF191, hex("01 02"));
    session.identifiers[0xF191].readLevels = {0x01};
    session.identifiers[0xF192] = identifier(0xF192, hex("10"));
    session.identifiers[0xF192].writeLevels = {0x01};
    session.identifiers[0xF1A0] = identifier(0xF1A0, hex("A0"));
    session.identifiers[0xF1A0].sequence.responses = {hex("A1"), hex("A2"), hex("A3")};
    session.identifiers[0xF1A1] = identifier(0xF1A1, hex("B0"));
    session.identifiers[0xF1A1].sequence.responses = {hex("B1"), hex("B2")};
    session.identifiers[0xF1A1].sequence.loop = false;
    session.identifiers[0xF1B0] = identifier(0xF1B0, hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13"));
    session.identifiers[0xF1D0] = identifier(0xF1D0, hex("99"));
    session.identifiers[0xF1D0].delayMs = 120;

    UDSRoutine basic;
    basic.id = 0xFF00;
    basic.responses.push_back(UDSRoutineResponse{{}, 0, hex("00"), std::nullopt, hex("05")});
    session.routines[0xFF00] = basic;
    UDSRoutine guarded;
    guarded.id = 0x0203;
    guarded.securityLevels = {0x01};
    guarded.responses.push_back(UDSRoutineResponse{{}, 0, hex("01"), hex("02"), hex("03")});
    session.routines[0x0203] = guarded;
    UDSRoutine slow;
    slow.id = 0x0300;
    slow.responses.push_back(UDSRoutineResponse{{}, 200, hex("00"), std::nullopt, std::nullopt});
    session.routines[0x0300] = slow;
    UDSRoutine erase;
    erase.id = 0x0400;
    erase.ignoreOptionRecord = true;
    erase.responses.push_back(UDSRoutineResponse{hex("01"), 0, hex("E0"), std::nullopt, std::nullopt});
    erase.actions.push_back(UDSAction{UDSActionKind::selectMemoryBlock, {}, {}, {}, 2});
    erase.actions.push_back(UDSAction{UDSActionKind::eraseSelectedMemoryBlock, {}, {}, {}, {}});
    session.routines[0x0400] = erase;
    UDSRoutine empty;
    empty.id = 0x0600;
    session.routines[0x0600] = empty;

    UDSSecurityLevel one;
    one.level = 0x01;
    one.seedKeyPairs = {UDSSecuritySeedKeyPair{hex("11 22"), hex("33 44"), {}},
                        UDSSecuritySeedKeyPair{hex("55 66"), hex("77 88"), hex("AA")}};
    session.securityLevels.push_back(one);
    UDSSecurityLevel three;
    three.level = 0x03;
    three.sessions = {0x01, 0x03};
    three.keyTimeoutMs = 1000;
    three.seedKeyPairs = {UDSSecuritySeedKeyPair{hex("01"), hex("02"), {}}};
    session.securityLevels.push_back(three);

    session.memoryLayout.push_back(block(1, 0x1000, 0x100, 0x40));
    session.memoryLayout.push_back(block(2, 0x2000, 0x100, 0x800));
    session.memoryLayout.push_back(block(3, 0x3000, 0x100, 0x80));
    session.memoryLayout.back().skipEraseCheck = true;
    session.memoryLayout.back().skipSizeCheck = true;
    session.memoryLayout.push_back(block(4, 0xFFFFFFFFFFFFFF00ull, 0xFF, 0x40));

    session.dtcs = {UDSDTC{hex("01 23 45"), 0x09}, UDSDTC{hex("01 23 46"), 0x00}};
    return session;
}

// An ECU built from a session on a bus with a test clock and a tester on 7E0/7E8.
struct ECUBench {
    explicit ECUBench(UDSSession session = standardSession(), uint32_t spacingUs = 0,
                      std::vector<uint8_t> const& spacingServiceIds = {})
        : ecu("ECU", std::move(session), &clock, spacingUs, spacingServiceIds) {
        bus.attach(ecu);
        tester = std::make_unique<ScriptedTester>(bus, clock);
    }
    ~ECUBench() {
        tester.reset();
        bus.detach(ecu);
    }

    TestClock clock;
    VirtualBus bus;
    UDSECU ecu;
    std::unique_ptr<ScriptedTester> tester;
};

}  // namespace karv::testing
