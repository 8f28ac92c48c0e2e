#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and once under ThreadSanitizer in a
# clang build that also checks the lock annotations (-Wthread-safety, faults fail the
# build); then runs each fuzz target of the parsers briefly (tools/fuzz.sh runs them longer).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

cmake -S . -B build-asan -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900)

cmake -S . -B build-tsan -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug -DTORVANE_TSAN=ON \
  -DTORVANE_THREAD_SAFETY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tools/tsan.supp" \
  ctest --output-on-failure -j"$jobs" --timeout 1200)
./tools/fuzz.sh --time 5
echo "all tests passed"
