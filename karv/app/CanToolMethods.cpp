// "list_can_interfaces", "can_self_test", "set_owner_pid" and "discover_enet_broker".
#include <exception>

#include "devices/CanSelfTest.h"
#include "karv/app/CanInterfaceInventory.h"
#include "karv/app/ControlRuntime.h"
#include "karv/app/EcuSelection.h"
#include "karv/app/ServiceOptions.h"
#include "net/zeroconf/ENETBrokerDiscovery.h"

namespace karv::app {

using nlohmann::json;

// The listing comes from `canInterfaceLister` when one is set and from the built-in inventory
// otherwise. A missing "probe" reads as false.
std::string ControlRuntime::handleListCanInterfaces(const std::optional<json>& id, const json& params) {
    // A "probe" that is no boolean cannot be read: the request ends as an internal error.
    const bool probe = params.value("probe", false);
    // A set lister replaces the inventory entirely, and the same `probe` flag is handed to it.
    if (canInterfaceLister) return replyText(okResponse(id, canInterfaceLister->listCanInterfaces(probe)));
    return replyText(okResponse(id, listCanInterfacesPayload(probe)));
}

// This handler works in two stages. Without "run", or with "run" false, it only reports the
// self-test modes for the selector. With "run" true it also needs "mode" and "bitrate", and it
// runs the test unless the CAN side is busy.
std::string ControlRuntime::handleCanSelfTest(const std::optional<json>& id, const json& params) {
    const auto interfaceName = params.find("interface");
    const auto run = params.find("run");
    // "interface" must be a non-empty string. "run" may be left out, but if present it must be a
    // boolean; for example, "run": "yes" is refused.
    if (interfaceName == params.end() || !interfaceName->is_string() ||
        interfaceName->get_ref<const std::string&>().empty() || (run != params.end() && !run->is_boolean())) {
        return replyText(errorResponse(id, "E_OP_INVALID", "CAN self-test requires an interface and a boolean run flag"));
    }
    const std::string selector = interfaceName->get<std::string>();
    // A missing "run" counts as false, so {"interface": "x"} returns the modes and starts no test.
    if (run == params.end() || !run->get<bool>()) {
        return replyText(okResponse(id, desktop::canSelfTestModes(selector)));
    }
    const auto mode = params.find("mode");
    const auto bitrate = params.find("bitrate");
    // The bitrate must be an integer from 10000 to 1000000 inclusive. It may be held as signed or
    // unsigned JSON, so each case compares in its own type. For example, 500000 passes, -5 fails,
    // and 250000.5 fails because it is not an integer.
    const bool bitrateOk = bitrate != params.end() && bitrate->is_number_integer() &&
                           (bitrate->is_number_unsigned() ? bitrate->get<uint64_t>() <= 1000000 &&
                                                                bitrate->get<uint64_t>() >= 10000
                                                          : bitrate->get<int64_t>() >= 10000 &&
                                                                bitrate->get<int64_t>() <= 1000000);
    if (mode == params.end() || !mode->is_string() || !bitrateOk) {
        return replyText(errorResponse(id, "E_OP_INVALID", "Invalid CAN self-test mode or bitrate"));
    }
    // The adapter may be in use: never test it under a running attachment.
    if (externalCan.attached || externalCan.device || serviceEnabled(currentOptions["services"], "externalCan") ||
        analysisRunning()) {
        // "busy" is sent as a success reply, not an error, so callers must check "state".
        return replyText(okResponse(id, {{"state", "busy"}}));
    }
    // The range check above keeps the bitrate within uint32_t, so the narrowing keeps its value.
    return replyText(
        okResponse(id, desktop::runCanSelfTest(selector, mode->get<std::string>(), bitrate->get<uint32_t>())));
}

std::string ControlRuntime::handleSetOwnerPid(const std::optional<json>& id, const json& params) {
    // An owner id ends the program when that process goes away: only a local
    // peer may name one, since the control API has no authentication.
    if (!currentRequestFromLoopback) {
        return replyText(errorResponse(id, "E_OP_INVALID", "owner_pid can only be set over a loopback connection"));
    }
    // A missing "owner_pid" key is refused; it does not clear the owner.
    const auto value = params.find("owner_pid");
    std::optional<uint32_t> owner;
    if (value == params.end() || !parseOwnerPid(*value, owner)) {
        return replyText(errorResponse(id, "E_OP_INVALID", "owner_pid must be a positive integer or null"));
    }
    // An empty `owner` (the null case) is stored as 0, which stands for "no owner". The reply
    // turns 0 back into null.
    ownerPid.store(owner.value_or(0), std::memory_order_release);
    // The reply reports what the atomic holds after the store, not the parsed value.
    const uint32_t stored = ownerPid.load(std::memory_order_acquire);
    return replyText(okResponse(id, {{"ownerPid", stored == 0 ? json(nullptr) : json(stored)}}));
}

// The request waits until the discovery call returns. Any std::exception becomes
// E_DISCOVERY_FAILED carrying its message.
std::string ControlRuntime::handleDiscoverEnetBroker(const std::optional<json>& id, const json&) {
    try {
        const desktop::ZeroconfDiscoveryResult found = desktop::discoverENETBroker(2000);
        return replyText(okResponse(id, {{"url", found.url}, {"host", found.host}, {"name", found.name}}));
    } catch (const std::exception& e) {
        return replyText(errorResponse(id, "E_DISCOVERY_FAILED", e.what()));
    }
}

}  // namespace karv::app
