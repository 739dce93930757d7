/*
 * Turns a captured runtime status into the status document in two ways: render() builds a JSON
 * tree, and appendText() writes the same members straight to compact text. The text path writes
 * keys in ascending order, matching the sorted objects the JSON library dumps. To avoid rendering
 * unchanged parts again, it keeps per-thread texts of the options and service entries and a
 * cross-thread list of trace entry texts. It reuses a text only when a field-by-field comparison
 * shows the captured data is unchanged. Services with a merged K-Line status always go through the
 * tree path, and the size check on the captured types forces the writers and comparers to follow
 * new members.
 */
#include "karv/app/StatusDocument.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "karv/app/ServiceOptions.h"

namespace karv::app {

namespace {

template <typename T>
nlohmann::json orNull(std::optional<T> const& value) {
    // An empty optional becomes JSON null, so absent values appear as null instead of missing
    // keys.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Compact JSON text as the JSON library dumps it, appended to one string.
class JsonText {
public:
    // The writer appends to a string it does not own; that string must outlive the writer.
    explicit JsonText(std::string& text) : out(text) {}

    // ',' (unless first) and the key; keys here are plain ASCII.
    JsonText& key(std::string_view name) {
        // `first` is true right after open(), so the first member of each object or array gets no
        // comma.
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
        return *this;
    }
    void open(char bracket) {
        out += bracket;
        // Each open resets `first`; nesting needs no stack, because close() sets `first` false
        // again for the enclosing container.
        first = true;
    }
    void close(char bracket) {
        out += bracket;
        // After a nested container closes, the next key or element of the parent must be preceded
        // by a comma.
        first = false;
    }
    // ',' between array elements.
    void element() {
        if (!first) out += ',';
        first = false;
    }

    void string(std::string_view text) {
        // Printable ASCII without quote and backslash goes out as it is; any
        // other text is escaped (and invalid UTF-8 refused) by the library.
        for (char const c : text) {
            // char may be signed, so bytes of 0x80 and above compare below 0x20 and also go
            // through the library path.
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                // The whole text is re-encoded by the library, so escaping matches dump() exactly,
                // including its exception on invalid UTF-8.
                out += nlohmann::json(std::string(text)).dump();
                return;
            }
        }
        out += '"';
        out += text;
        out += '"';
    }
    void number(uint64_t value) {
        // 24 bytes hold the 20 digits of the largest uint64_t.
        char digits[24];
        auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
    void number(double value) {
        if (!std::isfinite(value)) {
            // NaN and infinities are written as null, which is how the library dumps them too.
            out += "null";
            return;
        }
        char digits[64];
        // The library's own double formatter is used, so the digits match what dump() prints for
        // the same value.
        out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, value));
    }
    template <typename T>
    void numberOrNull(std::optional<T> const& value) {
        if (!value) {
            null();
        } else if constexpr (std::is_floating_point_v<T>) {
            number(static_cast<double>(*value));
        } else {
            // Non-floating values are widened to uint64_t before printing.
            number(static_cast<uint64_t>(*value));
        }
    }
    void boolean(bool value) { out += value ? "true" : "false"; }
    void null() { out += "null"; }
    void json(nlohmann::json const& value) { out += value.dump(); }
    // Text already rendered as one JSON value.
    void raw(std::string_view text) { out += text; }

private:
    // The destination string, shared by every writer made on it; writers for nested entries use
    // their own strings.
    std::string& out;
    bool first = true;
};

// Doubles are equal for the text only bit for bit (0.0 and -0.0 differ).
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameBits(std::optional<double> const& a, std::optional<double> const& b) {
    return a.has_value() == b.has_value() && (!a || sameBits(*a, *b));
}

// JSON values that dump to the same text.
bool sameJson(nlohmann::json const& a, nlohmann::json const& b) {
    if (a.type() != b.type()) return false;
    // Float members are compared by bits, because == treats 0.0 and -0.0 as equal although they
    // dump differently. Type equality also keeps 1, 1u and 1.0 apart.
    if (a.is_number_float()) return sameBits(a.get<double>(), b.get<double>());
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects iterate in key order, so walking them side by side compares matching keys.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !sameJson(*ia, *ib)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameJson(a[i], b[i])) return false;
        }
        return true;
    }
    // The remaining types (strings, booleans, integers, null) dump identically exactly when they
    // are equal.
    return a == b;
}

