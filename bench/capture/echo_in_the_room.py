#!/usr/bin/env python3
"""How much of the far side leaks into the user's transcript in a room.

A private headless audio server (scripts/audio-server.sh) becomes a room: what
plays on the speaker reaches the microphone again DELAY ms later at VOLUME %.
The far side says three sentences on the speaker (flite), the user answers each
into the microphone, and `brisvale-audio --source me` transcribes. Printed: the
share of the far side's content words found in the final text ("leak"), the
share of the user's content words found ("kept"), and "voiceProcessing" from
"ready". --double-talk plays each answer while the far side speaks.

  bench/capture/echo_in_the_room.py [--binary B] [--delay 60] [--volume 60]
                                    [--no-room] [--double-talk] [--server KIND]

Goals: leak at most 10 %; kept at least 90 % of a run with --no-room.
"""
import argparse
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "brisvale-audio"))
    parser.add_argument("--delay", type=int, default=60)
    parser.add_argument("--volume", type=int, default=60)
    parser.add_argument("--no-room", action="store_true")
    parser.add_argument("--double-talk", action="store_true")
    parser.add_argument("--server", default=os.environ.get("BRISVALE_AUDIO_SERVER", ""))
    arguments = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="bvroom.", dir="/tmp")
    environment = dict(os.environ)
    if arguments.server:
        environment["BRISVALE_AUDIO_SERVER"] = arguments.server
    started = subprocess.run(["bash", SCRIPT, "start", folder], capture_output=True, text=True, env=environment)
    if started.returncode != 0:
        sys.exit("audio server: " + started.stderr)
    for name, value in re.findall(r"(\w+)=(\S+)", started.stdout):
        environment[name] = value.strip("'")
    helper = None
    try:
        if not arguments.no_room:
            subprocess.run(["bash", SCRIPT, "room", folder, str(arguments.delay), str(arguments.volume)],
                           check=True, capture_output=True, env=environment)
        files = []
        for index, (far, user) in enumerate(zip(FAR, USER)):
            pair = []
            for who, text in (("far", far), ("user", user)):
                path = os.path.join(folder, f"{who}{index}.wav")
                subprocess.run(["flite", "-voice", "rms", "-t", text, "-o", path], check=True)
                pair.append(path)
            files.append(pair)

        helper = subprocess.Popen([arguments.binary, "--source", "me"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=environment, text=True)
        events = []
        ready = threading.Event()

        def read():
            for line in helper.stdout:
                event = json.loads(line)
                events.append(event)
                if event.get("type") == "ready":
                    ready.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        if not ready.wait(30):
            sys.exit("no ready event")

        def play(sink, path):
            return subprocess.Popen(["paplay", "--device=" + sink, path], env=environment)

        for far, user in files:
            if arguments.double_talk:
                speaker = play("spk", far)
                time.sleep(0.8)  # the answer starts while the far side still speaks
                play("micfeed", user).wait()
                speaker.wait()
            else:
                play("spk", far).wait()
                play("micfeed", user).wait()
        time.sleep(2.0)  # the recogniser's last words (a measurement, not a test)
        helper.stdin.write("stop\n")
        helper.stdin.flush()
        helper.wait(30)
        reader.join(10)
    finally:
        if helper and helper.poll() is None:
            helper.kill()
        subprocess.run(["bash", SCRIPT, "stop", folder], capture_output=True, env=environment)

    ready_event = next((e for e in events if e.get("type") == "ready"), {})
    text = " ".join(e["text"] for e in events if e.get("type") == "transcript" and e.get("final"))
    room = "none" if arguments.no_room else f"{arguments.delay} ms {arguments.volume} %"
    kind = arguments.server or "default"
    print(f"server {kind} room {room}{' double-talk' if arguments.double_talk else ''}: "
          f"leak {share_found(FAR, text) * 100:.0f} % kept {share_found(USER, text) * 100:.0f} % "
          f"voiceProcessing {ready_event.get('voiceProcessing')}")
    print("  text:", text)


if __name__ == "__main__":
    main()
