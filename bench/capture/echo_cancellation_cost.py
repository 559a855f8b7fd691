#!/usr/bin/env python3
"""What the microphone's echo canceller costs, against the same capture without it.

`brisvale-audio --source me --pcm` on a private headless audio server, twice:
with the speaker "spk" as the default sink (the canceller runs on its monitor,
"voiceProcessing" true) and with "micfeed" as the default sink (its monitor is
the microphone's own feed, so nothing is cancelled, "voiceProcessing" false).
In both the microphone hears looped pink noise and the speaker plays looped pink
noise, so the server's playing is in both alike. Printed
per mode: CPU seconds per audio second of the helper and of the server, peak
resident memory, and the latency from the start of a tone played into the
microphone to the first "pcm" event that holds it (median of several tones; the
player's own start-up is in both modes alike, so the difference is what the
canceller adds).

  bench/capture/echo_cancellation_cost.py [--binary B] [--seconds 30] [--server KIND]

Goals: added CPU at most 5 % of one core; added latency at most 30 ms.
"""
import argparse
import base64
import os
import statistics
import struct
import subprocess
import time

from private_audio import AudioServer, Helper, add_common_arguments

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def loud(event, threshold=0.1):
    data = base64.b64decode(event["audio"])
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    return any(abs(s) > threshold * 32768 for s in samples)


def measure(arguments, with_speaker, server):
    if not with_speaker:
        subprocess.run(["pactl", "set-default-sink", "micfeed"], check=True, env=server.environment)
    noise = os.path.join(server.folder, "noise.wav")
    tone = os.path.join(server.folder, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", noise, "synth", "10", "pinknoise", "vol", "0.02"],
                   check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "0.3", "sine", "1000", "vol", "0.5"],
                   check=True)
    loops = []
    for sink in ("micfeed", "spk"):
        loops.append(subprocess.Popen(["bash", "-c", f"while paplay --device={sink} {noise}; do :; done"],
                                      env=server.environment))
    try:
        with Helper(arguments.binary, ["--source", "me", "--pcm"], server.environment) as helper:
            events = helper.events
            time.sleep(2)  # past the start (a measurement, not a test)
            server_pid = server.pid()
            pid = helper.process.pid
            helper_start, server_start, wall_start = cpu_seconds(pid), cpu_seconds(server_pid), time.monotonic()
            latencies = []
            period = arguments.seconds / 8
            for _ in range(8):
                onset = time.monotonic()
                seen = len(events)
                subprocess.run(["paplay", "--device=micfeed", tone], env=server.environment, check=True)
                deadline = time.monotonic() + period
                found = None
                while time.monotonic() < deadline:
                    for arrival, event in events[seen:]:
                        if event.get("type") == "pcm" and loud(event):
                            found = arrival
                            break
                    if found:
                        break
                    time.sleep(0.01)
                if found:
                    latencies.append((found - onset) * 1000)
                while time.monotonic() < deadline:
                    time.sleep(0.05)
            wall = time.monotonic() - wall_start
            helper_cpu = (cpu_seconds(pid) - helper_start) / wall
            server_cpu = (cpu_seconds(server_pid) - server_start) / wall
            memory = peak_memory_mb(pid)
            helper.stop()
    finally:
        for loop in loops:
            loop.kill()
    return helper.ready.get("voiceProcessing"), helper_cpu, server_cpu, memory, latencies


def main():
    parser = argparse.ArgumentParser()
    add_common_arguments(parser)
    parser.add_argument("--seconds", type=float, default=30)
    arguments = parser.parse_args()
    results = {}
    for with_speaker in (False, True):
        with AudioServer(arguments.server, prefix="bvcost.") as server:
            results[with_speaker] = measure(arguments, with_speaker, server)
    kind = arguments.server or "default"
    for with_speaker, (processing, helper_cpu, server_cpu, memory, latencies) in results.items():
        median = statistics.median(latencies) if latencies else float("nan")
        print(f"{kind} voiceProcessing {processing}: helper CPU {helper_cpu * 100:.2f} % of a core, "
              f"server {server_cpu * 100:.2f} %, peak memory {memory:.1f} MB, "
              f"tone to pcm {median:.0f} ms (median of {len(latencies)})")
    off, on = results[False], results[True]
    print(f"{kind} added: CPU {(on[1] - off[1]) * 100:.2f} % of a core (helper), "
          f"{(on[1] + on[2] - off[1] - off[2]) * 100:.2f} % (helper and server), "
          f"memory {on[3] - off[3]:.1f} MB, latency "
          f"{statistics.median(on[4]) - statistics.median(off[4]):.0f} ms")


if __name__ == "__main__":
    main()
