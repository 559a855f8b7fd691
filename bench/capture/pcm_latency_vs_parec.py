#!/usr/bin/env python3
# Latency of a PCM capture of the microphone: from the start of a tone played
# into it to the first loud PCM, for brisvale-audio --source me --pcm and, side
# by side on the same private audio server, the peer
#   parec --latency-msec=5 --rate=24000 --channels=1 --format=s16le
# Both are timed from the start of the player, so its own start-up cancels out
# of the comparison only roughly: read the ratio over several rounds.
#
#   bench/capture/pcm_latency_vs_parec.py [BRISVALE_AUDIO_BINARY] [ROUNDS]
#   (BRISVALE_AUDIO_SERVER=pulseaudio|pipewire chooses the server; NO_ECHO_CANCELLER=1
#   makes the microphone's own sink the default one, so that the helper's echo
#   canceller stays off: the latency of the capture path alone)
#
# Target: brisvale-audio's median at most 1.5x the peer's.
import os, sys, json, base64, struct, subprocess, time, select, statistics, re
root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
binary = sys.argv[1] if len(sys.argv) > 1 else root + '/build/brisvale-audio'
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
kind = os.environ.get('BRISVALE_AUDIO_SERVER', 'default')
d = subprocess.run(['mktemp', '-d', '/tmp/bvlat.XXXXXX'], capture_output=True, text=True).stdout.strip()
env = dict(os.environ)
out = subprocess.run([root + '/scripts/audio-server.sh', 'start', d], capture_output=True, text=True, env=env).stdout
env.update(dict(re.findall(r"(\w+)=(\S+)", out)))
if os.environ.get('NO_ECHO_CANCELLER'):
    subprocess.run(['pactl', 'set-default-sink', 'micfeed'], env=env, check=True)
subprocess.run(['sox', '-n', '-r', '48000', '-c', '1', '-b', '16', d + '/tone.wav', 'synth', '0.5', 'sine', '1000', 'vol', '0.5'], check=True)
def loud16(b):
    n = len(b) // 2
    return any(abs(x) > 8000 for x in struct.unpack('<%dh' % n, b[:2 * n]))
ratios = []; helper_ms = []; peer_ms = []; cancelling = set()
for r in range(rounds):
    h = subprocess.Popen([binary, '--source', 'me', '--pcm'], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p = subprocess.Popen(['parec', '--device=mic', '--latency-msec=5', '--rate=24000', '--channels=1', '--format=s16le'], env=env, stdout=subprocess.PIPE)
    os.set_blocking(h.stdout.fileno(), False); os.set_blocking(p.stdout.fileno(), False)
    buf = b''; ready = False
    t0 = time.monotonic()
    while not ready and time.monotonic() - t0 < 10:
        select.select([h.stdout], [], [], 0.1)
        try: buf += os.read(h.stdout.fileno(), 65536)
        except BlockingIOError: pass
        ready = b'"type":"ready"' in buf  # "ready" is a key of "source" events too
    cancelling.update(re.findall(rb'"voiceProcessing":([a-z]+)', buf))
    time.sleep(1.0)
    for f in (h.stdout, p.stdout):  # drain
        try:
            while os.read(f.fileno(), 1 << 20): pass
        except BlockingIOError: pass
    buf = b''
    start = time.monotonic()
    play = subprocess.Popen(['paplay', '--device=micfeed', d + '/tone.wav'], env=env)
    th = tp = None; pend = b''
    while (th is None or tp is None) and time.monotonic() - start < 5:
        select.select([h.stdout, p.stdout], [], [], 0.05)
        try:
            chunk = os.read(p.stdout.fileno(), 1 << 20)
            if tp is None and loud16(pend + chunk): tp = time.monotonic()
        except BlockingIOError: pass
        try:
            buf += os.read(h.stdout.fileno(), 1 << 20)
        except BlockingIOError: pass
        while b'\n' in buf and th is None:
            line, buf = buf.split(b'\n', 1)
            e = json.loads(line)
            if e.get('type') == 'pcm' and loud16(base64.b64decode(e['audio'])): th = time.monotonic()
    play.wait(); h.stdin.write(b'stop\n'); h.stdin.close(); p.terminate()
    h.wait(); p.wait()
    if th and tp:
        helper_ms.append((th - start) * 1000); peer_ms.append((tp - start) * 1000); ratios.append((th - start) / (tp - start))
ratio = statistics.median(ratios)
print(f"{kind}: helper {statistics.median(helper_ms):.0f} ms, parec --latency-msec=5 {statistics.median(peer_ms):.0f} ms, "
      f"ratio median {statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}) over {len(ratios)} rounds"
      f"  (target <= 1.5: {'met' if ratio <= 1.5 else 'NOT met'}); echo canceller: {b','.join(sorted(cancelling)).decode()}")
subprocess.run([root + '/scripts/audio-server.sh', 'stop', d], env=env, capture_output=True)
subprocess.run(['rm', '-rf', d])
