#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the gateway need.
# Idempotent: installs only what is missing. Run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config libgtest-dev libgmock-dev
  # peers and clients used by the tests and the demo
  curl python3
  # the FTP, POP3 and IRC proxy tests: a real FTP server and client, and an IRC server
  python3-pyftpdlib lftp ngircd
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

# The tests start their own IRC server on loopback port 6667; a system one started by the
# package would hold that port.
if command -v ngircd >/dev/null; then
  (service ngircd stop || systemctl stop ngircd) >/dev/null 2>&1 || true
fi
