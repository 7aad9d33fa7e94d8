"""Instant replay end to end: the engine binary on the software GPU device with libx264, driven over
its WebSocket. The replay buffer fills from the real shared encoder; a mark is a file ffprobe
reads, cued, slowed, stopped and removed; instant clips alternate between two files; a taken replay
goes to air and returns by itself, also when a second replay is sent during its take, when the clip
ends before its take has landed and when replayStop comes during the take, and on demand once the
return at its end is off.

Usage: replay_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import glob
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, CommandFailed, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
become_subreaper()


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", "file:" + path],
                         capture_output=True, timeout=60, check=True).stdout
    return json.loads(out)


class ReplayTest(unittest.TestCase):
    def test_marks_clips_and_a_taken_replay_that_returns(self):
        engine = engine_harness.Engine(ENGINE, ["--warp", "--width", "640", "--height", "360", "--token",
                                                engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(engine.close)
        url = engine.listening()["url"]
        temp_root = engine.env["TMPDIR"]

        async def session():
            client = await Client.connect(url)
            try:
                self.assertTrue(client.state["replay"]["available"])
                self.assertEqual(client.state["replay"]["scene"], "Replay")
                with self.assertRaises(CommandFailed) as off:
                    await client.call("mark")
                self.assertEqual(off.exception.reply["code"], "replay_off")

                section = await client.call("replaySet", {"on": True, "seconds": 20})
                self.assertTrue(section["on"])
                self.assertEqual(section["seconds"], 20)
                # The health timer announces the section each second while the buffer fills.
                await client.wait_state("replay", lambda r: r["held"] >= 3, timeout=120)

                mark = await client.call("mark", {"name": "first goal", "seconds": 2})
                self.assertEqual(mark["id"], "first goal")
                self.assertTrue(mark["file"].endswith("/Replays/first goal.ts"), mark["file"])
                probe = ffprobe(mark["file"])
                self.assertEqual(probe["format"]["format_name"], "mpegts")
                self.assertEqual(sorted(s["codec_name"] for s in probe["streams"]), ["aac", "h264"])
                listed = (await client.call("marks"))["marks"]
                self.assertEqual([m["id"] for m in listed], ["first goal"])

                # A mark cued in the replay player, slowed, stopped, then removed with its file.
                self.assertEqual(await client.call("playMark", {"id": "first goal", "take": False}), {})
                await client.wait_state("replay", lambda r: r["player"]["path"] == mark["file"])
                self.assertEqual(await client.call("replaySpeed", {"speed": 0.5}), {})
                await client.wait_state("replay", lambda r: r["player"]["speed"] == 0.5)
                # Off air, replayStop cues the player back to the clip's start.
                self.assertEqual(await client.call("replayStop"), {})
                await client.wait_state("replay", lambda r: r["player"]["position"] == 0
                                        and r["player"]["state"] == "paused"
                                        and r["player"]["path"] == mark["file"])
                self.assertEqual(await client.call("removeMark", {"id": "first goal"}), {})
                replay = await client.wait_state("replay", lambda r: r["marks"] == [])
                self.assertIsNone(replay["player"]["path"])
                self.assertFalse(os.path.exists(mark["file"]))
                for type_ in ("playMark", "removeMark"):
                    missing = await client.send(type_, {"id": "first goal"})
                    self.assertEqual((missing["code"], missing["msg"]), ("mark_not_found", "id"))

                names = []
                for _ in range(3):
                    self.assertEqual(await client.call("replay", {"take": False, "seconds": 2}), {})
                    player = (await client.call("marks"))["player"]
                    names.append(player["file"])
                    self.assertTrue(player["path"].startswith(temp_root + "/brenic-replay-"), player)
                self.assertEqual(names, ["live-0.ts", "live-1.ts", "live-0.ts"])

                before = client.state["pgm"]
                taken = await client.call("replay", {"seconds": 2, "kind": "fade", "ms": 200})
                self.assertEqual(taken["scene"], "Replay")
                await client.wait_state("pgm", lambda p: p == "Replay", timeout=60)
                # The clip ends by itself and the program goes back to the scene before it.
                await client.wait_state("pgm", lambda p: p == before, timeout=120)

                # A second replay sent while the first one's take runs is refused, and the way back
                # to the scene before them stays.
                await client.call("replay", {"seconds": 2, "kind": "fade", "ms": 100})
                with self.assertRaises(CommandFailed) as again:
                    await client.call("replay", {"seconds": 2, "kind": "fade", "ms": 100})
                self.assertEqual(again.exception.reply["code"], "replay_on_air")
                await client.wait_state("pgm", lambda p: p == "Replay", timeout=60)
                await client.call("replayStop")
                await client.wait_state("pgm", lambda p: p == before, timeout=60)

                # A return asked for while the take towards the replay still runs waits for that
                # take to land: a clip shorter than its take ends during it, and "replayStop" (once
                # or several times) right after "replay" comes before it lands. Either way the
                # program comes back instead of staying on a stopped replay.
                for stops in (0, 1, 3):
                    await client.wait_state("mix", lambda m: m is None)
                    await client.call("replay", {"seconds": 1, "kind": "fade", "ms": 6000})
                    for _ in range(stops):
                        self.assertEqual(await client.call("replayStop"), {})
                    await client.wait_state("pgm", lambda p: p == "Replay", timeout=60)
                    await client.wait_state("pgm", lambda p: p == before, timeout=120)

                # Without the return at the clip's end, replayStop brings the program back.
                self.assertFalse((await client.call("replaySet", {"autoReturn": False}))["autoReturn"])
                await client.wait_state("mix", lambda m: m is None)
                await client.call("replay", {"seconds": 2, "kind": "cut"})
                await client.wait_state("pgm", lambda p: p == "Replay", timeout=60)
                await client.wait_state("mix", lambda m: m is None)
                self.assertEqual(await client.call("replayStop"), {})
                await client.wait_state("pgm", lambda p: p == before, timeout=60)
            finally:
                await client.close()

        asyncio.run(session())
        self.assertTrue(glob.glob(temp_root + "/brenic-replay-*"))
        engine.proc.send_signal(signal.SIGINT)
        code, _, err = engine.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(glob.glob(temp_root + "/brenic-replay-*"), [])


if __name__ == "__main__":
    unittest.main()
