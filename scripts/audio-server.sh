#!/usr/bin/env bash
# A private headless audio server with a virtual microphone and speaker, for the
# tests and the demo. It never touches a desktop's own server.
#
#   scripts/audio-server.sh start DIR [extra modules...]
#       starts a server whose files all live in DIR (keep DIR short: the socket
#       path must fit 108 bytes) and prints the environment a client needs:
#       eval "$(scripts/audio-server.sh start /tmp/bv.1)"
#       An extra module is one argument, "module-x arg=value ..." (a leading
#       "--load=" is accepted too).
#   scripts/audio-server.sh stop DIR
#   scripts/audio-server.sh room DIR DELAY_MS VOLUME_PERCENT
#       makes the server of DIR a room: what plays on spk reaches the microphone
#       again DELAY_MS later at VOLUME_PERCENT (a loopback from spk.monitor into
#       micfeed), as laptop speakers reach its microphone; prints the module's index
#   scripts/audio-server.sh kind
#       prints the kind that start would use
#   scripts/audio-server.sh kinds
#       prints every kind installed on this machine, one a line
#
# BRISVALE_AUDIO_SERVER chooses the kind of server:
#   pulseaudio  a PulseAudio daemon
#   pipewire    PipeWire with WirePlumber and pipewire-pulse, on a private D-Bus
#               session bus (what Debian's desktops run)
#   (unset)     pulseaudio when it is installed, else pipewire
# Both serve the same PulseAudio protocol on DIR/run/pulse/native. stop uses the
# kind that start recorded in DIR.
# BRISVALE_PULSE_RESAMPLE_METHOD (PulseAudio only) is the daemon's
# --resample-method, as a user's daemon.conf may set it (e.g. soxr-vhq).
#
# Devices: sink "spk" (default; what the computer plays, heard on spk.monitor),
# sink "micfeed" and source "mic" (default; what is played into micfeed is what
# the microphone hears).
#
# A server that has had no client for a minute ends by itself, so one left
# behind by a test that crashed does not run on for ever.
set -euo pipefail

usage="usage: audio-server.sh start|stop DIR | room DIR DELAY_MS VOLUME_PERCENT | kind | kinds"
command=${1:?$usage}

default_kind() {
  if [[ -n "${BRISVALE_AUDIO_SERVER:-}" ]]; then
    echo "$BRISVALE_AUDIO_SERVER"
  elif command -v pulseaudio >/dev/null 2>&1; then
    echo pulseaudio
  else
    echo pipewire
  fi
}

if [[ $command == kind ]]; then
  default_kind
  exit 0
fi
if [[ $command == kinds ]]; then
  command -v pulseaudio >/dev/null 2>&1 && echo pulseaudio
  if command -v pipewire >/dev/null 2>&1 && command -v wireplumber >/dev/null 2>&1 &&
    command -v pipewire-pulse >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1; then
    echo pipewire
  fi
  exit 0
fi
dir=${2:?$usage}
shift 2

export XDG_RUNTIME_DIR=$dir/run PULSE_STATE_PATH=$dir/state PULSE_SERVER=unix:$dir/run/pulse/native
export PULSE_RUNTIME_PATH=$dir/run/pulse HOME=$dir/home
export XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/home/.config
# A desktop session's own bus and PipeWire must not be reached from here.
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR

devices=(
  "module-null-sink sink_name=spk rate=48000 norewinds=1 sink_properties=device.description=VirtualSpeaker"
  "module-null-sink sink_name=micfeed rate=48000 channels=1 norewinds=1 sink_properties=device.description=MicFeed"
  "module-remap-source source_name=mic master=micfeed.monitor channels=1 source_properties=device.description=VirtualMic"
)
extra=()
for module in "$@"; do extra+=("${module#--load=}"); done

print_environment() {
  printf 'export XDG_RUNTIME_DIR=%q PULSE_STATE_PATH=%q PULSE_SERVER=%q PULSE_RUNTIME_PATH=%q\n' \
    "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH" "$PULSE_SERVER" "$PULSE_RUNTIME_PATH"
}

