/*
 * Hands the arguments after the program name to runUsbCanTool and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/usbcan-tool/UsbCanTool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return karv::tools::runUsbCanTool(args, std::cout, std::cerr);
}
