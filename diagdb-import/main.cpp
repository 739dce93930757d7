/*
 * Hands the arguments after the program name to runDiagdbImport with the standard streams and
 * returns its status once standard output is flushed.
 */
#include <iostream>
#include <string>
#include <vector>

#include "diagdb-import/CommandLine.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const int status = karv::odx::runDiagdbImport(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
