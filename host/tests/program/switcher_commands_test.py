"""The switcher, stinger and query commands through the engine program: an engine on the software GPU
device with synthetic inputs, driven by a WebSocket client; effects read from replies and state
patches. The device queries read the test services (Xvfb, a PulseAudio with null sinks) that
scripts/test.sh starts; without them those checks are skipped.

Usage: switcher_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, CommandFailed, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
DEVICE_KEYS = ["name", "id", "usb", "error", "modes", "usedBy"]
TARGET_KEYS = ["device", "name", "app", "w", "h"]

become_subreaper()


class SwitcherCommandsTest(unittest.TestCase):
    def start(self, width=640, height=360, keep_display=False):
        engine = engine_harness.Engine(ENGINE, [
            "--warp", "--width", str(width), "--height", str(height), "--token", engine_harness.TOKEN,
            "--port", "0"], keep_display=keep_display)
        self.addCleanup(engine.close)
        return engine.listening()["url"]

    def run_session(self, url, body):
        async def session():
            client = await Client.connect(url)
            try:
                return await body(client)
            finally:
                await client.close()
        return asyncio.run(session())

    def test_preview_and_a_fade_take_move_the_program(self):
        url = self.start()

        async def body(client):
            names = [scene["name"] for scene in client.state["scenes"]]
            self.assertGreaterEqual(len(names), 2)
            program = client.state["pgm"]
            target = next(name for name in names if name != program)
            self.assertEqual(await client.call("preview", {"scene": target}), {})
            await client.wait_state("pvw", lambda v: v == target)
            with self.assertRaises(CommandFailed) as refused:
                await client.call("preview", {"scene": "No such scene"})
            self.assertEqual(refused.exception.reply["code"], "scene_not_found")

            client.patches.clear()
            self.assertEqual(await client.call("take", {"kind": "fade", "ms": 300}), {})
            # A patch shows the transition under way, a later one the new program.
            await client.wait_for(lambda c: any(isinstance(p.get("mix"), dict) for p in c.patches), what="mix")
            mix = next(p["mix"] for p in client.patches if isinstance(p.get("mix"), dict))
            self.assertEqual((mix["from"], mix["to"], mix["style"]), (program, target, "fade"))
            await client.wait_state("pgm", lambda v: v == target)
            await client.wait_state("mix", lambda v: v is None)
            first_mix = next(i for i, p in enumerate(client.patches) if isinstance(p.get("mix"), dict))
            first_pgm = next(i for i, p in enumerate(client.patches) if p.get("pgm") == target)
            self.assertLess(first_mix, first_pgm)

            # The T-bar: a style, a half-way position, then released to the far end.
            await client.call("tbar", {"pos": 0.5, "kind": "wipe", "dir": "left"})
            await client.wait_state("tbarStyle", lambda v: v == "wipe_left")
            await client.wait_state("mix", lambda v: isinstance(v, dict) and v["pos"] == 0.5)
            await client.call("tbarEnd", {"pos": 0.8})
            await client.wait_state("pgm", lambda v: v == program)

            failures = {}
            for type_, data in [("take", {"kind": "bogus"}), ("take", {"ms": 10001}), ("tbar", {}),
                                ("Take", None), ("", None)]:
                reply = await client.send(type_, data)
                failures[type_ + str(data)] = (reply.get("code"), reply.get("msg"))
            return failures

        failures = self.run_session(url, body)
        self.assertEqual(failures, {
            "take{'kind': 'bogus'}": ("unsupported_transition", "unknown transition 'bogus'"),
            "take{'ms': 10001}": ("out_of_range", "ms 0..10000"),
            "tbar{}": ("out_of_range", "pos 0..1"),
            "TakeNone": ("unknown_type", "Take"),
            "None": ("unknown_type", ""),
        })

    def test_a_stinger_take_plays_the_clip_and_the_program_change_stops_it(self):
        folder = tempfile.mkdtemp(prefix="brenic-stinger-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        clip = os.path.join(folder, "stinger.mov")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=1.5",
                        "-c:v", "qtrle", "-pix_fmt", "argb", "file:" + clip], check=True, timeout=120)
        url = self.start()

        async def body(client):
            with self.assertRaises(CommandFailed) as refused:
                await client.call("take", {"kind": "stinger"})
            self.assertEqual(refused.exception.reply["code"], "stinger_empty")
            with self.assertRaises(CommandFailed) as refused:
                await client.call("stingerSet", {"file": "stinger.mov"})
            self.assertEqual(refused.exception.reply["msg"], "file: a full path")

            doc = await client.call("stingerSet", {"file": clip, "cutMs": 300})
            self.assertEqual(doc["path"], clip)
            self.assertEqual(doc["cutMs"], 300)
            self.assertAlmostEqual(doc["durationMs"], 1500, delta=100)
            await client.wait_state("stinger", lambda v: v is not None and v["cutMs"] == 300)
            # Text named like a picture is refused with the decoder's words; the stinger loaded
            # before stays, and the take below plays it.
            notpic = os.path.join(folder, "notpic.png")
            with open(notpic, "w") as text:
                text.write("hello, this is text\n")
            refused = await client.send("stingerSet", {"file": notpic})
            self.assertEqual((refused["ok"], refused["code"]), (False, "media_unreadable"))
            self.assertIn("Invalid PNG signature", refused["msg"])
            self.assertEqual((await client.call("state"))["stinger"]["path"], clip)

            program, preview = client.state["pgm"], client.state["pvw"]
            client.patches.clear()
            self.assertEqual(await client.call("take", {"kind": "stinger", "ms": 50}), {})
            await client.wait_for(lambda c: any(isinstance(p.get("mix"), dict) for p in c.patches), what="mix")
            mix = next(p["mix"] for p in client.patches if isinstance(p.get("mix"), dict))
            self.assertEqual(mix["style"], "stinger")
            # While it runs the stinger cannot be changed.
            refused = await client.send("stingerClear")
            in_transition = refused.get("code") == "transition_in_progress"
            await client.wait_state("pgm", lambda v: v == preview, timeout=60)
            await client.wait_state("mix", lambda v: v is None)
            # The program change disarmed the stinger and stopped its player at the start.
            stinger = await client.wait_state("stinger", lambda v: v is not None and v["state"] == "paused")
            self.assertEqual(stinger["path"], clip)
            self.assertEqual(await client.call("stingerClear"), {})
            await client.wait_state("stinger", lambda v: v is None)
            return program, in_transition

        program, in_transition = self.run_session(url, body)
        self.assertTrue(program)
        # The take lasts the clip (1.5 s), so the clear came while it ran.
        self.assertTrue(in_transition)

    def test_ping_and_the_device_queries(self):
        url = self.start(keep_display=True)

        async def body(client):
            before = time.monotonic() * 1000
            ping = await client.call("ping")
            after = time.monotonic() * 1000
            second = await client.call("ping", {"x": 1})
            scenes = await client.call("scenes")
            devices = await client.send("devices", {"modes": True})
            # Each step of a query to PulseAudio is bounded (2 s): on a loaded machine the daemon
            # may miss that, which the engine answers as a failed list; ask again meanwhile.
            deadline = time.monotonic() + 60
            while True:
                audio = await client.send("audioDevices")
                if audio["ok"] or "(Timeout)" not in audio.get("msg", "") or time.monotonic() > deadline:
                    break
                await asyncio.sleep(1)
            targets = await client.send("captureTargets")
            return before, ping, after, second, scenes, devices, audio, targets

        before, ping, after, second, scenes, devices, audio, targets = self.run_session(url, body)
        # Both clocks are CLOCK_MONOTONIC.
        self.assertEqual(list(ping), ["t"])
        self.assertLessEqual(before - 1, ping["t"])
        self.assertLessEqual(ping["t"], after + 1)
        self.assertGreaterEqual(second["t"], ping["t"])
        self.assertEqual(list(scenes), ["scenes", "pgm", "pvw"])

        self.assertTrue(devices["ok"], devices)
        for camera in devices["data"]["devices"]:
            self.assertEqual(list(camera), DEVICE_KEYS)
            self.assertFalse(camera["name"].lower().startswith("brenic live camera"))
            self.assertIsInstance(camera["modes"], list)

        if os.environ.get("PULSE_SERVER"):
            self.assertTrue(audio["ok"], audio)
            listed = {d["id"]: d for d in audio["data"]["devices"]}
            for device in listed.values():
                self.assertEqual(list(device), ["id", "name", "output", "default"])
            self.assertEqual((listed["test_out"]["output"], listed["test_out"]["default"]), (True, True))
            self.assertEqual((listed["virtual_mic"]["output"], listed["virtual_mic"]["default"]), (False, True))
            self.assertEqual(listed["test_out"]["name"], "TestOut")
            self.assertNotIn("test_out.monitor", listed)
        elif os.environ.get("BRENIC_REQUIRE_PULSE") == "1":
            self.fail("no PulseAudio server")

        self.assertTrue(targets["ok"], targets)
        self.assertEqual(list(targets["data"]), ["supported", "screens", "windows"])
        if os.environ.get("DISPLAY"):
            self.assertTrue(targets["data"]["supported"])
            screens = targets["data"]["screens"]
            self.assertGreaterEqual(len(screens), 1)
            self.assertEqual(list(screens[0]), TARGET_KEYS)
            self.assertEqual(screens[0]["device"], "screen://0")
            self.assertGreater(screens[0]["w"], 0)
            self.assertGreater(screens[0]["h"], 0)
            for window in targets["data"]["windows"]:
                self.assertEqual(list(window), TARGET_KEYS)
                self.assertTrue(window["device"].startswith("window://"))
        else:
            self.assertEqual(targets["data"], {"supported": False, "screens": [], "windows": []})


if __name__ == "__main__":
    unittest.main(verbosity=2)
