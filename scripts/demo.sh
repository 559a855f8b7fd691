#!/usr/bin/env bash
# The main job, on any Debian 12 machine: installs and builds, then
#  1. starts a private headless audio server (never a desktop's speakers),
#  2. plays a short two-voice conversation, one voice into the virtual
#     microphone and one on the virtual speaker, while one brisvale-audio helper
#     per source transcribes it on the device, and prints the conversation as it
#     is transcribed (with a vocabulary line naming a word the recogniser
#     does not know),
#  3. reads a PDF with brisvale-context and summarises its JSON result.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVALE_CONTEXT=ON >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j"$(nproc)" --target brisvale-audio brisvale-context >build.demo.log 2>&1 ||
  { tail -50 build.demo.log; exit 1; }

work=$(mktemp -d /tmp/bvdemo.XXXXXX)
helpers=()
cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/audio-server.sh" stop "$work/s" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting a private audio server ($("$root/scripts/audio-server.sh" kind))"
eval "$("$root/scripts/audio-server.sh" start "$work/s")"

# Who says what: "me" speaks into the microphone, "them" comes out of the speaker.
conversation=(
  "me|Hello, thanks for joining the interview today."
  "them|Thank you for having me. I am happy to be here."
  "me|Could you tell me about the last project you worked on?"
  "them|At Brisvale I built a service that processes customer orders in real time."
  "me|What was the hardest part of that work?"
  "them|Keeping the system fast when traffic grew during the holidays."
)
declare -A voice=([me]=rms [them]=awb)
# A word the recogniser does not know, given to both helpers as vocabulary.
vocabulary='{"type":"configure","phrases":["Brisvale"]}'
for i in "${!conversation[@]}"; do
  speaker=${conversation[$i]%%|*}
  flite -voice "${voice[$speaker]}" -t "${conversation[$i]#*|}" -o "$work/line$i.wav"
done

echo "== transcribing (one helper per source)"
for source in me them; do
  mkfifo "$work/$source.in"
  build/brisvale-audio --source "$source" --configured-input <"$work/$source.in" >"$work/$source.jsonl" &
  helpers+=($!)
done
exec 3>"$work/me.in" 4>"$work/them.in"
echo "$vocabulary" >&3
echo "$vocabulary" >&4
python3 scripts/show-transcript.py "$work/me.jsonl" "$work/them.jsonl" &
printer=$!

for source in me them; do
  until grep -q '"type":"ready"' "$work/$source.jsonl" 2>/dev/null; do
    if grep -q '"type":"error"' "$work/$source.jsonl" 2>/dev/null; then echo "the $source helper failed"; exit 1; fi
    sleep 0.1
  done
done

for i in "${!conversation[@]}"; do
  speaker=${conversation[$i]%%|*}
  if [[ $speaker == me ]]; then
    paplay --device=micfeed "$work/line$i.wav"
  else
    paplay "$work/line$i.wav"
  fi
  sleep 1
done
sleep 3  # let the last words settle into final text
echo stop >&3
echo stop >&4
exec 3>&- 4>&-
wait "${helpers[@]}"
helpers=()
wait "$printer" || true

echo
echo "== what was said"
for line in "${conversation[@]}"; do printf '          [%4s]  %s\n' "${line%%|*}" "${line#*|}"; done

echo
echo "== reading a PDF with brisvale-context"
pdf=context/samples/quarterly-report.pdf  # two text pages and one scanned page
build/brisvale-context "$pdf" >"$work/context.json"
python3 - "$work/context.json" <<'PYTHON'
import json, sys
result = json.load(open(sys.argv[1], encoding="utf-8"))
print(f"text: {len(result['text'])} characters; previews: {len(result['images'])} JPEG data URLs; notice: {result['notice']!r}")
print("the first lines of each page (page 3 has no text layer: its text comes from OCR):")
for section in result["text"].split("\n[Page ")[1:]:
    number, _, body = section.partition("]\n")
    for index, line in enumerate(body.splitlines()[:2]):
        print(f"    page {number if index == 0 else ' ' * len(number)}  {line}")
PYTHON
