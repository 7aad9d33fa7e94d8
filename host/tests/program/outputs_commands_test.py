"""Recording, output and encoder commands through the engine program: a real recording and an
isolated recording beside it read back with ffprobe, the encoder list on this machine, and a
stream read back from the test RTMP server (when scripts/services.sh started one).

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


def readable(test, path, seconds):
    """ffprobe of a recording once it holds that many seconds (the remuxer may still finish it after
    the stop answered)."""
    deadline = time.monotonic() + 60
    while True:
        try:
            probe = ffprobe(path)
            if float(probe["format"].get("duration", 0)) >= seconds:
                return probe
        except subprocess.CalledProcessError:
            pass
        test.assertLess(time.monotonic(), deadline, f"{path} never became readable")
        time.sleep(0.5)


def streams(probe):
    """(codec, width, height) of the video streams and (codec, rate, channels) of the audio ones."""
    return (sorted((s["codec_name"], s["width"], s["height"]) for s in probe["streams"] if s["codec_type"] == "video"),
            sorted((s["codec_name"], s["sample_rate"], s["channels"]) for s in probe["streams"]
                   if s["codec_type"] == "audio"))


def output_ids(outputs):
    return [o["id"] for o in outputs.get("outputs", [])]


class OutputCommandsTest(unittest.TestCase):
    def start_engine(self, width, height):
        self.engine = engine_harness.Engine(ENGINE, ["--warp", "--width", str(width), "--height", str(height),
                                                     "--token", engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_a_recording_and_an_isolated_recording_hold_the_program_and_its_sound(self):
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
                # The engine's records read back: what encoderSet stored, the encoder idle. The
                # ffmpeg version in the encoder's status comes with the background probe, which on a
                # loaded machine may land between the two calls.
                read = await client.call("encoderGet")
                self.assertIn(settings["active"].pop("ffmpeg"), (None, read["active"]["ffmpeg"]))
                read["active"].pop("ffmpeg")
                self.assertEqual(read, settings)
                self.assertEqual((settings["encoder"], settings["active"]["running"], settings["active"]["encoder"]),
                                 ("libx264", False, None))

                # An isolated recording, registered but idle until started.
                iso = await client.call("outputAdd", {"kind": "record", "id": "iso",
                                                      "file": os.path.join(self.folder, "iso")})
                self.assertEqual((iso["id"], iso["kind"], iso["state"], iso["files"]), ("iso", "record", "stopped", []))
                await client.wait_state("outputs", lambda o: output_ids(o) == ["iso"])
                self.assertEqual((await client.call("outputStatus", {"id": "iso"}))["state"], "stopped")

                started = await client.call("recStart", {"name": "take"})
                # "recording" once the file holds data on disk, "starting" until then.
                self.assertIn(started["state"], ("starting", "recording"))
                with self.assertRaises(engine_harness.CommandFailed) as again:
                    await client.call("recStart")
                self.assertEqual(again.exception.reply["code"], "already_recording")
                await client.wait_state("rec", lambda rec: rec.get("state") == "recording")
                self.assertIn((await client.call("outputStart", {"id": "iso"}))["state"], ("starting", "connected"))
                # Two outputs registered: one added without an id is the third of its kind.
                stream = await client.call("outputAdd", {"kind": "srt", "mode": "listener"})
                self.assertEqual((stream["id"], stream["state"]), ("srt-3", "stopped"))
                self.assertEqual(stream["url"], "srt://0.0.0.0:9000?mode=listener&latency=120000")
                # Three seconds of media written, however slowly this machine renders.
                deadline = time.monotonic() + 180
                while ((await client.call("recStatus")).get("seconds", 0) < 3.2
                       or (await client.call("outputStatus", {"id": "iso"}))["seconds"] < 2.2):
                    self.assertLess(time.monotonic(), deadline, "the recordings did not grow")
                    await asyncio.sleep(0.2)
                active = (await client.call("encoderGet"))["active"]
                self.assertEqual((active["running"], active["encoder"]), (True, "libx264"))

                # Stopped and removed, the other outputs leave the recording running.
                finished = await client.call("outputStop", {"id": "iso"}, timeout=60)
                self.assertEqual(finished["state"], "stopped")
                for output in ("iso", "srt-3"):
                    self.assertEqual(await client.call("outputRemove", {"id": output}), {})
                for type_ in ("outputStatus", "outputStop", "outputStart", "outputRemove"):
                    with self.assertRaises(engine_harness.CommandFailed) as gone:
                        await client.call(type_, {"id": "iso"})
                    self.assertEqual((gone.exception.reply["code"], gone.exception.reply["msg"]),
                                     ("output_not_found", "iso"))
                await client.wait_state("outputs", lambda o: output_ids(o) == ["rec"])
                self.assertEqual((await client.call("recStatus"))["state"], "recording")

                stopped = await client.call("recStop", timeout=60)
                self.assertNotEqual(stopped["state"], "recording")
                with self.assertRaises(engine_harness.CommandFailed) as idle:
                    await client.call("recStop")
                self.assertEqual(idle.exception.reply["code"], "not_recording")
                return stopped, finished
            finally:
                await client.close()

        stopped, iso = asyncio.run(session())
        path = stopped["path"]
        self.assertEqual(os.path.dirname(path), self.folder)
        probe = readable(self, path, 2.5)
        video = [s for s in probe["streams"] if s["codec_type"] == "video"]
        audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
        self.assertEqual(len(video), 1)
        self.assertEqual((video[0]["codec_name"], video[0]["width"], video[0]["height"]), ("h264", 1920, 1080))
        self.assertEqual(len(audio), 1)
        self.assertEqual((audio[0]["codec_name"], audio[0]["sample_rate"], audio[0]["channels"]), ("aac", "48000", 2))

        self.assertEqual(os.path.dirname(iso["files"][-1]), self.folder)
        self.assertTrue(os.path.basename(iso["files"][-1]).startswith("iso"), iso)
        self.assertEqual(streams(readable(self, iso["files"][-1], 1.5)),
                         ([("h264", 1920, 1080)], [("aac", "48000", 2)]))

    def test_a_fresh_profiles_first_recording_does_not_wait_for_the_encoder_probe(self):
        # Every engine here has a fresh data folder, so the probe starts with the engine and has no cache.
        self.start_engine(320, 180)
        folder = tempfile.mkdtemp(prefix="brenic-rec-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        cache = os.path.join(self.engine.env["XDG_DATA_HOME"], "Brenic Live", "ffmpeg-probe.json")

        async def session():
            client = await engine_harness.Client.connect(self.url, ping_interval=None)
            try:
                await client.call("encoderSet", {"dir": folder})
                started = await client.call("recStart", {"name": "first"})
                # "starting" until the file holds data on disk.
                self.assertIn(started["state"], ("starting", "recording"))
                if started["softwareFallback"]:
                    # Started before the probe had answered: on the software encoder, and saying why.
                    self.assertEqual(started["encoder"], "libx264")
                    self.assertIn("probe", started["fallbackReason"])
                deadline = time.monotonic() + 180
                while (await client.call("recStatus")).get("seconds", 0) < 1.5:
                    self.assertLess(time.monotonic(), deadline, "the first recording did not grow")
                    await asyncio.sleep(0.2)
                stopped = await client.call("recStop", timeout=60)
                listed = await client.call("encoders", timeout=300)
                return started, stopped, listed
            finally:
                await client.close()

        started, stopped, listed = asyncio.run(session())
        if not started["softwareFallback"]:
            self.assertEqual(started["encoder"], listed["selected"])
        self.assertEqual(streams(readable(self, stopped["path"], 1.0)), ([("h264", 320, 180)], [("aac", "48000", 2)]))
        # A hardware encoder whose device node cannot exist here got no test encode.
        render_node = any(name.startswith("renderD") for name in
                          (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
        nvidia = os.path.exists("/dev/nvidia0") or os.path.exists("/dev/nvidiactl")
        missing = {"h264_nvenc": None if nvidia else "no NVIDIA device",
                   "h264_qsv": None if render_node else "no DRM render node",
                   "h264_vaapi": None if render_node else "no DRM render node"}
        for result in listed["encoders"]:
            if missing.get(result["name"]):
                self.assertEqual((result["usable"], result["hardware"], result["probeMs"], result["error"]),
                                 (False, True, 0, missing[result["name"]]), result)
        if listed["encoders"][-1]["error"] != "timeout":
            with open(cache, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["results"], listed["encoders"])

    def test_a_full_disk_or_a_folder_that_cannot_be_written_ends_a_recording_honestly(self):
        """The engine runs in a mount namespace of its own with a small disk and a read-only one
        (tmpfs; root only, as CI runs). A read-only folder fails recStart at once; a faststart
        recording that fills its disk ends in "error" with "disk full" and a file that plays to where
        it stopped; one whose folder is deleted ends in "error" naming it and still lists its file."""
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("mounting a disk of its own needs root")
        mounts = tempfile.mkdtemp(prefix="brenic-disks-")
        self.addCleanup(shutil.rmtree, mounts, True)
        for name in ("small", "ro", "roomy"):
            os.mkdir(os.path.join(mounts, name))
        # The deleted folder's disk is not the one the first recording filled: there, a new
        # recording rightly finds no room for its file's end and ends in "disk full" first.
        script = ('mount -t tmpfs -o size=2m tmpfs "$1/small" && mount -t tmpfs -o size=1m,ro tmpfs "$1/ro" '
                  '&& mount -t tmpfs -o size=16m tmpfs "$1/roomy" && shift && exec "$@"')
        self.engine = engine_harness.Engine("unshare", ["-m", "--propagation", "private", "sh", "-c", script, "sh",
                                                        mounts, ENGINE, "--warp", "--width", "640", "--height", "360",
                                                        "--token", engine_harness.TOKEN, "--port", "0"])
        self.addCleanup(self.engine.close)
        url = self.engine.listening()["url"]
        # The engine's own view of its disks.
        inside = f"/proc/{self.engine.proc.pid}/root"

        def encoder_restarts():
            logs = os.path.join(self.engine.env["XDG_DATA_HOME"], "Brenic Live", "logs")
            count = 0
            for name in os.listdir(logs):
                if name.startswith("ffmpeg.log"):
                    with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                        count += sum(1 for line in f if "[enc] encoder " in line and "; restart #" in line)
            return count

        async def wait_rec(client, done, what):
            deadline = time.monotonic() + 180
            while True:
                rec = await client.call("recStatus")
                if done(rec):
                    return rec
                self.assertLess(time.monotonic(), deadline, f"{what}: {rec}")
                await asyncio.sleep(0.3)

        async def session():
            client = await engine_harness.Client.connect(url)
            try:
                readonly = os.path.join(mounts, "ro", "rec")
                await client.call("encoderSet", {"dir": readonly, "forceSoftware": True, "bitrate": 500,
                                                 "fragmented": False, "container": "mp4", "minFreeMB": 0})
                refused = await client.send("recStart", {"name": "never"})
                self.assertEqual((refused["ok"], refused["code"], refused["msg"]),
                                 (False, "disk_full", f"cannot create {readonly}: Read-only file system"))
                self.assertFalse((await client.call("encoderGet"))["active"]["running"])

                await client.call("encoderSet", {"dir": os.path.join(mounts, "small", "rec")})
                await client.call("recStart", {"name": "full"})
                full = await wait_rec(client, lambda rec: rec["state"] == "error", "the disk never filled")
                self.assertEqual(full["lastError"], "disk full")
                # A loaded machine may see the encoder restarted by its watchdog ("produced no
                # output for 10 s"): the recording goes on in a next part, as it should. No other
                # end of a part is taken (a remuxer tried again on a full disk would be one).
                parts = [os.path.join(mounts, "small", "rec", "full.mp4")]
                parts += [os.path.join(mounts, "small", "rec", f"full-p{n}.mp4") for n in range(2, len(full["files"]) + 1)]
                self.assertEqual(full["files"], parts)
                self.assertLessEqual(len(parts) - 1, encoder_restarts(), full)
                probes = [ffprobe(inside + part) for part in parts]
                for probe in probes:
                    self.assertEqual(streams(probe), ([("h264", 640, 360)], [("aac", "48000", 2)]))
                self.assertGreater(sum(float(probe["format"]["duration"]) for probe in probes), 1.0)
                # The part the disk ended plays to where it stopped.
                self.assertGreaterEqual(float(probes[-1]["format"]["duration"]) + 1.0, full["seconds"])

                folder = os.path.join(mounts, "roomy", "gone")
                await client.call("encoderSet", {"dir": folder})
                await client.call("recStart", {"name": "take"})
                await wait_rec(client, lambda rec: rec.get("sizeMB", 0) > 0.02, "the recording never grew")
                shutil.rmtree(inside + folder)
                gone = await wait_rec(client, lambda rec: rec["state"] == "error", "the deletion went unseen")
                self.assertEqual(gone["lastError"], f"recording folder deleted or moved: {folder}")
                self.assertEqual(gone["files"], [os.path.join(folder, "take.mp4")])
                with self.assertRaises(engine_harness.CommandFailed) as idle:
                    await client.call("recStop")
                self.assertEqual(idle.exception.reply["code"], "not_recording")
            finally:
                await client.close()

        asyncio.run(session())

    def test_the_encoder_list_selects_the_software_encoder_that_streams(self):
        # A small canvas: the probe's test encodes compete with the engine's rendering for the CPU,
        # and a stream's reader waits for seconds of it.
        self.start_engine(320, 180)
        server = os.environ.get("BRENIC_TEST_RTMP_URL")
        key = f"program-{os.getpid()}"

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
                if not server:
                    return listed, None
                # The stream as the test RTMP server hands it to a player.
                stream = await client.call("outputAdd", {"kind": "rtmp", "url": f"{server}/{key}"})
                self.assertEqual((stream["id"], stream["state"], stream["url"]),
                                 ("rtmp-1", "stopped", server + "/****"))
                await client.call("outputStart", {"id": "rtmp-1"})
                await client.wait_state("outputs", lambda o: any(
                    x["id"] == "rtmp-1" and x["state"] == "connected" for x in o["outputs"]), 120)
                played = await asyncio.to_thread(ffprobe, f"{server}/{key}")
                self.assertEqual((await client.call("outputStop", {"id": "rtmp-1"}, timeout=60))["state"], "stopped")
                self.assertEqual(await client.call("outputRemove", {"id": "rtmp-1"}), {})
                return listed, played
            finally:
                await client.close()

        listed, played = asyncio.run(session())
        if played:
            self.assertEqual(streams(played), ([("h264", 320, 180)], [("aac", "48000", 2)]))
        self.assertEqual(listed["selected"], "libx264", listed["encoders"])
        self.assertFalse(listed["selectedHardware"])
        self.assertEqual(listed["order"], ["h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"])
        self.assertEqual([e["name"] for e in listed["encoders"]], listed["order"])


if __name__ == "__main__":
    unittest.main()
