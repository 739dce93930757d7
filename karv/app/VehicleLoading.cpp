/*
 * Loads a vehicle description and its ECU files into a new runtime and swaps it in for the running
 * one. loadRuntimeFromVehiclePath reads the vehicle JSON and each ECU file it lists, relative to
 * the vehicle file's directory, and hands the texts to loadRuntimeFromVehicleBundle. That function
 * builds the new runtime before it touches any state. It then records the bundle's fingerprint,
 * name, texts and metadata, tears the old runtime down through resetRuntimeLocked, and attaches
 * the new ECUs and the network servers to the fresh bus. The HSFZ and DoIP servers get reply
 * routes and diagnostic targets derived from the ECUs' request and reply IDs.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "karv/ConsoleLog.h"
#include "karv/app/ControlRuntime.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/PresetLoader.h"

namespace karv::app {

using logging::ConsoleLogLevel;
using logging::emitConsoleLog;
using nlohmann::json;

namespace {

// Request and reply IDs of one ECU, gathered the same way whatever the protocol, so the route and
// target builders below need only one loop.
struct EcuIds {
    uint32_t request;
    uint32_t reply;
};

// UDS, then KWP2000, then OBD-II ECUs, each in load order.
std::vector<EcuIds> ecuIdsInRouteOrder(const LoadedRuntime& runtime) {
    std::vector<EcuIds> ids;
    for (const UDSECU* ecu : runtime.udsEcus()) ids.push_back({ecu->session.request, ecu->session.reply});
    for (const KWPECU* ecu : runtime.kwpEcus()) ids.push_back({ecu->session.requestId, ecu->session.replyId});
    for (const OBD2ECU* ecu : runtime.obd2Ecus()) ids.push_back({ecu->requestId(), ecu->replyId()});
    return ids;
}

// One FNV-1a step per byte (xor, then multiply), folded into the running value h, which callers
// seed once and pass on through every field.
void hashBytes(uint64_t& h, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
}

// Hashes a length as eight little-endian bytes ahead of the data it counts, so field boundaries
// stay unambiguous: name "ab" with content "c" hashes differently from name "a" with content "bc".
void hashLength(uint64_t& h, uint64_t length) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * i));
    hashBytes(h, bytes, 8);
}

// Binary mode keeps the bytes exactly as stored, so the fingerprint is taken over the file's real
// content. Returns false only when the file cannot be opened.
bool readWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

std::string vehicleNameOf(std::string_view vehicleText) {
    // Non-throwing parse (allow_exceptions false): malformed text gives a discarded value, which
    // is not an object, so the name is empty rather than an error.
    const json vehicle = json::parse(vehicleText, nullptr, false, false);
    if (!vehicle.is_object()) return {};
    const auto it = vehicle.find("name");
    if (it == vehicle.end() || !it->is_string()) return {};
    std::string name = it->get<std::string>();
    // Caps the name at 160 bytes. If byte 160 is a UTF-8 continuation byte (10xxxxxx), the cut
    // steps back to the lead byte, so the character it would split is dropped whole rather than
    // left half-encoded.
    if (name.size() > 160) {
        size_t cut = 160;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

}  // namespace

// Maps each reply ID to its request ID. Because of the route order, a reply ID shared by two ECUs
// keeps the later one: an OBD-II entry overwrites a KWP one, which overwrites a UDS one. A null
// runtime gives empty routes.
ReplyRoutes collectReplyRoutes(const LoadedRuntime* runtime) {
    ReplyRoutes routes;
    if (runtime == nullptr) return routes;
    for (const EcuIds& ids : ecuIdsInRouteOrder(*runtime)) routes[ids.reply] = ids.request;
    return routes;
}

DiagnosticTargets collectDiagnosticTargets(const LoadedRuntime* runtime) {
    DiagnosticTargets targets;
    if (runtime == nullptr) return targets;
    for (const EcuIds& ids : ecuIdsInRouteOrder(*runtime)) {
        // Only request IDs that fit in 16 bits become targets; larger ones, such as 29-bit CAN
        // IDs, are skipped rather than truncated.
        if (ids.request < 0x10000) targets.insert(static_cast<uint16_t>(ids.request));
    }
    return targets;
}

std::string bundleFingerprint(std::string_view vehicleText, const std::vector<BundleFile>& files) {
    uint64_t h = 0x9dee778b4732cb87ull;
    hashLength(h, vehicleText.size());
    hashBytes(h, vehicleText.data(), vehicleText.size());
    // The file count goes in before the files, so moving bytes between the vehicle text and the
    // file list cannot produce the same hash.
    hashLength(h, files.size());
    std::vector<const BundleFile*> sorted;
    for (const BundleFile& file : files) sorted.push_back(&file);
    // Files are hashed in name order, so the same bundle gives the same fingerprint whatever order
    // the files were listed in.
    std::sort(sorted.begin(), sorted.end(), [](const BundleFile* a, const BundleFile* b) { return a->name < b->name; });
    for (const BundleFile* file : sorted) {
        hashLength(h, file->name.size());
        hashBytes(h, file->name.data(), file->name.size());
        hashLength(h, file->content.size());
        hashBytes(h, file->content.data(), file->content.size());
    }
    char hex[17];
    // Sixteen zero-padded hex digits; the 17th byte of the buffer holds the terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("bundle-fnv1a64-v1:") + hex;
}

bool ControlRuntime::loadRuntimeFromVehiclePath(const std::string& path, std::string& error) {
    try {
        std::string vehicleText;
        if (!readWholeFile(path, vehicleText)) {
            error = "failed to open JSON file: " + path;
            return false;
        }
        std::vector<BundleFile> files;
        std::unordered_set<std::string> names;
        // ECU paths in the vehicle JSON are resolved against the vehicle file's directory, not the
        // process's working directory.
        const std::filesystem::path base = std::filesystem::path(path).parent_path();
        json document;
        try {
            // Throwing parse with comments not ignored; here, unlike in vehicleNameOf, bad JSON is
            // reported as an error.
            document = json::parse(vehicleText, nullptr, true, false);
        } catch (const std::exception& e) {
            error = std::string("failed to parse vehicle JSON: ") + e.what();
            return false;
        }
        if (document.is_object() && document.contains("ecus") && document["ecus"].is_array()) {
            for (const json& entry : document["ecus"]) {
                // Entries that are not objects or lack a string path are skipped silently; only an
                // unreadable listed file fails the load.
                if (!entry.is_object()) continue;
                const auto pathValue = entry.find("path");
                if (pathValue == entry.end() || !pathValue->is_string()) continue;
                const std::string name = normalizeBundleFileName(pathValue->get_ref<const std::string&>());
                // Duplicates are detected after normalisation, so two spellings of the same file
                // load it only once.
                if (!names.insert(name).second) continue;
                const std::filesystem::path joined = base / name;
                std::string contents;
                if (!readWholeFile(joined.string(), contents)) {
                    error = "failed to open ECU file: " + joined.string();
                    return false;
                }
                files.push_back(BundleFile{name, std::move(contents)});
            }
        }
        const json metadata = {{"source", {{"kind", "file"}, {"path", path}}}};
        // A null runtimeReplaced tells the bundle loader that this caller does not need to know
        // whether the old runtime was torn down.
        return loadRuntimeFromVehicleBundle(vehicleText, files, metadata, error, nullptr);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool ControlRuntime::loadRuntimeFromVehicleBundle(std::string_view vehicleText, const std::vector<BundleFile>& files,
                                                  const json& metadata, std::string& error, bool* runtimeReplaced) {
    std::unique_ptr<LoadedRuntime> fresh;
    try {
        // The new runtime is built first, so a bundle that fails to load leaves the running
        // runtime and all current* fields untouched.
        fresh = std::make_unique<LoadedRuntime>(PresetLoader::loadVehicleBundle(vehicleText, files, clock));
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    try {
        const std::string fingerprint = bundleFingerprint(vehicleText, files);
        const std::string name = vehicleNameOf(vehicleText);
        // Set before the first state change, so the caller learns of the replacement even if a
        // later step throws after teardown has begun.
        if (runtimeReplaced != nullptr) *runtimeReplaced = true;
        currentBundleFingerprint = fingerprint;
        currentVehicleName = name;
        currentVehicleText = std::string(vehicleText);
        // Skips the copy when the caller passes the stored file list itself.
        if (&files != &currentBundleFiles) currentBundleFiles = files;
        currentBundleMetadata = metadata.is_object() ? metadata : json::object();

        // Evaluated before resetRuntimeLocked, which frees the old loadedRuntime. The K-line link
        // is kept only if the adapter is open and can keep it, and both the old and new runtimes
        // describe the same link.
        bool keepLink = klineAdapter && klineAdapter->isOpen() && klineAdapter->canKeepLink() && loadedRuntime &&
                        loadedRuntime->kline && fresh->kline && loadedRuntime->kline->sameLink(*fresh->kline);
        resetRuntimeLocked(keepLink);
        klineLinkKept = keepLink;

        loadedRuntime = std::move(fresh);
        {
            std::lock_guard<std::recursive_mutex> lock(bus.mutex);
            // Participants are attached under the bus mutex so service threads delivering frames
            // never see a partly attached set of ECUs.
            for (auto& participant : loadedRuntime->participants) bus.attach(*participant);
        }
        const ReplyRoutes routes = collectReplyRoutes(loadedRuntime.get());
        // Lanes are cleared and routes replaced so the server forwards replies only according to
        // the new ECUs' IDs.
        if (hsfz.server) {
            hsfz.server->lanes().clear();
            hsfz.server->setReplyRoutes(routes);
            if (!hsfz.attached) {
                bus.attach(*hsfz.server);
                hsfz.attached = true;
            }
        }
        if (doip.server) {
            doip.server->lanes().clear();
            // DoIP also gets the new runtime's 16-bit request IDs as diagnostic targets, replacing
            // the empty set resetRuntimeLocked gave it.
            doip.server->setDiagnosticTargets(collectDiagnosticTargets(loadedRuntime.get()));
            doip.server->setReplyRoutes(routes);
            if (!doip.attached) {
                bus.attach(*doip.server);
                doip.attached = true;
            }
        }
        if (enet.client && !enet.attached) {
            bus.attach(*enet.client);
            enet.attached = true;
        }
        if (nodalink.server && !nodalink.attached) {
            bus.attach(*nodalink.server);
            nodalink.attached = true;
        }
        attachLoggerParticipantLocked();
        // Counts come from the stored copies, which now equal the loaded bundle.
        emitConsoleLog(ConsoleLogLevel::Info, "runtime",
                       "Runtime loaded from vehicle bundle (" + std::to_string(currentBundleFiles.size()) +
                           " ECU file(s), " + std::to_string(currentVehicleText.size()) + " vehicle JSON bytes)");
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void ControlRuntime::resetRuntimeLocked(bool keepKLineLink) {
    // An analysis ends with the vehicle it ran beside; it stays readable.
    if (vehicleAnalysis) vehicleAnalysis->cancel();
    // Client-side activity stops before the bus is replaced, so it holds no reference into the old
    // bus or ECUs when they are freed.
    diagnosticClient.reset();
    stopExternalCanLocked();
    if (!keepKLineLink) stopKLineLocked();
    {
        // Service threads hand frames to the bus at any moment: with the bus
        // mutex held across both steps, no frame reaches the old ECUs once the
        // bus no longer lists them, and none reaches them while they are freed.
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        VirtualBus fresh;
        bus = std::move(fresh);
        loadedRuntime.reset();
        // A freshly constructed bus has no trace sink, so the sink must be set again or frame
        // tracing would stop after every load.
        bus.setFrameTraceSink(frameTraceSink);
    }
    // Standing adapters and servers are reattached to the new, empty bus. DoIP gets an empty
    // target set until a new runtime supplies one.
    if (elm327.server) bus.attach(elm327.server->adapter);
    if (hsfz.server) {
        hsfz.server->lanes().clear();
        bus.attach(*hsfz.server);
        hsfz.attached = true;
    } else {
        hsfz.attached = false;
    }
    if (doip.server) {
        doip.server->lanes().clear();
        doip.server->setDiagnosticTargets({});
        bus.attach(*doip.server);
        doip.attached = true;
    } else {
        doip.attached = false;
    }
    attachStandingServicesLocked();
}

}  // namespace karv::app
