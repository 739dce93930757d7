#include <stdexcept>

#include "buslog-import/ImportProgram.h"

namespace karv::canlog {

void addGeneratedVehicle(nlohmann::json&, const ImportCommandLine&, const MergedAnalysis&) {
    throw std::runtime_error("vehicle generation is not available in this build of buslog-import");
}

}  // namespace karv::canlog
