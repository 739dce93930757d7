#!/usr/bin/env bash
# The checks the test command leaves out to stay within CI's time on two
# cores: builds the release configuration (tests and benchmarks included)
# with warnings as errors, since GCC reports some warnings only when it
# optimises fully and not under the sanitizers of the test build, then
# builds every fuzz harness with clang and runs each a few seconds on its
# seeds (scripts/fuzz.sh all).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/release-werror}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARV_WERROR=ON
cmake --build "$BUILD_DIR"
./scripts/fuzz.sh all "${1:-5}"
