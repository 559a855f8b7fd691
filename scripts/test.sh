#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test in phases: the normal
# build and its tests (the sound tests on each kind of audio server), the
# install and package checks, AddressSanitizer+UndefinedBehaviorSanitizer, the
# fuzz targets, then ThreadSanitizer. A failing phase is recorded and the
# following phases still run; the end is a table of every phase's status and
# wall time, and the exit status is 1 when any phase failed.
#
# The sanitizer and fuzz trees build in the background, at the lowest CPU
# priority, while the normal tree's tests run: those tests mostly wait for
# audio playing in real time and leave most of the machine idle. Each build's
# phase then waits for it and shows its log; its wall time is the wait.
#
# BRISVALE_FUZZ_SECONDS: seconds per fuzz target (default 20).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Sound tests mostly wait for audio to play in real time: more of them than
# cores run side by side, each with its own private server.
sound_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))

phases=()
results=()
failed=0
# Sets cpu_now to the CPU seconds (user + system) of every finished child of
# this shell so far. `times` must run in this shell, not in a subshell (whose
# children would be its own), so its answer goes through a file.
times_file=$(mktemp)
build_marks=$(mktemp -d)  # a file per background build that has ended
trap 'rm -rf "$times_file" "$build_marks"' EXIT
read_children_cpu() {
  times >"$times_file"  # second line: the children's user and system time, "XmY.YYYs XmY.YYYs"
  cpu_now=$(awk 'NR == 2 { for (i = 1; i <= 2; ++i) { split($i, t, "m"); s += t[1] * 60 + t[2] } printf "%d", s }' \
    "$times_file")
}
# phase NAME COMMAND...: runs the command, records its status, wall time and CPU time.
phase() {
  local name=$1 started cpu status
  shift
  echo
  echo "== $name"
  started=$(date +%s)
  read_children_cpu
  cpu=$cpu_now
  "$@"
  status=$?
  phases+=("$name")
  local outcome=passed
  ((status == 0)) || { outcome=FAILED; failed=1; }
  read_children_cpu
  results+=("$outcome $(($(date +%s) - started)) $((cpu_now - cpu))")
  return 0
}
summary() {
  echo
  echo "== summary"
  printf '%-62s %-7s %8s %8s\n' phase status wall-s cpu-s
  local i status seconds cpu
  for i in "${!phases[@]}"; do
    read -r status seconds cpu <<<"${results[$i]}"
    printf '%-62s %-7s %8s %8s\n' "${phases[$i]}" "$status" "$seconds" "$cpu"
  done
  read_children_cpu
  printf '%-62s %-7s %8s %8s\n' "all" "$( ((failed)) && echo FAILED || echo passed)" "$(($(date +%s) - begun))" \
    "$cpu_now"
}
begun=$(date +%s)

