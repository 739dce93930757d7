#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (build/fuzz) and runs one of them.
#   scripts/fuzz.sh TARGET [SECONDS] [more libFuzzer options, e.g. -jobs=2 -workers=2]
# TARGET: FuzzBundleLoader, FuzzISOTP or FuzzVehicleBus. The corpus grows in
# build/fuzz/corpus/TARGET; seeds are written to build/fuzz/seeds/TARGET.
# Findings (crash-*, timeout-*, oom-*) land in build/fuzz/findings/TARGET.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options]}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
build=$root/build/fuzz

# Optimised, but with assertions kept.
cmake -S "$root" -B "$build" -G Ninja -DKARV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DKARV_SANITIZE=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
ninja -C "$build" -j3 "$target"

corpus=$build/corpus/$target
seeds=$build/seeds/$target
findings=$build/findings/$target
mkdir -p "$corpus" "$seeds" "$findings"

# A bundle input: the vehicle text, then NUL-separated file name and content pairs.
bundle() {
    local out=$1 vehicle=$2
    shift 2
    { cat "$vehicle"; for file in "$@"; do printf '\0%s\0' "${file#*=}"; cat "${file%%=*}"; done; } >"$out"
}

case $target in
FuzzBundleLoader)
    demo=$root/examples/demo-vehicle
    fixtures=$root/tests/spec/fixtures
    bundle "$seeds/demo" "$demo/vehicle.json" \
        "$demo/ecus/engine-uds.json=ecus/engine-uds.json" \
        "$demo/ecus/engine-obd2.json=ecus/engine-obd2.json" \
        "$demo/ecus/transmission-kwp.json=ecus/transmission-kwp.json"
    bundle "$seeds/fixture" "$fixtures/vehicle.json" \
        "$fixtures/ecus/gateway_uds.json=ecus/gateway_uds.json" \
        "$fixtures/ecus/engine_obd2.json=ecus/engine_obd2.json" \
        "$fixtures/ecus/gearbox_kwp.json=ecus/gearbox_kwp.json"
    for single in "$root/examples/single-ecu-obd2.json" "$fixtures/engine.json" "$demo"/ecus/*.json "$fixtures"/ecus/*.json; do
        cp "$single" "$seeds/single-$(basename "$single")"
    done
    maxlen=16384
    ;;
FuzzVehicleBus)
    # First byte: the vehicle (0-3 demo: classic, CAN FD, address bytes, both;
    # 4 fixture on TP2.0, 5 fixture, 6 fixture on CAN FD); then operations.
    requests='\x41\x02\x10\x03\x41\x03\x22\xF1\x90\x41\x02\x27\x01\x80\x40\x44\x02\x1A\x90\x40\x02\x01\x00\x42\x02\x09\x02\xa0\x10\x00\x61\x03\x19\x02\xFF\x80\xFF'
    for vehicle in 0 1 2 3 5 6; do
        printf '%b' "\\x0$vehicle$requests" >"$seeds/requests-$vehicle"
    done
    # Flow control, a clock step, then a long request (a write of 300 bytes).
    printf '%b' '\x00\x41\x03\x22\xF1\x87\xA1\x00\x00\x80\x20\x61\x01\x2C\x2E\xF1\x98\xA5' >"$seeds/long-0"
    # TP2.0: channel set-up, parameters, a request, acknowledgement and disconnect.
    printf '%b' '\x04\x04\x07\x02\xC0\x00\x10\x00\x03\x01\x05\x06\xA0\x0F\x8A\xFF\x32\xFF\x05\x05\x10\x00\x02\x1A\x9B\x80\x20\x05\x01\xB1\x05\x01\xA8' >"$seeds/tp20-4"
    maxlen=8192
    ;;
FuzzISOTP)
    printf '%b' '\x01\x37\x45\x30\x23\x30\x32\x31\x30\x30\x33\x00\x00\x10\x14\x00' >"$seeds/text"
    maxlen=4096
    ;;
*)
    echo "unknown fuzz target: $target" >&2
    exit 2
    ;;
esac

cd "$findings"
exec "$build/tests/fuzz/$target" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=1 \
    -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len="$maxlen" -print_final_stats=1 "$@"
