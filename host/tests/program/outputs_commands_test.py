"""Recording and encoder commands through the engine program: a real recording read back with
ffprobe, and the encoder list on this machine.

Usage: outputs_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402

ENGINE = sys.argv.pop(1)
engine_harness.become_subreaper()


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                         capture_output=True, check=True, timeout=120).stdout
    return json.loads(out)


class OutputCommandsTest(unittest.TestCase):
    def start_engine(self, width, height):
        self.engine = engine_harness.Engine(ENGINE, ["--warp", "--width", str(width), "--height", str(height),
                                                     "--token", engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_a_recording_holds_the_program_and_its_sound(self):
        self.start_engine(1920, 1080)
        self.folder = tempfile.mkdtemp(prefix="brenic-rec-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

        async def session():
            client = await engine_harness.Client.connect(self.url)
            try:
                with self.assertRaises(engine_harness.CommandFailed) as refused:
                    await client.call("encoderSet", {"dir": "recordings"})
                self.assertEqual(refused.exception.reply["code"], "bad_request")
                self.assertEqual(refused.exception.reply["msg"], "dir: a full path")
                settings = await client.call("encoderSet", {"dir": self.folder, "forceSoftware": True})
                self.assertEqual(settings["dir"], self.folder)
                self.assertEqual(settings["canvas"], "1920x1080@30")
                started = await client.call("recStart", {"name": "take"})
                self.assertEqual(started["state"], "recording")
                with self.assertRaises(engine_harness.CommandFailed) as again:
                    await client.call("recStart")
                self.assertEqual(again.exception.reply["code"], "already_recording")
                await client.wait_state("rec", lambda rec: rec.get("state") == "recording")
                # Three seconds of media written, however slowly this machine renders.
                deadline = time.monotonic() + 180
                while (await client.call("recStatus")).get("seconds", 0) < 3.2:
                    self.assertLess(time.monotonic(), deadline, "the recording did not grow")
                    await asyncio.sleep(0.2)
                stopped = await client.call("recStop", timeout=60)
                self.assertNotEqual(stopped["state"], "recording")
                with self.assertRaises(engine_harness.CommandFailed) as idle:
                    await client.call("recStop")
                self.assertEqual(idle.exception.reply["code"], "not_recording")
                return stopped
            finally:
                await client.close()

        stopped = asyncio.run(session())
        path = stopped["path"]
        self.assertEqual(os.path.dirname(path), self.folder)
        # The remuxer may still finish the file after recStop answered.
        deadline = time.monotonic() + 60
        while True:
            try:
                probe = ffprobe(path)
                if float(probe["format"].get("duration", 0)) >= 2.5:
                    break
            except subprocess.CalledProcessError:
                pass
            self.assertLess(time.monotonic(), deadline, "the recording never became readable")
            time.sleep(0.5)
        video = [s for s in probe["streams"] if s["codec_type"] == "video"]
        audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
        self.assertEqual(len(video), 1)
        self.assertEqual((video[0]["codec_name"], video[0]["width"], video[0]["height"]), ("h264", 1920, 1080))
        self.assertEqual(len(audio), 1)
        self.assertEqual((audio[0]["codec_name"], audio[0]["sample_rate"], audio[0]["channels"]), ("aac", "48000", 2))

    def test_the_encoder_list_selects_the_software_encoder(self):
        # A small canvas: the probe's test encodes compete with the engine's rendering for the CPU.
        self.start_engine(320, 180)

        async def session():
            # The probe runs for up to a minute on the connection's receive thread, which answers
            # no pings meanwhile.
            client = await engine_harness.Client.connect(self.url, ping_interval=None)
            try:
                listed = await client.call("encoders", timeout=300)
                software = listed["encoders"][-1]
                if not software["usable"] and software["error"] == "timeout":
                    # A one-second test encode that a starved machine did not finish in time.
                    listed = await client.call("encoders", {"refresh": True}, timeout=300)
                return listed
            finally:
                await client.close()

        listed = asyncio.run(session())
        self.assertEqual(listed["selected"], "libx264", listed["encoders"])
        self.assertFalse(listed["selectedHardware"])
        self.assertEqual(listed["order"], ["h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"])
        self.assertEqual([e["name"] for e in listed["encoders"]], listed["order"])


if __name__ == "__main__":
    unittest.main()
