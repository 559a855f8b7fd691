#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a bounded time on its seed corpus and its kept regressions.
# A crash, leak or limit breach fails the run; libFuzzer writes the input that
# caused it into the target's regressions/ folder, to be committed as a case.
#
#   scripts/fuzz.sh [SECONDS per target, default 60] [names...]
# A target's folder may hold fuzz.options: extra libFuzzer flags, one per line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
dir=build-fuzz

# The fuzz preset (CMakePresets.json): clang, the tree build-fuzz.
cmake --preset fuzz >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build --preset fuzz -j"$(nproc)"

# Targets: fuzz_<folder> for each folder under tests/fuzz/ with a CMakeLists.txt,
# and fuzz_<folder>_<sub> for each of its sub-folders with a corpus/ (the
# sub-folder holds that target's seeds and options).
declare -A folders
for folder in tests/fuzz/*/; do
  [[ -f $folder/CMakeLists.txt ]] || continue
  folders[$(basename "$folder")]=$root/${folder%/}
  for sub in "$folder"*/; do
    [[ -d $sub/corpus ]] && folders[$(basename "$folder")_$(basename "$sub")]=$root/${sub%/}
  done
done
names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(printf '%s\n' "${!folders[@]}" | sort)
fi

# Targets run side by side, half as many as there are cores (at least one):
# each is one process, and its time is wall time, so on a two-core machine they
# take turns rather than share.
parallel=$(($(nproc) / 2))
((parallel >= 1)) || parallel=1

# fuzz_one NAME WORK: runs the target into WORK/log and records its status in WORK/status.
fuzz_one() {
  local name=$1 work=$2 folder=${folders[$1]}
  mkdir -p "$work/corpus" "$folder/regressions"
  # Work on a copy: what libFuzzer adds to its corpus stays out of the tree.
  cp -r "$folder/corpus/." "$work/corpus/" 2>/dev/null || true
  local options=()
  [[ -f $folder/fuzz.options ]] && mapfile -t options < <(grep -v '^\s*\(#\|$\)' "$folder/fuzz.options")
  local status=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp \
    "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$folder/regressions/" "${options[@]}" \
      "$work/corpus" "$folder/regressions" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

status=0
declare -A works
for name in "${names[@]}"; do
  [[ -n ${folders[$name]:-} ]] || { echo "no fuzz target $name"; status=1; continue; }
  works[$name]=$(mktemp -d)
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  fuzz_one "$name" "${works[$name]}" &
done
wait

# Reports in the targets' order, whatever order they finished in.
for name in "${names[@]}"; do
  work=${works[$name]:-}
  [[ -n $work ]] || continue
  folder=${folders[$name]}
  echo "== fuzz_$name for ${seconds}s"
  if [[ $(cat "$work/status" 2>/dev/null) == 0 ]]; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$work/log" || tail -n 3 "$work/log"
  else
    status=1
    tail -n 60 "$work/log"
    echo "fuzz_$name failed; the input is kept in ${folder#"$root"/}/regressions/"
  fi
  rm -rf "$work"
done
exit $status
