#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace karv::tools {

// usbcan-tool: lists Rusoku TouCAN adapters, dumps and sends classic CAN
// frames and runs a loopback test on the first attached one. `args` are the
// program's arguments after its name; text output goes to `out`, messages to
// `err`. Installs the SIGINT/SIGTERM handler that ends the dump and loopback
// loops. Returns the exit status.
int runUsbCanTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace karv::tools
