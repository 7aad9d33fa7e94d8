"""The virtual camera from a client: the engine program on the software GPU device, driven over its
WebSocket, and a stand-in camera (a reader built on the camera memory's layout) that creates the
memory and beats as the camera module does; another engine's writer (a helper holding the camera);
the program's remove-only switch; and, with the PipeWire services of scripts/test.sh, install and
remove through the real camera host. Every one of them uses the test run's camera memory
(BRENIC_VCAM_NAME, see engine_harness), never the user's.

Usage: vcam_commands_test.py PATH_TO_BRENICENGINE PATH_TO_READER PATH_TO_OTHER_WRITER PATH_TO_HOST
       [unittest arguments]
"""
import asyncio
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, Engine, become_subreaper, remove_camera_memory  # noqa: E402

ENGINE = sys.argv.pop(1)
READER = sys.argv.pop(1)
OTHER_WRITER = sys.argv.pop(1)
HOST = sys.argv.pop(1)
MODULE = os.path.join(os.path.dirname(HOST), "BrenicVCam.so")
NOTHING = {"enabled": False, "connected": False, "watching": False, "name": "Brenic Live Camera"}
WIDTH, HEIGHT = 640, 360  # the engine's canvas and the stand-in camera's request
REMOVED = b'{"event":"vcamRemoved","hr":0}\n'
CAMERA = os.environ["BRENIC_VCAM_NAME"]
if CAMERA == "/BrenicLiveVCam-%d" % os.geteuid():
    sys.exit("BRENIC_VCAM_NAME names this user's own camera: the camera tests need one of their own")

become_subreaper()


def start_engine(test, vcam, env=None):
    engine = Engine(ENGINE, ["--warp", "--width", "640", "--height", "360", "--token", engine_harness.TOKEN,
                             "--port", "0"], env_extra={"BRENIC_VCAM": vcam, **(env or {})})
    test.addCleanup(engine.close)
    return engine, engine.listening()


def stop_engine(test, engine):
    engine.proc.send_signal(signal.SIGINT)
    code, _, err = engine.finish()
    test.assertEqual(code, 0, err)


def remove_switch(args, env):
    """The program run with its remove-only switch: (exit code, stdout, stderr)."""
    done = subprocess.run([ENGINE] + args, env=env, capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def host_holder():
    """The pid holding the camera host's lock in this runtime folder, 0 when none does."""
    try:
        fd = os.open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "brenic-live-camera.lock"), os.O_RDONLY)
    except FileNotFoundError:
        return 0
    try:
        layout = "hhqqi4x"  # struct flock
        probe = struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack(layout, fcntl.fcntl(fd, fcntl.F_GETLK, probe))
        return 0 if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


def reap(pid):
    """The exit status of a camera host that has ended (it came to this process, the subreaper)."""
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            return os.waitstatus_to_exitcode(status) if done else None
        time.sleep(0.05)


