#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/VirtualBus.h"
#include "model/kwp/KWPSession.h"
#include "model/obd2/OBD2Session.h"

namespace karv {

class KWPECU;
class OBD2ECU;
class Participant;

// The settings of a vehicle's K-Line link, as seen by one bound ECU address.
struct KLineConfig {
    std::string bus;
    std::string ecu;                         // name of the bound ECU
    std::vector<uint8_t> extraEcuAddresses;  // addresses of the further bindings
    std::string initMode = "auto";           // "auto", "fast" or "slow"
    uint8_t initAddress = 0x33;              // functional (initialisation) address
    uint8_t ecuAddress = 0x10;
    uint8_t testerAddress = 0xF1;
    uint32_t responseDelayUs = 25000;
};

// One bound ECU address of a K-Line link: configured and live copies of the
// OBD-II and KWP2000 records of the ECUs of that name, so that K-Line traffic
// never disturbs the CAN-side ECUs. The first binding is the endpoint itself;
// every further binding is an endpoint in `bindings`. Copies are deep.
struct KLineEndpoint {
    KLineConfig config;
    std::optional<OBD2Session> obd2;
    std::optional<KWPSession> kwp;
    OBD2ECU* obd2Ecu = nullptr;  // not owned: the participant whose record was copied
    KWPECU* kwpEcu = nullptr;    // not owned
    std::vector<KLineEndpoint> bindings;
    ParticipantArming obd2Arming;
    ParticipantArming kwpArming;
    std::optional<OBD2Session> liveObd2;
    std::optional<KWPSession> liveKwp;

    // Live records back to the configured ones, for this endpoint and its bindings.
    void reset();
    // Whether the participant is this endpoint's or a binding's OBD-II or KWP2000 ECU.
    bool binds(const Participant* participant) const;
    // Same link settings, also for every binding in order; records, pointers
    // and arming are not compared.
    bool sameLink(const KLineEndpoint& other) const;
    // Calls `visit` with this endpoint, then with each binding in order.
    void forEach(const std::function<void(KLineEndpoint&)>& visit);
    void forEach(const std::function<void(const KLineEndpoint&)>& visit) const;
};

}  // namespace karv
