"""Scene thumbnails and the preview feed through the engine program: "thumbs" events whose
pictures ffprobe reads as 320 x 180 JPEGs, keyed by scene name; the encoder kept across a rate
change; the preview feed's packets reaching a subscribed client.

Usage: feeds_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import base64
import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402

ENGINE = sys.argv.pop(1)
engine_harness.become_subreaper()


def jpeg_size(data):
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "jpeg_pipe", "-show_streams", "-of", "json", "-"],
                         input=data, capture_output=True, check=True, timeout=60).stdout
    stream = json.loads(out)["streams"][0]
    return stream["codec_name"], stream["width"], stream["height"]


class FeedCommandsTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_harness.Engine(ENGINE, ["--warp", "--width", "1920", "--height", "1080",
                                                     "--token", engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_thumbnails_come_as_jpeg_events_keyed_by_scene(self):
        async def session():
            client = await engine_harness.Client.connect(self.url)
            try:
                scenes = {s["name"] for s in client.state["scenes"]}
                self.assertGreaterEqual(len(scenes), 3)
                status = await client.call("thumbsStart", {"fps": 6})
                self.assertEqual(status["fps"], 6)
                self.assertEqual(status["size"], "320x180")
                seen = {}
                while set(seen) != scenes:
                    pictures = await client.wait_event("thumbs", timeout=180)
                    self.assertTrue(pictures)
                    for name, text in pictures.items():
                        self.assertIn(name, scenes)
                        seen[name] = text
                pid = 0
                while pid == 0:
                    pid = (await client.call("thumbsStatus"))["pid"]
                again = await client.call("thumbsStart", {"fps": 2})
                self.assertEqual(again["fps"], 2)
                self.assertEqual(again["pid"], pid)
                for _ in range(2):
                    self.assertEqual(await client.call("thumbsStop"), {"running": False})
                return seen
            finally:
                await client.close()

        seen = asyncio.run(session())
        for name, text in seen.items():
            self.assertEqual(jpeg_size(base64.b64decode(text, validate=True)), ("mjpeg", 320, 180), name)

    def test_a_subscribed_client_gets_the_program_feed(self):
        async def session():
            client = await engine_harness.Client.connect(self.url)
            try:
                self.assertEqual(client.state["previewFeed"], {"active": False, "streams": []})
                subscribed = await client.call("previewFeedSubscribe", {"streams": ["pgm"]})
                self.assertEqual(subscribed["streams"], ["pgm"])
                status = await client.call("previewFeedStart")
                self.assertTrue(status["active"])
                await client.wait_state("previewFeed", lambda feed: feed["active"])
                await client.wait_event("previewFeed", lambda data: len(data["streams"]) == 1)
                await client.wait_for(lambda c: any(f[6] & 1 for f in c.frames if len(f) > 20), timeout=180,
                                      what="a key frame of the program feed")
                served = await client.call("previewFeedStatus")
                self.assertGreater(served["framesIn"], 0)
                self.assertEqual([(s["name"], s["w"], s["h"], s["fps"], s["kbps"]) for s in served["streams"]],
                                 [("pgm", 1280, 720, 30, 3000)])
                self.assertEqual(await client.call("previewFeedUnsubscribe", {"streams": ["pgm"]}), {"streams": []})
                stopped = await client.call("previewFeedStop")
                self.assertEqual(stopped, {"active": False, "streams": []})
                return client.frames
            finally:
                await client.close()

        frames = asyncio.run(session())
        key = next(f for f in frames if len(f) > 20 and f[6] & 1)
        magic, version, stream = key[0:4], key[4], key[5]
        width, height = struct.unpack_from("<HH", key, 16)
        self.assertEqual((magic, version, stream), (b"QPNX", 1, 0))
        self.assertEqual((width, height), (1280, 720))


if __name__ == "__main__":
    unittest.main()