bool sameTraceEntry(CANTraceEntry const& a, CANTraceEntry const& b) {
    // Only the first `length` data bytes are compared, clamped to the buffer size, because only
    // those are written. Bytes past the length may differ without affecting the text.
    return a.sequence == b.sequence && a.direction == b.direction && sameBits(a.timestamp, b.timestamp) &&
           a.frame.id == b.frame.id && a.frame.length == b.frame.length && a.frame.isFD == b.frame.isFD &&
           a.frame.extended == b.frame.extended &&
           std::equal(a.frame.data.begin(), a.frame.data.begin() + std::min<size_t>(a.frame.length, a.frame.data.size()),
                      b.frame.data.begin());
}

// Everything of a service entry that its text shows (a service with a
// K-Line status function is never compared: that status is read anew).
bool sameService(CapturedService const& a, CapturedService const& b) {
    // The final terms make any service with a status function compare unequal, so its cached text
    // is never reused.
    return a.key == b.key && a.name == b.name && a.error == b.error && a.active == b.active &&
           a.connected == b.connected && a.clients == b.clients && a.rxBytes == b.rxBytes && a.txBytes == b.txBytes &&
           a.rxMessages == b.rxMessages && a.txMessages == b.txMessages && sameBits(a.lastRx, b.lastRx) &&
           sameBits(a.lastTx, b.lastTx) && a.listenHost == b.listenHost && a.brokerHost == b.brokerHost &&
           a.brokerName == b.brokerName && a.mode == b.mode && a.listenPort == b.listenPort && a.udpPort == b.udpPort &&
           a.testerPort == b.testerPort && a.vehiclePort == b.vehiclePort && a.listenIsWildcard == b.listenIsWildcard &&
           a.isKLineService == b.isKLineService && a.showsVehiclePort == b.showsVehiclePort &&
           a.showsUdpPort == b.showsUdpPort && a.showsCanSettings == b.showsCanSettings &&
           a.reconnecting == b.reconnecting && a.bitrate == b.bitrate && a.dataBitrate == b.dataBitrate &&
           a.busHealth.has_value() == b.busHealth.has_value() && (!a.busHealth || sameJson(*a.busHealth, *b.busHealth)) &&
           a.suppressedEchoFrames == b.suppressedEchoFrames && !a.extraStatus && !b.extraStatus;
}

// The text writers here show every member of the snapshot the way render()
// does, and take over a text only when every member it shows is the same: a
// member added to the snapshot has to be written and compared here as well.
static_assert(sizeof(CapturedStatus) == 408 && sizeof(CapturedService) == 448 && sizeof(CapturedEcu) == 184,
              "a captured member is missing from appendText, writeService, sameService or writeEcu");

// The texts of one trace entry: its element of "recent_can_frames" and of
// "recent_frames".
struct TraceEntryTexts {
    // A copy of the entry is kept so a later render can check whether the entry is still the same.
    CANTraceEntry entry;
    std::string object;
    std::string frame;
};
using TraceTextList = std::vector<std::shared_ptr<const TraceEntryTexts>>;  // oldest first, as captured

// Texts of the last status rendered on this thread. A subscribed
// connection renders its status on every pass, and from one pass to the
// next most of it is unchanged: texts of captured data that is equal, field
// by field, are taken over instead of being rendered again.
struct RenderedTexts {
    struct Service {
        CapturedService service;
        std::string text;
    };

    // Text lists are shared and immutable, so this thread's list may also be the one held by
    // SharedTraceTexts.
    std::shared_ptr<const TraceTextList> trace;
    // The options are compared by pointer identity; a new pointer with equal content still
    // discards optionsText.
    std::shared_ptr<const nlohmann::json> options;
    std::string optionsText;
    // Service entries depend on the options' "services" and the adapter flag too.
    std::shared_ptr<const nlohmann::json> servicesOptionsSource;
    bool kLineAdapterPresent = false;
    std::vector<Service> services;
};

