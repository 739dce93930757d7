#include "karv/LoggerService.h"

namespace karv::app {

StandaloneLoggerService::StandaloneLoggerService(VirtualBus& bus, const Clock& clock, const std::string& host,
                                                 uint16_t port)
    : bus(bus), participant(clock, server) {
    server.start(host, port);
    bus.attach(participant);
}

StandaloneLoggerService::~StandaloneLoggerService() {
    bus.detach(participant);
    server.stop();
}

}  // namespace karv::app
