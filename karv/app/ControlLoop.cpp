// The runtime's periodic work, one turn at a time on the control loop's thread.
#include <exception>

#include "karv/app/ControlRuntime.h"

namespace karv::app {

void ControlRuntime::runControlLoopTurnLocked() {
    {
        std::lock_guard<std::recursive_mutex> lock(bus.mutex);
        bus.serviceDue(clock.seconds());
    }
    pollKLineLocked();
    if (externalCanBackend && externalCan.attached) {
        try {
            externalCanBackend->pump(attachmentBusLocked());
            externalCan.lastError = externalCanBackend->lastError();
        } catch (const std::exception& e) {
            externalCan.lastError = e.what();
        }
    }
    if (elm327.server) elm327.server->pollOnce();
    handOverNodalinkBusHealthLocked();
    pollServiceConnectionLogsLocked();
    pollVehicleDiscoveryLocked();
    pollVehicleAnalysisLocked();
}

}  // namespace karv::app
