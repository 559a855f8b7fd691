#!/usr/bin/env bash
# Compares brisvale-context with the public command-line peers on the same
# files, in one run: wall time (best of RUNS) and peak resident memory.
#   scripts/bench-context.sh [BUILD_DIR]      (default: build; RUNS=3)
# Targets: text PDF at most 1.0x of pdftotext + pdftoppm; scanned PDF faster
# than page-by-page tesseract by at least half the core count; PNG at most
# 1.2x of tesseract alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
if [[ ! -x $build/brisvale-context || ! -x $build/make-context-fixtures ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target brisvale-context make-context-fixtures >/dev/null
fi
reader=$(realpath "$build/brisvale-context")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make-context-fixtures" "$work"
pdftoppm -r 144 -png "$work/scanned-8.pdf" "$work/scan"   # the bitmaps tesseract reads

# best_of CMD...: runs the command RUNS times; prints "seconds peak_kb" of the
# fastest run, peak memory being the largest of any of its processes.
best_of() {
  local best="" best_kb=0
  for ((i = 0; i < runs; i++)); do
    local start end kb=0
    : >"$work/rss"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    [[ -s $work/rss ]] && kb=$(sort -n "$work/rss" | tail -1)
    local seconds
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [[ -z $best ]] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$seconds best_kb=$kb; fi
  done
  printf '%.3f %d\n' "$best" "$best_kb"
}
# measured CMD...: one process under GNU time, its peak RSS appended to rss.
measured() { /usr/bin/time -f '%M' -a -o "$work/rss" "$@"; }

ours_text() { measured "$reader" "$work/text-36.pdf"; }
peer_text() {
  measured pdftotext "$work/text-36.pdf" - &&
    measured pdftoppm -jpeg -jpegopt quality=85 -r 144 -f 1 -l 8 "$work/text-36.pdf" "$work/peer"
}
ours_scan() { measured "$reader" "$work/scanned-8.pdf"; }
peer_scan() { for page in "$work"/scan-*.png; do measured tesseract "$page" - || return; done; }
ours_png() { measured "$reader" "$work/text-2000.png"; }
peer_png() { measured tesseract "$work/text-2000.png" -; }

cores=$(nproc)
printf 'machine: %d cores, load average %s\n' "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %9s %9s %9s %11s %11s  %s\n' case ours_s peer_s ratio ours_MB peer_MB target
report() {
  local name=$1 target=$2 ours peer
  ours=$(best_of "$3")
  peer=$(best_of "$4")
  read -r ours_s ours_kb <<<"$ours"
  read -r peer_s peer_kb <<<"$peer"
  awk -v n="$name" -v o="$ours_s" -v p="$peer_s" -v ok="$ours_kb" -v pk="$peer_kb" -v t="$target" \
    'BEGIN { printf "%-40s %9.3f %9.3f %8.2fx %11.1f %11.1f  %s\n", n, o, p, o / p, ok / 1024, pk / 1024, t }'
}
report "36-page text PDF vs pdftotext+pdftoppm" "ratio <= 1.0" ours_text peer_text
report "8-page scanned PDF vs tesseract x8" "ratio <= $(awk -v c="$cores" 'BEGIN { printf "%.3f", 2 / c }')" ours_scan peer_scan
report "2000x2000 PNG vs tesseract" "ratio <= 1.2" ours_png peer_png
