#!/usr/bin/env bash
# How soon brisvale-audio holds back SIGTERM and SIGINT after it is started,
# whether a host that stops it right away kills it, and how many shared
# libraries a PCM capture loads. Give several binaries to compare them (for
# instance one built before a change) in one run.
#
#   bench/host/startup_signals.sh [BRISVALE_AUDIO_BINARY...]
#
# Targets: median time from spawn to signals held at most 10 ms; no kill by a
# SIGTERM sent 25 ms after spawn in 20 tries.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
binaries=("$@")
((${#binaries[@]})) || binaries=("$root/build/brisvale-audio")
for binary in "${binaries[@]}"; do
  [[ -x "$binary" ]] || { echo "no brisvale-audio at $binary" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/bvbench.XXXXXX)
cleanup() {
  "$root/scripts/audio-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
server_environment=$("$root/scripts/audio-server.sh" start "$dir")

python3 - "$server_environment" "${binaries[@]}" <<'PY'
import os, re, select, signal, statistics, subprocess, sys, time

server = dict(re.findall(r"(\w+)=(\S+)", sys.argv[1]))
binaries = sys.argv[2:]
no_server = dict(os.environ, PULSE_SERVER="unix:/nonexistent/brisvale-bench", XDG_RUNTIME_DIR="/nonexistent")
held_bits = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))

def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return line.split(None, 1)[1].strip()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None

def spawn_to_held(binary):
    """Seconds from spawn until the program's main thread holds both signals back."""
    read_end, write_end = os.pipe()  # standard input that stays open: the helper waits for its line
    started = time.monotonic()
    pid = os.posix_spawn(binary, [binary, "--source", "me", "--pcm", "--configured-input"], no_server,
                         file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    held = None
    while time.monotonic() - started < 5:
        # Held: blocked, or caught by a handler (a program may block them first
        # and then hand them to a handler).
        blocked, caught = status_field(pid, "SigBlk"), status_field(pid, "SigCgt")
        if blocked is not None and caught is not None and status_field(pid, "Name") == "brisvale-audio" and (
                int(blocked, 16) & held_bits == held_bits or int(caught, 16) & held_bits == held_bits):
            held = time.monotonic() - started
            break
    os.close(write_end)  # end of input before the line: the helper exits with 0
    os.close(read_end)
    os.waitpid(pid, 0)
    return held

def killed_by_early_sigterm(binary, delay=0.025):
    process = subprocess.Popen([binary, "--source", "me", "--pcm", "--configured-input"], env=no_server,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=10)
    return status < 0

def libraries_of_pcm_capture(binary):
    process = subprocess.Popen([binary, "--source", "me", "--pcm"], env=dict(os.environ, **server),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    libraries = None
    deadline = time.monotonic() + 10
    pending = b""
    while time.monotonic() < deadline and libraries is None:
        ready, _, _ = select.select([process.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        if b'"ready"' in pending:
            with open(f"/proc/{process.pid}/maps") as maps:
                libraries = {line.split()[-1] for line in maps if re.search(r"\.so(\.|$)", line.split()[-1])}
        pending = pending[-64:]
    process.stdin.write(b"stop\n")
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
    return libraries

for binary in binaries:
    print(f"== {binary}")
    times = [spawn_to_held(binary) for _ in range(30)]
    measured = [t for t in times if t is not None]
    if measured:
        print(f"spawn to SIGTERM and SIGINT held: median {statistics.median(measured) * 1000:.1f} ms, "
              f"max {max(measured) * 1000:.1f} ms ({len(measured)} of {len(times)} runs; target median <= 10 ms)")
    else:
        print("spawn to SIGTERM and SIGINT held: never seen")
    kills = sum(killed_by_early_sigterm(binary) for _ in range(20))
    print(f"killed by a SIGTERM 25 ms after spawn: {kills} of 20 (target 0)")
    # Closer to the start, for comparison: no target.
    kills = sum(killed_by_early_sigterm(binary, 0.010) for _ in range(20))
    print(f"killed by a SIGTERM 10 ms after spawn: {kills} of 20")
    libraries = libraries_of_pcm_capture(binary)
    if libraries is None:
        print("shared libraries of --source me --pcm: no \"ready\" seen")
    else:
        print(f"shared libraries loaded by --source me --pcm: {len(libraries)}")
PY
