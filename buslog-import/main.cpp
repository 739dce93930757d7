/*
 * Hands the arguments after the program name and both console streams to the importer.
 */
#include <iostream>
#include <string>
#include <vector>

#include "buslog-import/ImportProgram.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return karv::canlog::runBuslogImport(args, std::cout, std::cerr);
}
