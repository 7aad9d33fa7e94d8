"""The "chroma" command through the engine program: a key on Camera 1's bars with a colour
background, then a picture background, seen in the program the engine records from start-up.

Usage: chroma_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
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

ENGINE = sys.argv.pop(1)
WIDTH, HEIGHT = 320, 180

engine_harness.become_subreaper()


def frames(path):
    """Every decoded picture of the recording as rgb24 bytes, two a second."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "fps=2", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"], capture_output=True, check=True).stdout
    size = WIDTH * HEIGHT * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def pixel(frame, x, y):
    at = (y * WIDTH + x) * 3
    return tuple(frame[at:at + 3])


def is_green(rgb):
    return rgb[1] > 150 and rgb[0] < 60 and rgb[2] < 60


def is_red(rgb):
    return rgb[0] > 200 and rgb[1] < 60 and rgb[2] < 60


def is_blue(rgb):
    return rgb[2] > 200 and rgb[0] < 60 and rgb[1] < 60


class ChromaTest(unittest.TestCase):
    def test_green_bar_keyed_onto_a_colour_then_a_picture(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        base = os.path.join(folder, "show")
        engine = engine_harness.Engine(ENGINE, ["--warp", "--width", str(WIDTH), "--height", str(HEIGHT), "--token",
                                                engine_harness.TOKEN, "--port", "0", "--record-to", base,
                                                "--rec-fragmented", "0"])
        self.addCleanup(engine.close)
        listening = engine.listening()
        picture = os.path.join(folder, "blue.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36", "-frames:v", "1", picture],
                       check=True)

        async def two_seconds(client):
            ticks = client.state["health"]["ticks"]
            await client.wait_for(lambda c: c.state["health"]["ticks"] >= ticks + 60, 120, "60 more ticks")

        async def session():
            client = await engine_harness.Client.connect(listening["url"])
            # Some unkeyed pictures reach the file first.
            await client.wait_for(lambda c: c.state["health"]["ticks"] >= 30, 120, "30 ticks")
            deadline = time.monotonic() + 120
            while not (os.path.exists(base + ".mp4") and os.path.getsize(base + ".mp4") > 4096):
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.2)

            with self.assertRaises(engine_harness.CommandFailed) as refused:
                await client.call("chroma", {"input": "Camera 1", "color": "#0f0"})
            self.assertEqual(refused.exception.reply["code"], "bad_request")

            reply = await client.call("chroma", {"input": "Camera 1", "on": True, "color": "green", "bg": "#ff0000"})
            self.assertEqual(reply, {"input": "Camera 1", "key": {
                "on": True, "color": "#00ff00", "similarity": 400, "smoothness": 80, "spill": 100, "bg": "#ff0000",
                "bgImage": None}})
            await client.wait_state("inputs", lambda inputs: inputs[0]["key"]["on"])
            await two_seconds(client)

            # A picture behind the key instead of the colour.
            reply = await client.call("chroma", {"input": "Camera 1", "bgImage": picture})
            self.assertEqual((reply["key"]["bg"], reply["key"]["bgImage"]), ("image", picture))
            await client.wait_state("inputs", lambda inputs: inputs[0]["key"]["bgImage"] == picture)
            await two_seconds(client)
            await client.close()

        asyncio.run(session())
        engine.proc.send_signal(signal.SIGINT)
        code, _, err = engine.finish()
        self.assertEqual(code, 0, err)

        pictures = frames(base + ".mp4")
        self.assertGreaterEqual(len(pictures), 3)
        # The middle of the fourth of Camera 1's seven bars, in the upper part of the picture.
        x, y = WIDTH * 7 // 14, HEIGHT // 3
        seen = [pixel(p, x, y) for p in pictures]
        # The file starts with the program at start-up, which may be dark until the camera's first
        # picture; the first lit one shows the bar unkeyed.
        lit = [rgb for rgb in seen if max(rgb) > 100]
        self.assertTrue(lit and is_green(lit[0]), seen)
        self.assertTrue(any(is_red(rgb) for rgb in seen), seen)
        self.assertTrue(is_blue(seen[-1]), seen)
        red = next(i for i, rgb in enumerate(seen) if is_red(rgb))
        self.assertFalse(any(is_blue(rgb) for rgb in seen[:red]), seen)
        # The white bar stays as it was.
        self.assertGreater(min(pixel(pictures[-1], WIDTH // 14, y)), 150)


if __name__ == "__main__":
    unittest.main(verbosity=2)
