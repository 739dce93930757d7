#!/usr/bin/env bash
# Installs what is missing, builds the ThreadSanitizer configuration (warnings
# as errors) and runs the suites whose code runs on many threads: the control
# server and runtime (test_karv_app), the gateway servers (test_net), kctl
# (test_kctl) and the external CAN adapters (test_devices), with the karv and
# kctl programs they start. Extra arguments go to ctest (-R ControlServer,
# --repeat until-fail:10, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/tsan}
SUITES=(test_karv_app test_net test_kctl test_devices)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARV_TSAN=ON -DKARV_WERROR=ON
cmake --build "$BUILD_DIR" --target "${SUITES[@]}"

# Every process writes its reports here, the programs a test starts too: a
# test may stop those with SIGKILL or read only their first lines, so their
# exit status alone would let a race pass unseen.
reports=$(realpath -m "$BUILD_DIR")/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/race${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# Left out: ControlServer.SequentialConnectionsLeaveTheMemoryMapFlat counts
# karv's memory maps to find leaked thread stacks. ThreadSanitizer's allocator
# maps a region of its own for every size class the heap comes to use, so the
# count grows by about ten on the first few hundred connections before it
# stays flat, which the test cannot tell from a leak. The test build runs it.
labels="^($(IFS='|'; echo "${SUITES[*]}"))\$"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -L "$labels" \
    -E '^ControlServer\.SequentialConnectionsLeaveTheMemoryMapFlat$' "$@" || status=$?

shopt -s nullglob
found=("$reports"/race.*)
if [ ${#found[@]} -gt 0 ]; then
    cat "${found[@]}"
    echo "ThreadSanitizer reports in ${#found[@]} process(es), kept in $reports" >&2
    exit 1
fi
exit "$status"
