/*
 * Entry point; kctl::run handles the arguments and gives the exit status.
 */
#include "kctl/CommandLine.h"

int main(int argc, char** argv) { return kctl::run(argc, argv); }
