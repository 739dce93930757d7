#!/usr/bin/env bash
# Installs what is missing, builds karv and runs it on the bundled example
# vehicle: an OBD-II supported-PID request on the functional identifier, a UDS
# VIN read (with the tester's flow control), a delayed UDS read answered after
# a response-pending, and a KWP2000 identification read. Prints the bus trace.
# Extra arguments go to karv (for example --can-log /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target karv
exec "$BUILD_DIR/karv/karv" --vehicle examples/demo-vehicle/vehicle.json \
  --request 7DF#0201000000000000 \
  --request 7E0#0322F19000000000 --request 7E0#3000000000000000 \
  --request 7E0#0322D10000000000 \
  --request 7E1#021A970000000000 --request 7E1#3000000000000000 \
  "$@"
