#!/usr/bin/env bash
# How soon brisvale-audio holds back SIGTERM and SIGINT after it is started,
# whether a host that stops it right away kills it, and how many shared
# libraries a PCM capture loads. Give several binaries to compare them (for
# instance one built before a change) in one run.
#
#   [BUSY_LOOPS=16] bench/host/startup_signals.sh [BRISVALE_AUDIO_BINARY...]
#
# BUSY_LOOPS starts that many busy shell loops for the run (a loaded desktop).
# Targets: time from the program's start (its execve, where the host's spawn
# returns) to signals held at most 15 ms at the 90th percentile, also beside 16
# busy loops, timed by the kernel's trace points where perf can record them (a
# watcher polling /proc is shown too; on a loaded machine it mostly measures
# its own wait for a processor); no kill by a SIGTERM sent 25 ms after spawn in
# 20 tries.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
binaries=("$@")
((${#binaries[@]})) || binaries=("$root/build/brisvale-audio")
for binary in "${binaries[@]}"; do
  [[ -x "$binary" ]] || { echo "no brisvale-audio at $binary" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/bvbench.XXXXXX)
busy=()
cleanup() {
  ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null || true
  "$root/scripts/audio-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
server_environment=$("$root/scripts/audio-server.sh" start "$dir")
for ((loop = 0; loop < ${BUSY_LOOPS:-0}; loop++)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "busy loops: ${#busy[@]}; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

BENCH_DIR=$dir python3 - "$server_environment" "${binaries[@]}" <<'PY'
import os, re, select, signal, statistics, subprocess, sys, time

server = dict(re.findall(r"(\w+)=(\S+)", sys.argv[1]))
binaries = sys.argv[2:]
no_server = dict(os.environ, PULSE_SERVER="unix:/nonexistent/brisvale-bench", XDG_RUNTIME_DIR="/nonexistent")
held_bits = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))

def status_fields(pid):
    """The fields of /proc/PID/status, read at once; empty once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
    except (FileNotFoundError, ProcessLookupError):
        return {}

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
        fields = status_fields(pid)
        blocked, caught = fields.get("SigBlk"), fields.get("SigCgt")
        if blocked is not None and caught is not None and fields.get("Name") == "brisvale-audio" and (
                int(blocked, 16) & held_bits == held_bits or int(caught, 16) & held_bits == held_bits):
            held = time.monotonic() - started
            break
        # A short sleep between looks: a watcher that spins is treated by the
        # scheduler as one more busy loop and looks late on a loaded machine.
        time.sleep(0.0002)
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

SPAWNER = """
import os, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
environment = dict(os.environ, PULSE_SERVER="unix:/nonexistent/brisvale-bench", XDG_RUNTIME_DIR="/nonexistent")
for _ in range(runs):
    read_end, write_end = os.pipe()
    pid = os.posix_spawn(binary, [binary, "--source", "me", "--pcm", "--configured-input"], environment,
                         file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    time.sleep(0.1)
    os.close(write_end)
    os.close(read_end)
    os.waitpid(pid, 0)
"""

def kernel_timed_spawn_to_held(binary, runs, trace):
    """Seconds from the start of the program (its execve, where the host's spawn returns) to its
    first sigprocmask(SIG_BLOCK), and from the fork of the spawn to that execve, as the kernel's
    trace points time them (perf): no watcher whose own scheduling delays the reading. None when
    perf cannot trace here."""
    recorded = subprocess.run(["perf", "record", "-q", "-o", trace, "-e",
                               "sched:sched_process_fork,sched:sched_process_exec,syscalls:sys_enter_rt_sigprocmask",
                               "--", sys.executable, "-c", SPAWNER, binary, str(runs)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if recorded.returncode != 0:
        return None
    script = subprocess.run(["perf", "script", "-i", trace], capture_output=True, text=True).stdout
    forked, executed, held = {}, {}, {}
    name = os.path.basename(binary)
    for line in script.splitlines():
        event = re.match(r"\s*\S+\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+(\S+):\s*(.*)", line)
        if not event:
            continue
        pid, when, kind, detail = int(event[1]), float(event[2]), event[3], event[4]
        if kind == "sched:sched_process_fork":
            forked[int(re.search(r"child_pid=(\d+)", detail)[1])] = when
        elif (kind == "sched:sched_process_exec" and pid not in executed
              and re.search(r"filename=\S*/" + re.escape(name) + r"\s", detail)):
            executed[pid] = when
        elif (kind == "syscalls:sys_enter_rt_sigprocmask" and pid in executed and pid not in held
              and re.search(r"how: 0x0+,", detail) and not re.search(r"nset: 0x0+,", detail)):
            held[pid] = when
    return ([held[pid] - executed[pid] for pid in held],
            [executed[pid] - forked[pid] for pid in held if pid in forked])

def report(label, measured, runs, target=True):
    if not measured:
        print(f"{label}: never seen")
        return
    tenth = statistics.quantiles(measured, n=10)
    print(f"{label}: median {statistics.median(measured) * 1000:.1f} ms, "
          f"90th percentile {tenth[-1] * 1000:.1f} ms, max {max(measured) * 1000:.1f} ms "
          f"({len(measured)} of {runs} runs" + ("; target 90th percentile <= 15 ms)" if target else ")"))

for binary in binaries:
    print(f"== {binary}")
    runs = 60
    traced = kernel_timed_spawn_to_held(binary, runs, os.path.join(os.environ["BENCH_DIR"], "trace.data"))
    if traced is not None:
        report("start (execve) to SIGTERM and SIGINT held, kernel-timed", traced[0], runs)
        # The host's own spawn before the program runs at all, for comparison: no target.
        report("  before it: fork to execve of the spawn", traced[1], runs, target=False)
    # As a watcher polling /proc sees it: later than the kernel's time on a
    # loaded machine, where the watcher itself waits for a processor.
    times = [spawn_to_held(binary) for _ in range(runs)]
    report("spawn to SIGTERM and SIGINT held, seen by a watcher", [t for t in times if t is not None], runs,
           target=traced is None)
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
