// The result of a run: its report (the status with the request log and the
// observed answers), the vehicle specification and the same vehicle as a
// bundle the control runtime applies or stores.

#include "karv/analysis/VehicleAnalysis.h"

namespace karv {

namespace {

using Json = nlohmann::json;

// Builds the final output of a run as one JSON object with three parts. The report holds the
// status, fixed limitation notes, the request log and every stored sample as an observation. The
// vehicle part is the vehicle document. The bundle embeds that document as a compact JSON string
// together with a copy of the status; limitations picks its wording by whether the run is on CAN.
Json limitations(bool can) {
    return Json::array({
        "Snapshot of observed read responses, not a complete behavioral clone",
        "Default diagnostic sessions only; no security access, writes, routines, resets or DTC clearing",
        "OBD modes 04 (clear) and 08 (actuator control) excluded; additional freeze frames stop at the first missing "
        "or empty frame; mode 05 may be unsupported on CAN",
        can ? "Normal ISO-TP addressing only; nonstandard physical routes must be supplied explicitly"
            : "Functional discovery finds responding ECUs only; gateway routing and functional addresses are "
              "manufacturer-specific",
        can ? "29-bit ECUs are found by the J1939 source addresses they broadcast while the analysis listens; an ECU "
              "that stays silent needs an explicit route"
            : "Silent or protected ECUs need explicit targets or manufacturer access; discovery is not a complete "
              "vehicle inventory",
        "0x22 alone is ambiguous between UDS and KWP; inferred protocol classifications need review",
        "Dynamic behavior and unreadable identifiers are not reconstructed; native emulator defaults require review",
    });
}

}  // namespace

Json VehicleAnalysis::result() const {
    Json report = status();
    report["limitations"] = limitations(transport == "can");
    Json log = Json::array();
    // Log entries leave out the request when it is empty and the latency when it is negative.
    for (const LogEntry& entry : requestLog) {
        Json item = {{"atMs", entry.atMs}, {"id", entry.id}, {"outcome", entry.outcome}};
        if (!entry.request.empty()) item["request"] = bytes(entry.request);
        if (entry.elapsedMs >= 0) item["latencyMs"] = entry.elapsedMs;
        log.push_back(std::move(item));
    }
    report["requestLog"] = std::move(log);
    report["requestLogDropped"] = requestLogDropped;
    Json observations = Json::array();
    // Observations list each route's stored samples; the sample key is already the request as
    // spaced hex text.
    for (const Route& route : routes) {
        for (const auto& [key, sample] : route.samples) {
            observations.push_back({{"requestId", route.requestId},
                                    {"replyId", route.replyId},
                                    {"request", key},
                                    {"response", bytes(sample.response)}});
        }
    }
    report["observations"] = std::move(observations);

    Json vehicleDocument = vehicle();
    // status is taken again instead of copying the report, so the bundle's analysis metadata
    // carries no request log and no observations.
    Json analysisStatus = status();
    analysisStatus["limitations"] = report["limitations"];
    // dump with the strict error handler throws on invalid UTF-8 instead of writing it, and
    // non-ASCII text is kept unescaped.
    Json bundle = {{"format", "karvelo.vehicle_bundle"},
                   {"version", 1},
                   {"vehicle_json", vehicleDocument.dump(-1, ' ', false, Json::error_handler_t::strict)},
                   {"ecu_files", Json::array()},
                   {"metadata", {{"source", {{"kind", "vehicle-analysis"}}}, {"analysis", std::move(analysisStatus)}}}};
    return {{"report", std::move(report)}, {"vehicle", std::move(vehicleDocument)}, {"bundle", std::move(bundle)}};
}

}  // namespace karv
