/*
 * Owns the loaded participants and the K-Line endpoint and offers typed views of the participants.
 * release, called by the destructor and before a move assignment takes over another runtime,
 * destroys participants from last to first and then the endpoint. ecusOf filters participants by
 * dynamic type, keeping load order.
 */
#include "spec/LoadedRuntime.h"

#include <utility>

#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"

namespace karv {

namespace {

template <typename ECU>
std::vector<ECU*> ecusOf(const std::vector<std::unique_ptr<Participant>>& participants) {
    std::vector<ECU*> ecus;
    for (const auto& participant : participants) {
        if (auto* ecu = dynamic_cast<ECU*>(participant.get())) ecus.push_back(ecu);
    }
    return ecus;
}

}  // namespace

void LoadedRuntime::release() {
    while (!participants.empty()) participants.pop_back();
    kline.reset();
}

LoadedRuntime& LoadedRuntime::operator=(LoadedRuntime&& other) noexcept {
    if (this != &other) {
        release();
        kline = std::move(other.kline);
        participants = std::move(other.participants);
    }
    return *this;
}

LoadedRuntime::~LoadedRuntime() { release(); }

std::vector<OBD2ECU*> LoadedRuntime::obd2Ecus() const { return ecusOf<OBD2ECU>(participants); }
std::vector<KWPECU*> LoadedRuntime::kwpEcus() const { return ecusOf<KWPECU>(participants); }
std::vector<UDSECU*> LoadedRuntime::udsEcus() const { return ecusOf<UDSECU>(participants); }

}  // namespace karv