// One cache per thread, so the per-thread parts need no locking.
thread_local RenderedTexts renderedTexts;

// The trace texts of the status rendered last on any thread. The streams of
// several subscribers render nearly the same trace one after the other; each
// takes over the entries another one rendered already. The texts themselves
// are never changed once made, so they are read without the lock.
class SharedTraceTexts {
public:
    std::shared_ptr<const TraceTextList> latest() const {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
    void keep(std::shared_ptr<const TraceTextList> texts) {
        // Null or empty lists are not kept, so an empty trace does not discard the texts another
        // stream can still reuse.
        if (!texts || texts->empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping moves the previous list into `texts`, whose last reference, if any, is dropped
        // after the lock is released.
        last.swap(texts);
    }  // the texts given up are released outside the lock

private:
    mutable std::mutex mutex;
    std::shared_ptr<const TraceTextList> last;
};

SharedTraceTexts sharedTraceTexts;

std::string traceObjectText(CANTraceEntry const& entry) {
    std::string text;
    JsonText out(text);
    out.open('{');
    // Keys are written in ascending order, as the library would sort them, and mirror
    // traceEntryJson.
    out.key("arbitrationId").number(uint64_t{entry.frame.id});
    out.key("data").open('[');
    for (size_t i = 0; i < entry.frame.length && i < entry.frame.data.size(); ++i) {
        out.element();
        out.number(uint64_t{entry.frame.data[i]});
    }
    out.close(']');
    // The direction is mirrored as in traceEntryJson: a Tx entry reads "rx" from the emulated
    // vehicle's side.
    out.key("direction").string(entry.direction == TraceDirection::Tx ? "rx" : "tx");
    out.key("extended").boolean(entry.frame.extended);
    out.key("fd").boolean(entry.frame.isFD);
    out.key("length").number(uint64_t{entry.frame.length});
    out.key("sequence").number(entry.sequence);
    out.key("timestamp").number(entry.timestamp);
    out.close('}');
    return text;
}

// A walk over earlier texts alongside the captured trace: both are in
// ascending sequence order, except after the trace was cleared.
class TraceTextCursor {
public:
    explicit TraceTextCursor(std::shared_ptr<const TraceTextList> list) : texts(std::move(list)) {}
    // The earlier texts of exactly this entry, or null.
    std::shared_ptr<const TraceEntryTexts> const* find(CANTraceEntry const& entry) {
        // `next` only moves forward, so a whole trace is matched in one linear walk and each
        // earlier text is taken at most once.
        if (!texts) return nullptr;
        while (next < texts->size() && (*texts)[next]->entry.sequence < entry.sequence) ++next;
        // An entry with the same sequence but any other difference is rendered anew. After a
        // clear, new sequences lower than the old ones never match.
        if (next < texts->size() && sameTraceEntry((*texts)[next]->entry, entry)) return &(*texts)[next++];
        return nullptr;
    }

private:
    std::shared_ptr<const TraceTextList> texts;
    size_t next = 0;
};

// The captured trace with the texts of its entries, taking over those this
// thread or another one rendered before where the entry is the same.
std::shared_ptr<const TraceTextList> traceTexts(std::vector<CANTraceEntry> const& trace,
                                                std::shared_ptr<const TraceTextList> const& previous) {
    auto texts = std::make_shared<TraceTextList>();
    texts->reserve(trace.size());
    TraceTextCursor own(previous);
    std::shared_ptr<const TraceTextList> const latest = sharedTraceTexts.latest();
    // When another thread's latest list is this thread's own list, it is skipped so the same texts
    // are not walked twice.
    TraceTextCursor others(latest != previous ? latest : nullptr);
    for (CANTraceEntry const& entry : trace) {
        auto const* earlier = own.find(entry);
        // This thread's own texts are tried first, then those another thread rendered last.
        if (earlier == nullptr) earlier = others.find(entry);
        if (earlier != nullptr) {
            texts->push_back(*earlier);
        } else {
            auto made = std::make_shared<TraceEntryTexts>();
            made->entry = entry;
            made->object = traceObjectText(entry);
            // The "recent_frames" element is the entry's toString() written as a JSON string.
            JsonText(made->frame).string(entry.toString());
            texts->push_back(std::move(made));
        }
    }
    std::shared_ptr<const TraceTextList> result = std::move(texts);
    // Each freshly built list becomes the shared latest one, unless it is empty.
    sharedTraceTexts.keep(result);
    return result;
}

// The detailed ECU entry of CapturedEcu::render(true).
void writeEcu(JsonText& out, CapturedEcu const& ecu) {
    // The sequence arrays differ only in the key for the label: "service" for identifier sequences
    // and "slot" for OBD-II.
    auto sequences = [&](char const* labelKey) {
        out.open('[');
        for (auto const& s : ecu.sequences) {
            out.element();
            out.open('{');
            out.key("id").number(uint64_t{s.id});
            out.key("next").number(s.next);
            out.key(labelKey).string(s.label);
            out.close('}');
        }
        out.close(']');
    };
    out.open('{');
    // "enabled" is true only when both receive and transmit are armed.
    out.key("enabled").boolean(ecu.rxArmed && ecu.txArmed);
    out.key("handlers").open('[');
    out.element();
    out.open('{');
    out.key("kind").string(ecu.protocol);
    // A single handler entry is always written, with null security level and session type.
    out.key("security_level").null();
    out.key("session_type").null();
    out.close('}');
    out.close(']');
    // Non-OBD-II ECUs list identifier sequences, while OBD-II ECUs carry an "obd2" member instead.
    // Each key is placed where its name falls in ascending order.
    if (!ecu.isObd2) {
        out.key("identifier_sequences");
        sequences("service");
    }
    if (ecu.ingressTiming) {
        auto const& timing = *ecu.ingressTiming;
        out.key("isotp_ingress_timing").open('{');
        out.key("minimum_consecutive_frame_spacing_service_ids").open('[');
        for (uint8_t id : timing.spacingServiceIds) {
            out.element();
            out.number(uint64_t{id});
        }
        out.close(']');
        out.key("minimum_consecutive_frame_spacing_us").number(uint64_t{timing.minimumSpacingUs});
        out.key("rejected_messages").number(timing.rejectedMessages);
        out.key("smallest_observed_spacing_us").numberOrNull(timing.smallestObservedSpacingUs);
        out.close('}');
    }
    out.key("lock_status").string("unlocked");
    out.key("name").string(ecu.name);
    if (ecu.isObd2) {
        out.key("obd2").open('{');
        out.key("clock_seconds").number(ecu.obd2ClockSeconds);
        out.key("sequences");
        sequences("slot");
        out.close('}');
    }
    out.key("protocol").string(ecu.protocol);
    out.key("reply_id").number(uint64_t{ecu.replyId});
    out.key("request_id").number(uint64_t{ecu.requestId});
    out.key("rx_armed").boolean(ecu.rxArmed);
    out.key("tx_armed").boolean(ecu.txArmed);
    out.close('}');
}

// The entry of CapturedService::render for a service without a K-Line
// status function to merge.
void writeService(JsonText& out, CapturedService const& service, nlohmann::json const& servicesOptions,
                  bool kLineAdapterPresent) {
    std::string const& key = service.key;
    // The adapter counts only for K-Line services; every other key is judged as if no adapter
    // existed.
    bool const available = isServiceAvailable(key, kLineAdapterPresent && service.isKLineService);
    bool const enabled = serviceEnabled(servicesOptions, key);
    // The first matching case wins. Example: an enabled, available service with an error reads
    // "error" even while active.
    char const* state = !available                ? "unavailable"
                        : !enabled                ? "disabled"
                        : !service.error.empty()  ? "error"
                        : service.active          ? "active"
                                                  : "idle";
    char const* unavailableReason = nullptr;
    // For K-Line services the reason depends only on the adapter flag, matching what render()
    // leaves after its erase.
    if (service.isKLineService) {
        if (!kLineAdapterPresent) unavailableReason = "unsupported_on_target";
    } else if (!available) {
        unavailableReason = (key == "enetServiceBroker" || key == "hsfz" || key == "doip") ? "server_not_implemented"
                                                                                       : "unsupported_on_target";
    }
    auto stringOrNull = [&](std::optional<std::string> const& value) { value ? out.string(*value) : out.null(); };

    out.open('{');
    out.key("available").boolean(available);
    // The CAN settings keys appear only for services that show them, each at its sorted position
    // among the other keys.
    if (service.showsCanSettings) out.key("bitrate").numberOrNull(service.bitrate);
    out.key("broker_host");
    stringOrNull(service.brokerHost);
    out.key("broker_name");
    stringOrNull(service.brokerName);
    if (service.busHealth) out.key("bus_health").json(*service.busHealth);
    out.key("clients").number(service.clients);
    out.key("connected").boolean(service.connected);
    if (service.showsCanSettings) out.key("data_bitrate").numberOrNull(service.dataBitrate);
    out.key("enabled").boolean(enabled);
    out.key("error");
    service.error.empty() ? out.null() : out.string(service.error);
    out.key("key").string(key);
    out.key("last_rx").numberOrNull(service.lastRx);
    out.key("last_tx").numberOrNull(service.lastTx);
    out.key("listen_display_host");
    // Both host keys carry the same value, as in render().
    stringOrNull(service.listenHost);
    out.key("listen_host");
    stringOrNull(service.listenHost);
    out.key("listen_is_wildcard").boolean(service.listenIsWildcard);
    out.key("listen_port").numberOrNull(service.listenPort);
    if (service.mode) out.key("mode").string(*service.mode);
    // An empty captured name falls back to the display name for the key.
    out.key("name").string(service.name.empty() ? serviceDisplayName(key) : service.name);
    if (service.showsCanSettings) out.key("reconnecting").boolean(service.reconnecting);
    out.key("rx_bytes").number(service.rxBytes);
    out.key("rx_messages").number(service.rxMessages);
    out.key("short_name").string(serviceShortName(key));
    out.key("state").string(state);
    if (service.suppressedEchoFrames) out.key("suppressed_echo_frames").number(*service.suppressedEchoFrames);
    out.key("tester_port").numberOrNull(service.testerPort);
    out.key("tx_bytes").number(service.txBytes);
    out.key("tx_messages").number(service.txMessages);
    if (service.showsUdpPort) out.key("udp_port").numberOrNull(service.udpPort);
    if (unavailableReason != nullptr) out.key("unavailable_reason").string(unavailableReason);
    if (service.showsVehiclePort) out.key("vehicle_port").numberOrNull(service.vehiclePort);
    out.close('}');
}

std::string const& capabilitiesText(bool kLineAdapterPresent) {
    // Both variants are built once on first use (a thread-safe local static) and reused for every
    // later status text.
    static std::string const texts[2] = {serviceCapabilities(false).dump(), serviceCapabilities(true).dump()};
    return texts[kLineAdapterPresent ? 1 : 0];
}

}  // namespace

std::string serviceDisplayName(std::string const& key) {
    if (key == "canBus") return "Internal Bus";
    if (key == "externalCan") return "External CAN";
    if (key == "externalKLine") return "K-Line";
    if (key == "elm327") return "ELM327/STN2xxx";
    if (key == "hsfz") return "HSFZ";
    if (key == "doip") return "DoIP";
    if (key == "enetServiceBroker") return "ENET Service Broker";
    if (key == "nodalink") return "Nodalink";
    if (key == "logger") return "Logger";
    // Unknown keys are returned unchanged as their own display name.
    return key;
}

std::string serviceShortName(std::string const& key) {
    if (key == "canBus") return "Intern";
    if (key == "externalCan") return "CAN";
    if (key == "elm327") return "ELM327";
    if (key == "enetServiceBroker") return "ESB";
    // Keys without a short form use the display name, e.g. "hsfz" gives "HSFZ".
    return serviceDisplayName(key);
}

nlohmann::json CapturedService::render(nlohmann::json const& servicesOptions, bool kLineAdapterPresent) const {
    nlohmann::json entry{
        {"name", name.empty() ? serviceDisplayName(key) : name},
        {"connected", connected},
        {"clients", clients},
        {"last_rx", orNull(lastRx)},
        {"last_tx", orNull(lastTx)},
        {"rx_bytes", rxBytes},
        {"tx_bytes", txBytes},
        {"rx_messages", rxMessages},
        {"tx_messages", txMessages},
        {"tester_port", orNull(testerPort)},
        {"broker_host", orNull(brokerHost)},
        {"broker_name", orNull(brokerName)},
        {"listen_host", orNull(listenHost)},
        {"listen_display_host", orNull(listenHost)},
        {"listen_port", orNull(listenPort)},
        {"listen_is_wildcard", listenIsWildcard},
        {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)},
    };
    if (showsVehiclePort) entry["vehicle_port"] = orNull(vehiclePort);
    if (showsUdpPort) entry["udp_port"] = orNull(udpPort);
    if (mode) entry["mode"] = *mode;
    if (showsCanSettings) {
        entry["bitrate"] = orNull(bitrate);
        entry["data_bitrate"] = orNull(dataBitrate);
        entry["reconnecting"] = reconnecting;
    }
    if (busHealth) entry["bus_health"] = *busHealth;
    if (suppressedEchoFrames) entry["suppressed_echo_frames"] = *suppressedEchoFrames;
    // The extra status is merged over the base members, so it can replace any of them except the
    // identity keys set below.
    if (extraStatus) entry.update(extraStatus());

