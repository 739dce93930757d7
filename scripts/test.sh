#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and the release configuration
# (warnings as errors: GCC reports some warnings only when it optimises, and
# not under the sanitizers), runs every test, then builds every fuzz harness
# with clang and runs each a few seconds on its seeds.
# Extra arguments go to ctest; KARV_TESTS_ONLY=1 skips the release build and
# the fuzz harnesses.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/test}
RELEASE_BUILD_DIR=${RELEASE_BUILD_DIR:-build/release-werror}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARV_SANITIZE=ON -DKARV_WERROR=ON
cmake --build "$BUILD_DIR"
if [ "${KARV_TESTS_ONLY:-0}" != 1 ]; then
  cmake -S . -B "$RELEASE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARV_WERROR=ON
  cmake --build "$RELEASE_BUILD_DIR"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
if [ "${KARV_TESTS_ONLY:-0}" != 1 ]; then
  ./scripts/fuzz.sh all 5
fi
