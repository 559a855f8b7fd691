"""What the microphone benchmarks share: a private headless audio server
(scripts/audio-server.sh) and brisvale-audio run on it with its events read.

  with AudioServer(kind) as server:            # kind: "pulseaudio", "pipewire" or "" (the default)
      server.make_room(delay_ms, volume_percent)
      with Helper(binary, ["--source", "me"], server.environment) as helper:
          helper.ready                         # the "ready" event
          ...
          helper.stop()                        # "stop", then waits for the end
      events = helper.events                   # (arrival time, event), in order
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "audio-server.sh")
DEFAULT_BINARY = os.path.join(ROOT, "build", "brisvale-audio")


def add_common_arguments(parser):
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--server", default=os.environ.get("BRISVALE_AUDIO_SERVER", ""))


class AudioServer:
    def __init__(self, kind, prefix="bvbench."):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.environment = dict(os.environ)
        if kind:
            self.environment["BRISVALE_AUDIO_SERVER"] = kind

    def __enter__(self):
        started = subprocess.run(["bash", SCRIPT, "start", self.folder], capture_output=True, text=True,
                                 env=self.environment)
        if started.returncode != 0:
            sys.exit("audio server: " + started.stderr)
        for name, value in re.findall(r"(\w+)=(\S+)", started.stdout):
            self.environment[name] = value.strip("'")
        return self

    def __exit__(self, *_):
        subprocess.run(["bash", SCRIPT, "stop", self.folder], capture_output=True, env=self.environment)

    def make_room(self, delay_ms, volume_percent):
        subprocess.run(["bash", SCRIPT, "room", self.folder, str(delay_ms), str(volume_percent)],
                       check=True, capture_output=True, env=self.environment)

    def remove_sink(self, name):
        modules = subprocess.run(["pactl", "list", "short", "modules"], capture_output=True, text=True,
                                 env=self.environment).stdout
        for line in modules.splitlines():
            if f"sink_name={name} " in line:
                subprocess.run(["pactl", "unload-module", line.split("\t")[0]], check=True, env=self.environment)

    def play(self, sink, path):
        return subprocess.Popen(["paplay", "--device=" + sink, path], env=self.environment)

    def pid(self):
        pulse = os.path.join(self.folder, "run", "pulse", "pid")
        path = pulse if os.path.exists(pulse) else os.path.join(self.folder, "pipewire-pulse.pid")
        with open(path) as pid:
            return int(pid.read())


class Helper:
    def __init__(self, binary, arguments, environment):
        self.process = subprocess.Popen([binary] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment, text=True)
        self.events = []  # (arrival time, event)
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(30):
            self.process.kill()
            sys.exit("no ready event")
        self.ready = next(e for _, e in self.events if e.get("type") == "ready")

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            self.events.append((time.monotonic(), event))
            if event.get("type") == "ready":
                self._ready.set()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        self.process.stdin.write("stop\n")
        self.process.stdin.flush()
        self.process.wait(30)
        self._reader.join(10)

    def final_text(self):
        return " ".join(e["text"] for _, e in self.events if e.get("type") == "transcript" and e.get("final"))


def flite(text, path):
    subprocess.run(["flite", "-voice", "rms", "-t", text, "-o", path], check=True)
