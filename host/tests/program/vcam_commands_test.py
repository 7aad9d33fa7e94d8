"""The virtual camera from a client: the engine program on the software GPU device, driven over its
WebSocket, and a stand-in camera (a reader built on the camera memory's layout) that creates the
memory and beats as the camera module does; another engine's writer (a helper holding the camera);
and, with the PipeWire services of scripts/test.sh, install and remove through the real camera host.

Usage: vcam_commands_test.py PATH_TO_BRENICENGINE PATH_TO_READER PATH_TO_OTHER_WRITER PATH_TO_HOST
       [unittest arguments]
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
from engine_harness import Client, Engine, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
READER = sys.argv.pop(1)
OTHER_WRITER = sys.argv.pop(1)
HOST = sys.argv.pop(1)
MODULE = os.path.join(os.path.dirname(HOST), "BrenicVCam.so")
NOTHING = {"enabled": False, "connected": False, "watching": False, "name": "Brenic Live Camera"}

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


class VcamTest(unittest.TestCase):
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
            finally:
                out, _ = reader.communicate(b"", timeout=30)
            self.assertRegex(out.decode(), r"^frames [1-9]\d*\n$")

            off = await client.call("vcamSet", {"on": False})
            self.assertFalse(off["enabled"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)

    def start_reader(self):
        reader = subprocess.Popen([READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        self.assertEqual(reader.stdout.readline(), b"ready\n")
        return reader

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
            other = subprocess.Popen([OTHER_WRITER, "/BrenicLiveVCam-%d" % os.geteuid()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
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

        async def session():
            client = await Client.connect(listening["url"])
            reply = await client.send("vcamInstall")
            self.assertEqual((reply.get("code"), reply.get("msg")),
                             ("vcam_error", gone + ": No such file or directory"))
            self.assertFalse((await client.call("vcam", {"fresh": True}))["installed"])

            register(MODULE)
            installed = await client.call("vcamInstall")
            self.assertTrue(installed["installed"])
            self.assertTrue((await client.call("vcam"))["installed"], "the cached answer")
            removed = await client.call("vcamRemove")
            self.assertFalse(removed["installed"])
            self.assertFalse((await client.call("vcam"))["installed"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)

    def test_the_writer_is_made_at_start_unless_turned_off(self):
        engine, listening = start_engine(self, "1")

        async def session():
            client = await Client.connect(listening["url"])
            self.assertTrue(client.state["vcam"]["enabled"])
            self.assertFalse(client.state["vcam"]["watching"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)


if __name__ == "__main__":
    unittest.main(verbosity=2)
