#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (build/fuzz) and runs them.
#   scripts/fuzz.sh TARGET [SECONDS] [more libFuzzer options, e.g. -jobs=2 -workers=2]
#   scripts/fuzz.sh all [SECONDS]
# TARGET: FuzzBundleLoader, FuzzISOTP, FuzzVehicleBus, FuzzGatewayLanes,
# FuzzDoIPStream, FuzzHSFZStream or FuzzGatewayLoopback. The corpus grows in
# build/fuzz/corpus/TARGET; seeds are written to build/fuzz/seeds/TARGET.
# Findings (crash-*, timeout-*, oom-*) land in build/fuzz/findings/TARGET.
# "all" builds every harness and runs each on its seeds alone for SECONDS
# (default 5), so a harness that no longer builds or fails at once is seen;
# it stops at the first harness that fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
targets=(FuzzBundleLoader FuzzISOTP FuzzVehicleBus FuzzGatewayLanes FuzzDoIPStream FuzzHSFZStream FuzzGatewayLoopback)
target=${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS] [libFuzzer options]}
if [ "$target" = all ]; then seconds=${2:-5}; else seconds=${2:-60}; fi
shift $(( $# < 2 ? $# : 2 ))
build=$root/build/fuzz
if [ "$target" = all ]; then build_targets=("${targets[@]}"); else build_targets=("$target"); fi
for known in "${targets[@]}" ""; do
    if [ "$known" = "$target" ] || [ "$target" = all ]; then break; fi
    if [ -z "$known" ]; then echo "unknown fuzz target: $target" >&2; exit 2; fi
done

# Optimised, but with assertions kept; warnings are errors as in the test build.
cmake -S "$root" -B "$build" -G Ninja -DKARV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DKARV_SANITIZE=OFF \
    -DKARV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
ninja -C "$build" -j"$(nproc)" "${build_targets[@]}"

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

# The network harnesses read their input with FuzzedDataProvider: byte
# strings from the front, numbers and flags from the end, last byte first.
# Byte lists here are hexadecimal words.
escaped() { local b; for b in $*; do printf '\\x%s' "$b"; done; }
reversed() { local out=() b; for b in $*; do out=("$b" "${out[@]}"); done; echo "${out[*]}"; }
count() { set -- $*; echo $#; }
# doip TYPE PAYLOAD...: one DoIP message; hsfz CONTROL [SOURCE TARGET DATA...]: one HSFZ message.
doip() { local type=$1; shift; printf '02 FD %s %s %08X' "${type:0:2}" "${type:2:2}" $# | sed 's/\(..\)\(..\)\(..\)\(..\)$/\1 \2 \3 \4/'; echo " $*"; }
hsfz() { local control=$1; shift; printf '%08X' $(( $# + 2 )) | sed 's/\(..\)/\1 /g'; echo "${control:0:2} ${control:2:2} $*"; }
activation=$(doip 0005 0E 80 00 00 00 00 00)
# reads NAME CONFIG AFTER CHUNK...: CHUNKs in order, each one's length less
# one as two bytes among the numbers, followed by AFTER when it is given.
reads() {
    local name=$1 config=$2 after=$3 front="" numbers=""; shift 3
    for chunk in "$@"; do
        local n; n=$(( $(count "$chunk") - 1 ))
        front+=" $chunk"
        numbers+=" $(printf '%02X %02X' $(( n >> 8 )) $(( n & 0xFF )))${after:+ $after}"
    done
    seed "$name" "$(escaped $front $(reversed $config $numbers))"
}
# stream NAME [CONFIG] READ...: a tester stream handed over in the given
# reads (each at most 2048 bytes), with the bus run after every read.
stream() { local name=$1 config=$2; shift 2; reads "$name" "$config" 01 "$@"; }
# pieces NAME CONFIG PIECE...: a connection's bytes written in the given pieces.
pieces() { local name=$1 config=$2; shift 2; reads "$name" "$config" "" "$@"; }
# lanes NAME FRONT NUMBERS: a lane script; NUMBERS in the order they are read.
lanes() { seed "$1" "$(escaped $2 $(reversed $3))"; }

# Writes the seeds of harness $1 to $seeds and sets maxlen (and timeout,
# when inputs of the harness wait for real sockets).
write_seeds() {
    timeout=1
    case $1 in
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
    FuzzGatewayLanes)
        # Physical request, the ECU's single-frame answer, collect, check.
        lanes physical "05 62 22 22 41 42 00 00" \
            "00 00  00 00 00 03 FF FF FF FF 22  01 00 08 08 01  02 00 64  05"
        # A bus that answers first frames at once: a long request, reply routes,
        # a functional request with its answer, collect, clear.
        lanes functional "02 7E 00 00 00 00 00 00" \
            "01 00  00 01 01 28 FF FF FF FF 2E  02 03 E8  04 01 00 00  00 02 03 02 FF FF FF FF 3E \
             01 00 08 08 01  02 00 32  03  06"
        maxlen=4096
        ;;
    FuzzDoIPStream)
        # First byte (taken from the end): bit 0 the configured tester, bit 1 the
        # configured targets.
        stream activate-read 00 "$activation $(doip 8001 0E 80 07 E0 22 F1 90)"
        stream split-reads 03 "$activation" "$(doip 8001 0E 80 07 E1 1A 90)" "$(doip 8001 0E 80 E4 00 01 00)"
        stream refused 01 "$(doip 0005 0E 81 00 00 00 00 00) $(doip 8001 0E 81 07 E0 3E 00) $(doip 0008 0E 80)"
        stream unknown-target 02 "$activation $(doip 8001 0E 80 07 E5 22 F1 90) $(doip 0000 00)"
        maxlen=8192
        ;;
    FuzzHSFZStream)
        stream read "" "$(hsfz 0001 F4 12 22 F1 90)"
        stream split-reads "" "$(hsfz 0001 F4 12 10 03)" "$(hsfz 0001 F4 18 22 F1 90) $(hsfz 0001 F4 DF 3E 80)"
        stream other-controls "" "$(hsfz 0012 F4 12) $(hsfz 0011) $(hsfz 0001 F4 12 22 F1 90)"
        maxlen=8192
        ;;
    FuzzGatewayLoopback)
        # First byte (taken from the end): bit 0 HSFZ instead of DoIP, bit 1 the
        # configured tester, bit 2 the configured targets.
        pieces doip-read 00 "$activation $(doip 8001 0E 80 07 E0 22 F1 90)"
        pieces doip-pieces 06 "$activation" "$(doip 8001 0E 80 07 E1 1A 90) $(doip 0004)"
        pieces hsfz-read 01 "$(hsfz 0001 F4 12 22 F1 90)" "$(hsfz 0001 F4 18 10 03)"
        pieces identification 00 "02 FD 00 01 00 00 00 00"
        maxlen=4096
        timeout=20
        ;;
    esac
}

run() {
    local name=$1 corpus=$2
    seeds=$build/seeds/$name
    findings=$build/findings/$name
    mkdir -p "$corpus" "$seeds" "$findings"
    write_seeds "$name"
    local binary=$build/tests/fuzz/$name
    [ -x "$binary" ] || binary=$build/tests/fuzz/net/$name
    (cd "$findings" && "$binary" "$corpus" "$seeds" -max_total_time="$seconds" -timeout="$timeout" \
        -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len="$maxlen" -print_final_stats=1 "${@:3}")
}

if [ "$target" != all ]; then
    run "$target" "$build/corpus/$target" "$@"
    exit
fi
for name in "${targets[@]}"; do
    # A corpus of this run alone, so every harness gets its seconds on its seeds.
    rm -rf "$build/smoke/$name"
    echo "== $name: $seconds s on its seeds"
    run "$name" "$build/smoke/$name" "$@" 2>"$build/smoke-$name.log" || {
        tail -n 60 "$build/smoke-$name.log" >&2
        echo "fuzz harness $name failed; its output is in $build/smoke-$name.log" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^Done' "$build/smoke-$name.log" || true
done
