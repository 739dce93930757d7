/*
 * Lists the loaded runtime's diagnostic ECUs and captures one ECU's visible state into a
 * CapturedEcu for replies. runtimeEcus classifies participants as OBD-II, KWP or UDS by their
 * dynamic type. captureEcu copies the identity and then, under the bus mutex, the arming, the
 * pending response sequences and, for UDS and KWP, the ISO-TP ingress timing guard. render turns a
 * capture into reply JSON, and ecuReplyBuilder chains a capture onto an earlier deferred builder
 * so it can be rendered later without reading the bus again.
 */
#include "karv/app/EcuSnapshot.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/LoadedRuntime.h"

namespace karv::app {

namespace {

std::string hexByteLabel(uint8_t value) {
    // Two hex digits plus the terminator fill the buffer exactly; for example, 0x1A gives "1A".
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

void capturePids(CapturedEcu& out, std::string const& label, std::map<uint8_t, PIDValue> const& table) {
    for (auto const& [pid, value] : table) {
        // Only Sequence-kind PIDs with at least one response are recorded, with their current
        // position reported as next.
        if (value.kind == PIDValue::Kind::Sequence && !value.responses.empty()) {
            out.sequences.push_back({label, pid, value.position});
        }
    }
}

template <typename Key, typename Identifier>
void captureSequences(CapturedEcu& out, std::string const& label, std::map<Key, Identifier> const& table) {
    for (auto const& [id, identifier] : table) {
        // Identifiers with an empty sequence or with the written flag set are skipped; the key is
        // cast so any integral key type fits the uint32_t id.
        if (!identifier.sequence.responses.empty() && !identifier.written) {
            out.sequences.push_back({label, static_cast<uint32_t>(id), identifier.sequence.position});
        }
    }
}

CapturedEcu::IngressTiming copyGuard(ISOTPIngressTimingGuard const& guard) {
    return {guard.minimumConsecutiveFrameSpacingUs, guard.minimumConsecutiveFrameSpacingServiceIds,
            guard.smallestObservedSpacingUs, guard.rejectedMessages};
}

CapturedEcu::IngressTiming ingressOf(TransportProfile profile, ISOTPResponderTransport const& transport) {
    // The FD receiver's guard is read only for the isotpFd profile; every other profile uses the
    // classic receiver's guard.
    return copyGuard(profile == TransportProfile::isotpFd ? transport.fdReceiver.timingGuard
                                                          : transport.receiver.timingGuard);
}

}  // namespace

// Null entries and participants of any other type are left out, and the order follows
// runtime->participants. The raw participant pointers stay owned by the runtime.
std::vector<RuntimeEcuInfo> runtimeEcus(LoadedRuntime const* runtime) {
    std::vector<RuntimeEcuInfo> out;
    if (runtime == nullptr) return out;
    for (auto const& owned : runtime->participants) {
        Participant* participant = owned.get();
        if (participant == nullptr) continue;
        if (auto* obd2 = dynamic_cast<OBD2ECU*>(participant)) {
            out.push_back({obd2->name, "obd2", obd2->requestId(), obd2->replyId(), participant});
        } else if (auto* kwp = dynamic_cast<KWPECU*>(participant)) {
            out.push_back({kwp->name, "kwp", kwp->session.requestId, kwp->session.replyId, participant});
        } else if (auto* uds = dynamic_cast<UDSECU*>(participant)) {
            out.push_back({uds->name, "uds", uds->session.request, uds->session.reply, participant});
        }
    }
    return out;
}

CapturedEcu captureEcu(RuntimeEcuInfo const& info, VirtualBus const& bus) {
    CapturedEcu out;
    out.name = info.name;
    out.protocol = info.protocol;
    out.requestId = info.requestId;
    out.replyId = info.replyId;
    // With no participant, the capture reports default-constructed arming and takes no bus lock.
    if (info.participant == nullptr) {
        ParticipantArming const arming{};
        out.rxArmed = arming.receive;
        out.txArmed = arming.transmit;
        return out;
    }
    // Deliveries on service threads change sequence positions, written flags
    // and guard counters under the bus mutex only.
    std::lock_guard<std::recursive_mutex> lock(bus.mutex);
    ParticipantArming const arming = bus.participantArming(*info.participant);
    out.rxArmed = arming.receive;
    out.txArmed = arming.transmit;

    if (auto* obd2 = dynamic_cast<OBD2ECU*>(info.participant)) {
        out.obd2ClockSeconds = obd2->clock.seconds();
        out.isObd2 = true;
        auto const& session = obd2->session;
        for (size_t i = 0; i < session.frames.size(); ++i) {
            // OBD-II freeze frames are labelled by index: "frame:0", "frame:1" and so on.
            capturePids(out, "frame:" + std::to_string(i), session.frames[i].pids);
        }
        capturePids(out, "informational", session.informational);
        capturePids(out, "oxygenSensorMonitoring", session.oxygenSensorMonitoring);
        capturePids(out, "onBoardMonitoring", session.onBoardMonitoring);
        capturePids(out, "controlOperations", session.controlOperations);
    } else if (auto* uds = dynamic_cast<UDSECU*>(info.participant)) {
        out.ingressTiming = ingressOf(uds->session.transportProfile, uds->transport);
        captureSequences(out, "22", uds->session.identifiers);
    } else if (auto* kwp = dynamic_cast<KWPECU*>(info.participant)) {
        out.ingressTiming = ingressOf(kwp->session.transportProfile, kwp->transport);
        // KWP sequences are labelled by their service byte in hex ("1A", "21", "22"), and UDS by
        // the literal "22".
        captureSequences(out, hexByteLabel(0x1A), kwp->session.ecuIdentifiers);
        captureSequences(out, hexByteLabel(0x21), kwp->session.localIdentifiers);
        captureSequences(out, hexByteLabel(0x22), kwp->session.commonIdentifiers);
    }
    return out;
}

nlohmann::json CapturedEcu::render(bool detailed) const {
    nlohmann::json entry{
        {"name", name},
        {"protocol", protocol},
        {"request_id", requestId},
        {"reply_id", replyId},
        {"enabled", rxArmed && txArmed},
        {"rx_armed", rxArmed},
        {"tx_armed", txArmed},
    };
    if (detailed) {
        // These detailed fields are fixed: "unlocked" and one handler with a null session_type and
        // security_level, whatever the ECU's state.
        entry["lock_status"] = "unlocked";
        entry["handlers"] = nlohmann::json::array(
            {nlohmann::json{{"kind", protocol}, {"session_type", nullptr}, {"security_level", nullptr}}});
    }
    // OBD-II captures nest their sequences under "obd2" with slot labels; the others list them
    // flat as identifier_sequences keyed by service.
    if (isObd2) {
        nlohmann::json list = nlohmann::json::array();
        for (auto const& s : sequences) list.push_back({{"slot", s.label}, {"id", s.id}, {"next", s.next}});
        entry["obd2"] = {{"clock_seconds", obd2ClockSeconds}, {"sequences", std::move(list)}};
    } else {
        nlohmann::json list = nlohmann::json::array();
        for (auto const& s : sequences) list.push_back({{"service", s.label}, {"id", s.id}, {"next", s.next}});
        entry["identifier_sequences"] = std::move(list);
    }
    // Present only when captureEcu set it, that is for UDS and KWP participants; a smallest
    // spacing that was never observed renders as null.
    if (ingressTiming) {
        nlohmann::json ids = nlohmann::json::array();
        for (uint8_t id : ingressTiming->spacingServiceIds) ids.push_back(id);
        entry["isotp_ingress_timing"] = {
            {"minimum_consecutive_frame_spacing_us", ingressTiming->minimumSpacingUs},
            {"minimum_consecutive_frame_spacing_service_ids", std::move(ids)},
            {"smallest_observed_spacing_us", ingressTiming->smallestObservedSpacingUs
                                                 ? nlohmann::json(*ingressTiming->smallestObservedSpacingUs)
                                                 : nlohmann::json(nullptr)},
            {"rejected_messages", ingressTiming->rejectedMessages},
        };
    }
    return entry;
}

// The capture is moved into the closure. Each call runs the previous builder first, replaces a
// non-object result with an empty object and then sets "ecu", so in a chain the newest capture
// overwrites older ones.
std::function<nlohmann::json()> ecuReplyBuilder(std::function<nlohmann::json()> previous, CapturedEcu ecu) {
    return [previous = std::move(previous), ecu = std::move(ecu)]() {
        nlohmann::json result = previous ? previous() : nlohmann::json::object();
        if (!result.is_object()) result = nlohmann::json::object();
        result["ecu"] = ecu.render(false);
        return result;
    };
}

}  // namespace karv::app
