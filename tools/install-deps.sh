#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the gateway need.
# Idempotent: installs only what is missing. Run as root.
set -euo pipefail

packages=(
  # build, and the Debian package (dpkg-shlibdeps finds its dependencies)
  g++ cmake make pkg-config libgtest-dev libgmock-dev dpkg-dev
  # the SOCKS port's password hashes (yescrypt, as the system's own)
  libcrypt-dev
  # the HTTPS tunnel tests make their certificate with openssl
  openssl
  # the package test checks the package with lintian
  lintian
  # the fuzz targets of the parsers: clang with libFuzzer and the sanitizers' runtimes
  clang libclang-rt-14-dev
  # peers and clients used by the tests and the demo
  curl python3
  # the FTP, POP3 and IRC proxy tests: a real FTP server and client, and an IRC server
  python3-pyftpdlib lftp ngircd
  # the WWW proxy tests fetch from a real web server
  nginx-light
  # the web console: its HTTP server and JSON, and the browser that its tests drive
  libcpp-httplib-dev nlohmann-json3-dev chromium nodejs
  # the set-up tests: tvsetup on a real terminal, and the installed manual pages
  tmux man-db
  # the DNS server tests query it with dig; the dialler tests bring up a tun link with ip
  bind9-dnsutils iproute2
  # the metrics test checks the console's /metrics text with promtool
  prometheus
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

# playwright-core drives the system's chromium; it is installed from the lock file into the
# test folder, and never downloads a browser of its own.
# Debian's nodejs comes without npm; other builds of nodejs carry their own.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm
fi
browser_tests="$(dirname "$0")/../tests/ui/browser"
if [[ ! -d "$browser_tests/node_modules/playwright-core" ]]; then
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

# The tests start their own IRC and web servers on loopback ports 6667 and 80; system
# ones started by the packages would hold those ports.
for svc in ngircd nginx; do
  (service "$svc" stop || systemctl stop "$svc") >/dev/null 2>&1 || true
done
