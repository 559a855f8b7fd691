#!/usr/bin/env python3
"""Follows the event streams of brisvale-audio helpers and prints the conversation
as it is transcribed: each final line marked by its speaker, in arrival order.

usage: show-transcript.py EVENTS.jsonl [EVENTS.jsonl ...]
Ends when every stream has written "stopped" (or after --timeout seconds).
"""
import argparse
import json
import sys
import time


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("streams", nargs="+")
    parser.add_argument("--timeout", type=float, default=300)
    arguments = parser.parse_args()

    handles = {}
    pending = {path: "" for path in arguments.streams}
    stopped = set()
    start = time.monotonic()
    while len(stopped) < len(arguments.streams) and time.monotonic() - start < arguments.timeout:
        progressed = False
        for path in arguments.streams:
            if path not in handles:
                try:
                    handles[path] = open(path, encoding="utf-8")
                except FileNotFoundError:
                    continue
            chunk = handles[path].read()
            if not chunk:
                continue
            progressed = True
            pending[path] += chunk
            *lines, pending[path] = pending[path].split("\n")
            for line in lines:
                if not line:
                    continue
                event = json.loads(line)
                kind = event.get("type")
                stamp = f"{time.monotonic() - start:6.1f}s"
                if kind == "transcript" and event.get("final"):
                    print(f"{stamp}  [{event['speaker']:>4}]  {event['text']}", flush=True)
                elif kind == "ready":
                    print(f"{stamp}  ({event['speaker']} helper ready: {event['engine']})", flush=True)
                elif kind == "error":
                    print(f"{stamp}  (error: {event['message']})", flush=True)
                elif kind == "stopped":
                    stopped.add(path)
        if not progressed:
            time.sleep(0.05)
    return 0 if len(stopped) == len(arguments.streams) else 1


if __name__ == "__main__":
    sys.exit(main())