    bool const available = isServiceAvailable(key, kLineAdapterPresent && isKLineService);
    bool const enabled = serviceEnabled(servicesOptions, key);
    std::string state;
    if (!available) {
        state = "unavailable";
    } else if (!enabled) {
        state = "disabled";
    } else if (!error.empty()) {
        state = "error";
    } else {
        state = active ? "active" : "idle";
    }
    nlohmann::json identity{
        {"key", key}, {"short_name", serviceShortName(key)}, {"available", available}, {"enabled", enabled}, {"state", state}};
    if (!available) {
        identity["unavailable_reason"] =
            (key == "enetServiceBroker" || key == "hsfz" || key == "doip") ? "server_not_implemented"
                                                                           : "unsupported_on_target";
    }
    // The identity is merged last, so key, state, availability and enabled always come from here,
    // even when the extra status sets them.
    entry.update(identity);
    if (isKLineService) {
        // Any reason set above is dropped for K-Line services; a reason is set again only when the
        // adapter is missing.
        entry.erase("unavailable_reason");
        if (!kLineAdapterPresent) entry["unavailable_reason"] = "unsupported_on_target";
    }
    return entry;
}

nlohmann::json traceEntryJson(CANTraceEntry const& entry) {
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < entry.frame.length && i < entry.frame.data.size(); ++i) data.push_back(entry.frame.data[i]);
    return nlohmann::json{
        {"arbitrationId", entry.frame.id},
        {"data", std::move(data)},
        // The emulated vehicle's point of view: what a tester handed in was received.
        {"direction", entry.direction == TraceDirection::Tx ? "rx" : "tx"},
        {"extended", entry.frame.extended},
        {"fd", entry.frame.isFD},
        {"length", entry.frame.length},
        {"sequence", entry.sequence},
        {"timestamp", entry.timestamp},
    };
}

