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

# Tester traffic (tests/fuzz/FuzzTraffic.h). msg I BYTES...: an ISO-TP
# request on listened identifier I; raw I BYTES...: one classic frame; step B:
# a clock step.
msg() { local i=$1; shift; printf '\\x%02x\\x%02x' $((0x40 | i)) $#; printf '\\x%s' "$@"; }
raw() { local i=$1; shift; printf '\\x%02x\\x%02x' "$i" $#; printf '\\x%s' "$@"; }
step() { printf '\\x80\\x%s' "$1"; }
seed() { local out=$1; shift; printf '%b' "$*" >"$seeds/$out"; }
# Demo identifiers: 0 and 2 functional 0x7DF, 1 and 3 engine 0x7E0, 4 gearbox 0x7E1.
uds="$(msg 1 10 03)$(msg 1 27 01)$(msg 1 27 02 C5 83 EE 1B)$(msg 1 31 01 02 03)$(msg 1 31 03 02 03)"
uds+="$(msg 1 23 44 00 08 00 00 00 10)$(msg 1 3D 44 00 08 00 00 00 00 00 02 AA BB)$(msg 1 2E F1 98 41 42)"
uds+="$(msg 1 2C 01 F2 00 F1 90 01 04)$(msg 1 22 F2 00 F4 0C)$(msg 1 2A 01 00)$(msg 1 22 D1 00)$(step 40)"
uds+="$(msg 1 10 02)$(msg 1 34 00 44 00 08 00 00 00 01 00 00)$(msg 1 36 01 11 22 33)$(msg 1 37)"
uds+="$(msg 1 35 00 44 00 08 00 00 00 01 00 00)$(msg 1 36 01)$(msg 1 37)$(msg 1 19 02 FF)$(msg 1 19 0A)"
uds+="$(msg 1 14 FF FF FF)$(msg 1 85 02)$(msg 1 28 00 01)$(msg 1 3E 80)$(msg 1 11 01)$(step FF)"
kwp="$(msg 4 10 89)$(msg 4 1A 80)$(msg 4 1A 90)$(msg 4 21 01)$(msg 4 21 01)$(msg 4 18 00 FF 00)$(msg 4 17 07 15)"
kwp+="$(msg 4 14 FF 00)$(msg 4 27 01)$(msg 4 3E)$(msg 4 31 01)$(msg 4 22 00 01)$(msg 4 2C F0 01 01 01 02)$(step 40)"
obd="$(msg 0 01 00)$(msg 0 01 0C)$(msg 1 01 04 05 0C)$(msg 0 02 02 00)$(msg 0 03)$(msg 0 07)$(msg 0 09 02)"
obd+="$(msg 0 0A)$(msg 0 09 00)$(msg 0 04)$(step 30)$(msg 0 01 05 11)"

# Fixture identifiers: 0 and 2 functional 0x7DF, 1 gateway 0x710, 3 engine
# 0x7E0, 4 and 5 gearbox (0x200, or on TP2.0 set-up 0x300 and channel 0x740).
fixture="$(msg 1 31 01 FF 00)$(msg 1 27 01)$(msg 1 27 02 33 44)$(msg 1 23 22 10 00 00 10)$(msg 1 22 F1 90)"
fixture+="$(msg 1 10 03)$(msg 1 31 01 02 03)$(msg 4 10 89)$(msg 4 21 01)$(msg 4 1A 9B)$(msg 0 01 0C)$(step 30)"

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
    { cat "$seeds/demo"; printf '\0'; printf '%b' "$uds$kwp$obd"; } >"$seeds/demo-traffic"
    { cat "$seeds/fixture"; printf '\0'; printf '%b' "$fixture"; } >"$seeds/fixture-traffic"
    for single in "$root/examples/single-ecu-obd2.json" "$fixtures/engine.json" "$demo"/ecus/*.json "$fixtures"/ecus/*.json; do
        cp "$single" "$seeds/single-$(basename "$single")"
    done
    maxlen=16384
    ;;
FuzzVehicleBus)
    # First byte: the vehicle (0-3 demo: classic, CAN FD, address bytes, both;
    # 4 fixture on TP2.0, 5 fixture, 6 fixture on CAN FD); then operations.
    for vehicle in 0 1 2 3; do
        seed "uds-$vehicle" "\\x0$vehicle$uds"
        seed "kwp-$vehicle" "\\x0$vehicle$kwp"
        seed "obd-$vehicle" "\\x0$vehicle$obd"
    done
    for vehicle in 5 6; do
        seed "fixture-$vehicle" "\\x0$vehicle$fixture"
    done
    # Flow control held back for a long answer, a clock step, then a long
    # request (a write of 300 bytes).
    seed long-0 "\\x00$(msg 1 22 F1 87 F1 8C F1 90)\\xA1\\x00\\x00$(step 20)\\x61\\x01\\x2C\\x2E\\xF1\\x98\\xA5"
    # TP2.0: channel set-up, parameters, requests, acknowledgements and disconnect.
    tp20="$(raw 4 02 C0 00 10 00 03 01)$(raw 5 A0 0F 8A FF 32 FF)$(raw 5 10 00 02 1A 9B)$(raw 5 B1)$(step 20)"
    tp20+="$(raw 5 11 00 02 21 01)$(raw 5 B2)$(raw 5 22 00 05 2E 00 01 41)$(raw 5 13 42)$(raw 5 A3)$(raw 5 A8)"
    seed tp20-4 "\\x04$tp20"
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
