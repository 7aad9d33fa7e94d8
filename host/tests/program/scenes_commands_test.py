"""The scene, graphics, input and snapshot commands through the engine program: a 960x540 engine on
the software GPU device with synthetic inputs, driven by a WebSocket client; the effects are read back
from state patches, events and snapshot PNGs (sized from their header, measured with ffmpeg).

Usage: scenes_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import functools
import http.server
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
# Half the default canvas's sides: at 1920x1080 on two loaded cores the engine rendered so late that
# every snapshot for five minutes showed the no-signal slate (its inputs' newest frames older than
# 500 ms at the tick), by design of a starved engine.
WIDTH, HEIGHT = 960, 540
BARS_LUMA = 60  # colour bars average about 115; the no-signal slate and a black card far less
GREY_W, GREY_H = WIDTH // 4, HEIGHT // 4

become_subreaper()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


@functools.lru_cache(maxsize=None)
def grey(path):
    """A snapshot as grey bytes at a quarter of the canvas's width and height, decoded once (each
    snapshot file is written once)."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + path, "-vf",
                          f"scale={GREY_W}:{GREY_H}:flags=area,format=gray", "-f", "rawvideo", "-"],
                         check=True, capture_output=True, timeout=180).stdout
    if len(out) != GREY_W * GREY_H:
        raise AssertionError(f"ffmpeg gave {len(out)} bytes for {path}")
    return out


@functools.lru_cache(maxsize=None)
def luma(path, crop=None, size=(64, 36)):
    """The picture (or the crop "w:h:x:y" of it, in canvas pixels) as grey values at a small size,
    each the mean of its cell."""
    w, h, x, y = (int(v) for v in crop.split(":")) if crop else (WIDTH, HEIGHT, 0, 0)
    picture, scale = grey(path), GREY_W / WIDTH

    def edges(start, length, cells):
        return [int((start + length * k / cells) * scale) for k in range(cells + 1)]

    values = []
    xs, ys = edges(x, w, size[0]), edges(y, h, size[1])
    for top, bottom in zip(ys, ys[1:]):
        rows = range(top, max(bottom, top + 1))
        for left, right in zip(xs, xs[1:]):
            cell = [picture[r * GREY_W + c] for r in rows for c in range(left, max(right, left + 1))]
            values.append(sum(cell) / len(cell))
    return values


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def mean(values):
    return sum(values) / len(values)


class ScenesCommandsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brenic-scenes-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.engine = engine_harness.Engine(ENGINE, [
            "--warp", "--width", str(WIDTH), "--height", str(HEIGHT), "--token", engine_harness.TOKEN,
            "--port", "0", "--title1", "Start-up title", "--title2", "From the command line"])
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]
        self.timings = []

    async def snapshot(self, client, name):
        """Path of a snapshot saved into the test folder; its request-to-event time is kept."""
        start = time.monotonic()
        reply = await client.call("snapshot", {"dir": self.folder, "name": name})
        path = os.path.join(self.folder, name + ".png")
        self.assertEqual(reply, {"file": path})
        event = await client.wait_event("snapshot", lambda d: d.get("file") == path, timeout=60)
        self.timings.append((time.monotonic() - start) * 1000)
        self.assertNotIn("error", event)
        self.assertEqual(png_size(path), (WIDTH, HEIGHT))
        return path

    async def snapshot_until(self, client, name, accept, timeout=300):
        """Snapshots until one satisfies accept(path); its path. A starved engine shows its no-signal
        slate for an input with no frame newer than 500 ms, by design: on two loaded cores no bars
        showed in 120 s once, so the failure tells what each picture was, with the inputs' status."""
        deadline = time.monotonic() + timeout
        seen = []  # what each picture was, for the failure's message
        for attempt in range(1000):
            path = await self.snapshot(client, f"{name}-{attempt}")
            if accept(path):
                return path
            status = [i.get("status") for i in client.state.get("inputs", [])[:2]]
            seen.append(f"{time.monotonic() - deadline + timeout:.1f}s: mean luma {mean(luma(path)):.0f}, "
                        f"inputs {status}")
            self.assertLess(time.monotonic(), deadline, f"no snapshot showed {name}: {'; '.join(seen)}")
            await asyncio.sleep(0.5)

    def test_scenes_graphics_inputs_and_snapshots(self):
        async def session():
            client = await Client.connect(self.url)
            # Inputs running first, so every snapshot shows pictures.
            await client.wait_state("inputs", lambda inputs: all(i["status"] == "ok" for i in inputs[:2]), 120)
            self.assertEqual(client.state["pips"][0], {"slot": 1, "on": False, "scene": None, "corner": "br",
                                                       "size": 28})
            self.assertEqual(client.state["graphics"]["card"]["on"], False)

            # layoutAdd: the new scene arrives as a "scenes" patch.
            patches_before = len(client.patches)
            reply = await client.call("layoutAdd", {"name": "Two Up", "preset": "split2",
                                                    "scenes": ["Camera 2", "Camera 1"]})
            self.assertEqual(reply, {"scene": "Two Up"})
            scenes = await client.wait_state("scenes", lambda s: any(x["name"] == "Two Up" for x in s))
            self.assertEqual([x for x in scenes if x["name"] == "Two Up"],
                             [{"name": "Two Up", "layout": "split2", "inputs": ["Camera 2", "Camera 1"]}])
            self.assertTrue(any("scenes" in p for p in client.patches[patches_before:]))

            # pip: the slot and the tally show the scene on air.
            reply = await client.call("pip", {"slot": 1.9, "scene": "Camera 2", "corner": "tl", "size": 25})
            self.assertEqual(reply["pips"][0], {"slot": 1, "on": True, "scene": "Camera 2", "corner": "tl",
                                                "size": 25})
            await client.wait_state("tally", lambda t: "Camera 2" in t["pgm"])
            await client.call("pip", {"slot": 1, "on": False})
            await client.wait_state("tally", lambda t: "Camera 2" not in t["pgm"])

            # sceneRemove: the program scene stays; another one leaves the list.
            on_air = await client.send("sceneRemove", {"scene": client.state["pgm"]})
            self.assertEqual((on_air["code"], on_air["msg"]), ("scene_on_air", "the scene is on air"))
            self.assertEqual(await client.call("sceneRemove", {"scene": "Two Up"}), {})
            await client.wait_state("scenes", lambda s: all(x["name"] != "Two Up" for x in s))
            missing = await client.send("sceneRemove", {"scene": "Two Up"})
            self.assertEqual((missing["ok"], missing["code"]), (False, "scene_not_found"))

            # title: switching it on and off changes the lower third. The start-up title may still be
            # waiting for its text, so the comparison starts from a picture known to have none: the
            # title goes off, and the picture asked for after a whole snapshot round trip shows that.
            # Fades take render ticks, which a loaded machine delivers late, so each picture is
            # asked for again until it shows what is waited for.
            lower = f"{WIDTH}:{HEIGHT // 3}:0:{HEIGHT - HEIGHT // 3}"

            def bars(path):
                return mean(luma(path)) > BARS_LUMA

            def differs(first, second, crop):
                a, b = luma(first, crop), luma(second, crop)
                return mean([abs(x - y) for x, y in zip(a, b)]) > 4

            def lower_differs(first, second):
                return differs(first, second, lower)

            await client.call("title", {"on": False, "ms": 0})
            await self.snapshot_until(client, "bars", bars)
            bare = await self.snapshot(client, "bare")
            # ftb: toggled on, the program goes black; toggled again, the bars the title waits for
            # come back.
            self.assertTrue((await client.call("ftb", {"ms": 0}))["ftb"])
            await client.wait_state("graphics", lambda g: g["ftb"])
            await self.snapshot_until(client, "faded", lambda p: mean(luma(p)) < 10)
            self.assertFalse((await client.call("ftb", {"ms": 0}))["ftb"])
            await client.call("title", {"on": True, "ms": 0})
            titled = await self.snapshot_until(client, "titled", lambda p: bars(p) and lower_differs(bare, p))
            # titleStyle: the title on air takes the new look.
            graphics = await client.call("titleStyle", {"style": "band"})
            self.assertEqual(graphics["titleStyle"], "band")
            await client.wait_state("graphics", lambda g: g["titleStyle"] == "band")
            await self.snapshot_until(client, "band", lambda p: bars(p) and lower_differs(titled, p))
            failed = await client.send("titleStyle", {"style": "Band"})
            self.assertEqual((failed["code"], failed["msg"]), ("bad_request", "style classic|minimal|band"))
            await client.call("title", {"on": False, "ms": 0})
            untitled = await self.snapshot_until(client, "untitled",
                                                 lambda p: bars(p) and lower_differs(titled, p))

            # ticker and clock: a strip along the bottom and a clock in the top right corner.
            graphics = await client.call("ticker", {"text": "Breaking\r\n\r\nnews", "speed": 200})
            self.assertEqual(graphics["ticker"], {"on": True, "text": "Breaking news", "speed": 200})
            failed = await client.send("clock", {"mode": "countdown"})
            self.assertEqual((failed["code"], failed["msg"]), ("bad_request", "countdown needs target"))
            graphics = await client.call("clock", {"mode": "clock", "corner": "tr"})
            self.assertEqual((graphics["clock"]["on"], graphics["clock"]["mode"], graphics["clock"]["corner"]),
                             (True, "clock", "tr"))
            await client.wait_state("graphics", lambda g: g["ticker"]["on"] and g["clock"]["on"])
            # Right of the bars' flashing square in the bottom left corner.
            strip = f"{WIDTH * 3 // 4}:{HEIGHT // 10}:{WIDTH // 4}:{HEIGHT - HEIGHT // 10}"
            top_right = f"{WIDTH // 4}:{HEIGHT // 6}:{WIDTH - WIDTH // 4}:0"
            await self.snapshot_until(client, "ticker-clock", lambda p: bars(p) and differs(untitled, p, strip)
                                      and differs(untitled, p, top_right))
            self.assertFalse((await client.call("ticker", {"on": False}))["ticker"]["on"])
            self.assertFalse((await client.call("clock", {"on": False}))["clock"]["on"])

            # card: a black full-picture card darkens the whole program.
            before = mean(luma(untitled))
            graphics = await client.call("card", {"theme": "black", "line1": "Back soon", "line2": ""})
            self.assertEqual(graphics["card"], {"on": True, "line1": "Back soon", "line2": "", "theme": "black"})
            await client.wait_state("graphics", lambda g: g["card"]["on"])
            await self.snapshot_until(client, "card", lambda p: mean(luma(p)) < before / 4)

            # A refused card changes nothing.
            failed = await client.send("card", {"theme": "purple"})
            self.assertEqual((failed["ok"], failed["code"], failed["msg"]),
                             (False, "bad_request", "theme dark|gold|white|black"))

            # adjust: the input list shows the new brightness.
            reply = await client.call("adjust", {"input": "Camera 1", "brightness": 30})
            self.assertEqual(reply["input"], "Camera 1")
            self.assertEqual(reply["adjust"]["brightness"], 30)
            await client.wait_state("inputs", lambda inputs: inputs[0]["adjust"]["brightness"] == 30)

            # A snapshot into a folder that cannot be made fails at once.
            failed = await client.send("snapshot", {"dir": "/proc/brenic/shots"})
            self.assertEqual((failed["ok"], failed["code"]), (False, "disk_error"))

            await client.close()

        asyncio.run(session())
        timings = self.timings
        print(f"snapshot request to event: {', '.join(f'{t:.0f}' for t in timings)} ms "
              f"(load {os.getloadavg()[0]:.1f})", file=sys.stderr)
        self.engine.proc.send_signal(signal.SIGINT)
        code, _, err = self.engine.finish()
        self.assertEqual(code, 0, err)


