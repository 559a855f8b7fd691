#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build, then
# AddressSanitizer+UndefinedBehaviorSanitizer, the fuzz targets, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVALE_CONTEXT=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs"
}
mkdir -p build build-asan build-tsan

echo "== normal build"
build build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
bash scripts/check-install.sh build  # install into a prefix, the Debian package

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DBRISVALE_SANITIZE=address -DBRISVALE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE 'speech|context-bench'

echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/fuzz.sh "${BRISVALE_FUZZ_SECONDS:-60}"

echo "== ThreadSanitizer"
build build-tsan -DBRISVALE_SANITIZE=thread -DBRISVALE_BENCH=OFF -DBRISVALE_CONTEXT=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -L 'unit|threads'
