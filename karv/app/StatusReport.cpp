// The status payload. The reporting side captures and renders it; until then
// the methods that carry it answer with their own members only.
#include "karv/app/ControlRuntime.h"

namespace karv::app {

nlohmann::json ControlRuntime::buildStatusResult(bool) { return nlohmann::json::object(); }

}  // namespace karv::app
