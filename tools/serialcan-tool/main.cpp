/*
 * Hands the arguments after the program name to runSerialCanTool and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/serialcan-tool/SerialCanTool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return karv::tools::runSerialCanTool(args, std::cout, std::cerr);
}