wait_until_answering() {
  for _ in $(seq 200); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# Sets the defaults until the server reports them (PipeWire applies them a moment later).
set_defaults() {
  for _ in $(seq 100); do
    pactl set-default-sink spk >/dev/null 2>&1 || true
    pactl set-default-source mic >/dev/null 2>&1 || true
    [[ $(pactl get-default-sink 2>/dev/null) == spk && $(pactl get-default-source 2>/dev/null) == mic ]] && return 0
    sleep 0.05
  done
  return 1
}

start_pulseaudio() {
  local loads=() options=()
  for module in "${devices[@]}" "${extra[@]}"; do loads+=("--load=$module"); done
  if [[ -n ${BRISVALE_PULSE_RESAMPLE_METHOD:-} ]]; then options+=("--resample-method=$BRISVALE_PULSE_RESAMPLE_METHOD"); fi
  pulseaudio --daemonize=yes -n --exit-idle-time=60 --log-target="file:$dir/server.log" \
    --disallow-exit=no --use-pid-file=yes "${options[@]}" \
    --load="module-native-protocol-unix" "${loads[@]}" </dev/null >/dev/null 2>&1 ||
    { cat "$dir/server.log" >&2 2>/dev/null; exit 1; }
  wait_until_answering && set_defaults
}

stop_pulseaudio() {
  pulseaudio -k >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    pulseaudio --check >/dev/null 2>&1 || return 0
    sleep 0.05
  done
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || true
}

# Starts a daemon in its own session, its output in the log, and records its pid.
spawn() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/server.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

start_pipewire() {
  local out
  # Only the virtual devices: WirePlumber leaves the machine's sound cards,
  # Bluetooth and cameras to the desktop (its configuration merges ours last).
  mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-brisvale-private.lua"
  echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-brisvale-private.lua"
  # WirePlumber needs a session bus and exits at once without one.
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$XDG_RUNTIME_DIR/bus")
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  sed -n 2p <<<"$out" >"$dir/dbus.pid"
  spawn pipewire pipewire
  for _ in $(seq 200); do
    [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
    sleep 0.05
  done
  spawn wireplumber wireplumber
  spawn pipewire-pulse pipewire-pulse
  wait_until_answering || return 1
  for module in "${devices[@]}" "${extra[@]}"; do
    # shellcheck disable=SC2086 # a module's arguments are separate words
    pactl load-module $module >/dev/null || { echo "audio-server: could not load $module" >&2; return 1; }
  done
  set_defaults || return 1
  # PipeWire has no idle exit of its own: the watchdog stops the server after a
  # minute in which no client but the server's own was connected.
  setsid bash "$0" watch "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

# Running, and not merely a zombie that nobody reaped (the daemons' parent, this
# script, is gone, and the process that inherits them may never reap them).
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

stop_pipewire() {
  local name pid
  for name in watchdog pipewire-pulse wireplumber pipewire dbus; do
    pid=$(cat "$dir/$name.pid" 2>/dev/null || true)
    [[ -n "$pid" && "$pid" != "$$" ]] || continue
    if [[ $name == watchdog ]]; then
      # Its own process group (setsid): the watchdog and the sleep it waits in.
      kill -9 -- "-$pid" 2>/dev/null || true
      rm -f "$dir/$name.pid"
      continue
    fi
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 40); do
      alive "$pid" || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
  # A later start here waits for fresh sockets.
  rm -f "$XDG_RUNTIME_DIR"/pipewire-0 "$XDG_RUNTIME_DIR"/pipewire-0.lock "$XDG_RUNTIME_DIR/pulse/native" \
    "$XDG_RUNTIME_DIR/bus"
}

watch() {
  local idle=0 total own
  while sleep 5; do
    [[ -f $dir/kind ]] || exit 0
    total=$(pactl list clients 2>/dev/null | grep -c 'application.process.binary = ' || true)
    own=$(pactl list clients 2>/dev/null | grep -cE 'application.process.binary = "(pipewire|wireplumber|pipewire-pulse|pactl)"' || true)
    if ((total > own)); then idle=0; else idle=$((idle + 5)); fi
    if ((idle >= 60)); then
      rm -f "$dir/watchdog.pid"
      stop_pipewire
      exit 0
    fi
  done
}

case $command in
start)
  # A server of an earlier start in this folder goes first: one server per folder.
  [[ -f $dir/kind ]] && bash "$0" stop "$dir"
  kind=$(default_kind)
  mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  echo "$kind" >"$dir/kind"
  case $kind in
  pulseaudio) start_pulseaudio && ok=1 || ok=0 ;;
  pipewire) start_pipewire && ok=1 || ok=0 ;;
  *) echo "audio-server: unknown BRISVALE_AUDIO_SERVER '$kind' (pulseaudio or pipewire)" >&2; exit 2 ;;
  esac
  if ((ok)); then
    print_environment
    exit 0
  fi
  echo "audio-server: the $kind server did not become ready; its log:" >&2
  cat "$dir/server.log" >&2 2>/dev/null || true
  if [[ $kind == pulseaudio ]]; then stop_pulseaudio; else stop_pipewire; fi
  exit 1
  ;;
stop)
  kind=$(cat "$dir/kind" 2>/dev/null || default_kind)
  if [[ $kind == pipewire ]]; then stop_pipewire; else stop_pulseaudio; fi
  rm -f "$dir/kind"
  ;;
room)
  delay=${1:?$usage}
  volume=${2:?$usage}
  module=$(pactl load-module module-loopback source=spk.monitor sink=micfeed latency_msec="$delay" \
    source_dont_move=true sink_dont_move=true)
  # The loopback's stream into micfeed appears a moment after the module.
  for _ in $(seq 100); do
    input=$(pactl list sink-inputs 2>/dev/null |
      awk -v module="$module" '/^Sink Input #/ { index_ = substr($3, 2) } /Owner Module:/ && $3 == module { print index_; exit }')
    if [[ -n $input ]]; then
      pactl set-sink-input-volume "$input" "$volume%"
      echo "$module"
      exit 0
    fi
    sleep 0.05
  done
  echo "audio-server: the room's loopback did not start" >&2
  pactl unload-module "$module" >/dev/null 2>&1 || true
  exit 1
  ;;
watch)
  watch
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
