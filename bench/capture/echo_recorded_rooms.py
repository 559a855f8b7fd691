#!/usr/bin/env python3
"""The echo canceller offline over recorded rooms, at many alignments.

A live room (echo_in_the_room.py) gives one alignment per run, and its result
swings with the alignment the canceller finds. This records rooms once and
replays them: a private headless audio server becomes a room (what plays on
the speaker reaches the microphone again DELAY ms later at VOLUME %), the far
side and the user take turns as in echo_in_the_room.py, and the microphone and
the speaker's monitor are recorded side by side at 16 kHz (dictation's rate).
Each recording is then cleaned by build/bench/capture/echo_clean_recording with
what plays shifted by each of SHIFTS ms, and decoded by pocketsphinx_continuous
with the helper's search settings. Printed per recording and shift: the share
of the far side's content words in the text ("leak") and of the user's
("kept"); then their means, how many met each goal (leak at most 10 %; kept
at least 84 %, 90 % of the 93 % a room without echo keeps) and both, and the
means for the recordings uncleaned.

  bench/capture/echo_recorded_rooms.py [--rooms 5] [--folder DIR] [--shifts -40,0,20,40,80]
                                       [--delay 200] [--volume 100] [--server KIND] [--cleaner PATH]
                                       [--double-talk] [--rate 16000]

--folder keeps the recordings (room*-heard.wav, room*-played.wav) and reuses
those already there, so that a rebuilt canceller is compared on the same rooms.
--cleaner runs another build's echo_clean_recording (a copy kept from before a
change), so that two cancellers can be run side by side on one folder.
--double-talk records rooms where each answer starts while the far side still
speaks (keep them in a folder of their own); "kept" is then to be read against
the recordings as heard, not against the goals' 84 %.
--rate cleans the microphone's audio at another rate (24000: the rate of a
--pcm capture): the recording is converted to it with sox first, and the
cleaned audio back to 16 kHz for the decoder, without dither (which would add
noise to the recordings' digital silence, and differ from run to run).
Converted up from 16 kHz, a room holds nothing above 8 kHz: at 32000 these
rooms kept more of the user's words than at 24000, but a live --pcm capture
recorded at 32 kHz and converted to 24 kHz after the canceller did not
(echo_in_the_room.py --pcm), so judge a change of rate live.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

from echo_in_the_room import FAR, USER, convert_rate, decode, play_conversation, share_found, spoken_turns
from private_audio import AudioServer, ROOT

CLEANER = os.path.join(ROOT, "build", "bench", "capture", "echo_clean_recording")
RECORDED_RATE = 16000  # dictation's, and the decoder's


def record_room(server, folder, index, arguments):
    server.make_room(arguments.delay, arguments.volume)
    files = spoken_turns(server.folder)
    source = subprocess.run(["pactl", "get-default-source"], capture_output=True, text=True,
                            env=server.environment, check=True).stdout.strip()
    recorders = [subprocess.Popen(["parec", "--device=" + device, "--format=s16le", f"--rate={RECORDED_RATE}",
                                   "--channels=1", "--latency-msec=10", "--file-format=wav",
                                   os.path.join(folder, f"room{index}-{name}.wav")], env=server.environment)
                 for name, device in (("played", "spk.monitor"), ("heard", source))]
    time.sleep(0.5)
    play_conversation(server, files, arguments.double_talk)
    time.sleep(1.0)
    for recorder in recorders:
        recorder.terminate()
        recorder.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rooms", type=int, default=5)
    parser.add_argument("--folder")
    parser.add_argument("--shifts", default="-40,0,20,40,80")
    parser.add_argument("--delay", type=int, default=200)
    parser.add_argument("--volume", type=int, default=100)
    parser.add_argument("--server", default=os.environ.get("BRISVALE_AUDIO_SERVER", ""))
    parser.add_argument("--cleaner", default=CLEANER)
    parser.add_argument("--double-talk", action="store_true")
    parser.add_argument("--rate", type=int, default=RECORDED_RATE)
    arguments = parser.parse_args()
    if not os.path.exists(arguments.cleaner):
        sys.exit(f"{arguments.cleaner} is missing: build the project first")
    folder = arguments.folder or tempfile.mkdtemp(prefix="bvrooms.", dir="/tmp")
    os.makedirs(folder, exist_ok=True)

    for index in range(len(glob.glob(os.path.join(folder, "room*-heard.wav"))), arguments.rooms):
        with AudioServer(arguments.server, prefix="bvrecord.") as server:
            record_room(server, folder, index, arguments)

    shifts = [int(shift) for shift in arguments.shifts.split(",")]
    cleaned_results, raw_results = [], []
    for index in range(arguments.rooms):
        heard = os.path.join(folder, f"room{index}-heard.wav")
        played = os.path.join(folder, f"room{index}-played.wav")
        text = decode(heard)
        raw_results.append((share_found(FAR, text), share_found(USER, text)))
        row = []
        # Named by process, so that runs of differently built cancellers share the folder.
        out = os.path.join(folder, f"room{index}-cleaned-{os.getpid()}.wav")
        converting = arguments.rate != RECORDED_RATE
        microphone, cleaned = heard, out
        if converting:
            microphone = os.path.join(folder, f"room{index}-at-rate-{os.getpid()}.wav")
            cleaned = os.path.join(folder, f"room{index}-cleaned-at-rate-{os.getpid()}.wav")
            convert_rate(heard, arguments.rate, microphone)
        for shift in shifts:
            subprocess.run([arguments.cleaner, microphone, played, cleaned, str(shift)], check=True)
            if converting:
                convert_rate(cleaned, RECORDED_RATE, out)
                os.remove(cleaned)
            text = decode(out)
            os.remove(out)
            cleaned_results.append((share_found(FAR, text), share_found(USER, text)))
            row.append(f"{shift:+d} ms {cleaned_results[-1][0] * 100:.0f}/{cleaned_results[-1][1] * 100:.0f}")
        if converting:
            os.remove(microphone)
        print(f"room {index} (leak/kept %):", ", ".join(row))

    def means(results):
        return (sum(leak for leak, _ in results) / len(results) * 100, sum(kept for _, kept in results) / len(results) * 100)

    leak, kept = means(cleaned_results)
    print(f"cleaned, {len(cleaned_results)} runs (rooms and shifts): leak {leak:.1f} % kept {kept:.1f} % "
          f"(kept at least 84 %: {sum(k >= 0.84 for _, k in cleaned_results)}, "
          f"leak at most 10 %: {sum(l <= 0.10 for l, _ in cleaned_results)}, "
          f"both: {sum(l <= 0.10 and k >= 0.84 for l, k in cleaned_results)})")
    leak, kept = means(raw_results)
    print(f"as heard, {len(raw_results)} recordings: leak {leak:.1f} % kept {kept:.1f} %")
    print("recordings in", folder)


if __name__ == "__main__":
    sys.exit(main())
