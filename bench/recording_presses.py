"""Timing program (not run by CI): what recordings made through the real engine program hold
between the presses, read back by frame code.

The engine starts on a fresh profile (a home of its own: no encoder probe cached), so the first
round is the first recording of a fresh profile. One client presses record and stop while a second
asks for a snapshot at the same moment: the snapshot is taken at the next tick, so its code is the
program at or just after the press. Per round: "start" = the file's first frame code - the code at
the press of record (0 or less: the file begins at or before the press), "stop" = its last frame
code - the code at the press of stop (0 or more: nothing before the stop is missing), with how
long each reply took. Every container (MP4 and MOV fragmented and faststart, MKV) by recStart/
recStop and by outputStart/outputStop, cold (the encoder idle) and warm (another output keeps it
running).
A loaded two-core machine: pin it with two busy loops of the lowest priority beside it:
  for i in 1 2; do taskset -c 2,3 nice -n 19 sh -c 'while :; do :; done' & done
  taskset -c 2,3 python3 bench/recording_presses.py build/normal/host/BrenicEngine 1280 720 6
Usage: recording_presses.py ENGINE [width=1280] [height=720] [seconds=6]
"""
import asyncio
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tests", "program"))
import engine_harness  # noqa: E402
import frame_codes  # noqa: E402

ENGINE = sys.argv[1]
WIDTH = int(sys.argv[2]) if len(sys.argv) > 2 else 1280
HEIGHT = int(sys.argv[3]) if len(sys.argv) > 3 else 720
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 6.0
CONTAINERS = (("mp4", True), ("mp4", False), ("mov", True), ("mov", False), ("mkv", False))
ROUNDS = [(container, fragmented, pair, warm) for warm in (False, True) for pair in ("rec", "output")
          for container, fragmented in CONTAINERS]


async def rounds(url, folder):
    a = await engine_harness.Client.connect(url, ping_interval=None)
    b = await engine_harness.Client.connect(url, ping_interval=None)

    async def snapshot_code(name):
        await b.call("snapshot", {"dir": folder, "name": name})
        done = await b.wait_event("snapshot", lambda d: d["file"].endswith("/" + name + ".png"), timeout=120)
        return frame_codes.read(done["file"], HEIGHT)[0]

    async def timed(call):
        began = time.monotonic()
        reply = await call
        return reply, round(1000 * (time.monotonic() - began))

    await a.call("encoderSet", {"dir": folder})
    while await snapshot_code("camera-%d" % time.monotonic_ns()) is None:  # the camera on the program
        await asyncio.sleep(0.5)
    results = []
    for i, (container, fragmented, pair, warm) in enumerate(ROUNDS):
        await a.call("encoderSet", {"container": container, "fragmented": fragmented})
        if warm:
            await a.call("outputAdd", {"kind": "record", "id": "keep", "file": os.path.join(folder, "keep%d" % i)})
            await a.call("outputStart", {"id": "keep"})
            await asyncio.sleep(3)
        name = "take%d" % i
        if pair == "output":
            await a.call("outputAdd", {"kind": "record", "id": name, "file": os.path.join(folder, name)})
        began = time.monotonic()
        start = a.call("recStart", {"name": name}) if pair == "rec" else a.call("outputStart", {"id": name})
        at_start, (_, start_ms) = await asyncio.gather(snapshot_code("start%d" % i), timed(start))
        await asyncio.sleep(max(0.0, SECONDS - (time.monotonic() - began)))
        stop = a.call("recStop", timeout=120) if pair == "rec" else a.call("outputStop", {"id": name}, timeout=120)
        at_stop, (stopped, stop_ms) = await asyncio.gather(snapshot_code("stop%d" % i), timed(stop))
        if warm:
            await a.call("outputStop", {"id": "keep"}, timeout=120)
            await a.call("outputRemove", {"id": "keep"})
        files = stopped.get("files") or []
        codes = [c for c in (frame_codes.read(files[0], HEIGHT) if files else []) if c is not None]
        row = {"round": i, "container": container if container == "mkv" else
               container + (" fragmented" if fragmented else " faststart"), "pair": pair,
               "encoder": "warm" if warm else "cold", "startAnsweredMs": start_ms, "stopAnsweredMs": stop_ms,
               "frames": len(codes), "lastError": stopped.get("lastError")}
        if at_start is None or at_stop is None:
            row["skipped"] = "a snapshot carried no code"
        else:
            row["start"] = codes[0] - at_start if codes else None
            row["stop"] = codes[-1] - at_stop if codes else None
            row["ok"] = bool(codes) and codes[0] <= at_start and codes[-1] >= at_stop
        results.append(row)
        print(json.dumps(row), flush=True)
    await a.close()
    await b.close()
    return results


def main():
    engine = engine_harness.Engine(ENGINE, ["--warp", "--width", str(WIDTH), "--height", str(HEIGHT), "--token",
                                            engine_harness.TOKEN, "--port", "0"])
    folder = tempfile.mkdtemp(prefix="brenic-recording-presses-")
    try:
        results = asyncio.run(rounds(engine.listening()["url"], folder))
    finally:
        engine.close()
        shutil.rmtree(folder, ignore_errors=True)
    measured = [r for r in results if "ok" in r]
    print("%dx%d, %g s: %d of %d measured rounds hold both presses (%d skipped)" % (
        WIDTH, HEIGHT, SECONDS, sum(r["ok"] for r in measured), len(measured), len(results) - len(measured)))
    return 0 if all(r["ok"] for r in measured) else 1


if __name__ == "__main__":
    sys.exit(main())