def camera_nodes(wanted):
    """The number of PipeWire nodes named as the camera host names its camera, once it is wanted (the
    daemon makes and drops them a moment after the host connects or goes) or the deadline passed."""
    deadline = time.monotonic() + 60
    while True:
        listed = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True, check=True).stdout
        count = listed.count('node.name = "brenic-live-camera"')
        if count == wanted or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def bar_lumas(path):
    """Luma at the middle of each of the seven bars, a third down the NV12 picture in path."""
    with open(path, "rb") as f:
        luma = f.read(WIDTH * HEIGHT)
    row = HEIGHT // 3
    return [luma[row * WIDTH + (2 * bar + 1) * WIDTH // 14] for bar in range(7)]


class VcamTest(unittest.TestCase):
    def setUp(self):
        # Last of the clean-ups: nothing of one test's camera is left for the next.
        self.addCleanup(remove_camera_memory, CAMERA)

    def test_without_writer_until_set_then_a_watching_camera_gets_frames(self):
        engine, listening = start_engine(self, "0")

        async def session():
            client = await Client.connect(listening["url"])
            self.assertEqual(client.state["vcam"], NOTHING)
            query = await client.call("vcam")
            self.assertEqual(list(query)[-6:], ["dll", "dllPath", "supported", "registered", "registeredPath",
                                                "installed"])
            self.assertFalse(query["enabled"])
            for bad in (None, {"on": "true"}):
                reply = await client.send("vcamSet", bad)
                self.assertEqual((reply["code"], reply["msg"]), ("bad_request", "on: true | false"))

            on = await client.call("vcamSet", {"on": True})
            self.assertTrue(on["enabled"])
            self.assertEqual(on["name"], "Brenic Live Camera")
            await client.wait_state("vcam", lambda v: v["enabled"])

            reader = subprocess.Popen([READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(lambda: reader.poll() is None and reader.kill())
            self.assertEqual(reader.stdout.readline(), b"ready\n")
            try:
                first = None
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    status = await client.call("vcam")
                    if status["watching"] and status["frames"] > 0:
                        first = status
                        break
                    await asyncio.sleep(0.1)
                self.assertIsNotNone(first, f"the writer never served the camera: {status}")
                await client.wait_state("vcam", lambda v: v["watching"])
                later = first
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    later = await client.call("vcam")
                    if later["frames"] > first["frames"]:
                        break
                    await asyncio.sleep(0.1)
                self.assertGreater(later["frames"], first["frames"])
                self.assertEqual((later["w"], later["h"]), (640, 360))
                await self.first_frame(reader)
            finally:
                out, _ = reader.communicate(b"", timeout=30)
            self.assertRegex(out.decode(), r"^frames [1-9]\d*\n$")

            off = await client.call("vcamSet", {"on": False})
            self.assertFalse(off["enabled"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)

    def start_reader(self, picture=None):
        reader = subprocess.Popen([READER] + ([picture] if picture else []), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        self.assertEqual(reader.stdout.readline(), b"ready\n")
        return reader

    async def first_frame(self, reader):
        """Until the stand-in camera has read a whole picture."""
        line = await asyncio.wait_for(asyncio.to_thread(reader.stdout.readline), 60)
        self.assertEqual(line, b"frame\n")

    async def wait_vcam(self, client, condition):
        deadline = time.monotonic() + 60
        while True:
            status = await client.call("vcam")
            if condition(status) or time.monotonic() > deadline:
                return status
            await asyncio.sleep(0.1)

    def test_another_engine_holding_the_camera_keeps_this_one_idle_until_it_ends(self):
        engine, listening = start_engine(self, "0")

        async def session():
            client = await Client.connect(listening["url"])
            reader = self.start_reader()
            other = subprocess.Popen([OTHER_WRITER, CAMERA], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(lambda: other.poll() is None and other.kill())
            self.assertEqual(other.stdout.readline(), b"held %d\n" % other.pid)
            try:
                on = await client.call("vcamSet", {"on": True})
                self.assertEqual(on["inUseBy"], other.pid)
                status = await self.wait_vcam(client, lambda v: v["connected"])
                self.assertTrue(status["connected"])
                await client.wait_state("vcam", lambda v: v["connected"] and v["inUseBy"] == other.pid)
                status = await client.call("vcam")
                self.assertFalse(status["watching"])
                self.assertEqual(status["frames"], 0)

                other.kill()
                other.communicate()
                status = await self.wait_vcam(client, lambda v: v["watching"] and v["frames"] > 0)
                self.assertTrue(status["watching"] and status["frames"] > 0, f"never took over: {status}")
                self.assertIsNone(status["inUseBy"])
                await client.wait_state("vcam", lambda v: v["inUseBy"] is None)
                await self.first_frame(reader)
            finally:
                out, _ = reader.communicate(b"", timeout=30)
            self.assertRegex(out.decode(), r"^frames [1-9]\d*\n$")
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)

    @unittest.skipUnless(os.environ.get("BRENIC_TEST_PIPEWIRE"), "needs the PipeWire services of scripts/test.sh")
    def test_install_and_remove_answer_their_outcome(self):
        config = tempfile.mkdtemp(prefix="brenic-vcam-config-")
        self.addCleanup(shutil.rmtree, config, True)
        env = {"XDG_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"], "XDG_CONFIG_HOME": config}
        host_env = {**os.environ, **env}
        drop_in = os.path.join(config, "pipewire", "pipewire.conf.d", "50-brenic-live-camera.conf")

        def register(module):
            subprocess.run([HOST, "--register", module], env=host_env, check=True)

        # Registered, then the module file is gone: the host dies, and says why.
        gone = os.path.join(config, "moved", "BrenicVCam.so")
        os.makedirs(os.path.dirname(gone))
        shutil.copy(MODULE, gone)
        register(gone)
        os.remove(gone)
        engine, listening = start_engine(self, "0", env)
        # Whatever happens below, no camera host outlives the test.
        self.addCleanup(lambda: subprocess.run(
            [sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1]).VcamRemove()", MODULE],
            env=host_env, check=False))

        def serving():
            """The pid of the camera host now serving, checked as such."""
            pid = host_holder()
            self.assertGreater(pid, 0, "no camera host holds the lock")
            host = os.path.realpath(HOST)  # as the module finds it beside itself
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[0], os.fsencode(host))
            self.assertEqual(camera_nodes(1), 1)
            with open(drop_in) as f:
                self.assertIn(f'path = "{host}"', f.read())
            return pid

        def gone_with(pid):
            """The camera host has ended cleanly, and nothing starts it again with PipeWire."""
            self.assertEqual(host_holder(), 0)
            self.assertEqual(reap(pid), 0)
            self.assertFalse(os.path.exists(drop_in))
            self.assertEqual(camera_nodes(0), 0)

        async def session():
            client = await Client.connect(listening["url"])
            reply = await client.send("vcamInstall")
            self.assertEqual((reply.get("code"), reply.get("msg")),
                             ("vcam_error", gone + ": No such file or directory"))
            self.assertFalse((await client.call("vcam", {"fresh": True}))["installed"])
            self.assertEqual(host_holder(), 0)
            self.assertEqual(client.state["vcam"], NOTHING, "a failed install makes no writer")

            register(MODULE)
            installed = await client.call("vcamInstall")
            self.assertTrue(installed["installed"])
            self.assertTrue(installed["enabled"], "the install made the writer")
            await client.wait_state("vcam", lambda v: v["enabled"])
            host = serving()
            self.assertTrue((await client.call("vcam"))["installed"], "the cached answer")

            removed = await client.call("vcamRemove")
            self.assertFalse(removed["installed"])
            self.assertTrue(removed["enabled"], "removing the camera keeps the writer")
            gone_with(host)
            query = await client.call("vcam")
            self.assertFalse(query["installed"])
            self.assertEqual((query["registered"], query["registeredPath"]), (True, os.path.realpath(MODULE)),
                             "removing the camera keeps the module's registration")

            await client.call("vcamInstall")
            await client.close()
            return serving()

        host = asyncio.run(session())
        stop_engine(self, engine)
        # The camera outlives the engine that installed it, until the program's remove-only switch.
        self.assertEqual(serving(), host)
        self.assertEqual(remove_switch(["--vcam-remove"], host_env), (0, REMOVED, b""))
        gone_with(host)

    def test_the_remove_switch_answers_its_outcome_alone(self):
        folder = tempfile.mkdtemp(prefix="brenic-vcam-remove-")
        self.addCleanup(shutil.rmtree, folder, True)
        runtime, config, blocked = (os.path.join(folder, name) for name in ("runtime", "config", "blocked"))
        for path in (runtime, config, blocked):
            os.mkdir(path, 0o700)
        # A file where the PipeWire set-up's folder should be: the drop-in cannot be removed.
        with open(os.path.join(blocked, "pipewire"), "w"):
            pass
        not_a_module = os.path.join(folder, "BrenicVCam.so")
        with open(not_a_module, "w") as f:
            f.write("not a library\n")
        base = {k: v for k, v in os.environ.items() if k != "BRENIC_VCAM_DLL"}
        base["XDG_RUNTIME_DIR"] = runtime
        # Left by an install whose host is not running now.
        drop_in = os.path.join(config, "pipewire", "pipewire.conf.d", "50-brenic-live-camera.conf")
        os.makedirs(os.path.dirname(drop_in))
        with open(drop_in, "w") as f:
            f.write("context.exec = []\n")
        cases = [
            # A camera memory name that would lead out of /dev/shm: refused before anything is removed.
            ("bad camera name", ["--vcam-remove"], {"XDG_CONFIG_HOME": config, "BRENIC_VCAM_NAME": "/../escape"},
             1, b'{"event":"vcamRemoved","hr":-2147024809}\n', True),  # 0x80070057: invalid argument
            # The switch is looked for before anything else, so a bad option does not matter.
            ("no host running", ["--width", "wide", "--vcam-remove"], {"XDG_CONFIG_HOME": config}, 0, REMOVED,
             False),
            ("removal fails", ["--vcam-remove"], {"XDG_CONFIG_HOME": blocked},
             1, b'{"event":"vcamRemoved","hr":-2147024876}\n', False),  # 0x80070014: not a directory
        ]
        for name, args, env, code, line, drop_in_left in cases:
            with self.subTest(name):
                self.assertEqual(remove_switch(args, {**base, **env}), (code, line, b""))
                self.assertEqual(os.path.exists(drop_in), drop_in_left)
        with self.subTest("the module cannot be loaded"):
            code, out, err = remove_switch(["--vcam-remove"], {**base, "XDG_CONFIG_HOME": config,
                                                               "BRENIC_VCAM_DLL": not_a_module})
            self.assertEqual((code, out), (1, b""))
            self.assertRegex(err.decode(), r"^vcam remove: .*" + re.escape(not_a_module) + r".*\n$")

    def test_the_writer_made_at_start_serves_the_program_to_a_camera_without_a_command(self):
        engine, listening = start_engine(self, "1")
        folder = tempfile.mkdtemp(prefix="brenic-vcam-picture-")
        self.addCleanup(shutil.rmtree, folder, True)
        picture = os.path.join(folder, "last.nv12")

        async def session():
            client = await Client.connect(listening["url"])
            self.assertTrue(client.state["vcam"]["enabled"])
            self.assertFalse(client.state["vcam"]["watching"])
            # Camera 1's bars on air before the camera asks, so every picture it gets shows them.
            await client.wait_state("inputs", lambda inputs: inputs[0]["status"] == "ok", 120)
            reader = self.start_reader(picture)
            try:
                await self.first_frame(reader)
                status = await client.wait_state("vcam", lambda v: v["watching"])
                self.assertEqual((status["w"], status["h"]), (WIDTH, HEIGHT))
            finally:
                out, _ = reader.communicate(b"", timeout=30)
            self.assertRegex(out.decode(), r"^frames [1-9]\d*\n$")
            self.assertGreater((await client.call("vcam"))["frames"], 0)
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)
        # The 75 % bars from white to blue: each darker than the one before.
        lumas = bar_lumas(picture)
        self.assertGreater(lumas[0], 150, lumas)
        self.assertTrue(all(a > b + 4 for a, b in zip(lumas, lumas[1:])), lumas)


if __name__ == "__main__":
    unittest.main(verbosity=2)
