#!/usr/bin/env bash
# Compares brisvale-context with the public command-line peers on the same
# files, in one run: wall time (best of RUNS), processor time and peak resident
# memory of that run.
#   scripts/bench-context.sh [BUILD_DIR]      (default: build; RUNS=3)
# Targets: text PDF and the manual with blank pages at most 1.0x of pdftotext +
# pdftoppm; scanned PDF faster than page-by-page tesseract by at least half the
# core count; PNG at most 1.2x of tesseract alone; the 80-page scan under
# 500 MB; hostile pictures under the 600 MB budget; a 3-page scan pinned to one
# processor within 10 % of the same with OMP_THREAD_LIMIT=1.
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

# best_of CMD...: runs the command RUNS times; prints "seconds cpu_seconds
# peak_kb" of the fastest run, processor time summed over its processes and
# peak memory the largest of any of them.
best_of() {
  local best="" best_kb=0 best_cpu=0
  for ((i = 0; i < runs; i++)); do
    local start end kb=0 cpu=0
    : >"$work/rss"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    if [[ -s $work/rss ]]; then
      kb=$(awk '{ print $1 }' "$work/rss" | sort -n | tail -1)
      cpu=$(awk '{ s += $2 + $3 } END { printf "%.2f", s }' "$work/rss")
    fi
    local seconds
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [[ -z $best ]] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then
      best=$seconds best_kb=$kb best_cpu=$cpu
    fi
  done
  printf '%.3f %s %d\n' "$best" "$best_cpu" "$best_kb"
}
# measured CMD...: one process under GNU time; its peak RSS and user and
# system seconds appended to rss.
measured() { /usr/bin/time -f '%M %U %S' -a -o "$work/rss" "$@"; }

ours_text() { measured "$reader" "$work/text-36.pdf"; }
peer_text() {
  measured pdftotext "$work/text-36.pdf" - &&
    measured pdftoppm -jpeg -jpegopt quality=85 -r 144 -f 1 -l 8 "$work/text-36.pdf" "$work/peer"
}
ours_scan() { measured "$reader" "$work/scanned-8.pdf"; }
peer_scan() { for page in "$work"/scan-*.png; do measured tesseract "$page" - || return; done; }
ours_png() { measured "$reader" "$work/text-2000.png"; }
peer_png() { measured tesseract "$work/text-2000.png" -; }
ours_manual() { measured "$reader" "$work/manual-38.pdf"; }
peer_manual() {
  measured pdftotext "$work/manual-38.pdf" - &&
    measured pdftoppm -jpeg -jpegopt quality=85 -r 144 -f 1 -l 8 "$work/manual-38.pdf" "$work/peer"
}
ours_picture() { measured "$reader" "$work/picture-20000.pdf"; }
peer_picture() {
  measured pdftotext "$work/picture-20000.pdf" - &&
    measured pdftoppm -jpeg -jpegopt quality=85 -r 144 "$work/picture-20000.pdf" "$work/peer"
}
ours_pictures() { measured "$reader" "$work/picture-12000x8.pdf"; }
peer_pictures() {
  measured pdftotext "$work/picture-12000x8.pdf" - &&
    measured pdftoppm -jpeg -jpegopt quality=85 -r 144 "$work/picture-12000x8.pdf" "$work/peer"
}
ours_scan80() { measured "$reader" "$work/scanned-80.pdf"; }
ours_pinned() { measured taskset -c 0 "$reader" "$work/scanned-3.pdf"; }
limited_pinned() { OMP_THREAD_LIMIT=1 measured taskset -c 0 "$reader" "$work/scanned-3.pdf"; }

cores=$(nproc)
printf 'machine: %d cores, load average %s\n' "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8s %8s %7s %8s %8s %7s %8s %8s  %s\n' \
  case ours_s peer_s ratio ours_cpu peer_cpu ratio ours_MB peer_MB target
# report NAME TARGET OURS [PEER]: without a peer, only our own figures.
report() {
  local name=$1 target=$2 ours peer="0 0 0"
  ours=$(best_of "$3")
  [[ -n ${4:-} ]] && peer=$(best_of "$4")
  read -r ours_s ours_cpu ours_kb <<<"$ours"
  read -r peer_s peer_cpu peer_kb <<<"$peer"
  awk -v n="$name" -v o="$ours_s" -v p="$peer_s" -v oc="$ours_cpu" -v pc="$peer_cpu" -v ok="$ours_kb" \
    -v pk="$peer_kb" -v t="$target" 'BEGIN {
      if (p > 0) printf "%-44s %8.3f %8.3f %6.2fx %8.2f %8.2f %6.2fx %8.1f %8.1f  %s\n", n, o, p, o / p, oc, pc,
        (pc > 0 ? oc / pc : 0), ok / 1024, pk / 1024, t
      else printf "%-44s %8.3f %8s %7s %8.2f %8s %7s %8.1f %8s  %s\n", n, o, "-", "-", oc, "-", "-", ok / 1024, "-", t
    }'
}
report "36-page text PDF vs pdftotext+pdftoppm" "ratio <= 1.0" ours_text peer_text
report "38-page manual, 9 blank, vs pdftotext+pdftoppm" "ratio <= 1.0" ours_manual peer_manual
report "8-page scanned PDF vs tesseract x8" "ratio <= $(awk -v c="$cores" 'BEGIN { printf "%.3f", 2 / c }')" ours_scan peer_scan
report "2000x2000 PNG vs tesseract" "ratio <= 1.2" ours_png peer_png
report "80-page scan at 150 dpi" "under 500 MB" ours_scan80
report "page with a 20000x20000 picture vs peers" "under 600 MB" ours_picture peer_picture
report "422 KB, 8 pages of a 12000x12000 picture" "under 600 MB" ours_pictures peer_pictures
report "3-page scan on one CPU vs OMP_THREAD_LIMIT=1" "ratio <= 1.10" ours_pinned limited_pinned
