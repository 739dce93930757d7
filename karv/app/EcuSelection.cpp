/*
 * Turns a request's ECU selector into exactly one loaded ECU, and reads an owner process id from
 * JSON. selectRuntimeEcu validates the name, an optional protocol and an optional request id, then
 * filters runtimeEcus(runtime) by all three, reporting failure through the code, message and
 * details out-parameters. parseOwnerPid maps null, zero and empty text to no owner and accepts ids
 * only up to the largest positive pid_t.
 */
#include "karv/app/EcuSelection.h"

#include "karv/app/ServiceOptions.h"

namespace karv::app {

using nlohmann::json;

std::optional<RuntimeEcuInfo> selectRuntimeEcu(const LoadedRuntime* runtime, const json& params, std::string& code,
                                               std::string& message, json& details) {
    // Sets only code and message; details are assigned just for the not-found and ambiguous cases
    // and otherwise stay as the caller passed them.
    auto fail = [&](const char* failCode, std::string failMessage) -> std::optional<RuntimeEcuInfo> {
        code = failCode;
        message = std::move(failMessage);
        return std::nullopt;
    };
    if (runtime == nullptr) return fail("E_CONSTRAINT", "runtime is not running");
    std::string badKey;
    std::optional<std::string> name = stringOption(params, {"ecu", "name", "ecu_name", "ecu_id"}, badKey);
    // A name key of the wrong type is reported by that key before the emptiness check runs.
    if (!badKey.empty()) return fail("E_OP_INVALID", badKey + " must be a string");
    if (!name || name->empty()) return fail("E_OP_INVALID", "ecu must be a non-empty string");
    // The protocol is taken lower-cased as it is read, from its own key or
    // from a "protocol:" prefix of the name; an empty one counts as none.
    std::optional<std::string> protocol;
    if (auto given = stringOption(params, {"protocol", "kind"}, badKey); given && !given->empty()) {
        protocol = lowerAscii(std::move(*given));
    }
    if (!badKey.empty()) return fail("E_OP_INVALID", badKey + " must be a string");
    // Example: name "KWP:Engine" with no protocol key gives protocol "kwp" and name "Engine". Only
    // the first colon splits, and a non-empty protocol key suppresses the split, so any colon
    // stays in the name.
    if (!protocol) {
        const size_t colon = name->find(':');
        if (colon != std::string::npos) {
            protocol = lowerAscii(name->substr(0, colon));
            *name = name->substr(colon + 1);
        }
    }
    // Checked after lower-casing, so "UDS" and "Obd2" are accepted.
    if (protocol && *protocol != "uds" && *protocol != "kwp" && *protocol != "obd2") {
        return fail("E_OP_INVALID", "protocol must be one of: uds, kwp, obd2");
    }
    std::optional<uint32_t> requestId;
    // A null value counts as absent; "requestId" is read only when "request_id" is missing or
    // null, and the first key read is final.
    for (const char* key : {"request_id", "requestId"}) {
        const auto it = params.is_object() ? params.find(key) : params.end();
        if (!params.is_object() || it == params.end() || it->is_null()) continue;
        requestId = parseUnsignedOption(*it);
        if (!requestId) return fail("E_OP_INVALID", std::string(key) + " must be an unsigned integer or hex string");
        break;
    }
    std::vector<RuntimeEcuInfo> matches;
    // The name must match exactly, case included; protocol and request id narrow the matches only
    // when given.
    for (const RuntimeEcuInfo& ecu : runtimeEcus(runtime)) {
        if (ecu.name != *name) continue;
        if (protocol && ecu.protocol != *protocol) continue;
        if (requestId && ecu.requestId != *requestId) continue;
        matches.push_back(ecu);
    }
    if (matches.empty()) {
        details = {{"ecu", *name}};
        if (protocol) details["protocol"] = *protocol;
        if (requestId) details["request_id"] = *requestId;
        return fail("E_OP_TARGET_NOT_FOUND", "ECU not found");
    }
    // Each candidate is listed with its protocol and both ids, so the caller can add the key that
    // picks one.
    if (matches.size() > 1) {
        json list = json::array();
        for (const RuntimeEcuInfo& ecu : matches) {
            list.push_back({{"name", ecu.name},
                            {"protocol", ecu.protocol},
                            {"request_id", ecu.requestId},
                            {"reply_id", ecu.replyId}});
        }
        details = {{"ecu", *name}, {"matches", std::move(list)}};
        return fail("E_OP_INVALID", "ECU selector is ambiguous; include protocol or request_id");
    }
    return matches.front();
}

namespace {

// The largest positive pid_t: a larger id would reach kill() as a negative
// number, which names a process group or every process.
constexpr uint32_t kLargestProcessId = 2147483647;

}  // namespace

// Any JSON type other than null, integer or string returns false and leaves ownerPid untouched.
bool parseOwnerPid(const json& value, std::optional<uint32_t>& ownerPid) {
    if (value.is_null()) {
        ownerPid.reset();
        return true;
    }
    if (value.is_number_integer()) {
        // Zero clears the owner whether the JSON integer is stored signed or unsigned.
        if (value.is_number_unsigned() ? value.get<uint64_t>() == 0 : value.get<int64_t>() == 0) {
            ownerPid.reset();
            return true;
        }
        const std::optional<uint32_t> id = parseUnsignedOption(value);
        // Example: 2147483648 is refused, while 2147483647 is accepted.
        if (!id || *id > kLargestProcessId) return false;
        ownerPid = *id;
        return true;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text == "0") {
            ownerPid.reset();
            return true;
        }
        const std::optional<uint32_t> id = parseUnsignedOption(value);
        // Text other than "" and "0" that still parses to zero is refused rather than clearing the
        // owner.
        if (!id || *id == 0 || *id > kLargestProcessId) return false;
        ownerPid = *id;
        return true;
    }
    return false;
}

}  // namespace karv::app
