/*
 * Turns events reported by network services into operations on a ConnectionLog, keyed by the
 * source's session label. Each source's texts and traffic kinds come from a per-source Mapping
 * table built once and indexed by the enum value. Opened, closed and error events open, end or
 * annotate the session. Traffic kinds become inbound or outbound entries whose {"kind","bytes"}
 * details are cached in the log's sharedTrafficDetails and shared between entries. Peer and detail
 * strings are made valid UTF-8 before logging.
 */
#include "karv/app/ServiceEventIntake.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "karv/app/Utf8Text.h"

namespace karv::app {

namespace {

// How the events of one source read in the log. Built once per source: the
// intake runs under the runtime mutex for every event a busy service reports.
struct Mapping {
    std::string openedText;
    std::string errorText;
    // Event kinds logged as inbound traffic; a kind's position here becomes part of the detail
    // cache key.
    std::vector<std::string> inboundKinds;
    std::string inboundText;
    std::vector<std::string> outboundKinds;
    std::string outboundText;
    // Peer shown when an event carries none.
    std::string defaultPeer = "tcp-client";
    // Whether a close event's detail replaces the "Connection closed" text.
    bool closesWithDetail = false;
};

Mapping makeMapping(ServiceEventSource source) {
    switch (source) {
        case ServiceEventSource::Logger:
            // Six initialisers fill the first six fields, so defaultPeer keeps "tcp-client"; the
            // Logger logs no outbound kinds.
            return {"Logger client connected", "Logger connection error", {"transport_rx"}, "Logger transport RX", {}, ""};
        case ServiceEventSource::Nodalink:
            return {"Nodalink client connected", "Nodalink connection error", {"adapter_command"}, "Adapter command",
                    {}, ""};
        case ServiceEventSource::HSFZ:
        case ServiceEventSource::DoIP: {
            // The gateway servers' texts carry their fixed label.
            std::string const label = serviceEventLabel(source, {});
            return {label + " client connected",
                    label + " connection error",
                    {"transport_rx", "diagnostic_request"},
                    label + " inbound",
                    {"transport_tx", "diagnostic_response", "diagnostic_nack"},
                    label + " outbound"};
        }
        case ServiceEventSource::ENET: {
            // ENET has no traffic kinds, so only open, close and error events reach its log.
            Mapping m{"ENET broker stream connected", "ENET broker connection error", {}, "", {}, ""};
            m.defaultPeer = "enet-broker";
            return m;
        }
        case ServiceEventSource::ELM327: {
            Mapping m{"ELM327 client connected", "ELM327 connection error", {"adapter_command"}, "ELM327 command",
                      {"adapter_response"}, "ELM327 response"};
            m.closesWithDetail = true;
            return m;
        }
    }
    // Reached only for a value outside the enum.
    return {};
}

Mapping const& mappingFor(ServiceEventSource source) {
    // The array order must match the enum's declaration order, because it is indexed by the enum
    // value.
    static Mapping const mappings[] = {
        makeMapping(ServiceEventSource::Logger), makeMapping(ServiceEventSource::Nodalink),
        makeMapping(ServiceEventSource::HSFZ),   makeMapping(ServiceEventSource::DoIP),
        makeMapping(ServiceEventSource::ENET),   makeMapping(ServiceEventSource::ELM327),
    };
    return mappings[static_cast<size_t>(source)];
}

// The position of `kind` in `kinds`, or none.
std::optional<size_t> indexOf(std::vector<std::string> const& kinds, std::string const& kind) {
    auto const it = std::find(kinds.begin(), kinds.end(), kind);
    if (it == kinds.end()) return std::nullopt;
    return static_cast<size_t>(it - kinds.begin());
}

// {"kind": kind, "bytes": bytes} of a traffic event. A busy service reports
// the same few of these thousands of times a second, so each is built once
// and shared by the events that carry it (details never change once made).
std::shared_ptr<const nlohmann::json> trafficDetails(ConnectionLog& log, ServiceEventSource source, bool inbound,
                                                     size_t kindIndex, ServiceEvent const& record) {
    constexpr size_t kMostShared = 4096;
    auto make = [&] {
        return std::make_shared<const nlohmann::json>(
            nlohmann::json{{"kind", record.kind}, {"bytes", record.byteCount}});
    };
    // A byte count of 2^40 or more, or a kind index of 64 or more, does not fit the key fields, so
    // such details get their own object.
    if (record.byteCount >= (uint64_t{1} << 40) || kindIndex >= 64) return make();
    // Example: DoIP (3), inbound, kind index 1, 12 bytes gives (3<<48)|(1<<47)|(1<<40)|12.
    uint64_t const key = (static_cast<uint64_t>(source) << 48) | (uint64_t{inbound} << 47) |
                         (static_cast<uint64_t>(kindIndex) << 40) | record.byteCount;
    auto& shared = log.sharedTrafficDetails;
    if (auto it = shared.find(key); it != shared.end()) return it->second;
    // At 4096 entries the cache is emptied all at once; details already held by logged entries
    // stay alive through their shared_ptr.
    if (shared.size() >= kMostShared) shared.clear();
    return shared.emplace(key, make()).first->second;
}

// Valid UTF-8 as it is (the common case: peers and details are ASCII), else
// with its ill-formed parts replaced.
std::string validText(std::string const& text) {
    for (char const c : text) {
        // The first byte at or above 0x80 sends the whole string through validUtf8.
        if (static_cast<unsigned char>(c) >= 0x80) return validUtf8(text);
    }
    return text;
}

}  // namespace

std::string serviceEventLabel(ServiceEventSource source, std::string const& elm327Name) {
    switch (source) {
        case ServiceEventSource::Logger: return "Logger";
        case ServiceEventSource::Nodalink: return "Nodalink";
        case ServiceEventSource::HSFZ: return "HSFZ";
        case ServiceEventSource::DoIP: return "DoIP";
        case ServiceEventSource::ENET: return "ENET Service Broker";
        case ServiceEventSource::ELM327: return elm327Name;
    }
    return {};
}

void logServiceEvent(ConnectionLog& log, ServiceEventSource source, std::string const& elm327Name,
                     ServiceEvent const& record) {
    std::string const label = serviceEventLabel(source, elm327Name);
    Mapping const& mapping = mappingFor(source);
    std::string const peer = record.peer.empty() ? mapping.defaultPeer : validText(record.peer);
    std::string const detail = validText(record.detail);
    double const t = record.timestamp;

    if (record.kind == "connection_opened") {
        log.append(label, "event", {peer, label}, mapping.openedText, nlohmann::json{{"kind", "connection_opened"}}, t);
    } else if (record.kind == "connection_closed") {
        // Only ELM327 uses a non-empty detail as the closing text.
        log.end(label, mapping.closesWithDetail && !detail.empty() ? detail : std::string("Connection closed"), t);
    } else if (record.kind == "connection_error") {
        log.append(label, "event", {peer, label}, mapping.errorText,
                   nlohmann::json{{"kind", "connection_error"}, {"message", detail}, {"bytes", record.byteCount}}, t);
        // An error adds its event and then ends the session.
        log.end(label, "Connection error", t);
    } else if (auto const in = indexOf(mapping.inboundKinds, record.kind)) {
        log.appendShared(label, "inbound", {peer, label}, detail.empty() ? mapping.inboundText : detail,
                         trafficDetails(log, source, true, *in, record), t);
    } else if (auto const out = indexOf(mapping.outboundKinds, record.kind)) {
        // Endpoints are reversed compared with inbound, so the entry reads service to peer.
        log.appendShared(label, "outbound", {label, peer}, detail.empty() ? mapping.outboundText : detail,
                         trafficDetails(log, source, false, *out, record), t);
    }
}

}  // namespace karv::app
