#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace karv::tools {

// serialcan-tool: lists OpenPort 2.0 serial devices, dumps and sends classic
// CAN frames and drives a raw K-Line channel. `args` are the program's
// arguments after its name; text output goes to `out`, messages to `err`.
// Installs the SIGINT/SIGTERM handler that ends the dump loops. Returns the
// exit status.
int runSerialCanTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace karv::tools
