#!/usr/bin/env python3
"""How much of the far side's echo is left in the microphone's PCM, over time.

A private headless audio server becomes a room (as in echo_in_the_room.py):
what plays on the speaker reaches the microphone again DELAY ms later at
VOLUME %. Only the far side speaks: three sentences with pauses. The
`brisvale-audio --source me --pcm` output is what is left of their echo. Printed:
its level every half second (dBFS; -120 is digital silence), and over the
windows from 3 s on that hold speech, the median, the loudest, and how many are
above -60 dBFS. Where the recogniser's text (echo_in_the_room.py) counts words,
this shows when the canceller holds the echo and when it loses it.

  bench/capture/echo_residual.py [--binary B] [--delay 200] [--volume 100] [--server KIND]
"""
import argparse
import array
import base64
import math
import os
import statistics
import sys
import time

from echo_in_the_room import FAR
from private_audio import AudioServer, Helper, add_common_arguments, flite

RATE = 24000
SILENCE_DB = -120.0


def levels(samples, window):
    result = []
    for at in range(0, len(samples) - window + 1, window):
        power = sum(x * x for x in samples[at:at + window]) / window / (32768.0 ** 2)
        result.append(max(SILENCE_DB, 10 * math.log10(power)) if power > 0 else SILENCE_DB)
    return result


def main():
    parser = argparse.ArgumentParser()
    add_common_arguments(parser)
    parser.add_argument("--delay", type=int, default=200)
    parser.add_argument("--volume", type=int, default=100)
    arguments = parser.parse_args()

    with AudioServer(arguments.server, prefix="bvresidual.") as server:
        server.make_room(arguments.delay, arguments.volume)
        files = []
        for index, text in enumerate(FAR):
            path = os.path.join(server.folder, f"far{index}.wav")
            flite(text, path)
            files.append(path)
        with Helper(arguments.binary, ["--source", "me", "--pcm"], server.environment) as helper:
            time.sleep(1.0)
            for path in files:
                server.play("spk", path).wait()
                time.sleep(1.5)
            helper.stop()

    samples = array.array("h")
    for _, event in helper.events:
        if event.get("type") == "pcm":
            samples.frombytes(base64.b64decode(event["audio"]))
    by_half_second = levels(samples, RATE // 2)
    speech = [level for level in by_half_second[6:] if level > -105]
    kind = arguments.server or "default"
    print(f"server {kind} room {arguments.delay} ms {arguments.volume} % "
          f"voiceProcessing {helper.ready.get('voiceProcessing')}")
    print("  every 0.5 s:", " ".join(f"{level:.0f}" for level in by_half_second))
    if speech:
        print(f"  from 3 s, {len(speech)} windows with speech: median {statistics.median(speech):.0f} dBFS, "
              f"loudest {max(speech):.0f} dBFS, above -60 dBFS: {sum(level > -60 for level in speech)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
