#!/usr/bin/env bash
# A private headless PulseAudio server with a virtual microphone and speaker,
# for the tests and the demo. It never touches a desktop's own server.
#
#   scripts/audio-server.sh start DIR [extra pulseaudio --load arguments...]
#       starts a server whose files all live in DIR (keep DIR short: the socket
#       path must fit 108 bytes) and prints the environment a client needs:
#       eval "$(scripts/audio-server.sh start /tmp/bv.1)"
#   scripts/audio-server.sh stop DIR
#
# Devices: sink "spk" (default; what the computer plays, heard on spk.monitor),
# sink "micfeed" and source "mic" (default; what is played into micfeed is what
# the microphone hears).
set -euo pipefail

command=${1:?usage: audio-server.sh start|stop DIR}
dir=${2:?usage: audio-server.sh start|stop DIR}
shift 2

export XDG_RUNTIME_DIR=$dir/run PULSE_STATE_PATH=$dir/state PULSE_SERVER=unix:$dir/run/pulse/native
export PULSE_RUNTIME_PATH=$dir/run/pulse HOME=$dir/home

case $command in
start)
  mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A server that has had no client for a minute ends by itself, so one left
  # behind by a test that crashed does not run on for ever.
  pulseaudio --daemonize=yes -n --exit-idle-time=60 --log-target="file:$dir/pulse.log" \
    --disallow-exit=no --use-pid-file=yes \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=spk rate=48000 norewinds=1 sink_properties=device.description=VirtualSpeaker" \
    --load="module-null-sink sink_name=micfeed rate=48000 channels=1 norewinds=1 sink_properties=device.description=MicFeed" \
    --load="module-remap-source source_name=mic master=micfeed.monitor channels=1 source_properties=device.description=VirtualMic" \
    "$@" </dev/null >/dev/null 2>&1 || { cat "$dir/pulse.log" >&2 2>/dev/null; exit 1; }
  for _ in $(seq 100); do
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink spk && pactl set-default-source mic
      printf 'export XDG_RUNTIME_DIR=%q PULSE_STATE_PATH=%q PULSE_SERVER=%q PULSE_RUNTIME_PATH=%q\n' \
        "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH" "$PULSE_SERVER" "$PULSE_RUNTIME_PATH"
      exit 0
    fi
    sleep 0.05
  done
  echo "audio-server: the server did not become ready; its log:" >&2
  cat "$dir/pulse.log" >&2 2>/dev/null || true
  pulseaudio -k >/dev/null 2>&1 || true
  exit 1
  ;;
stop)
  pulseaudio -k >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    pulseaudio --check >/dev/null 2>&1 || exit 0
    sleep 0.05
  done
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || true
  ;;
*)
  echo "usage: audio-server.sh start|stop DIR" >&2
  exit 2
  ;;
esac