# The trees are the presets of CMakePresets.json (normal, asan, tsan, fuzz and
# the install check's), each in its own folder, every warning an error.
# configure_and_build PRESET: configures the preset's tree (its log beside it,
# shown only on failure) and builds what its build preset names.
configure_and_build() {
  local preset=$1 log=build-$1.configure.log
  cmake --preset "$preset" >"$log" 2>&1 || { cat "$log"; return 1; }
  cmake --build --preset "$preset" -j"$jobs"
}
# Background builds: start_build PRESET [AFTER] starts the preset's build, once
# the build of AFTER has ended, at nice 19; finish_build PRESET puts it back to
# normal priority (where this user may: on a machine busy with other work a
# build at nice 19 would barely move), waits for it, prints its log and
# returns its status.
declare -A build_pids
start_build() {
  local preset=$1 after=${2:-}
  # The outer subshell writes the mark even when the build itself is killed
  # (the kernel's OOM killer picks a compiler, not this small shell), so no
  # one waits on a build that can no longer tell its end.
  (
    status=0
    (
      renice -n 19 -p "$BASHPID" >/dev/null
      if [[ -n $after ]]; then
        while [[ ! -e $build_marks/$after ]]; do sleep 1; done
      fi
      configure_and_build "$preset"
    ) || status=$?
    echo "$status" >"$build_marks/$preset.status"
    touch "$build_marks/$preset"
    exit "$status"
  ) >"build-$preset.build.log" 2>&1 &
  build_pids[$preset]=$!
}
# descendants PID: PID and every process below it.
descendants() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do descendants "$child"; done
}
finish_build() {
  local status pid
  for pid in $(descendants "${build_pids[$1]}"); do renice -n 0 -p "$pid" >/dev/null 2>&1; done
  # The build tells its status in a file: a busy machine reuses process ids,
  # and bash forgets the status of a finished job whose id a new child took
  # ("wait: pid ... is not a child of this shell").
  # A build that died before it could tell counts as failed.
  while [[ ! -e $build_marks/$1 ]] && kill -0 "${build_pids[$1]}" 2>/dev/null; do sleep 1; done
  status=$(cat "$build_marks/$1.status" 2>/dev/null || echo 1)
  if ((status == 0)); then tail -n 3 "build-$1.build.log"; else cat "build-$1.build.log"; fi
  return "$status"
}
# run_ctest PRESET ARGUMENTS...: the preset's tests, with its environment (the
# sanitizers' options and suppressions).
run_ctest() {
  local preset=$1
  shift
  ctest --preset "$preset" "$@"
}

phase "set-up (scripts/setup.sh)" bash scripts/setup.sh

# The kinds of audio server installed here. Each sound test is registered once
# per kind ("<kind>/Suite.Test", label "<label>-<kind>"). The normal tree runs
# the audio-server tests on every kind; speech runs on one kind per tree (the
# first in the normal tree, the last under AddressSanitizer), and so do the
# AddressSanitizer audio-server tests.
mapfile -t servers < <(bash scripts/audio-server.sh kinds)
if ((${#servers[@]} == 0)); then
  phase "audio servers installed" false
  servers=(none)
fi
first=${servers[0]}
last=${servers[${#servers[@]} - 1]}

phase "normal build" configure_and_build normal
start_build asan
start_build fuzz asan
start_build tsan fuzz
phase "normal tests, no sound" run_ctest normal -j"$jobs" --timeout 600 -LE 'audio-server|speech'
phase "normal sound tests ($(IFS=,; echo "${servers[*]}"); speech on $first)" \
  run_ctest normal -j"$sound_jobs" --timeout 900 -L "audio-server|speech-$first"
phase "install and package checks" bash scripts/check-install.sh build

# The sanitizer trees compile at -O1 with line tables only (the presets).
phase "AddressSanitizer+UBSan build (waited for)" finish_build asan
phase "AddressSanitizer+UBSan tests, no sound" \
  run_ctest asan -j"$jobs" --timeout 900 -LE 'audio-server|speech'
# The two comparisons of a dictation's words with another pass over the same
# minutes of speech (a batch pass; a helper that was not held back) run in the
# normal tree only: they are about accuracy, not memory, their margins are at
# the edge of what the forced rotations cost, and where the cuts fall varies
# with the server's start and with the sanitizer's pace.
phase "AddressSanitizer+UBSan sound tests ($last)" \
  run_ctest asan -j"$sound_jobs" --timeout 900 -L "audio-server-$last|speech-$last" \
  -E 'EverydayDictation.RunningSpeechLosesNoWordAtForcedRotations|BusyMachineDictation.TextKeepsComingWhileBehind'

phase "fuzz build (waited for)" finish_build fuzz
phase "fuzzing, ${BRISVALE_FUZZ_SECONDS:-20} s a target" bash scripts/fuzz.sh "${BRISVALE_FUZZ_SECONDS:-20}"

# Only the suites it runs (labels unit and threads, the tsan presets).
phase "ThreadSanitizer build (waited for)" finish_build tsan
phase "ThreadSanitizer tests" run_ctest tsan -j"$jobs" --timeout 900

summary
exit $failed
