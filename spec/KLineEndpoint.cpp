/*
 * Implements the KLineEndpoint operations that walk an endpoint together with its further
 * bindings. reset and binds recurse through nested bindings, sameLink compares link settings
 * pairwise in order, and forEach visits only this endpoint and its direct bindings.
 */
#include "spec/KLineEndpoint.h"

#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"

namespace karv {

void KLineEndpoint::reset() {
    // Live records are replaced by the configured ones, so any state built up by traffic is
    // dropped.
    liveObd2 = obd2;
    liveKwp = kwp;
    for (KLineEndpoint& binding : bindings) binding.reset();
}

bool KLineEndpoint::binds(const Participant* participant) const {
    if (participant == nullptr) return false;
    if (obd2Ecu != nullptr && static_cast<const Participant*>(obd2Ecu) == participant) return true;
    if (kwpEcu != nullptr && static_cast<const Participant*>(kwpEcu) == participant) return true;
    for (const KLineEndpoint& binding : bindings) {
        if (binding.binds(participant)) return true;
    }
    return false;
}

bool KLineEndpoint::sameLink(const KLineEndpoint& other) const {
    const KLineConfig& a = config;
    const KLineConfig& b = other.config;
    if (a.bus != b.bus || a.ecu != b.ecu || a.extraEcuAddresses != b.extraEcuAddresses || a.initMode != b.initMode ||
        a.initAddress != b.initAddress || a.ecuAddress != b.ecuAddress || a.testerAddress != b.testerAddress ||
        a.responseDelayUs != b.responseDelayUs || bindings.size() != other.bindings.size()) {
        return false;
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
        if (!bindings[i].sameLink(other.bindings[i])) return false;
    }
    return true;
}

void KLineEndpoint::forEach(const std::function<void(KLineEndpoint&)>& visit) {
    visit(*this);
    // Only direct bindings are visited, unlike reset and binds, which recurse.
    for (KLineEndpoint& binding : bindings) visit(binding);
}

void KLineEndpoint::forEach(const std::function<void(const KLineEndpoint&)>& visit) const {
    visit(*this);
    for (const KLineEndpoint& binding : bindings) visit(binding);
}

}  // namespace karv
