"""The media-player commands through the engine program: a 2-second clip loaded with play runs to
its end, then is set, played, paused and ejected, as the "media" patches show; a file that does not
decode and a folder are refused, each with its own message, and the loaded clip stays.

Usage: media_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, CommandFailed  # noqa: E402

ENGINE = sys.argv.pop(1)
ARGS = ["--warp", "--width", "320", "--height", "180", "--token", engine_harness.TOKEN, "--port", "0"]

engine_harness.become_subreaper()


class MediaCommandsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brenic-media-commands-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.clip = os.path.join(self.folder, "two seconds.mp4")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", self.clip], check=True)
        self.engine = engine_harness.Engine(ENGINE, ARGS)
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_a_loaded_clip_plays_to_its_end(self):
        async def session():
            client = await Client.connect(self.url)
            with self.assertRaises(CommandFailed) as failed:
                await client.call("mediaLoad", {"index": 1, "file": "two seconds.mp4"})
            self.assertEqual(failed.exception.reply["msg"], "file: a full path")
            player = await client.call("mediaLoad", {"index": 1.5, "file": self.clip, "play": True})
            self.assertEqual((player["name"], player["file"]), ("Media 1", "two seconds.mp4"))
            await client.wait_state("media", lambda m: m[0]["state"] == "ended", timeout=60)
            states = [p["media"][0]["state"] for p in client.patches if "media" in p]
            self.assertIn("playing", states)
            self.assertLess(states.index("playing"), states.index("ended"))
            # 1e400 reads as Infinity on the engine's side (Python would write a word JSON lacks).
            await client.ws.send('{"op":"req","id":"inf","type":"mediaSeek",'
                                 '"data":{"player":"Media 1","seconds":1e400}}')
            await client.wait_for(lambda c: "inf" in c.replies, what="the seek's reply")
            reply = client.replies.pop("inf")
            self.assertEqual((reply["ok"], reply["code"], reply["msg"]), (False, "out_of_range", "seconds >= 0"))

            # The ended clip set to loop at half speed, played again, paused where it is, then ejected.
            player = await client.call("mediaSet", {"player": "Media 1", "loop": True, "autoPlay": False})
            self.assertEqual((player["loop"], player["autoPlay"], player["autoPause"]), (True, False, True))
            too_fast = await client.send("mediaSet", {"index": 1, "speed": 3})
            self.assertEqual((too_fast["code"], too_fast["msg"]), ("out_of_range", "speed 0.1..2"))
            self.assertEqual((await client.call("mediaSet", {"scene": "Media 1", "speed": 0.5}))["speed"], 0.5)
            self.assertEqual((await client.call("mediaPlay", {"index": 1}))["state"], "playing")
            await client.wait_state("media", lambda m: m[0]["state"] == "playing" and m[0]["position"] > 0.3)
            paused = await client.call("mediaPause", {"index": 1})
            self.assertEqual(paused["state"], "paused")
            await client.wait_state("media", lambda m: m[0]["state"] == "paused")
            # It stays where it paused, but a frame already due as the pause came is still shown and
            # counted: one frame at half speed, 1/60 s (seen once in the AddressSanitizer tree).
            self.assertAlmostEqual((await client.call("media"))["players"][0]["position"], paused["position"],
                                   delta=0.5 / 30 + 0.011)
            ejected = await client.call("mediaEject", {"index": 1})
            self.assertEqual((ejected["state"], ejected["file"], ejected["path"]), ("empty", None, None))
            await client.wait_state("media", lambda m: m[0]["state"] == "empty")
            empty = await client.send("mediaPlay", {"index": 1})
            self.assertEqual((empty["ok"], empty["code"]), (False, "media_empty"))
            await client.close()

        asyncio.run(session())

    def test_a_refused_load_keeps_the_file_and_answers_for_itself(self):
        notpic = os.path.join(self.folder, "notpic.png")
        with open(notpic, "w") as text:
            text.write("hello, this is text\n")

        async def session():
            client = await Client.connect(self.url)
            await client.call("mediaLoad", {"index": 1, "file": self.clip})
            # Text named like a picture: refused with the decoder's words, cued or played.
            for play in (False, True):
                refused = await client.send("mediaLoad", {"index": 1, "file": notpic, "play": play})
                self.assertEqual((refused["ok"], refused["code"]), (False, "media_unreadable"))
                self.assertIn("Invalid PNG signature", refused["msg"])
                self.assertEqual((await client.call("media"))["players"][0]["path"], self.clip)
            # A folder is no file, and its answer is its own, not the earlier refusal's.
            folder = await client.send("mediaLoad", {"index": 1, "file": self.folder})
            self.assertEqual((folder["ok"], folder["code"], folder["msg"]), (False, "file_not_found", "file_not_found"))
            # The file loaded before still plays to its end.
            self.assertEqual((await client.call("mediaPlay", {"index": 1}))["state"], "playing")
            player = await client.wait_state("media", lambda m: m[0]["state"] == "ended", timeout=60)
            self.assertEqual(player[0]["path"], self.clip)
            await client.close()

        asyncio.run(session())

    def test_stopping_a_player_ends_its_playlist(self):
        async def session():
            client = await Client.connect(self.url)
            await client.call("playlistSet", {"player": "Media 2", "files": [self.clip, self.clip], "loop": True,
                                              "play": True})
            await client.wait_state("media", lambda m: m[1].get("playlist", {}).get("playing")
                                    and m[1]["state"] == "playing")
            player = await client.call("mediaStop", {"index": 2})
            self.assertNotEqual(player["state"], "playing")
            # The list's stop and the player's are two changes: a patch may carry the first alone.
            await client.wait_state("media", lambda m: not m[1]["playlist"]["playing"] and m[1]["state"] != "playing")
            # Longer than an item: a list still driving the player would have started another by now.
            await asyncio.sleep(3)
            players = (await client.call("media"))["players"]
            await client.close()
            return players[1]

        player = asyncio.run(session())
        self.assertFalse(player["playlist"]["playing"])
        self.assertNotEqual(player["state"], "playing")


if __name__ == "__main__":
    unittest.main()
