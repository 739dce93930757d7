/*
 * Builds and tears down the standalone logger service. The constructor starts the server and then
 * attaches the participant to the bus. The destructor works in reverse: it withdraws any Zeroconf
 * record, detaches the participant, and then stops the server.
 */
#include "karv/LoggerService.h"

#include "karv/ConsoleLog.h"
#include "net/zeroconf/ServiceNames.h"

namespace karv::app {

StandaloneLoggerService::StandaloneLoggerService(VirtualBus& bus, const Clock& clock, const std::string& host,
                                                 uint16_t port)
    : bus(bus), participant(clock, server) {
    server.start(host, port);
    bus.attach(participant);
}

StandaloneLoggerService::~StandaloneLoggerService() {
    publisher.reset();
    bus.detach(participant);
    server.stop();
}

void StandaloneLoggerService::publishZeroconf(const std::string& name) {
    const desktop::ZeroconfService record = desktop::nodalinkLoggerRecord(name, boundPort());
    // emplace replaces any earlier publisher in the slot.
    publisher.emplace();
    if (publisher->start(record)) {
        logging::emitConsoleLog(logging::ConsoleLogLevel::Info, "karvelopp",
                                "Karvelo++ Nodalink logger Zeroconf publishing as \"" + record.instanceName + "\"");
        return;
    }
    logging::emitConsoleLog(logging::ConsoleLogLevel::Warning, "karvelopp",
                            "Nodalink logger Zeroconf disabled: " + publisher->lastError());
    publisher.reset();
}

}  // namespace karv::app
