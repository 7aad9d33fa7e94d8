"""The engine program as a user runs it: a child process on the software GPU device with synthetic
sources, driven through its command line, its console lines, signals and a real WebSocket client
(Debian's python3-websockets).

Usage: engine_program_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
LISTENING_KEYS = ["event", "url", "port", "token", "adapter"]
HEALTH_KEYS = ["fps", "ticks", "measuredTicks", "missed", "renderMsP50", "renderMsP99", "intervalMsP99",
               "gpuMsP99", "renderAllocBytes", "cpu", "cpuSystem", "stepDown", "audioLateBlocks", "gc", "memMB",
               "gpuMem", "stall"]
STATE_KEYS = ["canvas", "scenes", "pgm", "pvw", "mix", "tbarStyle", "media", "stinger", "replay", "pips", "layouts",
              "graphics", "monitor", "screens", "vcam", "tally", "inputs", "audio", "health", "rec", "outputs",
              "previewFeed"]
CAPS_KEYS = ["transitions", "tbar", "maxInputs", "pixelFormats", "profiles", "audio", "adapter", "previewFeed", "vcam"]
TOKEN = engine_harness.TOKEN

become_subreaper()


class Engine(engine_harness.Engine):
    def __init__(self, args, pipe_size=None, env_extra=None, cwd=None):
        super().__init__(ENGINE, args, pipe_size, env_extra=env_extra, cwd=cwd)


def sanitized_build():
    # Sanitizer trees keep the sanitizer's operator new: the engine counts no allocations there.
    out = subprocess.run(["ldd", ENGINE], capture_output=True, text=True, check=True).stdout
    return "libasan" in out or "libtsan" in out


def wait_signals_blocked(pid):
    # Start-up has begun once main blocked SIGINT and SIGTERM (before that the default action
    # applies, as for any process that has not reached its main yet).
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigBlk:") and int(line.split()[1], 16) & wanted == wanted:
                    return
        time.sleep(0.001)
    raise AssertionError("the engine never blocked its shutdown signals")


def no_children_left(test):
    # Every process the engine started ended with it (reaped here if it was orphaned).
    deadline = time.monotonic() + 60
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > deadline:
                test.fail("a child process is still running")
            time.sleep(0.1)


class BadStartTest(unittest.TestCase):
    def run_engine(self, args):
        engine = Engine(args)
        try:
            return engine.finish()
        finally:
            engine.close()
            no_children_left(self)

    def test_bad_command_line_exits_2_with_one_line_naming_the_option(self):
        token_file = tempfile.NamedTemporaryFile("w", delete=False)
        token_file.write("  \n")
        token_file.close()
        self.addCleanup(os.unlink, token_file.name)
        cases = [
            (["--width", "1920.5"], '--width "1920.5" is not an integer'),
            (["--width", "abc"], '--width "abc" is not an integer'),
            (["--height", "2147483648"], "--height"),
            (["--width", "1281"], "--width 1281 is not even"),
            (["--fps", "29,97"], "--fps 2997 is out of range (1..120)"),
            (["--fps", "nan"], "--fps"),
            (["--port", "70000"], "--port 70000 is out of range (0..65535)"),
            (["--inputs", "17"], "--inputs 17 is out of range (at most 16)"),
            (["--token", "sekrit"], "--token: the token is shorter than 16 characters"),
            (["--token-file", "/nonexistent/token"], "--token-file /nonexistent/token: No such file or directory"),
            (["--token-file", token_file.name], "the file holds no token"),
            (["--record-to", "/tmp/x.mp4", "--rec-bitrate", "100"], "--rec-bitrate 100"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                code, out, err = self.run_engine(args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("BrenicEngine: "), err)
                self.assertIn(text, lines[0])
                self.assertNotIn("sekrit", err)

    def test_start_up_failures_exit_1_before_listening(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        self.addCleanup(held.close)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cases = [
            (["--inputs", "0", "--media", "0", "--replay", "0", "--stinger", "0"], "at least one video input"),
            (["--preset", "nosuch"], "unknown preset nosuch"),
            (["--port", str(held.getsockname()[1])], f"bind 127.0.0.1:{held.getsockname()[1]}: Address already in use"),
            (["--record-to", "/nonexistent/folder/r.mp4"], "--record-to"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                code, out, err = self.run_engine(["--warp", "--width", "320", "--height", "180"] + args)
                self.assertEqual(code, 1, err)
                self.assertNotIn("listening", out)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("BrenicEngine: "), err)
                self.assertIn(text, err)
        self.assertEqual(os.listdir(folder), [])


class RunScriptTest(unittest.TestCase):
    def test_run_sh_builds_what_runs_and_keeps_standard_output_for_the_engine(self):
        # scripts/run.sh and setup.sh as they stand, in a scratch tree, with stand-ins on PATH for
        # the package tools, sudo and cmake, and a stand-in engine: everything the set-up and the
        # build print must reach standard error, and only the engine's lines standard output.
        tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tree)
        scripts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
        os.makedirs(os.path.join(tree, "scripts"))
        for name in ("run.sh", "setup.sh"):
            shutil.copy(os.path.join(scripts, name), os.path.join(tree, "scripts", name))
        tools = os.path.join(tree, "tools")
        os.makedirs(tools)
        calls = os.path.join(tree, "cmake-calls")
        stubs = {
            "dpkg-query": "exit 0",  # nothing installed: the set-up installs
            "apt-get": 'echo "apt-get $*"',
            "sudo": 'exec "$@"',
            "cmake": f'echo "$*" >> {calls}; echo "cmake $1 ..."; echo "[1/2] Building CXX object"',
        }
        for name, body in stubs.items():
            with open(os.path.join(tools, name), "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(os.path.join(tools, name), 0o755)
        engine = os.path.join(tree, "build", "normal", "host", "BrenicEngine")
        os.makedirs(os.path.dirname(engine))
        with open(engine, "w") as f:
            f.write('#!/bin/sh\necho "{\\"event\\":\\"listening\\",\\"args\\":\\"$*\\"}"\n')
        os.chmod(engine, 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], BRENIC_JOBS="3")
        run = subprocess.run(["/bin/bash", os.path.join(tree, "scripts", "run.sh"), "--seconds", "5"],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, '{"event":"listening","args":"--seconds 5"}\n', run.stderr)
        self.assertIn("apt-get install", run.stderr)
        self.assertIn("Building CXX object", run.stderr)
        with open(calls) as f:
            build = [line.split() for line in f if line.startswith("--build")]
        self.assertEqual(len(build), 1, build)
        self.assertEqual(build[0][build[0].index("--target") + 1:], ["BrenicEngine", "BrenicVCam", "brenic-vcam-host"])
        self.assertEqual(build[0][build[0].index("-j") + 1], "3")


class ConsoleTest(unittest.TestCase):
    def test_a_timed_run_prints_listening_one_health_line_and_stopped(self):
        engine = Engine(["--seconds", "7", "--width", "640", "--height", "360"],
                        env_extra={"BRENIC_ALLOC_PROBE": "1"})
        self.addCleanup(engine.close)
        code, out, err = engine.finish()
        no_children_left(self)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        lines = out.splitlines()
        listening = json.loads(lines[0])
        self.assertEqual(list(listening), LISTENING_KEYS)
        self.assertEqual(listening["url"], f"ws://127.0.0.1:{listening['port']}/v1")
        self.assertRegex(listening["token"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(lines[0], json.dumps(listening, separators=(",", ":"), ensure_ascii=False))
        health = [json.loads(l) for l in lines if l.startswith('{"event":"health"')]
        self.assertEqual(len(health), 1, out)
        self.assertEqual(list(health[0]), ["event", "t", "health"])
        self.assertRegex(health[0]["t"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertEqual(list(health[0]["health"]), HEALTH_KEYS)
        self.assertGreater(health[0]["health"]["ticks"], 0)
        self.assertTrue(any(l.startswith("upload pipe: uploaded=") for l in lines), out)
        # BRENIC_ALLOC_PROBE: per phase, the render thread's bytes in the first ticks after warm-up.
        probe = [l for l in lines if l.startswith("alloc probe")]
        if sanitized_build():
            self.assertEqual(probe, ["alloc probe: allocations are not counted in this build"])
        else:
            phases = ["inputs", "status events", "switcher", "render", "programTap", "feedTaps", "statistics"]
            self.assertEqual([l.split(" (bytes per tick): ")[0] for l in probe], ["alloc probe " + p for p in phases],
                             out)
            samples = {len(l.split(": ")[1].split()) for l in probe}
            self.assertEqual(len(samples), 1, out)
            self.assertIn(samples.pop(), range(1, 17), out)
        stopped = json.loads(lines[-1])
        self.assertEqual(list(stopped), ["event", "health", "inputs", "audio"])
        self.assertEqual([i["name"] for i in stopped["inputs"]],
                         ["Camera 1", "Camera 2", "Media 1", "Media 2", "Replay", "Stinger"])
        self.assertEqual([a["name"] for a in stopped["audio"]][-2:], ["Tone 1k", "Noise 44k1"])

    def test_what_the_command_line_does_not_check_starts_a_normal_show(self):
        # Unknown options and stray words are ignored, an unknown profile or sound preset gives the
        # defaults or no start-up sound, and a last option without its value counts as absent.
        cameras = ["Camera 1", "Camera 2"]
        cases = [
            (["--help"], cameras, True),
            (["--widht", "640"], cameras, True),
            (["--profile", "nonsense"], cameras, True),
            (["--audio", "bogus"], cameras, False),
            (["--slots", "1"], ["Camera 1"], True),
            (["--port"], cameras, True),
        ]
        for args, inputs, tone in cases:
            with self.subTest(args=args):
                engine = Engine(["--seconds", "1", "--width", "320", "--height", "180", "--media", "0", "--replay", "0",
                                 "--stinger", "0"] + args)
                try:
                    code, out, err = engine.finish()
                finally:
                    engine.close()
                self.assertEqual((code, err), (0, ""))
                lines = out.splitlines()
                self.assertEqual(json.loads(lines[0])["event"], "listening")
                stopped = json.loads(lines[-1])
                self.assertEqual([i["name"] for i in stopped["inputs"]], inputs)
                self.assertEqual("Tone 1k" in [a["name"] for a in stopped["audio"]], tone)

    def test_a_given_token_is_never_printed_and_title_takes_the_next_argument(self):
        token_file = tempfile.NamedTemporaryFile("w", delete=False)
        token_file.write(TOKEN + "\n")
        token_file.close()
        self.addCleanup(os.unlink, token_file.name)
        engine = Engine(["--token-file", token_file.name, "--seconds", "1", "--title1", "--warp",
                         "--width", "320", "--height", "180"])
        self.addCleanup(engine.close)
        code, out, err = engine.finish()
        self.assertEqual(code, 0, err)
        listening = json.loads(out.splitlines()[0])
        self.assertIsNone(listening["token"])
        self.assertNotIn(TOKEN, out + err)


class SignalTest(unittest.TestCase):
    def test_sigint_and_sigterm_stop_in_order_during_and_after_start_up(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for when in ("at spawn", "after listening"):
                with self.subTest(signal=sig.name, when=when):
                    engine = Engine(["--width", "320", "--height", "180"])
                    try:
                        if when == "at spawn":
                            wait_signals_blocked(engine.proc.pid)
                            engine.proc.send_signal(sig)
                        else:
                            self.assertEqual(engine.line()["event"], "listening")
                            time.sleep(1)
                            sent = time.time()
                            engine.proc.send_signal(sig)
                            time.sleep(0.05)
                            engine.proc.send_signal(signal.SIGINT)  # a second one changes nothing
                        code, out, err = engine.finish(timeout=60)
                    finally:
                        engine.close()
                    no_children_left(self)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(err, "")
                    lines = out.splitlines()
                    if when == "at spawn":
                        # A signal during start-up lets start-up finish, then stops at once.
                        self.assertTrue(lines[0].startswith('{"event":"listening"'), out)
                        self.assertFalse(any('"event":"health"' in l for l in lines), out)
                    else:
                        # The signal ends the wait for the next health line: none comes after it.
                        # One before it is a loaded machine's, which may hand this test "listening"
                        # seconds late; the line's time is in whole seconds.
                        after = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(sent + 1))
                        late = [l for l in lines if '"event":"health"' in l and json.loads(l)["t"] > after]
                        self.assertEqual(late, [], out)
                    self.assertTrue(lines[-1].startswith('{"event":"stopped"'), out)

    def test_sigterm_with_stdout_never_read_still_stops(self):
        engine = Engine(["--width", "320", "--height", "180"], pipe_size=4096)
        self.addCleanup(engine.close)
        self.assertEqual(engine.line()["event"], "listening")
        time.sleep(2)
        engine.proc.send_signal(signal.SIGTERM)
        # Nothing reads stdout from here on: the process must end by itself.
        self.assertEqual(engine.proc.wait(timeout=60), 0)
        no_children_left(self)


def top_level_boxes(path):
    """The MP4 top-level box types in file order."""
    boxes = []
    with open(path, "rb") as f:
        while True:
            head = f.read(8)
            if len(head) < 8:
                return boxes
            size = int.from_bytes(head[:4], "big")
            boxes.append(head[4:8].decode("latin-1"))
            if size == 1:
                size = int.from_bytes(f.read(8), "big") - 8
            elif size == 0:
                return boxes
            f.seek(size - 8, os.SEEK_CUR)


class RecordingSignalTest(unittest.TestCase):
    def test_sigint_and_sigterm_finish_a_start_up_recording(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for reader in ("read", "never read"):
                with self.subTest(signal=sig.name, stdout=reader):
                    folder = tempfile.mkdtemp()
                    self.addCleanup(shutil.rmtree, folder)
                    base = os.path.join(folder, "show")
                    engine = Engine(["--width", "320", "--height", "180", "--record-to", base,
                                     "--rec-fragmented", "0"], pipe_size=4096 if reader == "never read" else None)
                    try:
                        self.assertEqual(engine.line(), {"event": "recording", "path": base + ".mp4"})
                        self.assertEqual(engine.line()["event"], "listening")
                        # Stop once the remuxer has written media, not only the file's header.
                        deadline = time.monotonic() + 120
                        while not (os.path.exists(base + ".mp4") and os.path.getsize(base + ".mp4") > 4096):
                            self.assertLess(time.monotonic(), deadline, os.listdir(folder))
                            time.sleep(0.2)
                        engine.proc.send_signal(sig)
                        if reader == "never read":
                            self.assertEqual(engine.proc.wait(timeout=120), 0)
                        else:
                            code, out, err = engine.finish(timeout=120)
                            self.assertEqual(code, 0, err)
                            self.assertEqual(err, "")
                            self.assertTrue(out.splitlines()[-1].startswith('{"event":"stopped"'), out)
                    finally:
                        engine.close()
                    no_children_left(self)
                    self.assertEqual(os.listdir(folder), ["show.mp4"])
                    boxes = top_level_boxes(base + ".mp4")
                    self.assertIn("moov", boxes)
                    self.assertNotIn("moof", boxes)
                    probe = json.loads(subprocess.run(
                        ["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json",
                         base + ".mp4"], capture_output=True, check=True).stdout)
                    self.assertGreater(float(probe["format"]["duration"]), 0)
                    self.assertEqual(sorted(s["codec_type"] for s in probe["streams"]), ["audio", "video"])


    def test_the_recording_line_names_the_file_really_written(self):
        # Printed before the listening line: the option's path made absolute, the container's
        # extension added (a given one kept), and the next part's name beside an earlier run's file,
        # which stays as it was.
        cases = [
            ("show.mp4", [], "show.mp4"),
            ("show", ["show.mp4"], "show-p2.mp4"),
        ]
        for given, earlier, written in cases:
            with self.subTest(given=given, earlier=earlier):
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder)
                for name in earlier:
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(b"an earlier run")
                engine = Engine(["--width", "320", "--height", "180", "--record-to", given], cwd=folder)
                try:
                    self.assertEqual(engine.line(), {"event": "recording", "path": os.path.join(folder, written)})
                    self.assertEqual(engine.line()["event"], "listening")
                    path = os.path.join(folder, written)
                    deadline = time.monotonic() + 120
                    while not (os.path.exists(path) and os.path.getsize(path) > 4096):
                        self.assertLess(time.monotonic(), deadline, os.listdir(folder))
                        time.sleep(0.2)
                    engine.proc.send_signal(signal.SIGINT)
                    code, _, err = engine.finish(timeout=120)
                    self.assertEqual(code, 0, err)
                finally:
                    engine.close()
                no_children_left(self)
                self.assertEqual(sorted(os.listdir(folder)), sorted(earlier + [written]))
                for name in earlier:
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertEqual(f.read(), b"an earlier run")


class WebSocketTest(unittest.TestCase):
    def test_a_client_reads_welcome_state_meters_and_health(self):
        engine = Engine(["--token", TOKEN, "--width", "640", "--height", "360"])
        self.addCleanup(engine.close)
        listening = engine.line()
        self.assertEqual(listening["event"], "listening")

        async def session():
            ws, welcome = await engine_harness.hello(listening["url"], TOKEN, meters=True)
            self.assertEqual(welcome["op"], "welcome")
            self.assertEqual(list(welcome["caps"]), CAPS_KEYS)
            self.assertEqual(welcome["caps"]["adapter"], listening["adapter"])
            state = json.loads(await ws.recv())
            self.assertEqual(state["op"], "state")
            self.assertTrue(state["full"])
            self.assertEqual(list(state["patch"]), STATE_KEYS)
            self.assertEqual(state["patch"]["pgm"], "Camera 1")
            # The cameras may be ok before this client joined: the full state says so, patches follow changes.
            meters, ticks = [], []
            cameras_ok = all(i["status"] == "ok" for i in state["patch"]["inputs"][:2])
            start = time.monotonic()
            while time.monotonic() - start < 6 or not cameras_ok or len(ticks) < 2:
                self.assertLess(time.monotonic() - start, 60, "no health patches or cameras not ok")
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if message["op"] == "evt" and message["type"] == "meters":
                    meters.append((time.monotonic(), message["data"]))
                elif message["op"] == "state":
                    patch = message["patch"]
                    if "health" in patch:
                        ticks.append(patch["health"]["ticks"])
                    if "inputs" in patch:
                        cameras_ok = all(i["status"] == "ok" for i in patch["inputs"][:2])
            replies = {}
            await ws.send(json.dumps({"op": "req", "id": 1, "type": "nosuch"}))
            await ws.send(json.dumps({"op": "req", "id": 2, "type": "stats"}))
            while len(replies) < 2:
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if message["op"] == "res" or message["op"] == "err":
                    replies[message.get("id")] = message
            await ws.close()
            return meters, ticks, replies["1"], replies["2"]

        meters, ticks, reply, stats = asyncio.run(session())
        self.assertEqual(ticks, sorted(ticks))
        self.assertGreater(ticks[-1], ticks[0])
        # The health document on request, read after the last patch.
        self.assertTrue(stats["ok"], stats)
        self.assertEqual(list(stats["data"]), HEALTH_KEYS)
        self.assertGreaterEqual(stats["data"]["ticks"], ticks[-1])
        self.assertEqual(stats["data"]["fps"], 30)
        recent = [m for t, m in meters if t > meters[-1][0] - 3]
        self.assertGreaterEqual(len(recent), 30)  # about 20 a second
        last = meters[-1][1]
        self.assertEqual(list(last)[-1], "master")
        self.assertEqual(list(last["master"]), ["peak", "rms", "limiterGainDb"])
        self.assertEqual(list(last["Tone 1k"]), ["peak", "rms", "muted"])
        self.assertLess(last["Tone 1k"]["peak"], 0)
        self.assertGreater(last["Tone 1k"]["peak"], -40)
        self.assertFalse(reply.get("ok", False), reply)
        engine.proc.send_signal(signal.SIGINT)
        code, out, err = engine.finish()
        self.assertEqual(code, 0, err)
        self.assertTrue(out.splitlines()[-1].startswith('{"event":"stopped"'))


if __name__ == "__main__":
    unittest.main(verbosity=2)
