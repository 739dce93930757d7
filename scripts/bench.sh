#!/usr/bin/env bash
# Builds a release configuration and runs the benchmarks; extra arguments go to
# Google Benchmark (for example --benchmark_filter=ISOTP).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARV_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" --target karv_bench
"$BUILD_DIR/bench/karv_bench" "$@"
