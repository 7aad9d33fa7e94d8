"""What a recording holds, read back by the frame codes of the synthetic camera on the program:
from the press of record to the press of stop in every container, by both command pairs, cold
(the first recording of a fresh profile) and with the encoder already running; across a restart
of the encoder; and after a kill of the engine.

The moments are bounded by snapshots of the program: one taken after the start answered holds a
frame at or after the press of record, one taken before stop was sent a frame at or before the
press of stop. The comparisons are facts about frame codes, not timings.

Usage: recording_timing_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
import frame_codes  # noqa: E402

ENGINE = sys.argv.pop(1)
engine_harness.become_subreaper()

WIDTH, HEIGHT = 640, 360
# Frames in a row may repeat or skip on a loaded machine (a stalled render, an encoder slower than
# real time); a lost part of the show is longer.
MAX_JUMP = 150


def descendants(pid):
    """Process ids below pid, with their command lines."""
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        children = []
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children += [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    found[child] = f.read().split(b"\0")
            except OSError:
                continue
            todo.append(child)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class RecordingTimingTest(unittest.TestCase):
    def start_engine(self):
        engine = engine_harness.Engine(ENGINE, ["--warp", "--width", str(WIDTH), "--height", str(HEIGHT),
                                                "--token", engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(engine.close)
        url = engine.listening()["url"]
        folder = tempfile.mkdtemp(prefix="brenic-rec-timing-")
        self.addCleanup(shutil.rmtree, folder, True)
        return engine, url, folder

    async def snapshot(self, client, folder, name):
        """The frame code of the first program picture after now that carries one: a camera that
        fell silent on a loaded machine leaves the engine's slate on air meanwhile, and a later
        code bounds the same moment from the same side."""
        deadline = time.monotonic() + 60
        for i in range(1000):
            await client.call("snapshot", {"dir": folder, "name": f"{name}-{i}"})
            await client.wait_event("snapshot", lambda d: d["file"].endswith(f"/{name}-{i}.png"), timeout=60)
            code = frame_codes.read(os.path.join(folder, f"{name}-{i}.png"), HEIGHT)[0]
            if code is not None:
                return code
            self.assertLess(time.monotonic(), deadline, f"{name}: the camera never came on air")
            await asyncio.sleep(0.1)

    async def camera_on_air(self, client, folder):
        """Waits until the program shows the camera's code (the engine may start on its slate)."""
        await self.snapshot(client, folder, "on-air")

    async def until(self, client, what, condition, timeout=120):
        deadline = time.monotonic() + timeout
        while not await condition():
            self.assertLess(time.monotonic(), deadline, what)
            await asyncio.sleep(0.1)

    def test_every_container_holds_the_program_from_record_to_stop(self):
        engine, url, folder = self.start_engine()
        # (container, fragmented, command pair, encoder already running). The first is the first
        # recording of a fresh profile: no encoder probe cached.
        cases = [("mp4", True, "rec", False), ("mkv", False, "output", False), ("mov", False, "rec", True),
                 ("mp4", False, "output", True), ("mov", True, "output", False), ("mkv", False, "rec", True)]

        async def session():
            client = await engine_harness.Client.connect(url, ping_interval=None)
            try:
                await client.call("encoderSet", {"dir": folder, "forceSoftware": True})
                await self.camera_on_air(client, folder)
                for i, (container, fragmented, pair, warm) in enumerate(cases):
                    with self.subTest(container=container, fragmented=fragmented, pair=pair, warm=warm):
                        await self.one_recording(client, folder, i, container, fragmented, pair, warm)
            finally:
                await client.close()

        asyncio.run(session())

    async def one_recording(self, client, folder, i, container, fragmented, pair, warm):
        await client.call("encoderSet", {"container": container, "fragmented": fragmented})
        if warm:  # another output keeps the encoder running
            await client.call("outputAdd", {"kind": "record", "id": "keep", "file": os.path.join(folder, f"keep{i}")})
            await client.call("outputStart", {"id": "keep"})
            await self.until(client, "the encoder runs",
                             lambda: self.output_state(client, "keep", ("connected",)))
        name = f"take{i}"
        if pair == "rec":
            started = await client.call("recStart", {"name": name})
        else:
            await client.call("outputAdd", {"kind": "record", "id": name, "file": os.path.join(folder, name)})
            started = await client.call("outputStart", {"id": name})
        self.assertIn(started["state"], ("starting", "connected", "recording"))
        after_start = await self.snapshot(client, folder, f"after-start-{i}")
        if pair == "rec":
            await self.until(client, "the file holds data",
                             lambda: self.rec_state(client, ("recording",)))
        else:
            await self.until(client, "the file holds data", lambda: self.output_state(client, name, ("connected",)))
        await asyncio.sleep(2)
        before_stop = await self.snapshot(client, folder, f"before-stop-{i}")
        if pair == "rec":
            stopped = await client.call("recStop", timeout=120)
        else:
            stopped = await client.call("outputStop", {"id": name}, timeout=120)
        self.assertEqual((stopped["state"], stopped["lastError"]), ("stopped", None))
        if warm:
            await client.call("outputStop", {"id": "keep"}, timeout=120)
            await client.call("outputRemove", {"id": "keep"})
        self.assertEqual(len(stopped["files"]), 1, stopped)
        codes = frame_codes.read(stopped["files"][0], HEIGHT)
        # A camera silent for half a second on a loaded machine puts the engine's NO SIGNAL slate on
        # the program, and the recording holds what the program showed. Any other frame without the
        # camera's code is not the show.
        slates = frame_codes.slates(stopped["files"][0], HEIGHT) if None in codes else [False] * len(codes)
        self.assertEqual(len(slates), len(codes))
        strays = [n for n, (code, slate) in enumerate(zip(codes, slates)) if code is None and not slate]
        self.assertEqual(strays, [], f"every frame carries the camera's code or is the slate: {codes}")
        known = [c for c in codes if c is not None]
        self.assertTrue(known, "the camera is in the recording")
        # A recording that begins or ends on the slate holds the program of that moment; only a
        # camera's code can be compared with the presses.
        if codes[0] is not None:
            self.assertLessEqual(codes[0], after_start, "the first frame is at or before the press of record")
        if codes[-1] is not None:
            self.assertGreaterEqual(codes[-1], before_stop, "the last frame is at or after the press of stop")
        # The first recording of a fresh profile may wait for the encoder probe: its first picture,
        # the program at the press, then stands until the encoder runs.
        live = known[known.count(known[0]):] if i == 0 else known
        self.assertLessEqual(frame_codes.longest_jump(live), MAX_JUMP, "no part of the show is missing")

    async def rec_state(self, client, states):
        return (await client.call("recStatus"))["state"] in states

    async def output_state(self, client, output, states):
        return (await client.call("outputStatus", {"id": output}))["state"] in states

    def test_an_encoder_restart_loses_nothing_the_old_encoder_put_out(self):
        engine, url, folder = self.start_engine()

        async def session():
            client = await engine_harness.Client.connect(url, ping_interval=None)
            try:
                await client.call("encoderSet", {"dir": folder, "forceSoftware": True, "container": "mp4",
                                                 "fragmented": False})
                await client.call("recStart", {"name": "restart"})
                await self.until(client, "the file holds data", lambda: self.rec_state(client, ("recording",)))
                await asyncio.sleep(1)
                encoders = [pid for pid, cmd in descendants(engine.proc.pid).items() if b"rawvideo" in cmd]
                self.assertEqual(len(encoders), 1)
                before = await self.snapshot(client, folder, "before-restart")
                # ffmpeg ends its stream on SIGINT: everything it was given comes out first.
                os.kill(encoders[0], signal.SIGINT)
                await self.until(client, "the second part holds data", lambda: self.second_part(client))
                await asyncio.sleep(1)
                return before, await client.call("recStop", timeout=120)
            finally:
                await client.close()

        before, stopped = asyncio.run(session())
        self.assertEqual(len(stopped["files"]), 2, stopped)
        first, second = (frame_codes.read(f, HEIGHT) for f in stopped["files"])
        self.assertGreaterEqual(first[-1], before, "the old encoder's last frames are in the first part")
        self.assertLessEqual(frame_codes.longest_jump(first), MAX_JUMP)
        self.assertGreater(second[0], first[-1])
        self.assertLessEqual(frame_codes.longest_jump(second), MAX_JUMP)

    async def second_part(self, client):
        status = await client.call("recStatus")
        return len(status["files"]) == 2 and status["state"] == "recording"

    def test_a_fragmented_recording_keeps_what_was_before_a_kill_of_the_engine(self):
        for after in (1, 2):
            with self.subTest(seconds=after):
                self.killed_after(after)

    def killed_after(self, seconds):
        """Killed that long after its file first held data: the remuxer, left alone, finishes the
        file with every frame that was on disk at the kill and what it still had."""
        engine, url, folder = self.start_engine()
        path = os.path.join(folder, "killed.mp4")

        async def session():
            client = await engine_harness.Client.connect(url, ping_interval=None)
            try:
                await client.call("encoderSet", {"dir": folder, "forceSoftware": True, "container": "mp4",
                                                 "fragmented": True})
                await self.camera_on_air(client, folder)
                await client.call("encoders")  # the probe, off the measured start
                await client.call("recStart", {"name": "killed"})
                after_start = await self.snapshot(client, folder, "after-start")
                await self.until(client, "the file holds data", lambda: self.rec_state(client, ("recording",)))
                await asyncio.sleep(seconds)
                on_disk = frame_codes.read(path, HEIGHT)
                remuxers = [pid for pid, cmd in descendants(engine.proc.pid).items() if b"pipe:0" in cmd
                            and any(b"killed" in arg for arg in cmd)]
                engine.proc.kill()
                return after_start, on_disk, remuxers
            finally:
                await client.close()

        after_start, on_disk, remuxers = asyncio.run(session())
        engine.proc.wait()
        self.assertEqual(len(remuxers), 1)
        deadline = time.monotonic() + 60
        while alive(remuxers[0]):
            self.assertLess(time.monotonic(), deadline, "the remuxer finishes its file alone")
            time.sleep(0.1)
        codes = frame_codes.read(path, HEIGHT)
        self.assertGreater(len(on_disk), 0, "a fragment was on disk before the kill")
        self.assertEqual(codes[:len(on_disk)], on_disk, "what was on disk stays")
        self.assertLessEqual(codes[0], after_start, "from the press of record on")

if __name__ == "__main__":
    unittest.main()
