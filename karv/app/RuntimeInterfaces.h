#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/CANBusHealth.h"
#include "model/Clock.h"
#include "model/TimedResponse.h"
#include "spec/KLineEndpoint.h"

namespace karv {
class VirtualBus;
}

namespace karv::desktop {
class ICanDevice;
struct CanOpenOptions;
}  // namespace karv::desktop

namespace karv::control {

// How one external CAN attachment is opened.
struct ExternalCanAttachOptions {
    bool canFd = false;
    uint32_t bitrate = 500000;
    uint32_t dataBitrate = 2000000;
    bool listenOnly = false;
    std::optional<bool> termination;
    bool receiveAll = false;
};

}  // namespace karv::control

namespace karv {

// One answer handed to the on-board K-Line adapter.
struct KLineResponse {
    uint8_t sourceAddress = 0;
    std::vector<uint8_t> payload;
    uint32_t delayMs = 0;
};

}  // namespace karv

namespace karv::app {

// Opens an external CAN adapter by selector; empty result with the reason in `error`.
using CanDeviceFactory = std::function<std::unique_ptr<desktop::ICanDevice>(
    const std::string& selector, const desktop::CanOpenOptions& options, std::string& error)>;

// Objects an embedding program may hand the runtime in place of built-in
// behaviour. This system supplies none of them; tests supply fakes.

// Stores preset document texts by name.
class PresetStore {
public:
    virtual ~PresetStore() = default;
    virtual std::vector<std::string> list(std::string& error) = 0;
    virtual std::optional<std::string> load(const std::string& name, std::string& error) = 0;
    virtual bool save(const std::string& name, const std::string& text, std::string& error) = 0;
    virtual bool remove(const std::string& name, std::string& error) = 0;
};

// Answers "list_can_interfaces" in place of the built-in inventory.
class CanInterfaceLister {
public:
    virtual ~CanInterfaceLister() = default;
    virtual nlohmann::json listCanInterfaces(bool probe) = 0;
};

// Does the whole external CAN attachment in place of device, bridge and receive thread.
class ExternalCanBackend {
public:
    virtual ~ExternalCanBackend() = default;
    virtual bool attach(const std::string& selector, const control::ExternalCanAttachOptions& options,
                        VirtualBus& bus, std::string& error) = 0;
    virtual void detach(VirtualBus& bus) = 0;
    // Periodic work, once per control-loop turn while attached.
    virtual void pump(VirtualBus& bus) = 0;
    // The adapter's controller health, reported in place of a device's; a
    // backend that knows none keeps the empty record.
    virtual CANBusHealth busHealth() const { return CANBusHealth{}; }
    virtual bool isAttached() const = 0;
    virtual std::string lastError() const = 0;
};

// One message read from the on-board K-Line adapter: kind 1 is a request to
// answer, any other kind a link event.
struct KLineMessage {
    uint32_t kind = 3;
    uint32_t firstTag = 0;
    uint32_t secondTag = 0;
    std::vector<uint8_t> payload;
    uint8_t targetAddress = 0x33;
    bool functional = true;
};

// The on-board K-Line adapter through which the "externalKLine" service
// serves a real K-Line.
class KLineAdapter {
public:
    virtual ~KLineAdapter() = default;
    // Busy with something else: the control loop does not read it this turn.
    virtual bool busy() const = 0;
    // The link is up and may be read.
    virtual bool linkReady() const = 0;
    virtual bool open(KLineEndpoint endpoint, const Clock& clock, std::string& error) = 0;
    // Whether an open link may be kept across a vehicle reload with the same link settings.
    virtual bool canKeepLink() const = 0;
    virtual bool update(KLineEndpoint endpoint, std::string& error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // False when no message is waiting.
    virtual bool read(KLineMessage& message) = 0;
    virtual bool write(uint32_t firstTag, uint32_t secondTag, const std::vector<KLineResponse>& responses,
                       std::string& error) = 0;
    // The adapter's own figures, merged into the "externalKLine" status entry.
    // Called on a control connection's thread without the runtime mutex.
    virtual nlohmann::json status() const { return nlohmann::json::object(); }
};

}  // namespace karv::app