class CameraSlotsTest(unittest.TestCase):
    """Camera slots filled and emptied through cameraSet, and the logo from a real picture file."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brenic-slots-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.display = bool(os.environ.get("DISPLAY"))
        # As root the browser runs only when told to leave its sandbox off.
        env = {"BRENIC_BROWSER_NO_SANDBOX": "1"} if os.geteuid() == 0 else {}
        self.engine = engine_harness.Engine(ENGINE, [
            "--warp", "--width", "640", "--height", "360", "--token", engine_harness.TOKEN, "--port", "0",
            "--slots", "2"], keep_display=self.display, env_extra=env)
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_slots_and_logo(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        listen_url = f"rtmp://0.0.0.0:{port}/live/slot-test"
        logo = os.path.join(self.folder, "logo.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x32", "-frames:v", "1",
                        "file:" + logo], check=True, timeout=60)
        with open(os.path.join(self.folder, "page.html"), "w") as f:
            f.write("<html><body style='background:#0a0'><h1>slot page</h1></body></html>")
        handler = functools.partial(QuietHandler, directory=self.folder)
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        page = f"http://127.0.0.1:{web.server_address[1]}/page.html"
        not_a_picture = os.path.join(self.folder, "notes.png")
        with open(not_a_picture, "w") as f:
            f.write("not a picture")

        def slot(inputs, name):
            return next(i for i in inputs if i["name"] == name)

        async def session():
            client = await Client.connect(self.url)
            self.assertEqual([(i["name"], i["slot"], i["device"]) for i in client.state["inputs"][:2]],
                             [("Camera 1", True, None), ("Camera 2", True, None)])

            # A web page through the engine's one browser, labelled with its host; then bars replace it.
            await client.call("cameraSet", {"input": "Camera 1", "device": "WEB:" + page})
            inputs = await client.wait_state(
                "inputs", lambda i: slot(i, "Camera 1")["kind"] == "web" and slot(i, "Camera 1")["status"] == "ok",
                180)
            self.assertEqual(slot(inputs, "Camera 1")["deviceName"], "127.0.0.1")
            await client.call("cameraSet", {"input": "Camera 1", "device": "bars"})
            inputs = await client.wait_state(
                "inputs", lambda i: slot(i, "Camera 1")["status"] == "ok" and slot(i, "Camera 1")["device"] == "bars")
            self.assertEqual(slot(inputs, "Camera 1")["deviceName"], "Test pattern")

            if self.display:
                await client.call("cameraSet", {"input": "Camera 2", "device": "SCREEN://0"})
                inputs = await client.wait_state("inputs", lambda i: slot(i, "Camera 2")["kind"] == "screen")
                self.assertEqual(slot(inputs, "Camera 2")["deviceName"], "Screen")

            # A listening network input brings its sound channel; a second slot cannot take its address.
            reply = await client.call("cameraSet", {"input": "Camera 2", "device": listen_url})
            self.assertEqual(reply, {"listener": True})
            inputs = await client.wait_state("inputs", lambda i: slot(i, "Camera 2")["kind"] == "network")
            self.assertEqual(slot(inputs, "Camera 2")["deviceName"], "Network camera")
            await client.wait_state("audio", lambda a: any(c["name"] == "Camera 2" for c in a))
            busy = await client.send("cameraSet", {"input": "Camera 1", "device": listen_url.upper()})
            self.assertEqual((busy["code"], busy["msg"]), ("device_in_use", "already used by Camera 2"))
            missing = await client.send("cameraSet", {"input": "Camera 1", "device": "usb#vid_0000&pid_0000#none"})
            self.assertEqual((missing["code"], missing["msg"]), ("device_not_found", "the camera is not connected"))

            # Emptied, the slot shows no device and the network sound leaves the mixer.
            await client.call("cameraSet", {"input": "Camera 2"})
            await client.wait_state("inputs", lambda i: slot(i, "Camera 2")["device"] is None)
            await client.wait_state("audio", lambda a: all(c["name"] != "Camera 2" for c in a))

            # Logo: a real picture loads; a file that is no picture is refused.
            bad = await client.send("logo", {"file": not_a_picture, "on": True})
            self.assertEqual((bad["ok"], bad["code"]), (False, "media_unreadable"))
            graphics = await client.call("logo", {"file": logo, "on": True, "corner": "bl", "size": 20})
            self.assertEqual(graphics["logo"], {"set": True, "on": True, "corner": "bl", "size": 20,
                                                "opacity": 100})
            await client.wait_state("graphics", lambda g: g["logo"]["set"] and g["logo"]["on"])
            await client.close()

        asyncio.run(session())
        self.engine.proc.send_signal(signal.SIGINT)
        code, _, err = self.engine.finish()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
