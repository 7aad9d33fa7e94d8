"""The playlist commands through the engine program: two one-second clips set on "Media 1",
played in turn, chosen and stepped back through, as the state's "media" patches show.

Usage: playlists_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402

ENGINE = sys.argv.pop(1)

engine_harness.become_subreaper()


def clip(path, colour):
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=c={colour}:s=320x180:r=30:d=1", "-f", "lavfi",
                    "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", path], check=True)


def playlist_of(patch):
    players = patch.get("media")
    if not players:
        return None
    return next((p.get("playlist") for p in players if p["name"] == "Media 1"), None)


class PlaylistsTest(unittest.TestCase):
    def test_two_clips_play_in_turn(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        first, second = os.path.join(folder, "first.mp4"), os.path.join(folder, "second.mp4")
        clip(first, "red")
        clip(second, "blue")
        engine = engine_harness.Engine(ENGINE, ["--warp", "--width", "320", "--height", "180", "--token",
                                                engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(engine.close)
        listening = engine.listening()

        async def session():
            client = await engine_harness.Client.connect(listening["url"])
            with self.assertRaises(engine_harness.CommandFailed) as empty:
                await client.call("playlistNext", {"player": "Media 1"})
            self.assertEqual((empty.exception.reply["code"], empty.exception.reply["msg"]),
                             ("playlist_empty", "set the list first"))
            with self.assertRaises(engine_harness.CommandFailed) as relative:
                await client.call("playlistSet", {"player": "Media 1", "files": [first, "second.mp4"]})
            self.assertEqual(relative.exception.reply["msg"], "files: [full paths]")

            reply = await client.call("playlistSet", {"player": "Media 1", "files": [first, second], "play": True})
            self.assertEqual(reply["playlist"]["files"], ["first.mp4", "second.mp4"])
            self.assertEqual(reply["playlist"]["index"], 0)
            self.assertTrue(reply["playlist"]["playing"])

            # The list plays its second item once the first ended, then stops on it.
            await client.wait_state("media", lambda players: playlist_of({"media": players})["index"] == 1
                                    and players[0]["file"] == "second.mp4", 120)
            await client.wait_state("media", lambda players: not playlist_of({"media": players})["playing"], 120)
            shown = [(p["current"], p["playing"]) for p in map(playlist_of, client.patches) if p]
            self.assertIn(("first.mp4", True), shown)
            self.assertIn(("second.mp4", True), shown)
            self.assertLess(shown.index(("first.mp4", True)), shown.index(("second.mp4", True)))
            players = client.state["media"]
            self.assertEqual(players[0]["file"], "second.mp4")
            self.assertNotIn("playlist", players[1])

            # Back to the first item on demand.
            reply = await client.call("playlistPlay", {"player": "Media 1", "index": 0})
            self.assertEqual(reply["playlist"]["current"], "first.mp4")
            await client.wait_state("media", lambda players: players[0]["file"] == "first.mp4", 120)
            reply = await client.call("playlistStop", {"index": 1})
            self.assertFalse(reply["playlist"]["playing"])

            # From the last item the list steps back to the one before it.
            await client.call("playlistPlay", {"scene": "Media 1", "index": 1})
            await client.wait_state("media", lambda players: players[0]["file"] == "second.mp4", 120)
            reply = await client.call("playlistPrev", {"player": "Media 1"})
            self.assertEqual((reply["playlist"]["index"], reply["playlist"]["current"], reply["playlist"]["playing"]),
                             (0, "first.mp4", True))
            await client.wait_state("media", lambda players: players[0]["file"] == "first.mp4", 120)
            await client.call("playlistStop", {"player": "Media 1"})
            await client.close()

        asyncio.run(session())
        engine.proc.send_signal(signal.SIGINT)
        code, _, err = engine.finish()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
