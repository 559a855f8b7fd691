#!/usr/bin/env bash
# CPU time and peak memory of a PCM capture of a 48 kHz microphone by
# brisvale-audio, against the peer pipeline
#   parec --rate=24000 --channels=1 --format=s16le | base64 -w 6400
# on the same source of a private headless audio server, in one run. The
# server's CPU is counted in both runs (it resamples for both: brisvale-audio
# asks for 24 kHz mono 16-bit too).
#
#   [NO_ECHO_CANCELLER=1] bench/capture/pcm_capture_vs_parec.sh [BRISVALE_AUDIO_BINARY] [SECONDS]
#
# NO_ECHO_CANCELLER=1 makes the microphone's own sink the default one, so that
# the helper's echo canceller stays off (it would cancel the user's voice):
# the cost of the capture path alone, on either server (the "echo canceller:"
# line tells).
# PEER_OPTIONS="--latency-msec=43" gives parec more options: with that one it
# is woken as often as brisvale-audio, whose tap buffer is 1024 frames (43 ms);
# without, PipeWire sends it audio in large pieces, about three times a second
# (PulseAudio still wakes it some 40 times a second).
# Targets: brisvale-audio's own CPU at most 1.0x the pipeline's (and the total
# with the server's at most 1.5x); its resident memory under 30 MB.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/brisvale-audio}
seconds=${2:-60}
[[ -x "$binary" ]] || { echo "no brisvale-audio at $binary" >&2; exit 2; }

dir=$(mktemp -d /tmp/bvbench.XXXXXX)
cleanup() {
  [[ -n "${player:-}" ]] && kill "$player" 2>/dev/null || true
  "$root/scripts/audio-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

eval "$("$root/scripts/audio-server.sh" start "$dir")"
# PulseAudio keeps its pid in its runtime folder; PipeWire's PulseAudio server is started by the script.
server_pid=$(cat "$dir/run/pulse/pid" 2>/dev/null || cat "$dir/pipewire-pulse.pid")

# Something to hear for the whole run: pink noise into the microphone, looped.
sox -n -r 48000 -c 1 -b 16 "$dir/noise.wav" synth 10 pinknoise vol 0.3
( while :; do paplay --device=micfeed "$dir/noise.wav" 2>/dev/null || break; done ) &
player=$!
[[ -n "${NO_ECHO_CANCELLER:-}" ]] && pactl set-default-sink micfeed

ticks=$(getconf CLK_TCK)
server_cpu() {  # utime + stime of the server, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$server_pid/stat"
}

# The CPU time of a run to the microsecond where perf can count it: the
# pipeline's own time is a few hundredths of a second, which /usr/bin/time
# rounds to 0.01 s.
cpu_counter=()
if perf stat -x, -e task-clock -o /dev/null true >/dev/null 2>&1; then
  cpu_counter=(perf stat -x, -e task-clock -o "$dir/cpu.txt" --)
fi

# Runs the command under /usr/bin/time for the given seconds; prints
# "user system maxrss_kb server_ticks" (with perf: "cpu 0 maxrss_kb server_ticks").
measure() {
  local before after
  before=$(server_cpu)
  "${cpu_counter[@]}" /usr/bin/time -f "%U %S %M" -o "$dir/time.txt" "$@"
  after=$(server_cpu)
  if ((${#cpu_counter[@]})); then
    echo "$(awk -F, '$3 == "task-clock" { printf "%.4f", $1 / 1000 }' "$dir/cpu.txt") 0 $(cut -d' ' -f3 "$dir/time.txt") $((after - before))"
  else
    echo "$(cat "$dir/time.txt") $((after - before))"
  fi
}

read -r helper_user helper_sys helper_rss helper_server < <(measure bash -c \
  "(sleep $seconds; echo stop) | \"$binary\" --source me --pcm > \"$dir/helper.out\"")
read -r peer_user peer_sys peer_rss peer_server < <(measure bash -c \
  "timeout --signal=INT $seconds parec --device=mic ${PEER_OPTIONS:-} --rate=24000 --channels=1 --format=s16le | base64 -w 6400 > \"$dir/peer.out\" || true")

helper_events=$(grep -c '"type":"pcm"' "$dir/helper.out" || true)
echo "echo canceller: $(grep -o '"voiceProcessing":[a-z]*' "$dir/helper.out" | cut -d: -f2)"
peer_bytes=$(wc -c < "$dir/peer.out")

awk -v hu="$helper_user" -v hs="$helper_sys" -v hr="$helper_rss" -v hv="$helper_server" \
    -v pu="$peer_user" -v ps="$peer_sys" -v pr="$peer_rss" -v pv="$peer_server" -v t="$ticks" \
    -v seconds="$seconds" -v options="${PEER_OPTIONS:+$PEER_OPTIONS }" -v events="$helper_events" -v bytes="$peer_bytes" 'BEGIN {
  helper = hu + hs; helper_server = hv / t; helper_total = helper + helper_server
  peer = pu + ps; peer_server = pv / t; peer_total = peer + peer_server
  printf "capture of %d s, microphone 48000 Hz mono, output 24000 Hz s16le base64\n", seconds
  printf "%-28s %9s %9s %9s %11s\n", "", "own CPU s", "server s", "total s", "peak RSS MB"
  printf "%-28s %9.3f %9.2f %9.3f %11.1f\n", "brisvale-audio --pcm", helper, helper_server, helper_total, hr / 1024
  printf "%-28s %9.3f %9.2f %9.3f %11.1f\n", "parec " options "| base64 -w 6400", peer, peer_server, peer_total, pr / 1024
  printf "pcm events: %d; peer output: %d bytes\n", events, bytes
  own = peer > 0 ? helper / peer : 0
  printf "CPU ratio (own, brisvale-audio / peer): %.2f  (target <= 1.0: %s)\n", own, own <= 1.0 ? "met" : "NOT met"
  ratio = peer_total > 0 ? helper_total / peer_total : 0
  printf "CPU ratio (total, brisvale-audio / peer): %.2f  (target <= 1.5: %s)\n", ratio, ratio <= 1.5 ? "met" : "NOT met"
  printf "brisvale-audio peak RSS: %.1f MB  (target < 30 MB: %s)\n", hr / 1024, hr / 1024 < 30 ? "met" : "NOT met"
}'