std::string CapturedStatus::renderText() const {
    std::string text;
    appendText(text);
    return text;
}

void CapturedStatus::appendText(std::string& text) const {
    RenderedTexts& cache = renderedTexts;
    // A new options pointer drops the cached options text; it is dumped again below when needed.
    if (cache.options != options) {
        cache.options = options;
        cache.optionsText.clear();
    }

    // What can throw before the tree is dumped runs first, as in render():
    // the entries of services with a K-Line status to merge (the others are
    // written straight to text, or taken over from the previous render).
    nlohmann::json servicesOptions = nlohmann::json::object();
    std::vector<std::optional<nlohmann::json>> mergedEntries(services.size());
    if (running) {
        // Cached service texts depend on the options' "services" member and the adapter flag, so a
        // change of either discards them all.
        if (cache.servicesOptionsSource != options || cache.kLineAdapterPresent != kLineAdapterPresent) {
            cache.services.clear();
            cache.servicesOptionsSource = options;
            cache.kLineAdapterPresent = kLineAdapterPresent;
        }
        // Entries are matched by position; a list that changes its order simply misses the cache
        // and renders again.
        cache.services.resize(services.size());
        if (options && options->is_object()) {
            if (auto it = options->find("services"); it != options->end()) servicesOptions = *it;
        }
        for (size_t i = 0; i < services.size(); ++i) {
            // These renders can throw, and they run before anything is appended to `text`.
            if (services[i].extraStatus) mergedEntries[i] = services[i].render(servicesOptions, kLineAdapterPresent);
        }
    }

    // Members in ascending key order, as the library's objects keep them.
    text.reserve(text.size() + (running && trace ? 8192 + trace->size() * 192 : 2048));
    JsonText out(text);
    out.open('{');
    // Ascending order puts "apiVersion" before "api_version" and "canTraceLog" before
    // "can_interfaces_revision", because uppercase letters sort below '_'.
    out.key("activePreset");
    activePreset.empty() ? out.null() : out.string(activePreset);
    out.key("alerts");
    out.open('[');
    out.close(']');
    out.key("apiVersion").number(uint64_t{6});
    out.key("api_version").number(uint64_t{1});
    out.key("canTraceLog").string(canTraceLog);
    out.key("can_interfaces_revision").number(canInterfacesRevision);
    out.key("connectionLog").open('{');
    out.key("active").boolean(connectionLogActive);
    // Without an active connection log only "active" and "historyCount" are written, as in
    // render().
    if (connectionLogActive) out.key("eventCount").number(connectionLogEventCount);
    out.key("historyCount").number(connectionLogHistoryCount);
    if (connectionLogActive) {
        out.key("peer").string(connectionLogPeer);
        out.key("service").string(connectionLogService);
        out.key("sessionId").string(connectionLogSessionId);
        out.key("startedAt").number(connectionLogStartedAt);
    }
    out.close('}');
    out.key("options");
    if (!options) {
        out.null();
    } else {
        // An empty cached text means the options have not been dumped since they changed; a dump
        // is never empty, so the test is reliable.
        if (cache.optionsText.empty()) cache.optionsText = options->dump();
        out.raw(cache.optionsText);
    }
    out.key("participants").number(participants);
    out.key("recovery").open('{');
    out.key("reason").string(recoveryReason);
    out.key("required").boolean(!recoveryReason.empty());
    out.key("retry_method").string("start");
    out.close('}');
    out.key("rev").number(rev);
    out.key("running").boolean(running);
    out.key("service_capabilities").raw(capabilitiesText(kLineAdapterPresent));
    if (running) {
        bool const traced = trace && !trace->empty();
        out.key("snapshot").open('{');
        out.key("ecus").open('[');
        for (auto const& ecu : ecus) {
            out.element();
            writeEcu(out, ecu);
        }
        out.close(']');
        out.key("last_activity");
        // Without trace entries the last activity is 0 rather than the timestamp.
        traced ? out.number(timestamp) : out.number(uint64_t{0});
        if (trace) {
            cache.trace = traceTexts(*trace, cache.trace);
        } else {
            // Without a trace the cached list is dropped, so the next render does not compare
            // against stale texts.
            cache.trace.reset();
        }
        static TraceTextList const none;
        TraceTextList const& traceList = cache.trace ? *cache.trace : none;
        out.key("recent_can_frames").open('[');
        for (auto const& entry : traceList) {
            out.element();
            out.raw(entry->object);
        }
        out.close(']');
        out.key("recent_frames").open('[');
        for (auto const& entry : traceList) {
            out.element();
            out.raw(entry->frame);
        }
        out.close(']');
        out.key("services").open('[');
        for (size_t i = 0; i < services.size(); ++i) {
            out.element();
            RenderedTexts::Service& cached = cache.services[i];
            if (mergedEntries[i]) {
                // Merged entries are always rendered anew; clearing the text keeps a later render
                // from taking over a stale text.
                cached.text.clear();
                out.json(*mergedEntries[i]);
            } else if (!cached.text.empty() && sameService(cached.service, services[i])) {
                out.raw(cached.text);
            } else {
                cached.text.clear();
                std::string entryText;
                JsonText entry(entryText);
                writeService(entry, services[i], servicesOptions, kLineAdapterPresent);
                out.raw(entryText);
                // The captured service is stored with its text so the next render can compare
                // against it.
                cached.service = services[i];
                cached.text = std::move(entryText);
            }
        }
        out.close(']');
        out.key("timestamp").number(timestamp);
        out.key("trace_entries").number(traceEntries);
        out.key("trace_total").number(traceTotal);
        out.close('}');
    }
    out.key("specPath").string(specPath);
    // "trace_entries" also appears at the root, outside the snapshot, whether or not the runtime
    // is running.
    out.key("trace_entries").number(traceEntries);
    out.key("vehicleAnalysis").json(vehicleAnalysis);
    out.close('}');
}

