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

# Tests that need sound run once on each kind of audio server installed here
# (PulseAudio, PipeWire); the others run once.
sound='audio-server|speech'
mapfile -t servers < <(bash scripts/audio-server.sh kinds)
((${#servers[@]})) || { echo "no audio server is installed (scripts/setup.sh installs one)"; exit 1; }
# ctest_on_servers DIR LABEL-REGEX-OF-SOUND-TESTS ARGS...: the sound tests of the tree on every server kind.
ctest_on_servers() {
  local dir=$1 labels=$2
  shift 2
  for server in "${servers[@]}"; do
    echo "-- sound tests on $server"
    BRISVALE_AUDIO_SERVER=$server ctest --test-dir "$dir" --output-on-failure -L "$labels" "$@"
  done
}

echo "== normal build"
build build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 -LE "$sound"
ctest_on_servers build "$sound" -j"$jobs" --timeout 600
bash scripts/check-install.sh build  # install into a prefix, the Debian package

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DBRISVALE_SANITIZE=address -DBRISVALE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE "$sound|context-bench"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp \
  ctest_on_servers build-asan audio-server -j"$jobs" --timeout 900

echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/fuzz.sh "${BRISVALE_FUZZ_SECONDS:-60}"

echo "== ThreadSanitizer"
build build-tsan -DBRISVALE_SANITIZE=thread -DBRISVALE_BENCH=OFF -DBRISVALE_CONTEXT=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -L 'unit|threads'
