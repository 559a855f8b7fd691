#!/usr/bin/env python3
"""How much of the far side leaks into the user's transcript in a room.

A private headless audio server (scripts/audio-server.sh) becomes a room: what
plays on the speaker reaches the microphone again DELAY ms later at VOLUME %.
The far side says three sentences on the speaker (flite), the user answers each
into the microphone, and `brisvale-audio --source me` transcribes. Printed: the
share of the far side's content words found in the final text ("leak"), the
share of the user's content words found ("kept"), and "voiceProcessing" from
"ready". --double-talk plays each answer while the far side speaks.
--no-canceller makes the microphone's own sink the default one, so that the
helper has nothing to cancel against: the room as the recogniser hears it
unprocessed (for double talk, the baseline of "kept"), on either server.
--pcm captures with --pcm instead, and decodes the helper's 24 kHz audio
afterwards with pocketsphinx_continuous (the helper's search settings, after
sox converts it to 16 kHz without dither): the canceller on a cloud service's
path.
BRISVALE_PULSE_RESAMPLE_METHOD=soxr-vhq starts PulseAudio with that resampler,
which the room's loopback then uses too: there the library gave no delay
estimate for seconds.

  bench/capture/echo_in_the_room.py [--binary B] [--delay 60] [--volume 60]
                                    [--no-room] [--double-talk] [--no-canceller]
                                    [--pcm] [--server KIND]

Goals: leak at most 10 %; kept at least 90 % of a run with --no-room.
"""
import argparse
import base64
import os
import re
import subprocess
import sys
import time
import wave

from private_audio import AudioServer, Helper, add_common_arguments, flite

MODEL = "/usr/share/pocketsphinx/model/en-us"

FAR = [
    "The shipment left the warehouse on Monday and should arrive before the weekend.",
    "Our customers in the north have asked for a second delivery window.",
    "The finance team will review the budget numbers on Thursday afternoon.",
]
USER = [
    "Please call me back after lunch tomorrow.",
    "I will send the signed contract to the lawyer today.",
    "Could you book a small meeting room for nine people?",
]
STOP_WORDS = set("""a an the and or but of to in on at for with by from as is are was were be been will should
could would can have has had do does did i me my you your we our they their it its this that these those
please after before""".split())


def content_words(text):
    return [w for w in re.findall(r"[a-z']+", text.lower()) if w not in STOP_WORDS]


def share_found(reference_texts, heard_text):
    heard = content_words(heard_text)
    pool = {}
    for word in heard:
        pool[word] = pool.get(word, 0) + 1
    total = found = 0
    for text in reference_texts:
        for word in content_words(text):
            total += 1
            if pool.get(word, 0) > 0:
                pool[word] -= 1
                found += 1
    return found / total if total else 0.0


def decode(path):
    """The text pocketsphinx_continuous reads in a 16 kHz WAV file, with the helper's search settings."""
    result = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-hmm", f"{MODEL}/en-us",
                             "-lm", f"{MODEL}/en-us.lm.bin", "-dict", f"{MODEL}/cmudict-en-us.dict",
                             "-topn", "2", "-pl_window", "5", "-maxwpf", "20", "-logfn", "/dev/null"],
                            capture_output=True, text=True, check=True)
    return " ".join(result.stdout.split())


def convert_rate(source, rate, destination):
    """sox's best rate conversion, without dither (which would put noise into digital silence)."""
    subprocess.run(["sox", "-D", source, "-r", str(rate), destination, "rate", "-v"], check=True)


def decode_pcm_events(helper, folder):
    """The text in the helper's "pcm" events (24 kHz mono 16-bit)."""
    captured = os.path.join(folder, "captured.wav")
    with wave.open(captured, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(24000)
        for _, event in helper.events:
            if event.get("type") == "pcm":
                out.writeframes(base64.b64decode(event["audio"]))
    at16k = os.path.join(folder, "captured-16k.wav")
    convert_rate(captured, 16000, at16k)
    return decode(at16k)


def spoken_turns(folder):
    """The conversation's turns as (far side, user) WAV files in folder."""
    files = []
    for index, (far, user) in enumerate(zip(FAR, USER)):
        pair = []
        for who, text in (("far", far), ("user", user)):
            path = os.path.join(folder, f"{who}{index}.wav")
            flite(text, path)
            pair.append(path)
        files.append(pair)
    return files


def play_conversation(server, files, double_talk):
    """Plays the turns: the far side on the speaker, each answer into the
    microphone after it, or with double_talk while the far side still speaks."""
    for far, user in files:
        if double_talk:
            speaker = server.play("spk", far)
            time.sleep(0.8)  # the answer starts while the far side still speaks
            server.play("micfeed", user).wait()
            speaker.wait()
        else:
            server.play("spk", far).wait()
            server.play("micfeed", user).wait()


def main():
    parser = argparse.ArgumentParser()
    add_common_arguments(parser)
    parser.add_argument("--delay", type=int, default=60)
    parser.add_argument("--volume", type=int, default=60)
    parser.add_argument("--no-room", action="store_true")
    parser.add_argument("--double-talk", action="store_true")
    parser.add_argument("--no-canceller", action="store_true")
    parser.add_argument("--pcm", action="store_true")
    arguments = parser.parse_args()

    with AudioServer(arguments.server, prefix="bvroom.") as server:
        if not arguments.no_room:
            server.make_room(arguments.delay, arguments.volume)
        if arguments.no_canceller:
            subprocess.run(["pactl", "set-default-sink", "micfeed"], check=True, env=server.environment)
        files = spoken_turns(server.folder)

        with Helper(arguments.binary, ["--source", "me"] + (["--pcm"] if arguments.pcm else []),
                    server.environment) as helper:
            play_conversation(server, files, arguments.double_talk)
            time.sleep(2.0)  # the recogniser's last words (a measurement, not a test)
            helper.stop()
        text = decode_pcm_events(helper, server.folder) if arguments.pcm else helper.final_text()

    room = "none" if arguments.no_room else f"{arguments.delay} ms {arguments.volume} %"
    kind = arguments.server or "default"
    print(f"server {kind} room {room}{' double-talk' if arguments.double_talk else ''}"
          f"{' no-canceller' if arguments.no_canceller else ''}{' pcm' if arguments.pcm else ''}: "
          f"leak {share_found(FAR, text) * 100:.0f} % kept {share_found(USER, text) * 100:.0f} % "
          f"voiceProcessing {helper.ready.get('voiceProcessing')}")
    print("  text:", text)


if __name__ == "__main__":
    sys.exit(main())