nlohmann::json CapturedStatus::render() const {
    nlohmann::json connectionLog{{"active", connectionLogActive}, {"historyCount", connectionLogHistoryCount}};
    if (connectionLogActive) {
        connectionLog["sessionId"] = connectionLogSessionId;
        connectionLog["service"] = connectionLogService;
        connectionLog["peer"] = connectionLogPeer;
        connectionLog["startedAt"] = connectionLogStartedAt;
        connectionLog["eventCount"] = connectionLogEventCount;
    }
    nlohmann::json document{
        {"running", running},
        {"recovery", {{"reason", recoveryReason}, {"required", !recoveryReason.empty()}, {"retry_method", "start"}}},
        {"apiVersion", 6},
        {"api_version", 1},
        {"rev", rev},
        {"activePreset", activePreset.empty() ? nlohmann::json(nullptr) : nlohmann::json(activePreset)},
        {"specPath", specPath},
        {"canTraceLog", canTraceLog},
        {"options", options ? *options : nlohmann::json(nullptr)},
        {"alerts", nlohmann::json::array()},
        {"connectionLog", std::move(connectionLog)},
        {"service_capabilities", serviceCapabilities(kLineAdapterPresent)},
        {"participants", participants},
        {"trace_entries", traceEntries},
    };
    document["can_interfaces_revision"] = canInterfacesRevision;
    document["vehicleAnalysis"] = vehicleAnalysis;
    // A stopped runtime's document has no "snapshot" member.
    if (!running) return document;

    bool const traced = trace && !trace->empty();
    nlohmann::json snapshot{
        {"timestamp", timestamp},
        {"last_activity", traced ? nlohmann::json(timestamp) : nlohmann::json(0)},
        {"trace_entries", traceEntries},
        {"trace_total", traceTotal},
        {"recent_frames", nlohmann::json::array()},
        {"recent_can_frames", nlohmann::json::array()},
        {"services", nlohmann::json::array()},
        {"ecus", nlohmann::json::array()},
    };
    if (trace) {
        auto& texts = snapshot["recent_frames"];
        auto& frames = snapshot["recent_can_frames"];
        for (auto const& entry : *trace) {
            // Both lists follow the trace order, oldest entry first.
            texts.push_back(entry.toString());
            frames.push_back(traceEntryJson(entry));
        }
    }
    nlohmann::json servicesOptions = nlohmann::json::object();
    if (options && options->is_object()) {
        if (auto it = options->find("services"); it != options->end()) servicesOptions = *it;
    }
    auto& serviceList = snapshot["services"];
    for (auto const& service : services) serviceList.push_back(service.render(servicesOptions, kLineAdapterPresent));
    auto& ecuList = snapshot["ecus"];
    // ECUs are rendered in their detailed form, the one writeEcu reproduces as text.
    for (auto const& ecu : ecus) ecuList.push_back(ecu.render(true));
    document["snapshot"] = std::move(snapshot);
    return document;
}

}  // namespace karv::app
