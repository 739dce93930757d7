#pragma once

#include <atomic>

namespace kctl {

// Set only by the signal handler: an interrupt the user asked for, as opposed
// to the interrupt flag the terminal UI raises whenever it is left.
extern std::atomic<bool> signalled;

void signal_handler(int signal);

// The whole kctl program: parse, local work, choice of node, one subcommand.
int run(int argc, char** argv);

}  // namespace kctl
