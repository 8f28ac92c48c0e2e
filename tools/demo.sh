#!/usr/bin/env bash
# Installs what is missing, builds torvane and starts it in the foreground on the example
# configuration, together with a small local web site on port 8000. Try it from another
# terminal:
#   curl http://127.0.0.1:8081/                                  (mapped TCP link)
#   curl -x http://127.0.0.1:8080 http://127.0.0.1:8000/         (WWW proxy)
#   curl --socks4 127.0.0.1:1080 http://127.0.0.1:8000/          (SOCKS4)
#   telnet 127.0.0.1 2323, then type: 127.0.0.1 8000             (Telnet gateway)
# Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake -S . -B build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target torvane

run=/tmp/torvane-demo
mkdir -p "$run/site"
cp examples/torvane.reg "$run/torvane.reg"
chmod 600 "$run/torvane.reg"
printf '<h1>It works</h1><p>This page came through the Torvane gateway.</p>\n' > "$run/site/index.html"

python3 -m http.server 8000 --bind 127.0.0.1 --directory "$run/site" >/dev/null 2>&1 &
site=$!
trap 'kill $site 2>/dev/null' EXIT

echo "torvane: store $run/torvane.reg"
echo "  mapped link :8081 -> 127.0.0.1:8000   try: curl http://127.0.0.1:8081/"
echo "  WWW proxy   :8080                      try: curl -x http://127.0.0.1:8080 http://127.0.0.1:8000/"
echo "  SOCKS4      :1080                      try: curl --socks4 127.0.0.1:1080 http://127.0.0.1:8000/"
echo "  Telnet      :2323                      try: telnet 127.0.0.1 2323"
./build/torvane --store "$run/torvane.reg"
