#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a bounded time, starting from the corpus kept in fuzz/corpus/TARGET.
#
#   tools/fuzz.sh [--time SECONDS] [--merge] [TARGET...]
#
# --time   seconds per target (default 10; the test command uses a few).
# --merge  afterwards, merges what each run found into fuzz/corpus/TARGET, keeping only the
#          inputs that add coverage, so that the corpus in the repository grows but stays small.
# A crash stops the script with the fuzzer's report; the input is saved beside the build as
# build-fuzz/crash-TARGET-*.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
merge=0
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    -*) echo "usage: tools/fuzz.sh [--time SECONDS] [--merge] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  targets=(www_head ftp_line pop3_line irc_line telnet_line socks4_request realaudio_records store_file dns_datagram
           dns_tcp socks5_request socks5_udp www_connect console_body)
fi

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTORVANE_FUZZ=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets

for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  work="build-fuzz/corpus/$t"
  mkdir -p "$seeds" "$work"
  echo "fuzzing $t for ${seconds}s"
  # New inputs go to the work folder; the kept corpus is only read.
  log="build-fuzz/fuzz-$t.log"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    "build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/crash-$t-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz target $t failed; the input is in build-fuzz/crash-$t-*" >&2
    exit 1
  fi
  # The last coverage line and the run's figures.
  grep -E "^#[0-9]+" "$log" | tail -n 1 || true
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" || true
  if ((merge)); then
    "build-fuzz/fuzz_$t" -merge=1 -max_len=4096 "$seeds" "$work" >/dev/null 2>&1
  fi
done
echo "fuzz targets passed"
