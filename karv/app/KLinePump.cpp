// Requests from the on-board K-Line adapter to the vehicle's K-Line endpoint
// and its answers back. Filled in by the reporting side of the control API.
#include "karv/app/ControlRuntime.h"

namespace karv::app {

void ControlRuntime::pollKLineLocked() {}

}  // namespace karv::app
