#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the gateway need.
# Idempotent: installs only what is missing. Run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config libgtest-dev libgmock-dev
  # peers and clients used by the tests and the demo
  curl python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" || {
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  }
fi
