#!/usr/bin/env bash
# Peak memory of brisvale-audio while its host stops reading: a PCM capture of a
# 96 kHz six-channel microphone (about 2.3 MB of audio a second; PipeWire's
# graph makes it 48 kHz) on a private headless audio server, with standard
# output left unread for SECONDS. Prints the peak resident memory (VmHWM) when
# the capture is ready and every 10 s of the stall.
#
#   [SOURCE=them] bench/capture/stalled_host_memory.sh [BRISVALE_AUDIO_BINARY] [SECONDS]
#
# SOURCE=them stalls a PCM capture of the speaker's monitor instead.
# Target: the peak grows by about 48 kB a second of stall at most (both
# sources are recorded at 24 kHz 16-bit mono, whatever the device delivers;
# the capture queues keep up to 5 minutes, then end the capture with an error).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/brisvale-audio}
seconds=${2:-40}
[[ -x "$binary" ]] || { echo "no brisvale-audio at $binary" >&2; exit 2; }

dir=$(mktemp -d /tmp/bvstall.XXXXXX)
cleanup() {
  [[ -n "${helper:-}" ]] && kill "$helper" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  "$root/scripts/audio-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

eval "$("$root/scripts/audio-server.sh" start "$dir" \
  "module-null-sink sink_name=feed6 channels=6 rate=96000 norewinds=1" \
  "module-remap-source source_name=mic6 master=feed6.monitor channels=6")"

mkfifo "$dir/in" "$dir/out"
if [[ ${SOURCE:-me} == them ]]; then
  "$binary" --source them --pcm <"$dir/in" >"$dir/out" &
else
  "$binary" --source me --pcm --device mic6 <"$dir/in" >"$dir/out" &
fi
helper=$!
exec 3>"$dir/in" 4<"$dir/out"
# Read until "ready", then stop reading.
while IFS= read -r line <&4; do [[ $line == *'"type":"ready"'* ]] && break; done
peak() { awk '/^VmHWM:/ { printf "%.1f MB", $2 / 1024 }' "/proc/$helper/status"; }
echo "$("$root/scripts/audio-server.sh" kind), ${SOURCE:-me}: ready, peak $(peak)"
for ((elapsed = 10; elapsed <= seconds; elapsed += 10)); do
  sleep 10
  echo "stalled ${elapsed} s: peak $(peak)"
done
echo stop >&3
cat <&4 >/dev/null
wait "$helper" || true
helper=
