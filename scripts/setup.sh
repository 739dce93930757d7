#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing
# when every one of them is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libpugixml-dev libcurl4-openssl-dev
  libncurses-dev zlib1g-dev libusb-1.0-0-dev libavahi-compat-libdnssd-dev
  python3-can python3-scapy python3-lz4 socat openssl umockdev tmux
  tshark can-utils iproute2 clang libclang-rt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
