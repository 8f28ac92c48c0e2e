#!/usr/bin/env bash
# Installs what is missing, builds torvane and starts it in the foreground on the example
# configuration, together with a small local web site that the example's mapped link
# forwards to. Try it from another terminal:
#   curl http://127.0.0.1:8081/        (a mapped TCP link to the demo site on port 8000)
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
printf '<h1>It works</h1><p>This page came through a Torvane mapped link.</p>\n' > "$run/site/index.html"

python3 -m http.server 8000 --bind 127.0.0.1 --directory "$run/site" >/dev/null 2>&1 &
site=$!
trap 'kill $site 2>/dev/null' EXIT

echo "torvane: store $run/torvane.reg; mapped link 127.0.0.1:8081 -> 127.0.0.1:8000 (try: curl http://127.0.0.1:8081/)"
./build/torvane --store "$run/torvane.reg"
